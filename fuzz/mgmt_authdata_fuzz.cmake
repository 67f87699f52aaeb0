# The shell's reader of the signed authentication-data file (JSON from the operator) and the
# Base64 decoder of its signatures.
add_executable(mgmt_authdata_fuzz ${CMAKE_CURRENT_LIST_DIR}/mgmt_authdata_fuzz.cpp)
target_link_libraries(mgmt_authdata_fuzz PRIVATE mgmt_util_core orv_flags)
orv_fuzz_flags(mgmt_authdata_fuzz)
