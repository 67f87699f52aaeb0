# Key wrap through the provider session next to the bare wrap request on one connection, from 1
# and 8 tasks (starts its own simulated cluster).
orv_provider_cluster_bench(provider_wrap_bench)
