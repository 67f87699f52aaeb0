# The provider's road speed: the bare request, the provider session from coroutines and from native
# threads, and Java through orvelant_jce, for AES-GCM, ECDSA and RSA at 1, 8 and 64 callers, with a
# message census from the simulator's trace (one embedded JVM, one three-node hsm_sim).
orv_jni_sim_bench(provider_road_bench)
if(TARGET provider_road_bench)
  target_include_directories(provider_road_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
