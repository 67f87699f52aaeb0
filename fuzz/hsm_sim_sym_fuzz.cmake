# The simulated HSM's symmetric engine (ciphers, streams, digests, MACs, random numbers, DRBG,
# decrypt-and-re-encrypt, contexts) over arbitrary command bytes, run by a node
# with a logged-in officer and a few keys.
add_executable(hsm_sim_sym_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_sym_fuzz.cpp)
target_link_libraries(hsm_sim_sym_fuzz PRIVATE hsm_sim_node orv_flags)
orv_fuzz_flags(hsm_sim_sym_fuzz)
