# The simulated HSM's public-key engine over arbitrary command bytes: RSA, EC, ECDSA, EdDSA,
# the generic signature commands, ECDH and the decryptions into a context.
add_executable(hsm_sim_pk_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_pk_fuzz.cpp)
target_link_libraries(hsm_sim_pk_fuzz PRIVATE hsm_sim_node orv_flags)
orv_fuzz_flags(hsm_sim_pk_fuzz)
