# Server connections to simulated HSM nodes (e2e): the connectors, the dispatcher over real TLS,
# the retry.
if(TARGET hsm_sim)
  orv_gtest(provider_connection_sim_tests LABELS e2e tsan
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_connection_sim_test.cpp
    LIBS provider_connection_testing hsm_sim_core)
  target_include_directories(provider_connection_sim_tests PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests
    ${CMAKE_SOURCE_DIR}/provider/tests ${CMAKE_SOURCE_DIR}/provider/util/async/tests)
  target_compile_definitions(provider_connection_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    ORV_PROVIDER_TLS_MATERIAL="${ORV_PROVIDER_TLS_MATERIAL}")
  add_dependencies(provider_connection_sim_tests hsm_sim orv_test_pki)
endif()
