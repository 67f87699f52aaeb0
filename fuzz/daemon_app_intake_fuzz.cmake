# The daemon's intake of application messages: request sequences on several connections of two
# processes, with closes, against the real resource tracker.
add_executable(daemon_app_intake_fuzz ${CMAKE_CURRENT_LIST_DIR}/daemon_app_intake_fuzz.cpp)
target_include_directories(daemon_app_intake_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/daemon/src)
target_link_libraries(daemon_app_intake_fuzz PRIVATE daemon_core orv_flags)
orv_fuzz_flags(daemon_app_intake_fuzz)
