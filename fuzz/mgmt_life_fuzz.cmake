# The shell's life-cycle code on hostile input: the server's answer to the PEK exchange, and
# initialisation configuration files.
add_executable(mgmt_life_fuzz ${CMAKE_CURRENT_LIST_DIR}/mgmt_life_fuzz.cpp)
target_link_libraries(mgmt_life_fuzz PRIVATE mgmt_util_core orv_flags)
orv_fuzz_flags(mgmt_life_fuzz)
