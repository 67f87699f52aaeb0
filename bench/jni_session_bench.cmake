# The Java road to the simulated cluster: generateRandom from Java threads next to the C++
# session's generate_random from native threads (one embedded JVM, one hsm_sim).
if(TARGET hsm_sim)
  add_executable(jni_session_bench ${CMAKE_CURRENT_LIST_DIR}/jni_session_bench.cpp)
  target_link_libraries(jni_session_bench PRIVATE orvelant_jce hsm_sim_core JNI::JVM benchmark::benchmark GTest::gtest orv_flags)
  target_include_directories(jni_session_bench PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/tests ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(jni_session_bench PRIVATE
    ORV_BENCH_CLASSPATH="$<TARGET_PROPERTY:orvelant_jce_java,JAR_FILE>:$<TARGET_PROPERTY:orvelant_jce_java_tests,JAR_FILE>"
    ORV_BENCH_LIBRARY="$<TARGET_FILE:orvelant_jce>"
    HSM_SIM_BINARY="$<TARGET_FILE:hsm_sim>"
    ORV_TEST_PKI_DIR="${ORV_TEST_PKI_DIR}")
  add_dependencies(jni_session_bench orvelant_jce_java_tests hsm_sim orv_test_pki)
endif()
