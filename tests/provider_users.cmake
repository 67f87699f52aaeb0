# The provider's user management across a three-node simulated cluster, checked against each
# node's own answers.
if(TARGET hsm_sim AND TARGET provider_session AND TARGET provider_probe)
  orv_gtest(provider_users_sim_tests LABELS e2e TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_users_test.cpp
    LIBS provider_session hsm_sim_core)
  target_include_directories(provider_users_sim_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/provider/util/async/tests ${CMAKE_SOURCE_DIR}/provider/tests
    ${CMAKE_SOURCE_DIR}/hsm_sim/tests)
  target_compile_definitions(provider_users_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    PROVIDER_PROBE_PATH="$<TARGET_FILE:provider_probe>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(provider_users_sim_tests hsm_sim provider_probe orv_test_pki)
endif()
