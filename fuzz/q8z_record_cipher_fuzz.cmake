# q8z record ciphers opening records a peer sent: every row's decryption (AEAD tags, CBC blocks,
# the stitched ciphers' MAC and padding checks under a peer-chosen header length, stream rows).
add_executable(q8z_record_cipher_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_record_cipher_fuzz.cpp)
target_link_libraries(q8z_record_cipher_fuzz PRIVATE q8z orv_flags)
orv_fuzz_flags(q8z_record_cipher_fuzz)
