# Hostile local processes against the daemon's bounded lines, a fifth round: contexts past a
# process's bound and requests kept waiting for key creations.
if(TARGET hsm_sim AND TARGET qyv_client_daemon)
  orv_gtest(daemon_136_attack5_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_136_attack5_test.cpp
    LIBS daemon_test_support OpenSSL::SSL)
  target_compile_definitions(daemon_136_attack5_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(daemon_136_attack5_tests qyv_client_daemon hsm_sim orv_test_pki)
endif()
