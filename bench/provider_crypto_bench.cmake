# The provider's AES-CBC and AES-GCM encryption commands next to the client API's packing call.
add_executable(provider_crypto_bench ${CMAKE_CURRENT_LIST_DIR}/provider_crypto_bench.cpp)
target_link_libraries(provider_crypto_bench PRIVATE provider_crypto_cmds benchmark::benchmark
  benchmark::benchmark_main orv_flags)
