# selfcheck through the daemon against a three-node simulated cluster, and its command line.
if(TARGET hsm_sim AND TARGET qyv_client_daemon AND TARGET selfcheck)
  orv_gtest(selfcheck_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/selfcheck_test.cpp
    LIBS daemon_test_support)
  target_compile_definitions(selfcheck_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    SELFCHECK_PATH="$<TARGET_FILE:selfcheck>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(selfcheck_tests qyv_client_daemon hsm_sim selfcheck orv_test_pki)
endif()
# The three tests outside the chain, in the test process: through the daemon (which refuses the
# HSM contexts two of them need), and against one simulated node directly.
orv_tool_daemon_gtest(selfcheck_outside_chain_tests selfcheck_core ${CMAKE_CURRENT_LIST_DIR}/selfcheck_outside_chain_test.cpp)
orv_tool_sim_gtest(selfcheck_outside_chain_sim_tests selfcheck_core
  ${CMAKE_CURRENT_LIST_DIR}/selfcheck_outside_chain_sim_test.cpp)
