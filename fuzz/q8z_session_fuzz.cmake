# Sessions and tickets from outside: a client session handed to q8z_connection_set_session, a
# ticket a client offers (raw, and sealed around chosen state bytes), a session-cache entry, and
# the TLS 1.2 and TLS 1.3 NewSessionTicket bodies a server sends.
add_executable(q8z_session_fuzz ${CMAKE_CURRENT_LIST_DIR}/q8z_session_fuzz.cpp)
target_include_directories(q8z_session_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/q8z)
target_link_libraries(q8z_session_fuzz PRIVATE q8z OpenSSL::Crypto orv_flags)
orv_fuzz_flags(q8z_session_fuzz)
