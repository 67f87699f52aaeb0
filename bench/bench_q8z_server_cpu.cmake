# Server CPU per full handshake, a q8z server next to an OpenSSL server, each against a client
# process making new full handshakes (the program itself in its client mode), with the q8z test
# PKI of the build tree.
add_executable(bench_q8z_server_cpu ${CMAKE_CURRENT_LIST_DIR}/bench_q8z_server_cpu.cpp)
target_link_libraries(bench_q8z_server_cpu PRIVATE q8z OpenSSL::SSL OpenSSL::Crypto benchmark::benchmark orv_flags)
target_compile_definitions(bench_q8z_server_cpu PRIVATE Q8Z_TEST_PKI_DIR="${CMAKE_BINARY_DIR}/q8z-test-pki")
add_dependencies(bench_q8z_server_cpu q8z_test_pki)
