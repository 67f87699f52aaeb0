# The client's socket transport reading what a hostile daemon writes on a real local connection:
# reply frames with any id, type and declared length, bodies short or long, split writes and
# closes mid-reply, against blocking and non-blocking requests, control messages and polls.
add_executable(client_socket_reply_fuzz ${CMAKE_CURRENT_LIST_DIR}/client_socket_reply_fuzz.cpp)
target_include_directories(client_socket_reply_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/client_api/src)
target_link_libraries(client_socket_reply_fuzz PRIVATE client_api_socket orv_flags)
orv_fuzz_flags(client_socket_reply_fuzz)
