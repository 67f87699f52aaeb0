# The provider's end-to-end record conversions next to a bare command-packet build.
add_executable(provider_e2e_records_bench ${CMAKE_CURRENT_LIST_DIR}/provider_e2e_records_bench.cpp)
target_link_libraries(provider_e2e_records_bench PRIVATE provider_core benchmark::benchmark
  benchmark::benchmark_main orv_flags)
