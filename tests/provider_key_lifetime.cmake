# The life of session keys across a three-node simulated cluster through a logged-in provider
# connection: one owner record per session object, streams that hold their key, requests bound to
# the key's HSM session, half-made keys, and the model of key lifetimes.
orv_provider_sim_gtest(provider_key_lifetime_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_key_lifetime_test.cpp ${CMAKE_CURRENT_LIST_DIR}/provider_key_model_test.cpp
  LIBS provider_session hsm_sim_core)
