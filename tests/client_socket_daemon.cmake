# The client library's socket build in the test process, through the daemon against a simulated
# cluster: what the library does with the per-thread sockets the daemon closes.
orv_tool_daemon_gtest(client_socket_daemon_tests client_api_socket ${CMAKE_CURRENT_LIST_DIR}/client_socket_daemon_test.cpp)
