# Post-quantum KEMs: a peer's public key (encapsulation) and ciphertext (decapsulation) through the
# Kyber, BIKE-1, BIKE round 3 and SIKE rows.
add_executable(pq_kem_fuzz ${CMAKE_CURRENT_LIST_DIR}/pq_kem_fuzz.cpp)
target_include_directories(pq_kem_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(pq_kem_fuzz PRIVATE q8z orv_flags)
orv_fuzz_flags(pq_kem_fuzz)
