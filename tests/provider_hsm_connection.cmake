# One HSM connection against the simulated cluster (e2e), over the test server connection.
if(TARGET hsm_sim)
  orv_gtest(provider_hsm_connection_sim_tests LABELS e2e tsan
    SOURCES ${CMAKE_SOURCE_DIR}/provider/connection/tests/hsm_connection_sim_test.cpp
    LIBS provider_hsm_connection hsm_sim_core)
  target_include_directories(provider_hsm_connection_sim_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/provider/util/async/tests ${CMAKE_SOURCE_DIR}/provider/tests
    ${CMAKE_SOURCE_DIR}/provider/connection/tests
    ${CMAKE_SOURCE_DIR}/hsm_sim/tests)
  target_compile_definitions(provider_hsm_connection_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>" ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(provider_hsm_connection_sim_tests hsm_sim orv_test_pki)
endif()
