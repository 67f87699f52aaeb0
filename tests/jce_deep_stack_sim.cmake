# Every native of the Java provider's library at each of the last frames of a deep recursion, in a
# java process (-Xcheck:jni) against two simulated clusters: the one a configuration path names and
# the one that the library's default configuration file names, in a private mount namespace of the
# java process. The program embeds no JVM.
if(TARGET hsm_sim AND TARGET orvelant_jce AND TARGET orvelant_jce_java_tests)
  get_property(jvm_fail_regex GLOBAL PROPERTY ORV_JVM_FAIL_REGEX)
  get_property(jvm_test_env GLOBAL PROPERTY ORV_JVM_TEST_ENV)
  get_property(java_preload GLOBAL PROPERTY ORV_JAVA_PRELOAD)
  set(jce_deep_properties FAIL_REGULAR_EXPRESSION "${jvm_fail_regex}")
  if(jvm_test_env)
    list(APPEND jce_deep_properties ENVIRONMENT "${jvm_test_env}")
  endif()
  # One JVM scenario at a time, started first (cmake/OrvTesting.cmake, COST and orv_jvm_scenarios).
  list(APPEND jce_deep_properties COST 60 RESOURCE_LOCK orv_jvm_scenarios)
  orv_gtest(jce_deep_stack_sim_tests LABELS jvm e2e PER_CASE TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/jce_deep_stack_sim_test.cpp
    LIBS hsm_sim_core nlohmann_json::nlohmann_json
    PROPERTIES ${jce_deep_properties})
  if(TARGET jce_deep_stack_sim_tests)
    target_include_directories(jce_deep_stack_sim_tests PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests
      ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(jce_deep_stack_sim_tests PRIVATE
      ORV_TEST_JAVA="${Java_JAVA_EXECUTABLE}"
      ORV_TEST_JAVA_PRELOAD="${java_preload}"
      ORV_TEST_PROVIDER_JAR="$<TARGET_PROPERTY:orvelant_jce_java,JAR_FILE>"
      ORV_TEST_TEST_JAR="$<TARGET_PROPERTY:orvelant_jce_java_tests,JAR_FILE>"
      ORV_TEST_LIBRARY="$<TARGET_FILE:orvelant_jce>"
      HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
      ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
    add_dependencies(jce_deep_stack_sim_tests orvelant_jce orvelant_jce_java_tests hsm_sim orv_test_pki)
    set_target_properties(jce_deep_stack_sim_tests PROPERTIES UNITY_BUILD OFF)
  endif()
endif()
