# The client library's key-management requests reading arbitrary replies through the recording
# test transport: rebuilt templates, key information, splits, searches, listings, attribute reads
# and the key exchanges.
add_executable(key_replies_fuzz ${CMAKE_CURRENT_LIST_DIR}/key_replies_fuzz.cpp)
target_include_directories(key_replies_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/client_api/src)
target_link_libraries(key_replies_fuzz PRIVATE client_api_testsend orv_flags)
orv_fuzz_flags(key_replies_fuzz)
