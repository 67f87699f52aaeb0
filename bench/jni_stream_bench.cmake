# The Java streaming road: OrvelantCipher.update of AES-CBC from Java next to the same stream driven
# through the provider session's message streams (one embedded JVM, one hsm_sim node).
orv_jni_sim_bench(jni_stream_bench)
