# The client library's key-attribute list parser and the template builder that takes boolean
# attributes from such a list.
add_executable(key_attr_list_fuzz ${CMAKE_CURRENT_LIST_DIR}/key_attr_list_fuzz.cpp)
target_include_directories(key_attr_list_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/client_api/src)
target_link_libraries(key_attr_list_fuzz PRIVATE client_api_pack orv_flags)
orv_fuzz_flags(key_attr_list_fuzz)
