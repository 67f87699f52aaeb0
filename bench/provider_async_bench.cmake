# The provider's asynchronous base: block_on round trips, channel throughput and log records,
# each next to plain mutex-and-condition-variable code, with the ratios printed at the end.
add_executable(provider_async_bench ${CMAKE_CURRENT_LIST_DIR}/provider_async_bench.cpp)
target_link_libraries(provider_async_bench PRIVATE jce_runtime benchmark::benchmark orv_flags)
