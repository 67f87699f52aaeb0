# The daemon's command table over any header and body.
add_executable(daemon_command_table_fuzz ${CMAKE_CURRENT_LIST_DIR}/daemon_command_table_fuzz.cpp)
target_link_libraries(daemon_command_table_fuzz PRIVATE daemon_command_table orv_flags)
orv_fuzz_flags(daemon_command_table_fuzz)
