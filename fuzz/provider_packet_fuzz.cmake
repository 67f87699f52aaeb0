# The provider's reading of HSM replies: message header, response payload length rules, the
# response header check and length-value arrays.
add_executable(provider_packet_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_packet_fuzz.cpp)
target_link_libraries(provider_packet_fuzz PRIVATE provider_core orv_flags)
orv_fuzz_flags(provider_packet_fuzz)
