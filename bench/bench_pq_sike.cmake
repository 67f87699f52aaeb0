# q8z post-quantum KEMs: SIKEp434 round 3 (BMI2/ADX twins and portable field code) and SIKEp503
# round 1 key pair, encapsulation and decapsulation, next to ECDH P-256 (libcrypto EVP).
add_executable(bench_pq_sike ${CMAKE_CURRENT_LIST_DIR}/bench_pq_sike.cpp)
target_include_directories(bench_pq_sike PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(bench_pq_sike PRIVATE q8z orv_common OpenSSL::Crypto benchmark::benchmark orv_flags)
