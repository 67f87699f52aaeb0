# The cluster-wide user listing of a provider session next to one node's listing (starts its own
# simulated cluster).
orv_provider_cluster_bench(provider_user_mgmt_bench)
