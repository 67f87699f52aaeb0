# Login on every HSM: the host-side password encryption next to bare EVP AES-256-CBC, and
# login+logout cycles on a three-node next to a one-node simulated cluster (starts both clusters).
if(TARGET hsm_sim AND TARGET provider_session)
  add_executable(provider_login_bench ${CMAKE_CURRENT_LIST_DIR}/provider_login_bench.cpp)
  target_compile_definitions(provider_login_bench PRIVATE
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_include_directories(provider_login_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/daemon/tests ${PROJECT_SOURCE_DIR}/daemon/include
    ${PROJECT_SOURCE_DIR}/provider/util/async/tests)
  target_link_libraries(provider_login_bench PRIVATE provider_session hsm_sim_control GTest::gtest
    benchmark::benchmark orv_flags)
  add_dependencies(provider_login_bench hsm_sim orv_test_pki)
endif()
