# AES-256-CBC through a provider session's streams next to the same requests sent directly, from
# 1 and 8 operations (starts its own one-node hsm_sim).
if(TARGET hsm_sim AND TARGET provider_session)
  add_executable(provider_aes_stream_bench ${CMAKE_CURRENT_LIST_DIR}/provider_aes_stream_bench.cpp)
  target_compile_definitions(provider_aes_stream_bench PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_include_directories(provider_aes_stream_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/hsm_sim/tests ${PROJECT_SOURCE_DIR}/provider/util/async/tests
    ${PROJECT_SOURCE_DIR}/provider/tests)
  target_link_libraries(provider_aes_stream_bench PRIVATE provider_session hsm_sim_core GTest::gtest
    benchmark::benchmark orv_flags)
  add_dependencies(provider_aes_stream_bench hsm_sim orv_test_pki)
endif()
