# The simulated HSM's administrative commands over arbitrary command bytes, run by a node with a
# logged-in crypto officer: initialisation, partitions and private data, policies, updates,
# certificate authentication, the audit log and the diagnostics.
get_property(hsm_sim_node_sources GLOBAL PROPERTY HSM_SIM_NODE_SOURCES)
add_executable(hsm_sim_admin_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_admin_fuzz.cpp ${hsm_sim_node_sources})
target_include_directories(hsm_sim_admin_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/include
  ${CMAKE_SOURCE_DIR}/hsm_sim/src)
target_link_libraries(hsm_sim_admin_fuzz PRIVATE orv_common OpenSSL::Crypto fmt::fmt gcrypt orv_flags)
orv_fuzz_flags(hsm_sim_admin_fuzz)
