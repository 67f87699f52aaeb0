# Packing path: requests packed per second and heap allocations per request. C allocations of the
# library are counted by wrapping the allocator symbols at link time.
add_executable(bench_pack ${CMAKE_CURRENT_LIST_DIR}/bench_pack.cpp)
target_link_libraries(bench_pack PRIVATE client_api_pack benchmark::benchmark orv_flags)
target_link_options(bench_pack PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc)
