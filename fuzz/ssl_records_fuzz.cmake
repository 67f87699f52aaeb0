# The TLS-offload requests with arbitrary arguments and replies through the recording test
# transport: record decryption's host-side padding check reads what the HSM returned.
add_executable(ssl_records_fuzz ${CMAKE_CURRENT_LIST_DIR}/ssl_records_fuzz.cpp)
target_link_libraries(ssl_records_fuzz PRIVATE client_api_testsend orv_flags)
orv_fuzz_flags(ssl_records_fuzz)
