# The bare epoll relay (Unix socket in, TCP or TLS out) that daemon_app_bench runs beside the
# daemon as the yardstick of its request path.
add_library(relay_floor STATIC ${CMAKE_CURRENT_LIST_DIR}/relay_floor.cpp)
target_include_directories(relay_floor PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(relay_floor PUBLIC OpenSSL::SSL PRIVATE orv_flags)
