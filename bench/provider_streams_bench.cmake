# Message streams: round trips of one chunk between a thread blocked on the runtime and a loop
# task, next to the same exchange over a mutex and condition-variable queue.
add_executable(provider_streams_bench ${CMAKE_CURRENT_LIST_DIR}/provider_streams_bench.cpp)
target_link_libraries(provider_streams_bench PRIVATE provider_interfaces jce_runtime benchmark::benchmark
  orv_flags)
