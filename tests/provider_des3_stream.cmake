# The provider session's triple-DES streams and key renewal against a three-node simulated cluster.
if(TARGET hsm_sim AND TARGET provider_session)
  orv_gtest(provider_des3_stream_sim_tests LABELS e2e tsan TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_des3_stream_test.cpp
    LIBS provider_session hsm_sim_core OpenSSL::Crypto)
  target_include_directories(provider_des3_stream_sim_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/provider/util/async/tests ${CMAKE_SOURCE_DIR}/provider/tests
    ${CMAKE_SOURCE_DIR}/hsm_sim/tests)
  target_compile_definitions(provider_des3_stream_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    ORV_VECTORS_DIR="${ORV_VECTORS_DIR}")
  add_dependencies(provider_des3_stream_sim_tests hsm_sim orv_test_pki)
endif()
