# q8z keys and key exchange: RSA-2048 PKCS#1 v1.5 and PSS, ECDSA P-256, ECDHE P-256 and X25519
# (key generation plus shared secret, and taking a peer's point) through q8z next to EVP directly.
add_executable(bench_q8z_keys ${CMAKE_CURRENT_LIST_DIR}/bench_q8z_keys.cpp)
target_link_libraries(bench_q8z_keys PRIVATE q8z OpenSSL::Crypto benchmark::benchmark orv_flags)
