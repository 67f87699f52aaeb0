# The provider's RSA operations and their engine steps, and the AES-GCM key wrap, against one
# simulated node with python3-cryptography as the other side.
if(TARGET hsm_sim AND TARGET provider_session)
  orv_gtest(provider_rsa_steps_tests LABELS e2e TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_rsa_steps_test.cpp
    LIBS provider_session hsm_sim_core OpenSSL::Crypto)
  orv_gtest(provider_rsa_ops_tests LABELS e2e TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_rsa_ops_test.cpp
    LIBS provider_session hsm_sim_core OpenSSL::Crypto)
  set(orv_rsa_tests provider_rsa_steps_tests provider_rsa_ops_tests)
  foreach(t ${orv_rsa_tests})
    target_include_directories(${t} PRIVATE
      ${CMAKE_SOURCE_DIR}/provider/util/async/tests ${CMAKE_SOURCE_DIR}/provider/tests
      ${CMAKE_SOURCE_DIR}/hsm_sim/tests)
    target_compile_definitions(${t} PRIVATE
      HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
      ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
      ORV_VECTORS_DIR="${ORV_VECTORS_DIR}")
    add_dependencies(${t} hsm_sim orv_test_pki)
  endforeach()
endif()
