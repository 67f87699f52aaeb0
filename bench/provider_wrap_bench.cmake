# Key wrap through the provider session next to the bare wrap request on one connection, from 1
# and 8 tasks (starts its own simulated cluster).
if(TARGET hsm_sim AND TARGET provider_session AND TARGET provider_probe)
  add_executable(provider_wrap_bench ${CMAKE_CURRENT_LIST_DIR}/provider_wrap_bench.cpp)
  target_compile_definitions(provider_wrap_bench PRIVATE
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_include_directories(provider_wrap_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/daemon/tests ${PROJECT_SOURCE_DIR}/daemon/include
    ${PROJECT_SOURCE_DIR}/provider/util/async/tests ${PROJECT_SOURCE_DIR}/provider/tests)
  target_link_libraries(provider_wrap_bench PRIVATE provider_session hsm_sim_control GTest::gtest
    benchmark::benchmark orv_flags)
  add_dependencies(provider_wrap_bench hsm_sim orv_test_pki)
endif()
