# Keys across the cluster (keys/): the server key-cache notices, masked-object extraction and
# insertion, the probe of one HSM for a handle, and the error tables of the key operations. They
# talk to the HSMs through the HSM connection.
add_library(provider_key_cluster STATIC
  ${CMAKE_CURRENT_LIST_DIR}/key_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_key_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/masked_objects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/find_key_by_handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replication.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deletion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/availability.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hsm_key_builder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_binding.cpp)
target_link_libraries(provider_key_cluster PUBLIC provider_keys provider_hsm_connection provider_core PRIVATE orv_flags)

orv_gtest(provider_key_cluster_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/key_errors_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/key_requests_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/hsm_key_builder_test.cpp
  LIBS provider_key_cluster)
if(TARGET provider_key_cluster_tests)
  target_include_directories(provider_key_cluster_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../util/async/tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
endif()
