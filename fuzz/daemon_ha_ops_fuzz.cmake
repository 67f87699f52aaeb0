# The cluster-operation engine as servers, the smart-card utility and applications drive it:
# cluster logins and logouts with arbitrary commands, replies naming any operation and server
# context with any status and payload, lost servers and time-outs, against a fake cluster.
add_executable(daemon_ha_ops_fuzz ${CMAKE_CURRENT_LIST_DIR}/daemon_ha_ops_fuzz.cpp)
target_include_directories(daemon_ha_ops_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/daemon/src)
target_link_libraries(daemon_ha_ops_fuzz PRIVATE daemon_core orv_flags)
orv_fuzz_flags(daemon_ha_ops_fuzz)
