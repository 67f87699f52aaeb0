# The end-to-end record layer: request/reply framing, record headers, record opening and the
# sequence window.
add_executable(e2e_record_fuzz ${CMAKE_CURRENT_LIST_DIR}/e2e_record_fuzz.cpp)
target_include_directories(e2e_record_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/common/tests)
target_link_libraries(e2e_record_fuzz PRIVATE orv_e2e orv_flags)
orv_fuzz_flags(e2e_record_fuzz)
