// Session resumption state: the serialized session state (format 1 for TLS 1.2 and lower, format
// 2 for TLS 1.3), the client session blob an application stores, the server's session-id cache
// through the configuration's callbacks. Sealing the state into tickets and cache entries is
// q8z_ticket.h's. Private to q8z; the public interface is q8z/session.h.
//
// Session state, format 1 (60 bytes): format 1, version, suite (2), issue time (u64 ns),
// master secret (48).
// Session state, format 2: format 2, version 34, suite (2), issue time (u64 ns), ticket age add
// (u32), secret length (u8) and secret, [server only: keying-material expiration (u64 ns)],
// maximum early data (u32), and when that is not 0: protocol (u8 length) and early-data context
// (u16 length).
// Client session: kind 0 (session id: u8 length, id) or 1 (ticket: u16 length, ticket), then the
// session state.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/session.h"
#include "q8z/stuffer.h"

#define Q8Z_STATE_FORMAT_TLS12 1
#define Q8Z_STATE_FORMAT_TLS13 2
#define Q8Z_TLS12_STATE_SIZE_IN_BYTES 60
#define Q8Z_TLS13_CLIENT_STATE_FIXED_SIZE 21
#define Q8Z_CLIENT_SESSION_KIND_SESSION_ID 0
#define Q8Z_CLIENT_SESSION_KIND_TICKET 1
#define Q8Z_SESSION_CACHE_ENTRY_TTL_SECONDS 21600
#define Q8Z_TICKET_MAX_AGE_SECONDS 604800
#define Q8Z_TLS13_RESUMPTION_SECRET_MAX_LEN 48
#define Q8Z_NANOS_PER_SECOND 1000000000ULL
// The longest client session the formats can hold: kind, a 65535-byte ticket, a format-2 state
// with the longest secret length, protocol and early-data context its length fields allow.
#define Q8Z_CLIENT_SESSION_MAX_LEN (3 + 65535 + 21 + 255 + 8 + 3 + 255 + 65535)

extern "C" {

struct q8z_connection;
struct q8z_config;

// The configuration's wall clock in ns since the epoch.
int q8z_session_wall_clock(struct q8z_config *config, uint64_t *now);

// Session state.
int q8z_serialize_resumption_state(struct q8z_connection *conn, struct q8z_stuffer *to);
int q8z_tls12_serialize_resumption_state(struct q8z_connection *conn, struct q8z_stuffer *to);
int q8z_tls13_serialize_resumption_state(struct q8z_connection *conn, struct q8z_stuffer *to);
int q8z_tls13_serialize_keying_material_expiration(struct q8z_connection *conn, uint64_t now,
                                                   struct q8z_stuffer *to);
// psk_identity: the ticket a TLS 1.3 state came in (null for session-id states).
int q8z_deserialize_resumption_state(struct q8z_connection *conn, struct q8z_blob *psk_identity,
                                     struct q8z_stuffer *from);
int q8z_tls12_deserialize_resumption_state(struct q8z_connection *conn, struct q8z_stuffer *from);
int q8z_tls12_client_deserialize_session_state(struct q8z_connection *conn, struct q8z_stuffer *from);
int q8z_tls13_deserialize_session_state(struct q8z_connection *conn, struct q8z_blob *psk_identity,
                                        struct q8z_stuffer *from);
// now and issue time in ns: the issue time may not lie ahead and the age may not exceed a week.
int q8z_validate_ticket_age(uint64_t current_time, uint64_t ticket_issue_time);

// Client session blob.
int q8z_client_serialize_resumption_state(struct q8z_connection *conn, struct q8z_stuffer *to);
int q8z_client_deserialize_resumption_state(struct q8z_connection *conn, struct q8z_stuffer *from);
int q8z_client_deserialize_with_session_id(struct q8z_connection *conn, struct q8z_stuffer *from);
int q8z_client_deserialize_with_session_ticket(struct q8z_connection *conn, struct q8z_stuffer *from);
int q8z_connection_get_session_state_size(struct q8z_connection *conn, size_t *state_size);
int q8z_connection_get_session_length_impl(struct q8z_connection *conn, size_t *length);

// Server session-id cache (TLS 1.2 and lower).
int q8z_resume_from_cache(struct q8z_connection *conn);
int q8z_store_to_cache(struct q8z_connection *conn);

}  // extern "C"
