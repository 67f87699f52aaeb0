# The provider's reading of its configuration file: any bytes the file may hold.
add_executable(provider_config_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_config_fuzz.cpp)
target_link_libraries(provider_config_fuzz PRIVATE jce_runtime orv_flags)
orv_fuzz_flags(provider_config_fuzz)
