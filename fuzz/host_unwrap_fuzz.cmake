# Host key unwrap (KW, KWP, mechanisms 4241/4242) and PSS verification of encodings from outside.
add_executable(host_unwrap_fuzz ${CMAKE_CURRENT_LIST_DIR}/host_unwrap_fuzz.cpp)
target_link_libraries(host_unwrap_fuzz PRIVATE openssl_util orv_flags)
orv_fuzz_flags(host_unwrap_fuzz)
