# The provider's connection layer: received packets through the HSM strategy, cluster-information
# messages, address texts and cluster configuration blocks.
add_executable(provider_connection_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_connection_fuzz.cpp)
target_link_libraries(provider_connection_fuzz PRIVATE provider_connection orv_flags)
orv_fuzz_flags(provider_connection_fuzz)
