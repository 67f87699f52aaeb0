# The Java provider in an embedded JVM (-Xcheck:jni) against a three-node simulated cluster: each
# case a process of its own, so that every case starts the library afresh.
if(TARGET hsm_sim AND TARGET orvelant_jce_jvm_tests)
  get_property(jvm_fail_regex GLOBAL PROPERTY ORV_JVM_FAIL_REGEX)
  get_property(jvm_test_env GLOBAL PROPERTY ORV_JVM_TEST_ENV)
  set(jce_sim_properties FAIL_REGULAR_EXPRESSION "${jvm_fail_regex}")
  if(jvm_test_env)
    list(APPEND jce_sim_properties ENVIRONMENT "${jvm_test_env}")
  endif()
  orv_gtest(jce_session_sim_tests LABELS jvm e2e PER_CASE TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/jce_session_sim_test.cpp
    LIBS orvelant_jce_jvm_environment orvelant_jce JNI::JVM hsm_sim_core
    PROPERTIES ${jce_sim_properties})
  if(TARGET jce_session_sim_tests)
    target_include_directories(jce_session_sim_tests PRIVATE ${CMAKE_SOURCE_DIR}/jce/jni/tests
      ${CMAKE_SOURCE_DIR}/hsm_sim/tests ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(jce_session_sim_tests PRIVATE
      ORV_TEST_CLASSPATH="$<TARGET_PROPERTY:orvelant_jce_java,JAR_FILE>:$<TARGET_PROPERTY:orvelant_jce_java_tests,JAR_FILE>"
      ORV_TEST_LIBRARY="$<TARGET_FILE:orvelant_jce>"
      HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
      ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
    add_dependencies(jce_session_sim_tests orvelant_jce_java_tests hsm_sim orv_test_pki)
    set_target_properties(jce_session_sim_tests PROPERTIES UNITY_BUILD OFF)
  endif()
endif()
