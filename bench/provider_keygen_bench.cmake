# AES-256 keys through the creation pipeline (token keys copied to three nodes, session keys) next
# to the bare generation request on one connection, from 1 and 8 tasks (starts its own simulated
# cluster).
orv_provider_cluster_bench(provider_keygen_bench)
