# The client library's template checks, record walks and in-place attribute update over
# arbitrary bytes: user templates, sub-templates, curve and user-attribute templates, the list
# printers and UpdateAttribute.
add_executable(template_check_fuzz ${CMAKE_CURRENT_LIST_DIR}/template_check_fuzz.cpp)
target_include_directories(template_check_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/client_api/src)
target_link_libraries(template_check_fuzz PRIVATE client_api_pack orv_flags)
orv_fuzz_flags(template_check_fuzz)
