# A hostile Java program at the provider library's boundary, each scenario a java process of its
# own (-Xcheck:jni) against a three-node simulated cluster: the process ending in each way a
# program ends while threads are inside the natives, and every native called with the heap a few
# bytes short of full. The program embeds no JVM and does not link the library.
if(TARGET hsm_sim AND TARGET orvelant_jce AND TARGET orvelant_jce_java_tests)
  get_property(jvm_fail_regex GLOBAL PROPERTY ORV_JVM_FAIL_REGEX)
  get_property(jvm_test_env GLOBAL PROPERTY ORV_JVM_TEST_ENV)
  get_property(java_preload GLOBAL PROPERTY ORV_JAVA_PRELOAD)
  set(jce_attack_properties FAIL_REGULAR_EXPRESSION "${jvm_fail_regex}")
  if(jvm_test_env)
    list(APPEND jce_attack_properties ENVIRONMENT "${jvm_test_env}")
  endif()
  # One JVM scenario at a time, started first (cmake/OrvTesting.cmake, COST and orv_jvm_scenarios).
  list(APPEND jce_attack_properties COST 60 RESOURCE_LOCK orv_jvm_scenarios)
  orv_gtest(jce_boundary_attack_tests LABELS jvm e2e PER_CASE TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/jce_boundary_attack_test.cpp
    LIBS hsm_sim_core nlohmann_json::nlohmann_json
    PROPERTIES ${jce_attack_properties})
  if(TARGET jce_boundary_attack_tests)
    target_include_directories(jce_boundary_attack_tests PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests
      ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(jce_boundary_attack_tests PRIVATE
      ORV_TEST_JAVA="${Java_JAVA_EXECUTABLE}"
      ORV_TEST_JAVA_PRELOAD="${java_preload}"
      ORV_TEST_PROVIDER_JAR="$<TARGET_PROPERTY:orvelant_jce_java,JAR_FILE>"
      ORV_TEST_TEST_JAR="$<TARGET_PROPERTY:orvelant_jce_java_tests,JAR_FILE>"
      ORV_TEST_LIBRARY="$<TARGET_FILE:orvelant_jce>"
      HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
      ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
    add_dependencies(jce_boundary_attack_tests orvelant_jce orvelant_jce_java_tests hsm_sim orv_test_pki)
    set_target_properties(jce_boundary_attack_tests PROPERTIES UNITY_BUILD OFF)
  endif()
endif()
