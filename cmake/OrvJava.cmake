# The JDK 17 that builds the provider's Java classes and that the JVM tests run, and JNI for the
# native library and the programs that embed a JVM.
#
# FindJNI finds nothing without JAVA_HOME, and by default also wants AWT, which the headless JDK
# lacks: only the JVM component is asked for. find_package(Java 17) is a minimum and would take a
# newer JDK installed beside it, so the major version is checked here.
set(ORV_JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH
    "Home of the JDK 17 (Debian's openjdk-17-jdk-headless installs it there)")
set(JAVA_HOME ${ORV_JAVA_HOME})
set(ENV{JAVA_HOME} ${ORV_JAVA_HOME})
find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
if(NOT Java_VERSION_MAJOR EQUAL 17)
  message(FATAL_ERROR "JDK 17 needed, found ${Java_VERSION_STRING} at ${Java_JAVA_EXECUTABLE}; "
                      "set ORV_JAVA_HOME")
endif()
find_package(JNI REQUIRED COMPONENTS JVM)
# The benchmarks embed a JVM too.
set_target_properties(JNI::JVM PROPERTIES IMPORTED_GLOBAL TRUE)
include(UseJava)
set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -Werror -encoding UTF-8)

# Settings of every test that runs a JVM (label jvm). -Xcheck:jni reports misuse of JNI on
# standard output as "WARNING in native method" or "FATAL ERROR in native method"; either fails
# the test. In the sanitizer tree leak detection is off (the JVM's own allocations never return),
# and the JVM's SIGSEGV handler must stay the JVM's.
set(ORV_JVM_FAIL_REGEX "WARNING in native method|FATAL ERROR in native method")
set(ORV_JVM_TEST_ENV "")
if(ORV_SANITIZE)
  list(APPEND ORV_JVM_TEST_ENV
       "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1")
endif()

# A java process that loads the sanitizer-built library needs the sanitizer runtime loaded first
# (clang links it into executables only).
set(ORV_JAVA_PRELOAD "")
if(ORV_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                  OUTPUT_VARIABLE ORV_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ORV_JAVA_PRELOAD "LD_PRELOAD=${ORV_ASAN_RUNTIME}")
endif()

# For the JVM tests registered outside jce/ (tests/*.cmake), which do not see this directory's
# variables.
set_property(GLOBAL PROPERTY ORV_JVM_FAIL_REGEX "${ORV_JVM_FAIL_REGEX}")
set_property(GLOBAL PROPERTY ORV_JVM_TEST_ENV "${ORV_JVM_TEST_ENV}")
set_property(GLOBAL PROPERTY ORV_JAVA_PRELOAD "${ORV_JAVA_PRELOAD}")
