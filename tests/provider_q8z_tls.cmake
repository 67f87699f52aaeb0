# The provider's q8z wrapper against OpenSSL servers on loopback (interop).
if(TARGET GTest::gtest)
  # Its wrapper suite waits out a real blinding delay (10 to 30 s, no CPU): started first
  # (cmake/OrvTesting.cmake, COST).
  orv_gtest(provider_q8z_tls_tests LABELS interop TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_q8z_tls_test.cpp
    LIBS provider_connection_testing
    PROPERTIES COST 40)
  target_include_directories(provider_q8z_tls_tests PRIVATE ${CMAKE_SOURCE_DIR}/provider/tests ${CMAKE_SOURCE_DIR}/provider/util/async/tests)
  target_compile_definitions(provider_q8z_tls_tests PRIVATE
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}"
    ORV_PROVIDER_TLS_MATERIAL="${ORV_PROVIDER_TLS_MATERIAL}")
  add_dependencies(provider_q8z_tls_tests orv_test_pki)
endif()
