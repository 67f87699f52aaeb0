# The daemon's questions about numbers it does not know, attacked by another local process
# against a three-node simulated cluster.
if(TARGET hsm_sim AND TARGET qyv_client_daemon)
  orv_gtest(daemon_gate_attack2_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_gate_attack2_test.cpp
    LIBS daemon_test_support OpenSSL::Crypto)
  target_compile_definitions(daemon_gate_attack2_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(daemon_gate_attack2_tests qyv_client_daemon hsm_sim orv_test_pki)
endif()
