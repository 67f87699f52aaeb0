# AES-256-GCM encryption and SHA-256 through the client API, its simulator transport and one
# simulated node in the process (1 and 8 threads, one connection each), next to the same work with
# OpenSSL in the benchmark process.
if(TARGET hsm_sim_core AND TARGET client_api_simsend)
  add_executable(sym_bench ${CMAKE_CURRENT_LIST_DIR}/sym_bench.cpp)
  target_compile_definitions(sym_bench PRIVATE ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>")
  target_include_directories(sym_bench PRIVATE ${CMAKE_SOURCE_DIR}/client_api/tests)
  target_link_libraries(sym_bench PRIVATE client_api_simsend hsm_sim_core nlohmann_json::nlohmann_json
    benchmark::benchmark orv_flags)
  add_dependencies(sym_bench orv_test_pki)
endif()
