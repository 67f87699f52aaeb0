# Where Debian's python3-cryptography-vectors keeps its vector files (tests read them at run time).
execute_process(
  COMMAND /usr/bin/python3 -c "import cryptography_vectors, os; print(os.path.dirname(cryptography_vectors.__file__))"
  OUTPUT_VARIABLE ORV_VECTORS_DIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ORV_VECTORS_DIR)
  set(ORV_VECTORS_DIR /usr/lib/python3/dist-packages/cryptography_vectors)
endif()

# orv_gtest(<name> LABELS <label...> SOURCES <src...> LIBS <lib...> [TIMEOUT <s>] [PER_CASE | PER_SUITE]
#           [PROPERTIES <ctest property> <value> ...])
# One GoogleTest binary, registered with CTest under the given labels (unit, e2e, jvm, interop,
# async, tsan) so a slice can be run with `ctest -L <label>`. Each gtest suite is one ctest test
# ("Suite.*", one process), except in binaries labelled e2e or marked PER_CASE, whose cases start
# processes and mostly wait: there each case is a test of its own, so that they run side by side.
# PER_SUITE keeps one process per suite in an e2e binary whose suite starts its processes once
# for all its cases (an embedded JVM and a cluster).
# PROPERTIES go to every test of the binary (PROCESSORS, RESOURCE_LOCK, COST, ...).
# COST (seconds, roughly) matters on a tree that has no timings of its own yet, as CI's fresh
# clone: ctest starts the tests in the order of their recorded times, and without any in the order
# they are listed, which left long tests that mostly wait (a real blinding delay, the install
# chain) to run on alone at the end.
# The JVM scenario programs (jce_exit_sim, jce_boundary_attack, jce_deep_stack_sim) also hold the
# resource orv_jvm_scenarios: each of their tests runs up to three JVMs of a dozen threads, and
# started side by side on two CPUs they starved the single-threaded heap scenario past its 240 s
# hang guard (29 s on its own) and a class loader past its 200 collections.
#
# In the ThreadSanitizer tree (ORV_TSAN) only binaries labelled tsan are made; the target
# orv_tsan_all builds them and what they link.
if(ORV_TSAN AND NOT TARGET orv_tsan_all)
  add_custom_target(orv_tsan_all)
endif()
set(ORV_GTEST_DISCOVER ${CMAKE_CURRENT_LIST_DIR}/OrvGtestDiscover.cmake)

# The TLS configuration every test runs under, the tests' own rather than the host's (a host's
# OpenSSL or GnuTLS policy must not change what a test or a peer it starts negotiates): the
# GoogleTest programs set it in their main (common/testing/test_main.cpp), and the other tests get
# it from CTest (orv_test_environment). ORV_TEST_OPENSSL_CONF and ORV_TEST_GNUTLS_PRIORITY_FILE in
# the environment of a test program name other files (scripts/test --hardened-tls).
set(ORV_TEST_OPENSSL_CONF_FILE ${CMAKE_SOURCE_DIR}/tests/tls/openssl.cnf)
set(ORV_TEST_GNUTLS_PRIORITY_FILE ${CMAKE_SOURCE_DIR}/tests/tls/gnutls.config)
# The tests' daemons run as the account that runs the tests, which applications trust only when
# brennmoorvalex_daemon_uid names it: the account that configures the tree is taken for the one
# that runs its tests (a run as another account is refused loudly, 0x40000040, never passes).
execute_process(COMMAND id -u OUTPUT_VARIABLE ORV_TEST_DAEMON_UID OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ORV_TEST_DAEMON_UID MATCHES "^[0-9]+$")
  set(ORV_TEST_DAEMON_UID 0)
endif()
function(orv_test_environment)
  foreach(t IN LISTS ARGN)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
      "OPENSSL_CONF=${ORV_TEST_OPENSSL_CONF_FILE}" "GNUTLS_SYSTEM_PRIORITY_FILE=${ORV_TEST_GNUTLS_PRIORITY_FILE}"
      "brennmoorvalex_daemon_uid=${ORV_TEST_DAEMON_UID}")
  endforeach()
endfunction()

# The compile options of test code. Test programs mostly wait for processes and replies, and what
# they test is compiled as the tree compiles it: their own code is compiled for compile speed. In
# the instrumented trees that is -O0 (half the compile time of -O1); in the plain tree -Og, which
# takes less than half the time of -O2 and keeps _FORTIFY_SOURCE working. Test programs are left
# uninstrumented for libFuzzer. In the ASan+UBSan tree test code has no line tables (-g0, 8 % of
# its compile time, and smaller links): a report still names the test's functions, and the
# library code it calls keeps its file and line; the tsan tree keeps them, as a race report's two
# stacks often both run through test code.
function(orv_test_code target)
  set_property(TARGET ${target} PROPERTY ORV_TEST_CODE ON)
  if(ORV_SANITIZE)
    target_compile_options(${target} PRIVATE -O0 -g0)
  elseif(ORV_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE -Og)
  endif()
  if(ORV_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# The main of every GoogleTest program: the tests' TLS configuration, and a line for each skipped
# case with its reason.
add_library(orv_test_main OBJECT ${CMAKE_SOURCE_DIR}/common/testing/test_main.cpp)
target_link_libraries(orv_test_main PRIVATE GTest::gtest orv_flags)
target_compile_definitions(orv_test_main PRIVATE ORV_TEST_OPENSSL_CONF_FILE="${ORV_TEST_OPENSSL_CONF_FILE}"
  ORV_TEST_GNUTLS_PRIORITY_FILE="${ORV_TEST_GNUTLS_PRIORITY_FILE}")
orv_test_code(orv_test_main)

function(orv_gtest name)
  cmake_parse_arguments(T "PER_CASE;PER_SUITE" "TIMEOUT" "LABELS;SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(ORV_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    # Made but never built nor registered in that tree, so that the settings a CMakeLists.txt
    # adds to the target afterwards still find it.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock orv_test_main orv_common orv_flags)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_property(GLOBAL APPEND PROPERTY ORV_GTEST_TARGETS ${name})
  if(ORV_TSAN)
    add_dependencies(orv_tsan_all ${name})
  endif()
  orv_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock orv_test_main orv_common orv_flags)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if("e2e" IN_LIST T_LABELS AND NOT T_PER_SUITE)
    set(T_PER_CASE ON)
  endif()
  # The tests are listed when ctest runs and the program (or this registration) is newer than its
  # list.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_ctest.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  string(REPLACE ";" " " labels "${T_LABELS}")
  set(props "")
  foreach(p IN LISTS T_PROPERTIES)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(bin [==[$<TARGET_FILE:${name}>]==])
set(list_file [==[${list_file}]==])
if(NOT EXISTS \"\${list_file}\" OR \"\${bin}\" IS_NEWER_THAN \"\${list_file}\"
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${list_file}\"
   OR [==[${ORV_GTEST_DISCOVER}]==] IS_NEWER_THAN \"\${list_file}\")
  include([==[${ORV_GTEST_DISCOVER}]==])
  orv_gtest_discover(BIN \"\${bin}\" OUT \"\${list_file}\" NAME [==[${name}]==] WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]
    TIMEOUT ${T_TIMEOUT} PER_CASE ${T_PER_CASE} LABELS ${labels} PROPERTIES${props})
endif()
include(\"\${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
