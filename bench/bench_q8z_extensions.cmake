# A q8z server reading a real OpenSSL ClientHello's extension block and writing its ServerHello
# block, next to OpenSSL's own server reading the same ClientHello up to its ClientHello callback.
add_executable(bench_q8z_extensions ${CMAKE_CURRENT_LIST_DIR}/bench_q8z_extensions.cpp)
target_include_directories(bench_q8z_extensions PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(bench_q8z_extensions PRIVATE q8z OpenSSL::SSL OpenSSL::Crypto benchmark::benchmark orv_flags)
