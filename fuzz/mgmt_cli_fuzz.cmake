# The shell's command language on arbitrary typed lines (execution and completion analysis) and its
# printouts of the information records servers send.
add_executable(mgmt_cli_fuzz ${CMAKE_CURRENT_LIST_DIR}/mgmt_cli_fuzz.cpp)
target_link_libraries(mgmt_cli_fuzz PRIVATE mgmt_util_core orv_flags)
orv_fuzz_flags(mgmt_cli_fuzz)
