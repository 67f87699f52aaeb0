# The tool build's template helpers over templates and hexadecimal text from outside.
add_executable(tool_template_fuzz ${CMAKE_CURRENT_LIST_DIR}/tool_template_fuzz.cpp)
target_link_libraries(tool_template_fuzz PRIVATE client_api_socket orv_flags)
orv_fuzz_flags(tool_template_fuzz)
