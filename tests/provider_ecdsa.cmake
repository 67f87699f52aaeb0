# ECDSA sign and verify through a provider session against a three-node simulated cluster.
orv_provider_sim_gtest(provider_ecdsa_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_ecdsa_sim_test.cpp
  LIBS provider_session hsm_sim_core OpenSSL::Crypto)
