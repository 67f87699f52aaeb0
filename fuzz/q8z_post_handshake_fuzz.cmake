# A TLS 1.3 connection reading its peer's records after the handshake: post-handshake messages
# cut into records anywhere, data through gather vectors, empty records, alerts, raw bytes and a
# cut-off stream; while the input keeps to what a correct peer sends, every message and every
# byte of data must arrive.
add_executable(q8z_post_handshake_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_post_handshake_fuzz.cpp)
target_include_directories(q8z_post_handshake_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_post_handshake_fuzz PRIVATE q8z_record_pair q8z orv_flags)
orv_fuzz_flags(q8z_post_handshake_fuzz)
