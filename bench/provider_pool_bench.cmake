# Session pool: a borrow and a return, each through block_on as the Java layer makes them, at 1, 8
# and 64 threads, next to the same hand-off through a std::mutex-guarded std::deque.
add_executable(provider_pool_bench ${CMAKE_CURRENT_LIST_DIR}/provider_pool_bench.cpp)
target_include_directories(provider_pool_bench PRIVATE ${CMAKE_SOURCE_DIR}/provider/tests)
target_link_libraries(provider_pool_bench PRIVATE provider_unimplemented_session jce_runtime benchmark::benchmark orv_flags)
