# Hostile local processes against the daemon's bounded lines, a fourth round: connection floods,
# log-ins and log-outs with the right password, refused log-ins while a log-in runs, requests the
# servers refuse and the servers' traces of a failed log-in.
if(TARGET hsm_sim AND TARGET qyv_client_daemon)
  orv_gtest(daemon_136_attack4_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_136_attack4_test.cpp
    LIBS daemon_test_support)
  target_compile_definitions(daemon_136_attack4_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(daemon_136_attack4_tests qyv_client_daemon hsm_sim orv_test_pki)
endif()
