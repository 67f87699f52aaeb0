# Login on every HSM: the host-side password encryption next to bare EVP AES-256-CBC, and
# login+logout cycles on a three-node next to a one-node simulated cluster (starts both clusters).
if(TARGET hsm_sim AND TARGET provider_session)
  add_executable(provider_login_bench ${CMAKE_CURRENT_LIST_DIR}/provider_login_bench.cpp)
  orv_provider_cluster_bench_settings(provider_login_bench)
  orv_provider_bench_pch(provider_login_bench)
  add_dependencies(provider_login_bench hsm_sim orv_test_pki)
endif()
