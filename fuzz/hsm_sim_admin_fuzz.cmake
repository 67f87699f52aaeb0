# The simulated HSM's administrative commands over arbitrary command bytes, run by a node with a
# logged-in crypto officer: initialisation, partitions and private data, policies, updates,
# certificate authentication, the audit log and the diagnostics.
add_executable(hsm_sim_admin_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_admin_fuzz.cpp)
target_link_libraries(hsm_sim_admin_fuzz PRIVATE hsm_sim_node orv_flags)
orv_fuzz_flags(hsm_sim_admin_fuzz)
