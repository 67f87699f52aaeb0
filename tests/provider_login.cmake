# Login and logout of the provider on every node of a three-node simulated cluster.
orv_provider_sim_gtest(provider_login_sim_tests LABELS e2e tsan TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_login_test.cpp
  LIBS provider_session hsm_sim_core)
