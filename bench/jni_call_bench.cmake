# The JNI boundary: a native called from Java in a loop (one embedded JVM), with a supported OID
# and with one that makes the native throw, next to the same lookup called directly in C++.
add_executable(jni_call_bench ${CMAKE_CURRENT_LIST_DIR}/jni_call_bench.cpp)
target_link_libraries(jni_call_bench PRIVATE orvelant_jce JNI::JVM benchmark::benchmark orv_flags)
target_compile_definitions(jni_call_bench PRIVATE
  ORV_BENCH_CLASSPATH="$<TARGET_PROPERTY:orvelant_jce_java,JAR_FILE>:$<TARGET_PROPERTY:orvelant_jce_java_tests,JAR_FILE>"
  ORV_BENCH_LIBRARY="$<TARGET_FILE:orvelant_jce>")
add_dependencies(jni_call_bench orvelant_jce_java_tests)
