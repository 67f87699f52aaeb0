# Application data through the q8z record layer (two q8z connections sharing keys) next to
# SSL_write/SSL_read between two libssl endpoints, four suites, 1 KiB and 16 KiB writes.
add_executable(bench_q8z_records ${CMAKE_CURRENT_LIST_DIR}/bench_q8z_records.cpp)
target_include_directories(bench_q8z_records PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(bench_q8z_records PRIVATE q8z_record_pair q8z OpenSSL::SSL OpenSSL::Crypto benchmark::benchmark
                      orv_flags)
