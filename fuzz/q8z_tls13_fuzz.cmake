# What a TLS 1.3 peer's bytes do to the parsers of the TLS 1.3 handshake: key_share lists and
# shares (curves and hybrid groups) on both sides, EncryptedExtensions, a ServerHello or
# HelloRetryRequest to a client that offered TLS 1.3.
add_executable(q8z_tls13_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_tls13_fuzz.cpp)
target_include_directories(q8z_tls13_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_tls13_fuzz PRIVATE q8z_record_pair q8z OpenSSL::Crypto orv_flags)
orv_fuzz_flags(q8z_tls13_fuzz)
