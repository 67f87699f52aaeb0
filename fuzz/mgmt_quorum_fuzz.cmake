# The shell's quorum and attribute code on hostile input: token lists and attribute values as
# servers send them, token templates as files, and replies to the token, time-out and
# key-registration requests read from the server's socket.
add_executable(mgmt_quorum_fuzz ${CMAKE_CURRENT_LIST_DIR}/mgmt_quorum_fuzz.cpp)
target_link_libraries(mgmt_quorum_fuzz PRIVATE mgmt_util_core orv_flags)
orv_fuzz_flags(mgmt_quorum_fuzz)
