# AES session keys made through the creation pipeline by every way of making one (generation,
# import, ...), from 1 and 8 tasks, each compared with generation in the same run (starts its own
# simulated cluster).
if(TARGET hsm_sim AND TARGET provider_session AND TARGET provider_probe)
  add_executable(provider_key_import_bench ${CMAKE_CURRENT_LIST_DIR}/provider_key_import_bench.cpp)
  target_compile_definitions(provider_key_import_bench PRIVATE
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_include_directories(provider_key_import_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/daemon/tests ${PROJECT_SOURCE_DIR}/daemon/include
    ${PROJECT_SOURCE_DIR}/provider/util/async/tests ${PROJECT_SOURCE_DIR}/provider/tests)
  target_link_libraries(provider_key_import_bench PRIVATE provider_session hsm_sim_control GTest::gtest
    benchmark::benchmark orv_flags)
  add_dependencies(provider_key_import_bench hsm_sim orv_test_pki)
endif()
