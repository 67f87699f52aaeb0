# The provider's replies on existing objects, key wrap and mitigation answers on hostile input.
add_executable(provider_object_replies_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_object_replies_fuzz.cpp)
target_link_libraries(provider_object_replies_fuzz PRIVATE provider_core orv_flags)
orv_fuzz_flags(provider_object_replies_fuzz)
