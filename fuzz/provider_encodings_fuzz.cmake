# The provider's host encodings (EC points, ECDSA signatures, PSS encodings, PKCS #8 and X.509
# keys) on hostile input.
add_executable(provider_encodings_fuzz ${CMAKE_CURRENT_LIST_DIR}/provider_encodings_fuzz.cpp)
target_link_libraries(provider_encodings_fuzz PRIVATE provider_core orv_flags)
orv_fuzz_flags(provider_encodings_fuzz)
