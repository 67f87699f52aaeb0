# The Java road to the simulated cluster: AES-256 generation through SymmetricKeyBuilder from Java
# and the conversion of a Java template, next to the same through the C++ session (one JVM, one hsm_sim).
orv_jni_sim_bench(jni_key_bench)
