# q8z: stuffer writes/reads, hashing and HMAC through q8z next to libcrypto directly.
add_executable(bench_q8z ${CMAKE_CURRENT_LIST_DIR}/bench_q8z.cpp)
target_link_libraries(bench_q8z PRIVATE q8z OpenSSL::Crypto benchmark::benchmark orv_flags)
