# The provider's cryptographic commands: their requests read back by the simulator's own parser
# (unit), and run against one simulated node with keys of known value (e2e), python3-cryptography
# and openssl as the host-side oracles.
if(TARGET hsm_sim)
  orv_gtest(provider_crypto_wire_tests LABELS unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_crypto_wire_test.cpp
    LIBS provider_crypto_cmds hsm_sim_core)
endif()

if(TARGET hsm_sim)
  orv_gtest(provider_crypto_sim_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_crypto_sim_test.cpp
    LIBS provider_crypto_cmds hsm_sim_core)
  target_include_directories(provider_crypto_sim_tests PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests
    ${CMAKE_SOURCE_DIR}/provider/tests)
  target_compile_definitions(provider_crypto_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    ORV_VECTORS_DIR="${ORV_VECTORS_DIR}")
  add_dependencies(provider_crypto_sim_tests hsm_sim orv_test_pki)
endif()
