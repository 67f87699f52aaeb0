# Post-quantum KEMs of q8z: the KEM rows, the one Keccak core behind the SHA-3/SHAKE/cSHAKE entry
# points, the Kyber512 KEMs (round 3, round 2, round-2 90s with portable SHA-2 and AES), BIKE-1
# Level 1 rounds 1 and 2 over the BIKE AES-CTR PRF, BIKE Level 1 round 3 with its portable, AVX2,
# AVX-512 and PCLMULQDQ members, SIKE p434 round 3 (with BMI2/ADX field twins) and p503 round 1.
set(q8z_pq_sources
  ${CMAKE_CURRENT_LIST_DIR}/q8z_kem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pq_evp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fips202/keccak.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fips202/fips202.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber_common/kyber_poly.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber_r3/kyber512r3.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber_r2/kyber512r2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber_90s_r2/sha2_c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber_90s_r2/aes_c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber_90s_r2/aes256ctr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kyber_90s_r2/kyber51290sr2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_common/aes_ctr_prf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r1/bike1_l1_r1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r2/bike1_l1_r2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r3/gf2x.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r3/sampling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r3/decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r3/bike_r3_avx2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r3/bike_r3_avx512.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r3/bike_r3_pclmul.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bike_r3/bike_r3_kem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sike_r3/sikep434r3_fp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sike_r3/sikep434r3_fp_x64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sike_r3/sikep434r3_sidh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sike_r3/sikep434r3_kem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sike_r1/sike_r1_sidh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sike_r1/sike_r1_kem.cpp
)
target_sources(q8z PRIVATE ${q8z_pq_sources})
# The KEM members repeat their reference code's internal names; each compiles on its own.
orv_unity_alone(${q8z_pq_sources})
target_link_libraries(q8z PRIVATE orv_common)
