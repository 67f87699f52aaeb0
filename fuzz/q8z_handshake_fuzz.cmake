# A q8z connection reading a peer's handshake flight as server or client (state machine, message
# parsers, key exchange).
add_executable(q8z_handshake_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_handshake_fuzz.cpp)
target_include_directories(q8z_handshake_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_handshake_fuzz PRIVATE q8z_record_pair q8z OpenSSL::Crypto orv_flags)
orv_fuzz_flags(q8z_handshake_fuzz)
