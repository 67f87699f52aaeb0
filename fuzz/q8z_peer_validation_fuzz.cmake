# What a peer hands a q8z connection before keys are agreed: certificate lists (validated and
# not), stapled OCSP responses, signature_algorithms lists and schemes, suite choices, ASN.1 times.
add_executable(q8z_peer_validation_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_peer_validation_fuzz.cpp)
target_include_directories(q8z_peer_validation_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_peer_validation_fuzz PRIVATE q8z orv_flags)
orv_fuzz_flags(q8z_peer_validation_fuzz)
