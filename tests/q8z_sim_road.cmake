# The provider's road on q8z: a q8z client against a simulated HSM node (e2e).
if(TARGET hsm_sim)
  orv_gtest(q8z_sim_road_tests LABELS e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/q8z_sim_road_test.cpp
    LIBS q8z client_api_pack hsm_sim_core)
  target_include_directories(q8z_sim_road_tests PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests
    ${CMAKE_SOURCE_DIR}/provider/tests)
  target_compile_definitions(q8z_sim_road_tests PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(q8z_sim_road_tests hsm_sim orv_test_pki)
endif()
