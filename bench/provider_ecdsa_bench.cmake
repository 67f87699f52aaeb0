# ECDSA P-256 signatures through the provider next to EVP_DigestSign, and the search of 3,300 keys
# next to one page request (starts its own simulated cluster).
orv_provider_cluster_bench(provider_ecdsa_bench hsm_sim_core)
