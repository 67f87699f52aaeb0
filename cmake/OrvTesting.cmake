include(GoogleTest)

# Where Debian's python3-cryptography-vectors keeps its vector files (tests read them at run time).
execute_process(
  COMMAND /usr/bin/python3 -c "import cryptography_vectors, os; print(os.path.dirname(cryptography_vectors.__file__))"
  OUTPUT_VARIABLE ORV_VECTORS_DIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ORV_VECTORS_DIR)
  set(ORV_VECTORS_DIR /usr/lib/python3/dist-packages/cryptography_vectors)
endif()

# orv_gtest(<name> LABELS <label...> SOURCES <src...> LIBS <lib...>)
# One GoogleTest binary; its cases are registered with CTest under the given labels
# (unit, e2e, jvm, interop) so a slice can be run with `ctest -L <label>`.
#
# In the ThreadSanitizer tree (ORV_TSAN) only binaries labelled tsan are made; the target
# orv_tsan_all builds them and what they link.
if(ORV_TSAN AND NOT TARGET orv_tsan_all)
  add_custom_target(orv_tsan_all)
endif()
function(orv_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(ORV_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    # Made but never built nor registered in that tree, so that the settings a CMakeLists.txt
    # adds to the target afterwards still find it.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main orv_flags)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(ORV_TSAN)
    add_dependencies(orv_tsan_all ${name})
  endif()
  if(ORV_SANITIZE OR ORV_TSAN)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(ORV_FUZZ)
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main orv_flags)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels are set by a script that runs after the discovery script: a list of several labels
  # would not survive being passed through it.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
