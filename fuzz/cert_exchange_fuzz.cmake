# The certificate authentication's key-exchange blobs (shared by the simulated HSM and the smart-card
# utility): a peer's blob checked against its signing key, and the key agreed from it.
add_executable(cert_exchange_fuzz ${CMAKE_CURRENT_LIST_DIR}/cert_exchange_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/hsm_sim/src/cert_exchange.cpp)
target_include_directories(cert_exchange_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/src)
target_link_libraries(cert_exchange_fuzz PRIVATE OpenSSL::Crypto orv_flags)
orv_fuzz_flags(cert_exchange_fuzz)
