# The README's commands and examples (tests/readme_test.py): its blocks against the files they
# show, the walkthrough against the demo's cluster, the installed tree against a simulated
# cluster, and the start-up failures its troubleshooting section quotes. They run the programs of
# this tree, which must be built (scripts/test builds the whole tree first).
if(TARGET hsm_sim AND TARGET qyv_client_daemon AND TARGET orvelant_jce_example)
  get_property(jvm_test_env GLOBAL PROPERTY ORV_JVM_TEST_ENV)
  get_property(java_preload GLOBAL PROPERTY ORV_JAVA_PRELOAD)
  set(readme_java_env "")
  foreach(setting IN LISTS java_preload jvm_test_env)
    list(APPEND readme_java_env --java-env ${setting})
  endforeach()
  set(readme_test /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/readme_test.py
      --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --java ${Java_JAVA_EXECUTABLE}
      ${readme_java_env})
  add_test(NAME readme_blocks COMMAND ${readme_test} blocks)
  set_tests_properties(readme_blocks PROPERTIES LABELS unit TIMEOUT 120)
  orv_test_environment(readme_blocks)
  foreach(case walkthrough installed troubleshooting)
    add_test(NAME readme_${case} COMMAND ${readme_test} ${case})
    # 5-25 s each, two of them one after the other (the install lock): started first
    # (cmake/OrvTesting.cmake, COST).
    set_tests_properties(readme_${case} PROPERTIES LABELS "e2e;jvm" TIMEOUT 600
      ENVIRONMENT "ORV_TEST_PKI_DIR=${ORV_TEST_PKI_DIR}" COST 30)
    if(case STREQUAL "installed")
      # An install writes the tree's install_manifest.txt, which install_layout reads.
      set_tests_properties(readme_${case} PROPERTIES RESOURCE_LOCK orv_install_manifest)
    endif()
    orv_test_environment(readme_${case})
  endforeach()
endif()
