# The provider's cryptographic commands: their requests read back by the simulator's own parser
# (unit), and run against one simulated node with keys of known value (e2e), python3-cryptography
# and openssl as the host-side oracles.
if(TARGET hsm_sim)
  orv_gtest(provider_crypto_wire_tests LABELS unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_crypto_wire_test.cpp
    LIBS provider_crypto_cmds hsm_sim_core)
endif()
