# The simulated HSM's key commands over arbitrary command bytes, run by a node with a logged-in
# user and a few keys: the node's template reader, its key store and every key command.
get_property(hsm_sim_node_sources GLOBAL PROPERTY HSM_SIM_NODE_SOURCES)
add_executable(hsm_sim_keys_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_keys_fuzz.cpp ${hsm_sim_node_sources})
target_include_directories(hsm_sim_keys_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/include
  ${CMAKE_SOURCE_DIR}/hsm_sim/src)
target_link_libraries(hsm_sim_keys_fuzz PRIVATE orv_common OpenSSL::Crypto fmt::fmt gcrypt orv_flags)
orv_fuzz_flags(hsm_sim_keys_fuzz)
