# Extension blocks a peer sends: a q8z server reading a ClientHello's block, a q8z client reading a
# ServerHello's, and the CertificateStatus body.
add_executable(q8z_extensions_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_extensions_fuzz.cpp)
target_include_directories(q8z_extensions_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_extensions_fuzz PRIVATE q8z orv_flags)
orv_fuzz_flags(q8z_extensions_fuzz)
