# q8z post-quantum KEMs: Kyber512 key pair, encapsulation and decapsulation of the three variants
# next to X25519 (libcrypto EVP), and the KEMs' SHA-3/SHAKE/SHA-2/AES primitives next to EVP.
add_executable(bench_pq_kyber ${CMAKE_CURRENT_LIST_DIR}/bench_pq_kyber.cpp)
target_include_directories(bench_pq_kyber PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(bench_pq_kyber PRIVATE q8z orv_common OpenSSL::Crypto benchmark::benchmark orv_flags)
