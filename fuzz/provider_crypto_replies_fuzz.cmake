# The provider's cryptographic reply processors (ciphers, RSA, ECDSA, MACs, random) on hostile replies.
add_executable(provider_crypto_replies_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_crypto_replies_fuzz.cpp)
target_link_libraries(provider_crypto_replies_fuzz PRIVATE provider_crypto_cmds orv_flags)
orv_fuzz_flags(provider_crypto_replies_fuzz)
