# Precompiled headers of the test programs, one per family of programs that share compile
# settings: the provider session's tests (every test program that compiles with the provider
# session's usage requirements), the tests of the asynchronous base below it, and the other
# GoogleTest programs. A family's header is compiled once, by a small program of its own with the
# family's compile settings, and every member reuses it (REUSE_FROM). Every header holds the
# standard library and GoogleTest; the asynchronous base's adds Asio, fmt and nlohmann/json, the
# session's also the provider headers its tests include most, with the templates they instantiate
# (clang): most of what each of those programs' sources otherwise parse and instantiate again.
#
# ccache caches compiles that use a precompiled header only with the sloppiness set in the root
# CMakeLists.txt.
option(ORV_PCH "Precompile the headers the test programs share" ON)
# CMake marks a precompiled header a system header, which would hide the warnings of the project's
# own headers in it from every program that uses it.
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
set(ORV_PCH_SESSION_HEADERS
  ${CMAKE_SOURCE_DIR}/provider/util/async/tests/async_test_util.h
  ${CMAKE_SOURCE_DIR}/provider/tests/log_capture.h
  ${CMAKE_SOURCE_DIR}/provider/include/orvelant/session/session.h
  ${CMAKE_SOURCE_DIR}/provider/include/orvelant/connection/hsm_connection.h
  ${CMAKE_SOURCE_DIR}/provider/include/orvelant/cluster/vorlin_connection.h
  ${CMAKE_SOURCE_DIR}/provider/include/orvelant/keys/hsm_key.h)

# The program that compiles a family's header: an empty main with the family's include
# directories and definitions (`usage`: the target whose usage requirements the family's members
# share) and the compile options of test code.
function(orv_pch_anchor name usage)
  set(main ${CMAKE_BINARY_DIR}/orv_pch_main.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${main})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  # The usage requirements only: linking `usage` would make this program wait for it to be built.
  target_include_directories(${name} PRIVATE ${ARGN} $<TARGET_PROPERTY:${usage},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${usage},INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:${usage},INTERFACE_COMPILE_OPTIONS>)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock orv_flags)
  orv_test_code(${name})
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

# Run once every test program is defined (end of the root CMakeLists.txt).
function(orv_test_pch)
  if(NOT ORV_PCH)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY ORV_GTEST_TARGETS)
  set(families "")
  foreach(t IN LISTS tests)
    # C sources would look for a C header of the family's program; none is made.
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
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
    if(NOT TARGET ${family})
      if(family STREQUAL orv_pch_provider_session_tests)
        orv_pch_anchor(${family} provider_session
          ${CMAKE_SOURCE_DIR}/provider/util/async/tests ${CMAKE_SOURCE_DIR}/provider/tests)
        target_precompile_headers(${family} PRIVATE ${ORV_PCH_STD_HEADERS} ${ORV_PCH_GTEST_HEADERS}
          ${ORV_PCH_ASYNC_HEADERS} ${ORV_PCH_SESSION_HEADERS})
      elseif(family STREQUAL orv_pch_provider_async_tests)
        orv_pch_anchor(${family} provider_async)
        target_precompile_headers(${family} PRIVATE ${ORV_PCH_STD_HEADERS} ${ORV_PCH_GTEST_HEADERS}
          ${ORV_PCH_ASYNC_HEADERS})
      else()
        orv_pch_anchor(${family} orv_flags)
        target_precompile_headers(${family} PRIVATE ${ORV_PCH_STD_HEADERS} ${ORV_PCH_GTEST_HEADERS})
      endif()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${family})
  endforeach()
endfunction()
