# The operation engine's own cost: operations through their streams next to the direct work
# (SHA-256 through create_digest against one-shot EVP_Digest; HMAC-SHA-256 through the stream
# against one HSM-information round trip, on its own simulated cluster).
add_executable(provider_engine_bench ${CMAKE_CURRENT_LIST_DIR}/provider_engine_bench.cpp)
target_link_libraries(provider_engine_bench PRIVATE provider_session jce_runtime benchmark::benchmark orv_flags)
if(TARGET hsm_sim)
  target_compile_definitions(provider_engine_bench PRIVATE
    HSM_SIM_PATH="$<TARGET_FILE:hsm_sim>"
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_include_directories(provider_engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/daemon/tests ${PROJECT_SOURCE_DIR}/daemon/include
    ${PROJECT_SOURCE_DIR}/provider/util/async/tests ${PROJECT_SOURCE_DIR}/provider/tests
    ${PROJECT_SOURCE_DIR}/hsm_sim/tests)
  target_link_libraries(provider_engine_bench PRIVATE hsm_sim_control GTest::gtest)
  add_dependencies(provider_engine_bench hsm_sim orv_test_pki)
endif()
