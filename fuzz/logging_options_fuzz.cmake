# The provider's reading of the `logging` block of its configuration file, and the level texts.
add_executable(logging_options_fuzz ${CMAKE_CURRENT_LIST_DIR}/logging_options_fuzz.cpp)
target_link_libraries(logging_options_fuzz PRIVATE jce_runtime orv_flags)
orv_fuzz_flags(logging_options_fuzz)
