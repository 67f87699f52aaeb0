# Key creation through a logged-in provider session against the simulated cluster.
orv_provider_sim_gtest(provider_key_creation_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_key_creation_test.cpp
  LIBS provider_session hsm_sim_core)
