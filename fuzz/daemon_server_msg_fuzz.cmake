# The daemon's reading of what servers send inside the end-to-end channel (reply packets with
# their fragments and error traces) and its building of command packets from request bodies (the
# shared packet code of orv_e2e, through the daemon's wrappers).
add_executable(daemon_server_msg_fuzz ${CMAKE_CURRENT_LIST_DIR}/daemon_server_msg_fuzz.cpp)
target_include_directories(daemon_server_msg_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/daemon/src)
target_link_libraries(daemon_server_msg_fuzz PRIVATE daemon_core orv_flags)
orv_fuzz_flags(daemon_server_msg_fuzz)
