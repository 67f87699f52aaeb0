# The object search of 3,300 keys on three nodes next to one page request of the HSM's find
# command (starts its own simulated cluster).
orv_provider_cluster_bench(provider_find_bench)
