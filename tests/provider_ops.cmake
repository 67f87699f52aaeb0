# The provider session's operations (random bytes, host digests), the failure metrics and the key
# checks of the operations' set-up against a three-node simulated cluster with a crypto user
# logged in.
orv_provider_sim_gtest(provider_ops_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_ops_sim_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/provider_key_check_sim_test.cpp
  LIBS provider_session hsm_sim_core)
