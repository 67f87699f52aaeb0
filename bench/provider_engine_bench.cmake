# The operation engine's own cost: operations through their streams next to the direct work
# (SHA-256 through create_digest against one-shot EVP_Digest).
add_executable(provider_engine_bench ${CMAKE_CURRENT_LIST_DIR}/provider_engine_bench.cpp)
target_link_libraries(provider_engine_bench PRIVATE provider_session jce_runtime benchmark::benchmark orv_flags)
