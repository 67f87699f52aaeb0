# RSA-2048 private-key operations and ECDSA P-256 signatures through the client API, the test send
# path and one simulated node in the process, next to the same operations with OpenSSL here.
if(TARGET hsm_sim_core)
  add_executable(pk_bench ${CMAKE_CURRENT_LIST_DIR}/pk_bench.cpp)
  target_compile_definitions(pk_bench PRIVATE ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>")
  target_include_directories(pk_bench PRIVATE ${CMAKE_SOURCE_DIR}/client_api/tests)
  target_link_libraries(pk_bench PRIVATE client_api_simsend hsm_sim_core nlohmann_json::nlohmann_json
    benchmark::benchmark orv_flags)
  add_dependencies(pk_bench orv_test_pki)
endif()
