# q8z: random bytes from the public generator next to OpenSSL's CTR-DRBG; AES-GCM and AES-CBC
# records through q8z_cipher next to libcrypto EVP directly.
add_executable(bench_q8z_rand_cipher ${CMAKE_CURRENT_LIST_DIR}/bench_q8z_rand_cipher.cpp)
target_link_libraries(bench_q8z_rand_cipher PRIVATE q8z OpenSSL::Crypto benchmark::benchmark orv_flags)
