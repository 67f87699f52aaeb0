# The client library's administrative requests reading arbitrary replies through the recording
# test transport: partition listings and counts, private data, policies, statistics, certificate
# lengths, audit logs, signatures and core dumps.
add_executable(admin_replies_fuzz ${CMAKE_CURRENT_LIST_DIR}/admin_replies_fuzz.cpp)
target_link_libraries(admin_replies_fuzz PRIVATE client_api_testsend orv_flags)
orv_fuzz_flags(admin_replies_fuzz)
