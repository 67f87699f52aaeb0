# The HSM connection's readers of what a server sends: end-to-end set-up replies, encrypted
# replies (against an established channel with an in-process firmware end), out-of-band messages
# and the server-error classification.
add_executable(provider_hsm_conn_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_hsm_conn_fuzz.cpp)
target_link_libraries(provider_hsm_conn_fuzz PRIVATE provider_hsm_connection orv_flags)
target_compile_definitions(provider_hsm_conn_fuzz PRIVATE ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
add_dependencies(provider_hsm_conn_fuzz orv_test_pki)
orv_fuzz_flags(provider_hsm_conn_fuzz)
