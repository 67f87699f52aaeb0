# Version round trips to a simulated HSM node: one provider ServerConnection over q8z at 1, 8 and
# 64 concurrent tasks, next to a blocking OpenSSL client.
if(TARGET hsm_sim)
  add_executable(provider_dispatch_bench ${CMAKE_CURRENT_LIST_DIR}/provider_dispatch_bench.cpp)
  target_include_directories(provider_dispatch_bench PRIVATE ${PROJECT_SOURCE_DIR}/hsm_sim/tests)
  target_compile_definitions(provider_dispatch_bench PRIVATE
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_link_libraries(provider_dispatch_bench PRIVATE provider_connection hsm_sim_core orv_bench_sim_process OpenSSL::SSL
    benchmark::benchmark orv_flags)
  add_dependencies(provider_dispatch_bench hsm_sim orv_test_pki)
endif()
