# The simulated HSM's message parsers and command handling.
add_executable(hsm_sim_frame_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_frame_fuzz.cpp)
target_link_libraries(hsm_sim_frame_fuzz PRIVATE hsm_sim_node orv_flags)
orv_fuzz_flags(hsm_sim_frame_fuzz)
