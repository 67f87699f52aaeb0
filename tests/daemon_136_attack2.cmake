# Hostile local processes against the daemon's bounded refusal lines on a three-node simulated
# cluster: forks, held and closed places in the requester table, threads, fragments, refusals
# written where no requester is named, and the cost of a full table.
if(TARGET hsm_sim AND TARGET qyv_client_daemon)
  orv_gtest(daemon_136_attack2_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_136_attack2_test.cpp
    LIBS daemon_test_support)
  target_compile_definitions(daemon_136_attack2_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(daemon_136_attack2_tests qyv_client_daemon hsm_sim orv_test_pki)
endif()
