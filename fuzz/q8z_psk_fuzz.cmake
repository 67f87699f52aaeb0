# What a peer's bytes do to the pre-shared-key, early-data, cookie and QUIC extension readers.
add_executable(q8z_psk_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_psk_fuzz.cpp)
target_include_directories(q8z_psk_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_psk_fuzz PRIVATE q8z OpenSSL::Crypto orv_flags)
orv_fuzz_flags(q8z_psk_fuzz)
