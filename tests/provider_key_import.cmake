# Key import through a provider session: the key material on the host and the requests as the
# simulator reads them (unit), and imports against a three-node simulated cluster with a crypto
# user logged in (e2e); python3-cryptography makes the keys and reads back what the HSMs hold.
if(TARGET hsm_sim AND TARGET provider_session)
  orv_gtest(provider_key_import_host_tests LABELS unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_key_import_host_test.cpp
    LIBS provider_session hsm_sim_core)
  target_include_directories(provider_key_import_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/provider/tests)
  target_compile_definitions(provider_key_import_host_tests PRIVATE ORV_VECTORS_DIR="${ORV_VECTORS_DIR}")

  orv_gtest(provider_key_import_sim_tests LABELS e2e TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_key_import_sim_test.cpp
    LIBS provider_session hsm_sim_core)
  target_include_directories(provider_key_import_sim_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/provider/util/async/tests ${CMAKE_SOURCE_DIR}/provider/tests
    ${CMAKE_SOURCE_DIR}/hsm_sim/tests)
  target_compile_definitions(provider_key_import_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    ORV_VECTORS_DIR="${ORV_VECTORS_DIR}")
  add_dependencies(provider_key_import_sim_tests hsm_sim orv_test_pki)
endif()
