# RSA-2048 PKCS#1 v1.5 signature and OAEP decryption through the provider, its sign step, the bare
# requests and OpenSSL EVP, from 1 and 8 operations (starts its own one-node hsm_sim).
orv_provider_cluster_bench(provider_rsa_bench hsm_sim_core OpenSSL::Crypto)
