# TLS 1.2 session-ticket resumptions, q8z client and server next to OpenSSL's, over socketpairs,
# with the q8z test PKI of the build tree.
add_executable(bench_q8z_resumption ${CMAKE_CURRENT_LIST_DIR}/bench_q8z_resumption.cpp)
target_link_libraries(bench_q8z_resumption PRIVATE q8z OpenSSL::SSL OpenSSL::Crypto benchmark::benchmark orv_flags)
target_compile_definitions(bench_q8z_resumption PRIVATE Q8Z_TEST_PKI_DIR="${CMAKE_BINARY_DIR}/q8z-test-pki")
add_dependencies(bench_q8z_resumption q8z_test_pki)
