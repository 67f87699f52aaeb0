# The provider's command marshalers against the simulated HSM: its requests read back by the
# simulator's own parser (unit), and a connection's start-up, information queries, end-to-end
# channel, login and user management against a three-node cluster (e2e).
if(TARGET hsm_sim)
  orv_gtest(provider_wire_tests LABELS unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_wire_test.cpp ${CMAKE_CURRENT_LIST_DIR}/provider_key_wire_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/provider_object_wire_test.cpp
    LIBS provider_core hsm_sim_core)

  orv_gtest(provider_sim_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_sim_test.cpp
    LIBS provider_core hsm_sim_core)
  # The simulator tests' TLS client and process helper.
  target_include_directories(provider_sim_tests PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests)
  target_compile_definitions(provider_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(provider_sim_tests hsm_sim orv_test_pki)
endif()

# The key-creating commands against one simulated node (e2e), with python3-cryptography as the
# host-side oracle.
if(TARGET hsm_sim)
  orv_gtest(provider_key_sim_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_key_sim_test.cpp
    LIBS provider_core hsm_sim_core)
  target_include_directories(provider_key_sim_tests PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests
    ${CMAKE_SOURCE_DIR}/provider/tests)
  target_compile_definitions(provider_key_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    ORV_VECTORS_DIR="${ORV_VECTORS_DIR}")
  add_dependencies(provider_key_sim_tests hsm_sim orv_test_pki)
endif()

# The commands on existing objects, key wrap and the key-cache messages against a three-node
# simulated cluster (e2e), with python3-cryptography as the host-side oracle.
if(TARGET hsm_sim)
  orv_gtest(provider_object_sim_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_object_sim_test.cpp
    LIBS provider_core hsm_sim_core)
  target_include_directories(provider_object_sim_tests PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests
    ${CMAKE_SOURCE_DIR}/provider/tests)
  target_compile_definitions(provider_object_sim_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    ORV_VECTORS_DIR="${ORV_VECTORS_DIR}")
  add_dependencies(provider_object_sim_tests hsm_sim orv_test_pki)
endif()
