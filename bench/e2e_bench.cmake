# End-to-end record layer: seal and open per payload size.
add_executable(e2e_bench ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cpp)
target_include_directories(e2e_bench PRIVATE ${CMAKE_SOURCE_DIR}/common/tests)
target_link_libraries(e2e_bench PRIVATE orv_e2e benchmark::benchmark benchmark::benchmark_main orv_flags)
