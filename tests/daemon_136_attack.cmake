# Another local process against the daemon on a three-node simulated cluster: bounded refusal
# lines, searches and EAP-FAST that tell nothing of another application's keys.
if(TARGET hsm_sim AND TARGET qyv_client_daemon)
  orv_gtest(daemon_136_attack_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_136_attack_test.cpp
    LIBS daemon_test_support)
  target_compile_definitions(daemon_136_attack_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(daemon_136_attack_tests qyv_client_daemon hsm_sim orv_test_pki)
endif()
# The same file with the client library's socket transport: the application's own connection to
# whatever holds the daemon's TCP port.
orv_tool_daemon_gtest(daemon_136_attack_socket_tests client_api_socket ${CMAKE_CURRENT_LIST_DIR}/daemon_136_attack_test.cpp)
if(TARGET daemon_136_attack_socket_tests)
  target_compile_definitions(daemon_136_attack_socket_tests PRIVATE ORV_ATTACK_SOCKET_TRANSPORT=1)
endif()
