# Session operations on keys against a three-node simulated cluster through a logged-in provider
# connection: attributes, the curve of an EC key, the object search.
orv_provider_sim_gtest(provider_session_ops_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_attributes_sim_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/provider_find_sim_test.cpp
  LIBS provider_session hsm_sim_core)
