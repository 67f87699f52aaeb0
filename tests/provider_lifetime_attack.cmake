# Token keys where a deletion meets work still in flight, in a hostile order of events against the
# simulated cluster: held copies and origins, late copies, reused handles, label fingerprints.
orv_provider_sim_gtest(provider_lifetime_attack_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_lifetime_attack_test.cpp
  LIBS provider_session hsm_sim_core)
# The second round: late copies after another process's deletion, a maker closing during its
# later asks of the origin, an origin away meanwhile, keys without fingerprint, refused deletions
# across a search, and a node back during another user's login.
orv_provider_sim_gtest(provider_lifetime_attack2_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_lifetime_attack2_test.cpp
  LIBS provider_session hsm_sim_core)
# The third round: the judgments of copies left open past the maker's connection (another user's
# or cluster's login, two logins at once, the origin away or its handle reused), fingerprints that
# could not be read, generic secrets of one label, and a deletion the nodes kept silent on.
orv_provider_sim_gtest(provider_lifetime_attack3_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_lifetime_attack3_test.cpp
  LIBS provider_session hsm_sim_core)
# The fourth round: a re-sent tombstone and the new key under a reused handle, a deletion whose
# fingerprint read outlasts the time-out on a slow node, and a node back while another user is
# logged in.
orv_provider_sim_gtest(provider_lifetime_attack4_sim_tests LABELS e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/provider_lifetime_attack4_test.cpp
  LIBS provider_session hsm_sim_core)
