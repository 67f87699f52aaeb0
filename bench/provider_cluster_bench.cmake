# HSM-information round trips through the provider's cluster connection (load-balanced and pinned
# to one connection) from 1, 8 and 64 tasks (starts its own simulated cluster).
orv_provider_cluster_bench(provider_cluster_bench)
