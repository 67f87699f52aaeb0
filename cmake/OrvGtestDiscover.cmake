# Run by ctest (from the include file orv_gtest writes) when a GoogleTest program is newer than
# its list of tests: asks the program for its tests and writes the ctest registrations to OUT.
#
# One ctest test per gtest suite ("Suite.*"), or one per case with PER_CASE. A suite runs in one
# process, so its per-process start-up (sanitizer runtime, library start-up, shared fixtures) is
# paid once per suite instead of once per case; tests that start processes and mostly wait stay
# one per case so that they run side by side.
cmake_policy(VERSION 3.25)

function(orv_gtest_discover)
  cmake_parse_arguments(D "" "BIN;OUT;NAME;TIMEOUT;PER_CASE;WORKDIR" "LABELS;PROPERTIES" ${ARGN})
  execute_process(COMMAND "${D_BIN}" --gtest_list_tests
    WORKING_DIRECTORY "${D_WORKDIR}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    string(REPLACE "\n" " " errors "${errors}")
    file(WRITE "${D_OUT}"
      "add_test([==[${D_NAME}.listing]==] sh -c [==[echo 'could not list the tests of ${D_BIN}: ${rc} ${errors}'; exit 1]==])\n")
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  set(filters "")
  set(counts "")
  set(suite "")
  foreach(line IN LISTS lines)
    # Comments name a parameter or type: "  Case  # GetParam() = 3".
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^  ([^ ]+)$")
      set(case "${CMAKE_MATCH_1}")
      if(suite STREQUAL "" OR suite MATCHES "^DISABLED_|/DISABLED_" OR case MATCHES "^DISABLED_")
        continue()
      endif()
      if(D_PER_CASE)
        list(APPEND names "${suite}.${case}")
        list(APPEND filters "${suite}.${case}")
        list(APPEND counts 1)
      elseif(NOT "${suite}.*" IN_LIST names)
        list(APPEND names "${suite}.*")
        list(APPEND filters "${suite}.*")
        list(APPEND counts 1)
      else()
        list(POP_BACK counts n)
        math(EXPR n "${n} + 1")
        list(APPEND counts ${n})
      endif()
    elseif(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(out "")
  foreach(name filter n IN ZIP_LISTS names filters counts)
    # A suite's hang guard is its cases' guards together, up to 15 minutes.
    math(EXPR timeout "${D_TIMEOUT} * ${n}")
    if(timeout GREATER 900 AND D_TIMEOUT LESS 900)
      set(timeout 900)
    endif()
    string(APPEND out "add_test([==[${name}]==] [==[${D_BIN}]==] [==[--gtest_filter=${filter}]==])\n")
    string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${D_WORKDIR}]==]"
      " LABELS [==[${D_LABELS}]==] TIMEOUT ${timeout}")
    if(D_PER_CASE)
      # A case that calls GTEST_SKIP shows as skipped. (Not for a suite: one skipped case would
      # hide the others' outcome.)
      string(APPEND out " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
    endif()
    foreach(p IN LISTS D_PROPERTIES)
      string(APPEND out " [==[${p}]==]")
    endforeach()
    string(APPEND out ")\n")
  endforeach()
  file(WRITE "${D_OUT}" "${out}")
endfunction()
