# The simulated HSM's key-transport commands (wrap, unwrap, host buffers, public keys, masked objects,
# hashes, backup, restore, cloning, key-backup keys) over arbitrary command bytes, run by a node
# with a logged-in officer and a few keys.
add_executable(hsm_sim_transport_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_transport_fuzz.cpp)
target_link_libraries(hsm_sim_transport_fuzz PRIVATE hsm_sim_node orv_flags)
orv_fuzz_flags(hsm_sim_transport_fuzz)
