# The daemon's end-to-end send path (command packet, encryption, framing) and reply path
# (decryption, unpacking) per payload size.
add_executable(daemon_e2e_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_e2e_bench.cpp)
target_include_directories(daemon_e2e_bench PRIVATE ${CMAKE_SOURCE_DIR}/daemon/src)
target_compile_definitions(daemon_e2e_bench PRIVATE ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
target_link_libraries(daemon_e2e_bench PRIVATE daemon_core benchmark::benchmark benchmark::benchmark_main orv_flags)
add_dependencies(daemon_e2e_bench orv_test_pki)
