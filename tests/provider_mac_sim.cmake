# HMAC and AES-CMAC through a provider session against one simulated node, and the key checks.
orv_provider_sim_gtest(provider_mac_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_mac_sim_test.cpp
  LIBS provider_session hsm_sim_core)
