# The provider's host encodings: PSS padding next to the bare OpenSSL calls with one cached key,
# ECDSA DER decoding and encoding next to plain d2i/i2d.
add_executable(provider_encodings_bench ${CMAKE_CURRENT_LIST_DIR}/provider_encodings_bench.cpp)
target_link_libraries(provider_encodings_bench PRIVATE provider_core benchmark::benchmark
  benchmark::benchmark_main orv_flags)
