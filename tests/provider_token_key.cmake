# Token keys through two users' logins on one provider connection against the simulated cluster:
# missed tombstones, creation short of copies, and the provider's lines for refused and late work.
orv_provider_sim_gtest(provider_token_key_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_token_key_test.cpp
  LIBS provider_session hsm_sim_core)
