# The daemon's reading of an application's request (command table and session-key rule, with the
# real resource tracker) against a simulated node that runs what the daemon would forward. The
# client library's own requests are built in (library_requests_dump's table).
if(TARGET library_requests_dump)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/library_requests.inc
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:library_requests_dump> --cxx ${CMAKE_CURRENT_BINARY_DIR}/library_requests.inc
    DEPENDS library_requests_dump VERBATIM)
  add_executable(daemon_request_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/daemon_request_reader_fuzz.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/library_requests.inc)
  target_include_directories(daemon_request_reader_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/daemon/src ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(daemon_request_reader_fuzz PRIVATE daemon_core hsm_sim_node orv_flags)
  orv_fuzz_flags(daemon_request_reader_fuzz)
endif()
