# The text conversions of orvelant_jce between Java strings (UTF-16) and the library's UTF-8.
add_executable(jni_text_fuzz ${CMAKE_CURRENT_LIST_DIR}/jni_text_fuzz.cpp)
target_link_libraries(jni_text_fuzz PRIVATE orvelant_jce orv_flags)
orv_fuzz_flags(jni_text_fuzz)
