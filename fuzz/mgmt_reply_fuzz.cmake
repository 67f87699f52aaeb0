# The shell's reading of what servers send (matched replies, the start-up exchange, requests
# through the handler, decrypted reply packets) and its configuration parser.
add_executable(mgmt_reply_fuzz ${CMAKE_CURRENT_LIST_DIR}/mgmt_reply_fuzz.cpp)
target_link_libraries(mgmt_reply_fuzz PRIVATE mgmt_util_core orv_flags)
orv_fuzz_flags(mgmt_reply_fuzz)
