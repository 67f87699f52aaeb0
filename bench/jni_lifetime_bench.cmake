# Holding and closing native objects from Java (one embedded JVM, one hsm_sim): a native call, an
# EcPoint and an OperationContext made, used and closed, from one and eight threads, before and
# after a burst of 4,000 threads.
orv_jni_sim_bench(jni_lifetime_bench)
