# A Java program of the user's own (tests/java_user), compiled on the module path and run from
# the module path and from the class path against a simulated cluster (tests/java_user_test.py).
if(TARGET hsm_sim AND TARGET orvelant_jce AND TARGET orvelant_jce_java)
  get_property(jvm_test_env GLOBAL PROPERTY ORV_JVM_TEST_ENV)
  get_property(java_preload GLOBAL PROPERTY ORV_JAVA_PRELOAD)
  set(java_user_env "")
  foreach(setting IN LISTS java_preload jvm_test_env)
    list(APPEND java_user_env --java-env ${setting})
  endforeach()
  add_test(NAME java_user_program COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/java_user_test.py
    --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --java ${Java_JAVA_EXECUTABLE}
    --javac ${Java_JAVAC_EXECUTABLE} ${java_user_env})
  set_tests_properties(java_user_program PROPERTIES LABELS "e2e;jvm" TIMEOUT 300
    ENVIRONMENT "ORV_TEST_PKI_DIR=${ORV_TEST_PKI_DIR}")
  orv_test_environment(java_user_program)
endif()
