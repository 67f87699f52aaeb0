# Triple-DES CBC through a provider stream (tracking, key-handle header) next to the bare requests,
# from 1 and 8 tasks (starts its own simulated cluster).
orv_provider_cluster_bench(provider_des3_bench)
