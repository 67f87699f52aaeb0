# Keys made from existing material through a provider session: import (the key material on the
# host and the requests as the simulator reads them, unit), and import, raw ECDH, ECDH and
# SP 800-108 derivation against a three-node simulated cluster with a crypto user logged in (e2e);
# python3-cryptography makes the keys and reads back what the HSMs hold.
orv_provider_sim_gtest(provider_key_import_host_tests LABELS unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_key_import_host_test.cpp
  LIBS provider_session hsm_sim_core)
foreach(kind import derive)
  orv_provider_sim_gtest(provider_key_${kind}_sim_tests LABELS e2e TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_key_${kind}_sim_test.cpp
    LIBS provider_session hsm_sim_core)
endforeach()
