# Host helpers of the tools: AES key wrap and PSS encoding next to OpenSSL doing the same directly.
add_executable(host_util_bench ${CMAKE_CURRENT_LIST_DIR}/host_util_bench.cpp)
target_link_libraries(host_util_bench PRIVATE openssl_util benchmark::benchmark benchmark::benchmark_main orv_flags)
