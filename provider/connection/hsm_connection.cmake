# The HSM connection (provider/connection/): the end-to-end channel of a server connection, the
# connection's state machine and start-up, its request paths, metrics, keep-alive and
# out-of-band messages.
add_library(provider_hsm_connection STATIC
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keep_alive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mitigation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/out_of_band.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hsm_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hsm_glue.cpp)
# The configuration form needs the cluster configuration's records and the server connection.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../include/orvelant/cluster/hsm_info.h)
  target_sources(provider_hsm_connection PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hsm_glue_cluster.cpp)
else()
  target_sources(provider_hsm_connection PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hsm_glue_plain.cpp)
endif()
# In the ThreadSanitizer tree gcc inlines Asio's coroutine-frame allocation into the start-up
# coroutines and then warns that its recycling delete does not match: a false alarm.
if(ORV_TSAN)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/hsm_connection.cpp PROPERTIES
    COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()
target_link_libraries(provider_hsm_connection PUBLIC provider_interfaces provider_core orv_e2e
  OpenSSL::SSL PRIVATE orv_flags)
if(TARGET provider_connection)
  target_link_libraries(provider_hsm_connection PUBLIC provider_connection provider_cluster)
endif()

orv_gtest(provider_hsm_connection_tests LABELS unit async tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/e2e_connection_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/connection_parts_test.cpp
  LIBS provider_hsm_connection)
if(TARGET provider_hsm_connection_tests)
  target_include_directories(provider_hsm_connection_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../util/async/tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
  target_compile_definitions(provider_hsm_connection_tests PRIVATE
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(provider_hsm_connection_tests orv_test_pki)
endif()

