# The simulated HSM's symmetric engine (ciphers, streams, digests, MACs, random numbers, DRBG,
# decrypt-and-re-encrypt, contexts) over arbitrary command bytes, run by a node
# with a logged-in officer and a few keys.
get_property(hsm_sim_node_sources GLOBAL PROPERTY HSM_SIM_NODE_SOURCES)
add_executable(hsm_sim_sym_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_sym_fuzz.cpp ${hsm_sim_node_sources})
target_include_directories(hsm_sim_sym_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/include
  ${CMAKE_SOURCE_DIR}/hsm_sim/src)
target_link_libraries(hsm_sim_sym_fuzz PRIVATE orv_common OpenSSL::Crypto fmt::fmt gcrypt orv_flags)
orv_fuzz_flags(hsm_sim_sym_fuzz)
