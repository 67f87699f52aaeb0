# Client-API applications through the daemon: demo_client (the socket build of the client API)
# and the tests that run it against the daemon and a three-node simulated cluster.
if(TARGET hsm_sim AND TARGET qyv_client_daemon)
  add_executable(demo_client ${CMAKE_CURRENT_LIST_DIR}/demo_client.cpp)
  target_link_libraries(demo_client PRIVATE client_api_socket orv_flags)

  orv_gtest(daemon_app_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_app_test.cpp ${CMAKE_CURRENT_LIST_DIR}/daemon_bounds_test.cpp
    LIBS daemon_test_support)
  target_compile_definitions(daemon_app_tests PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    DEMO_CLIENT_PATH="$<TARGET_FILE:demo_client>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(daemon_app_tests qyv_client_daemon hsm_sim demo_client orv_test_pki)
endif()
