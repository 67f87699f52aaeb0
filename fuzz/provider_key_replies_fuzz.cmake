# The provider's key-creating reply processors and the attribute reader on hostile replies.
add_executable(provider_key_replies_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_key_replies_fuzz.cpp)
target_link_libraries(provider_key_replies_fuzz PRIVATE provider_core orv_flags)
orv_fuzz_flags(provider_key_replies_fuzz)
