# q8z key exchange and certificates as a peer drives them: ServerECDHParams and client points,
# ServerDHParams and Yc, KEM public keys and ciphertexts, curve and KEM id lists, certificate DER
# and its extensions.
add_executable(q8z_key_exchange_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_key_exchange_fuzz.cpp)
target_include_directories(q8z_key_exchange_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_key_exchange_fuzz PRIVATE q8z orv_flags)
orv_fuzz_flags(q8z_key_exchange_fuzz)
