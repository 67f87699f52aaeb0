# Full TLS 1.2 handshakes and 16 KiB writes, q8z client and server next to OpenSSL's, over
# socketpairs, with the q8z test PKI of the build tree.
add_executable(bench_q8z_handshake ${CMAKE_CURRENT_LIST_DIR}/bench_q8z_handshake.cpp)
target_link_libraries(bench_q8z_handshake PRIVATE q8z OpenSSL::SSL OpenSSL::Crypto benchmark::benchmark orv_flags)
target_compile_definitions(bench_q8z_handshake PRIVATE Q8Z_TEST_PKI_DIR="${CMAKE_BINARY_DIR}/q8z-test-pki")
add_dependencies(bench_q8z_handshake q8z_test_pki)
