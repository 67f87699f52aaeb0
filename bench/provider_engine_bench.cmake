# The operation engine's own cost: operations through their streams next to the direct work
# (SHA-256 through create_digest against one-shot EVP_Digest; HMAC-SHA-256 through the stream
# against one HSM-information round trip, on its own simulated cluster).
orv_provider_cluster_bench(provider_engine_bench jce_runtime)
