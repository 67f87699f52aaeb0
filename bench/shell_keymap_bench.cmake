# The key-difference map of three simulated nodes of 102,400 keys each, next to listing the same
# keys alone (the map may take at most 1.5 times the listing).
if(TARGET mgmt_util_core AND TARGET hsm_sim_core)
  add_executable(shell_keymap_bench ${CMAKE_CURRENT_LIST_DIR}/shell_keymap_bench.cpp)
  target_compile_definitions(shell_keymap_bench PRIVATE ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  target_include_directories(shell_keymap_bench PRIVATE ${CMAKE_SOURCE_DIR}/mgmt_util/tests)
  target_link_libraries(shell_keymap_bench PRIVATE mgmt_util_core hsm_sim_core nlohmann_json::nlohmann_json
    benchmark::benchmark orv_flags)
  add_dependencies(shell_keymap_bench orv_test_pki)
endif()
