# Key references a caller hands in for a key search.
add_executable(key_reference_fuzz ${CMAKE_CURRENT_LIST_DIR}/key_reference_fuzz.cpp)
target_link_libraries(key_reference_fuzz PRIVATE provider_key_templates orv_flags)
orv_fuzz_flags(key_reference_fuzz)
