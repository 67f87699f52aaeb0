# AES-256-CBC through a provider session's streams next to the same requests sent directly, from
# 1 and 8 operations (starts its own one-node hsm_sim).
orv_provider_cluster_bench(provider_aes_stream_bench hsm_sim_core)
