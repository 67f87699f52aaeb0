# Resolution of a token key's handle next to an HSM-information round trip, from 1 and 8 tasks
# (starts its own simulated cluster).
orv_provider_cluster_bench(provider_key_resolution_bench)
