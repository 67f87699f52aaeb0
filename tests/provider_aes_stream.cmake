# The provider session's AES streams against a three-node simulated cluster.
orv_provider_sim_gtest(provider_aes_stream_sim_tests LABELS e2e tsan TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_aes_stream_test.cpp
  LIBS provider_session hsm_sim_core OpenSSL::Crypto)
