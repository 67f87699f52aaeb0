# The session's operations (ops/) and the operation engine's tests. The operations run on the
# session layer (connection choice, key handles), so they are built into provider_session.
target_sources(provider_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/engine/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/digest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random.cpp)
target_link_libraries(provider_session PUBLIC provider_crypto_cmds)

# The loop task with scripted steps, padding removal, host digests (label tsan: the loop runs on
# several threads).
orv_gtest(provider_engine_tests LABELS unit async tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine/tests/loop_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/engine/tests/padding_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/digest_test.cpp
  LIBS provider_session)
if(TARGET provider_engine_tests)
  target_include_directories(provider_engine_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../util/async/tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
  target_compile_definitions(provider_engine_tests PRIVATE ORV_VECTORS_DIR="${ORV_VECTORS_DIR}")
  # Each test file includes the core headers in its own order.
  set_target_properties(provider_engine_tests PROPERTIES UNITY_BUILD OFF)
endif()

# HMAC and AES-CMAC on the engine; AES-CMAC proves its key with the key checks of ops/.
target_sources(provider_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hmac.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmac.cpp)
target_link_libraries(provider_session PUBLIC provider_ops_probes)
orv_gtest(provider_mac_steps_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mac_steps_test.cpp
  LIBS provider_session)
if(TARGET provider_mac_steps_tests)
  target_include_directories(provider_mac_steps_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/../util/async/tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
endif()

# ECDSA sign and verify on the engine: the frame, the shared sign probe and curve read, the steps.
target_sources(provider_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ecdsa/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ecdsa/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ecdsa/sign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ecdsa/verify.cpp)
orv_gtest(provider_ecdsa_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ecdsa/tests/ecdsa_errors_test.cpp
  LIBS provider_session)
if(TARGET provider_ecdsa_tests)
  target_include_directories(provider_ecdsa_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests)
endif()
