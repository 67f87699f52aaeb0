# The differential check of the daemon's command table: the client library's requests, mutated by
# a hostile second process, through the daemon to a three-node simulated cluster.
if(TARGET hsm_sim AND TARGET qyv_client_daemon AND TARGET library_requests_dump)
  orv_gtest(daemon_differential_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_differential_test.cpp
    LIBS daemon_test_support)
  target_compile_definitions(daemon_differential_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    LIBRARY_REQUESTS_DUMP="$<TARGET_FILE:library_requests_dump>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(daemon_differential_tests qyv_client_daemon hsm_sim library_requests_dump orv_test_pki)
endif()
