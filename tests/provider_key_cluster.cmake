# Keys across the cluster against the simulated cluster (e2e): the key-cache notices of one HSM
# connection as the node receives them.
if(TARGET hsm_sim AND TARGET provider_key_cluster AND TARGET provider_session)
  orv_gtest(provider_key_cluster_sim_tests LABELS e2e
    SOURCES ${CMAKE_SOURCE_DIR}/provider/keys/tests/key_cache_sim_test.cpp
            ${CMAKE_SOURCE_DIR}/provider/keys/tests/key_cluster_parts_sim_test.cpp
            ${CMAKE_SOURCE_DIR}/provider/keys/tests/key_cluster_sim_test.cpp
    LIBS provider_key_cluster provider_session hsm_sim_core)
  target_include_directories(provider_key_cluster_sim_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/provider/util/async/tests ${CMAKE_SOURCE_DIR}/provider/tests
    ${CMAKE_SOURCE_DIR}/provider/connection/tests ${CMAKE_SOURCE_DIR}/hsm_sim/tests)
  target_compile_definitions(provider_key_cluster_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>" ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(provider_key_cluster_sim_tests hsm_sim orv_test_pki)
endif()
