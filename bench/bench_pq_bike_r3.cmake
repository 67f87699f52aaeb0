# q8z post-quantum KEMs: BIKE Level 1 round 3 key pair, encapsulation and decapsulation on the
# portable, AVX2 and AVX-512 paths with and without PCLMULQDQ, next to ECDH P-256 (libcrypto EVP).
add_executable(bench_pq_bike_r3 ${CMAKE_CURRENT_LIST_DIR}/bench_pq_bike_r3.cpp)
target_include_directories(bench_pq_bike_r3 PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(bench_pq_bike_r3 PRIVATE q8z orv_common OpenSSL::Crypto benchmark::benchmark orv_flags)
