# The cluster-operation engine's dispatch (create, reply, answer, destroy) with 1, 100 and 1000
# live operations, next to one pending-request round trip of the daemon core (in process).
add_executable(ha_ops_bench ${CMAKE_CURRENT_LIST_DIR}/ha_ops_bench.cpp)
target_include_directories(ha_ops_bench PRIVATE ${CMAKE_SOURCE_DIR}/daemon/src)
target_link_libraries(ha_ops_bench PRIVATE daemon_core benchmark::benchmark orv_flags)
