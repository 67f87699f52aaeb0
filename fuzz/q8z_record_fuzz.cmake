# A keyed q8z connection reading a peer's records: every cipher kind, raw wire bytes or records
# the peer protected around arbitrary plaintext.
add_executable(q8z_record_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_record_fuzz.cpp)
target_include_directories(q8z_record_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_record_fuzz PRIVATE q8z_record_pair q8z orv_flags)
orv_fuzz_flags(q8z_record_fuzz)
