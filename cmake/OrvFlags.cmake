# Warnings, hardening and sanitizer flags, for gcc and clang alike.
add_library(orv_flags INTERFACE)
target_compile_options(orv_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef -Wcast-align
  -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Wno-old-style-cast>
  -fstack-protector-strong)
# CI builds every tree with ORV_WERROR: a warning in our own sources, under either compiler, fails
# the build (warnings in system headers stay out of it, as the compilers keep them).
option(ORV_WERROR "Treat warnings in the project's sources as errors" OFF)
if(ORV_WERROR)
  target_compile_options(orv_flags INTERFACE -Werror)
endif()
# gcc collects its garbage once its heap passes 128 MB (its default on a machine with more than
# 1 GB of memory), and again each time it doubles; the provider's translation units take 1-3 GB,
# and collecting from 1 GB on saves 8-9 % of their compile time for 0.1-0.5 GB more memory each.
# The object code is the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(orv_flags INTERFACE --param=ggc-min-heapsize=1048576)
endif()
if(NOT ORV_SANITIZE AND NOT ORV_TSAN)
  target_compile_definitions(orv_flags INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

if(ORV_SANITIZE OR ORV_TSAN)
  # The instrumented trees are the ones CI builds: -O1 keeps the sanitizers fast enough at run
  # time and line tables are all a report needs, which keeps their compile time down.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "" FORCE)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "" FORCE)
else()
  # The plain tree: optimised as released, with line tables (backtraces, profiles and sanitizer-free
  # crash reports name function, file and line). Full debug information (-g) costs a third of the
  # compile time of the Asio-based code and twice the link time; configure with
  # -DCMAKE_BUILD_TYPE=Debug for a tree to step through with its variables.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "" FORCE)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ORV_CLANG ON)
endif()

if(ORV_SANITIZE)
  # The sanitizer tree runs every test; test sources build at -O0 (OrvTesting), which halves its
  # compile time.
  # ORV_ASAN tells code that the address sanitizer replaces some calls (mlock is a no-op there);
  # gcc and clang name that case differently.
  # -fno-sanitize=enum (clang): the C interfaces take enumerations from C callers, whose values
  # may lie outside the enumerators; range-checking them is the point of those functions.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    $<$<BOOL:${ORV_CLANG}>:-fno-sanitize=enum>)
  add_compile_definitions(ORV_ASAN=1)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORV_TSAN)
  # -Wno-tsan: Asio's handler recycling uses std::atomic_thread_fence, which ThreadSanitizer does
  # not model; gcc warns about every inlined use. -Wno-mismatched-new-delete: with this tree's
  # inlining gcc 12 pairs Asio's coroutine-frame operator delete with the global operator new it
  # forwards to (the frame's own operator new), a false positive.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
    $<$<NOT:$<BOOL:${ORV_CLANG}>>:-Wno-tsan> $<$<NOT:$<BOOL:${ORV_CLANG}>>:-Wno-mismatched-new-delete>)
  add_link_options(-fsanitize=thread)
endif()

# The fuzz targets live in the sanitizer tree (clang only): every library is instrumented for
# libFuzzer's coverage, so that a fuzz target sees the parsers it drives, not just its own file,
# and the tests run the same objects. Test programs themselves are left uninstrumented
# (OrvTesting), fuzz targets link libFuzzer (orv_fuzz_flags).
if(ORV_FUZZ)
  if(NOT ORV_CLANG OR NOT ORV_SANITIZE)
    message(FATAL_ERROR "ORV_FUZZ needs clang and ORV_SANITIZE")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# lld links several times faster than the default linker: the instrumented programs, and the plain
# tree's 194 programs in about a quarter of the CPU time (30 s against 110 s) with less than half
# the page faults.
find_program(ORV_LLD NAMES ld.lld-19 ld.lld)
if(ORV_LLD)
  add_link_options(-fuse-ld=lld)
  if(NOT ORV_CLANG)
    # gcc runs the `ld.lld` of its program path: that of the lld found (lld-19 installs it in its
    # own directory only).
    file(REAL_PATH ${ORV_LLD} orv_lld_path)
    get_filename_component(orv_lld_dir ${orv_lld_path} DIRECTORY)
    add_link_options(-B${orv_lld_dir})
  endif()
  # An instrumented program's dynamic relocations are a fifth of its size (56 of 283 MB for a
  # provider test); packed (DT_RELR, which this glibc reads) they take 0.6 MB. Its links are faster
  # and a CI run's trees take less disk.
  if(ORV_SANITIZE OR ORV_TSAN)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
endif()

# The provider's asynchronous code (Asio and coroutines) is most of the sanitizer tree's compile
# time at -O1; its tests mostly wait. A folder that calls this compiles at -O0 in that tree, which
# takes about 40 % less time.
set(ORV_ASYNC_CODE_OPTIONS "")
if(ORV_SANITIZE)
  set(ORV_ASYNC_CODE_OPTIONS -O0)
endif()
macro(orv_async_code)
  add_compile_options(${ORV_ASYNC_CODE_OPTIONS})
endmacro()

# libFuzzer flags for fuzz targets (clang only).
function(orv_fuzz_flags target)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endfunction()

# In a unity batch every file is an included one, where gcc takes a type of an anonymous namespace
# inside another type (a coroutine frame, a class of that file) for a header's mistake.
if(ORV_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(orv_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Files that keep file-local helpers named like another file's of the same target compile on
# their own in a unity build (paths relative to the calling CMakeLists.txt).
function(orv_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
