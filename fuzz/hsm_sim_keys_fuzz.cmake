# The simulated HSM's key commands over arbitrary command bytes, run by a node with a logged-in
# user and a few keys: the node's template reader, its key store and every key command.
add_executable(hsm_sim_keys_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_keys_fuzz.cpp)
target_link_libraries(hsm_sim_keys_fuzz PRIVATE hsm_sim_node orv_flags)
orv_fuzz_flags(hsm_sim_keys_fuzz)
