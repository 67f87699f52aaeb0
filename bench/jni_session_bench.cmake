# The Java road to the simulated cluster: generateRandom from Java threads next to the C++
# session's generate_random from native threads (one embedded JVM, one hsm_sim).
orv_jni_sim_bench(jni_session_bench)
