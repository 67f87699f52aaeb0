# q8z post-quantum KEMs: BIKE-1 Level 1 rounds 1 and 2 key pair, encapsulation and decapsulation
# next to ECDH P-256 (libcrypto EVP), and the product modulo x^r - 1 alone.
add_executable(bench_pq_bike ${CMAKE_CURRENT_LIST_DIR}/bench_pq_bike.cpp)
target_include_directories(bench_pq_bike PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(bench_pq_bike PRIVATE q8z orv_common OpenSSL::Crypto benchmark::benchmark orv_flags)
