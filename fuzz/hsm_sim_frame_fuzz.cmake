# The simulated HSM's message parsers and command handling. The parser and node sources are
# compiled into the target so that they are instrumented.
add_executable(hsm_sim_frame_fuzz ${CMAKE_CURRENT_LIST_DIR}/hsm_sim_frame_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/hsm_sim/src/frame.cpp ${CMAKE_SOURCE_DIR}/hsm_sim/src/node.cpp)
target_include_directories(hsm_sim_frame_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/hsm_sim/include)
target_link_libraries(hsm_sim_frame_fuzz PRIVATE orv_common OpenSSL::Crypto fmt::fmt orv_flags)
orv_fuzz_flags(hsm_sim_frame_fuzz)
