# Partition-information round trips through the shell's request handler (plain and end to end)
# and through the client API's simulator transport, against one simulated node in the process.
if(TARGET mgmt_util_core AND TARGET hsm_sim_core)
  add_executable(shell_bench ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
  target_compile_definitions(shell_bench PRIVATE ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_link_libraries(shell_bench PRIVATE client_api_simlink mgmt_util_core hsm_sim_core
    nlohmann_json::nlohmann_json benchmark::benchmark orv_flags)
  add_dependencies(shell_bench orv_test_pki)
endif()
