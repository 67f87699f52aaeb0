# Round trips through qyv_client_daemon and straight to hsm_sim, from 1, 8 and 64 client threads
# (starts its own simulated cluster and daemon).
if(TARGET hsm_sim AND TARGET qyv_client_daemon)
  add_executable(daemon_app_bench ${CMAKE_CURRENT_LIST_DIR}/daemon_app_bench.cpp)
  target_compile_definitions(daemon_app_bench PRIVATE
    QYV_DAEMON_PATH="$<TARGET_FILE:qyv_client_daemon>"
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_include_directories(daemon_app_bench PRIVATE ${PROJECT_SOURCE_DIR}/client_api/tests)
  target_link_libraries(daemon_app_bench PRIVATE client_api_simsend nlohmann_json::nlohmann_json OpenSSL::SSL
    benchmark::benchmark relay_floor orv_flags)
  add_dependencies(daemon_app_bench qyv_client_daemon hsm_sim orv_test_pki)
endif()
