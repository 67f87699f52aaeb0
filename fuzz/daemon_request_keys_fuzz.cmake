# Where the daemon finds the keys an application's request names: any header and body.
add_executable(daemon_request_keys_fuzz ${CMAKE_CURRENT_LIST_DIR}/daemon_request_keys_fuzz.cpp)
target_include_directories(daemon_request_keys_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/daemon/src)
target_link_libraries(daemon_request_keys_fuzz PRIVATE daemon_core orv_flags)
orv_fuzz_flags(daemon_request_keys_fuzz)
