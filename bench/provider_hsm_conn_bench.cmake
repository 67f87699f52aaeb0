# End-to-end HSM-information round trips on one Ready HsmConnection (over q8z to a simulated node)
# at 1, 8 and 64 concurrent tasks, next to plain version requests on the same server connection.
if(TARGET hsm_sim)
  add_executable(provider_hsm_conn_bench ${CMAKE_CURRENT_LIST_DIR}/provider_hsm_conn_bench.cpp)
  target_include_directories(provider_hsm_conn_bench PRIVATE ${PROJECT_SOURCE_DIR}/hsm_sim/tests)
  target_compile_definitions(provider_hsm_conn_bench PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_link_libraries(provider_hsm_conn_bench PRIVATE provider_hsm_connection hsm_sim_core orv_bench_sim_process
    benchmark::benchmark orv_flags)
  add_dependencies(provider_hsm_conn_bench hsm_sim orv_test_pki)
endif()
