# AES session keys made through the creation pipeline by every way of making one (generation,
# import, ...), from 1 and 8 tasks, each compared with generation in the same run (starts its own
# simulated cluster).
orv_provider_cluster_bench(provider_key_import_bench)
