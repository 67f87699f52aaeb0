# qtbench through the daemon against a simulated cluster (scripted dialogue on standard input), and
# its command line.
if(TARGET hsm_sim AND TARGET qyv_client_daemon AND TARGET qtbench)
  orv_gtest(qtbench_tests LABELS e2e TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/qtbench_test.cpp
    LIBS daemon_test_support)
  target_compile_definitions(qtbench_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    QTBENCH_PATH="$<TARGET_FILE:qtbench>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(qtbench_tests qyv_client_daemon hsm_sim qtbench orv_test_pki)
endif()
# qtbench's catalogue in the test process through the daemon, and the helpers beside it; the
# entries that work in HSM contexts or with the generic signature commands (which the daemon
# refuses to applications) against one simulated node directly.
orv_tool_daemon_gtest(qtbench_catalogue_tests qtbench_catalogue ${CMAKE_CURRENT_LIST_DIR}/qtbench_catalogue_test.cpp)
orv_tool_sim_gtest(qtbench_catalogue_sim_tests qtbench_catalogue ${CMAKE_CURRENT_LIST_DIR}/qtbench_catalogue_sim_test.cpp)
