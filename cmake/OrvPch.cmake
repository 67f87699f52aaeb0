# Precompiled headers, one per family of targets that share compile settings and usage
# requirements:
# - the provider's libraries (those of provider/ and jce/ built on the asynchronous base): the
#   standard library, Asio, fmt, nlohmann/json and the provider headers most of their sources
#   include;
# - the provider session's test programs (every test program that compiles with the session's
#   usage requirements): the same, GoogleTest and the provider's test helpers;
# - the tests of the asynchronous base below it: the standard library, GoogleTest, Asio, fmt and
#   nlohmann/json;
# - the other GoogleTest programs: the standard library and GoogleTest.
# A family's header is compiled once, by a target of its own with the family's settings, and every
# member reuses it (REUSE_FROM). With clang the header also holds the templates it instantiates.
# That is most of what each source of those targets otherwise parses and instantiates again.
#
# On by default with clang, which reads a precompiled header as it needs it. gcc loads it whole
# (some 350 MB for the provider's), which costs a small source more than the header saves it, and
# the larger ones save some 15 %: the gcc trees (plain, tsan) compile without, except the plain
# tree's provider session test programs (ORV_PCH_SESSION_TESTS), large enough to pay for their
# header (about 2 s saved on each of their 28 sources for 13 s spent on the header).
#
# ccache caches compiles that use a precompiled header only with the sloppiness set in the root
# CMakeLists.txt.
set(orv_pch_default OFF)
if(ORV_CLANG)
  set(orv_pch_default ON)
endif()
option(ORV_PCH "Precompile the headers each family of targets shares" ${orv_pch_default})
# The tsan tree builds only one of the provider session's test programs.
set(orv_pch_session_tests_default OFF)
if(NOT ORV_CLANG AND NOT ORV_TSAN)
  set(orv_pch_session_tests_default ON)
endif()
option(ORV_PCH_SESSION_TESTS "Precompile the provider session test programs' header with gcc"
  ${orv_pch_session_tests_default})
# CMake marks a precompiled header a system header, which would hide the warnings of the project's
# own headers in it from every target that uses it.
set(CMAKE_PCH_PROLOGUE "")

set(ORV_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <map> <memory>
  <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread> <unordered_map>
  <variant> <vector>)
set(ORV_PCH_GTEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(ORV_PCH_ASYNC_HEADERS
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp>
  <asio/steady_timer.hpp> <asio/strand.hpp> <asio/use_awaitable.hpp>
  <asio/experimental/awaitable_operators.hpp> <fmt/format.h> <nlohmann/json.hpp>)
set(ORV_PCH_PROVIDER_HEADERS
  ${CMAKE_SOURCE_DIR}/provider/include/orvelant/session/session.h
  ${CMAKE_SOURCE_DIR}/provider/include/orvelant/connection/hsm_connection.h
  ${CMAKE_SOURCE_DIR}/provider/include/orvelant/cluster/vorlin_connection.h
  ${CMAKE_SOURCE_DIR}/provider/include/orvelant/keys/hsm_key.h)
set(ORV_PCH_PROVIDER_TEST_HEADERS
  ${CMAKE_SOURCE_DIR}/provider/util/async/tests/async_test_util.h
  ${CMAKE_SOURCE_DIR}/provider/tests/log_capture.h)

# The target that compiles a family's header: an empty source with the usage requirements of
# `usage` (include directories, definitions, options; linking it would make the family wait for
# it to be built) and the compile options of the family's kind: a test program (TEST) or one of
# the provider's libraries (LIBRARY).
function(orv_pch_anchor name kind usage)
  set(source ${CMAKE_BINARY_DIR}/orv_pch_anchor.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Compiles the precompiled header of a family of targets (cmake/OrvPch.cmake).\nint main() { return 0; }\n")
  endif()
  if(kind STREQUAL "TEST")
    add_executable(${name} EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
    orv_test_code(${name})
  else()
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${source})
    target_compile_options(${name} PRIVATE ${ORV_ASYNC_CODE_OPTIONS})
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${name} PRIVATE ${ARGN} $<TARGET_PROPERTY:${usage},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${usage},INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:${usage},INTERFACE_COMPILE_OPTIONS>)
  target_link_libraries(${name} PRIVATE orv_flags)
endfunction()

# Whether `target` compiles with `wanted`'s usage requirements: links it, or a library that passes
# them on (its interface links; a static library's private links pass on nothing but the link).
function(orv_uses_target target wanted out)
  get_target_property(todo ${target} LINK_LIBRARIES)
  set(seen "")
  set(found OFF)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL wanted)
      set(found ON)
      break()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(FILTER iface EXCLUDE REGEX "^\\$<LINK_ONLY:")
      list(APPEND todo ${iface})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets defined in `dir` and its subdirectories.
function(orv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orv_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether a target has C sources (they would look for a C header of its family; none is made).
function(orv_has_c_sources target out)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.c$")
  if(sources)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# Run once every target is defined (end of the root CMakeLists.txt).
function(orv_pch)
  if(NOT ORV_PCH AND NOT ORV_PCH_SESSION_TESTS)
    return()
  endif()
  # The provider's libraries.
  if(ORV_PCH AND TARGET provider_session)
    set(libraries "")
    foreach(dir ${CMAKE_SOURCE_DIR}/provider ${CMAKE_SOURCE_DIR}/jce)
      if(EXISTS ${dir}/CMakeLists.txt)
        orv_targets_below(${dir} below)
        list(APPEND libraries ${below})
      endif()
    endforeach()
    foreach(t IN LISTS libraries)
      get_target_property(type ${t} TYPE)
      get_target_property(test_code ${t} ORV_TEST_CODE)
      if(NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$" OR test_code)
        continue()
      endif()
      orv_has_c_sources(${t} has_c)
      orv_uses_target(${t} provider_async uses)
      if(has_c OR NOT uses)
        continue()
      endif()
      if(NOT TARGET orv_pch_provider_libraries)
        orv_pch_anchor(orv_pch_provider_libraries LIBRARY provider_session)
        target_precompile_headers(orv_pch_provider_libraries PRIVATE
          ${ORV_PCH_STD_HEADERS} ${ORV_PCH_ASYNC_HEADERS} ${ORV_PCH_PROVIDER_HEADERS})
      endif()
      target_precompile_headers(${t} REUSE_FROM orv_pch_provider_libraries)
    endforeach()
  endif()
  # The test programs.
  get_property(tests GLOBAL PROPERTY ORV_GTEST_TARGETS)
  foreach(t IN LISTS tests)
    orv_has_c_sources(${t} has_c)
    if(has_c)
      continue()
    endif()
    # The provider session's tests and the asynchronous base's; the others.
    set(family orv_pch_tests)
    foreach(usage provider_async provider_session)
      if(TARGET ${usage})
        orv_uses_target(${t} ${usage} uses)
        if(uses)
          set(family orv_pch_${usage}_tests)
        endif()
      endif()
    endforeach()
    if(NOT ORV_PCH AND NOT family STREQUAL orv_pch_provider_session_tests)
      continue()
    endif()
    if(NOT TARGET ${family})
      if(family STREQUAL orv_pch_provider_session_tests)
        orv_pch_anchor(${family} TEST provider_session
          ${CMAKE_SOURCE_DIR}/provider/util/async/tests ${CMAKE_SOURCE_DIR}/provider/tests)
        target_precompile_headers(${family} PRIVATE ${ORV_PCH_STD_HEADERS} ${ORV_PCH_GTEST_HEADERS}
          ${ORV_PCH_ASYNC_HEADERS} ${ORV_PCH_PROVIDER_HEADERS} ${ORV_PCH_PROVIDER_TEST_HEADERS})
      elseif(family STREQUAL orv_pch_provider_async_tests)
        orv_pch_anchor(${family} TEST provider_async)
        target_precompile_headers(${family} PRIVATE ${ORV_PCH_STD_HEADERS} ${ORV_PCH_GTEST_HEADERS}
          ${ORV_PCH_ASYNC_HEADERS})
      else()
        orv_pch_anchor(${family} TEST orv_flags)
        target_precompile_headers(${family} PRIVATE ${ORV_PCH_STD_HEADERS} ${ORV_PCH_GTEST_HEADERS})
      endif()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${family})
  endforeach()
endfunction()
