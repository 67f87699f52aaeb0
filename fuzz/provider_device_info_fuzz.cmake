# The device description from a hostile HSM information record, and announced host names in the
# cluster-information document.
add_executable(provider_device_info_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_device_info_fuzz.cpp)
target_link_libraries(provider_device_info_fuzz PRIVATE provider_cluster_conn orv_flags)
orv_fuzz_flags(provider_device_info_fuzz)
