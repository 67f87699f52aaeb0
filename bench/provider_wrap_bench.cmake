# Key wrap through the provider session next to the bare wrap request on one connection, and the
# AES-GCM unwrap through the builder and creation pipeline next to the bare unwrap request, from 1
# and 8 tasks (starts its own simulated cluster).
orv_provider_cluster_bench(provider_wrap_bench)
