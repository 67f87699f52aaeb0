# The provider's command reply processors and end-to-end reply conversions on hostile replies.
add_executable(provider_marshal_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_marshal_fuzz.cpp)
target_link_libraries(provider_marshal_fuzz PRIVATE provider_core orv_flags)
orv_fuzz_flags(provider_marshal_fuzz)
