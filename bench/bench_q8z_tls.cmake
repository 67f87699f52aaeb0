# q8z connections and peer validation: connection create, configuration, wipe and free next to
# SSL_new/SSL_free on one SSL_CTX; a three-certificate chain through the validator next to
# X509_verify_cert.
add_executable(bench_q8z_tls ${CMAKE_CURRENT_LIST_DIR}/bench_q8z_tls.cpp)
target_include_directories(bench_q8z_tls PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(bench_q8z_tls PRIVATE q8z OpenSSL::SSL OpenSSL::Crypto benchmark::benchmark orv_flags)
