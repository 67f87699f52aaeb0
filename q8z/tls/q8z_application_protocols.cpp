// Application protocol lists (configuration and connection), and what a QUIC stack needs of the
// engine: the switch, transport parameters, the secret callback and record-less handshake
// messages.
#include "tls/q8z_application_protocols.h"

#include <cstring>

#include "internal/macros.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_record.h"

namespace {

// The list travels behind a two-byte length, so it cannot be larger than 65535 bytes.
constexpr uint32_t kMaxListSize = 65535;
// A starting guess per name, not a limit; q8z_protocol_preferences_append grows the buffer when
// names need more.
constexpr uint32_t kNameReserve = 8;
constexpr uint32_t kQuicBufferSize = 8087;
constexpr uint32_t kHandshakeHeaderLength = 4;

// Memory is released only if the blob owns an allocation; either way the blob ends up empty and
// can be filled again.
int free_list(q8z_blob *list) {
    if (list->allocated > 0) {
        Q8Z_GUARD(q8z_free(list));
    }
    *list = q8z_blob{};
    return 0;
}

}  // namespace

extern "C" {

// Reads one entry, a length byte followed by the name: bytes 2, 'h', '2' yield a two-byte name.
// The result points into the list instead of being a copy, so it lasts only as long as the list's
// memory. An empty name is an error.
int q8z_protocol_preferences_read(q8z_stuffer *protocol_preferences, q8z_blob *protocol) {
    Q8Z_ENSURE_REF(protocol_preferences);
    Q8Z_ENSURE_REF(protocol);
    uint8_t length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(protocol_preferences, &length));
    Q8Z_ENSURE(length > 0, Q8Z_ERR_SAFETY);
    uint8_t *name = static_cast<uint8_t *>(q8z_stuffer_raw_read(protocol_preferences, length));
    Q8Z_ENSURE_REF(name);
    *protocol = q8z_blob{};
    protocol->data = name;
    protocol->size = length;
    return 0;
}

// The comparison is exact, by length and bytes. A malformed entry ahead of any match makes the
// call fail, so contains should be read only after success.
int q8z_protocol_preferences_contain(q8z_blob *protocol_preferences, q8z_blob *protocol, uint8_t *contains) {
    Q8Z_ENSURE_REF(contains);
    *contains = 0;
    Q8Z_ENSURE_REF(protocol_preferences);
    Q8Z_ENSURE_REF(protocol);
    if (protocol_preferences->size == 0) {
        return 0;
    }
    q8z_stuffer list{};
    Q8Z_GUARD(q8z_stuffer_init(&list, protocol_preferences));
    // A new stuffer counts as empty even over filled memory; moving the write cursor makes the
    // list's bytes readable.
    Q8Z_GUARD(q8z_stuffer_skip_write(&list, protocol_preferences->size));
    while (q8z_stuffer_data_available(&list) > 0) {
        q8z_blob entry{};
        Q8Z_GUARD(q8z_protocol_preferences_read(&list, &entry));
        if (entry.size == protocol->size && std::memcmp(entry.data, protocol->data, entry.size) == 0) {
            *contains = 1;
            return 0;
        }
    }
    return 0;
}

// Adds one length-prefixed name at the end. Appending "h2" to an empty list gives size 3, and
// "http/1.1" then starts at offset 3 and brings it to 12. Duplicates are not filtered, and a name
// that would exceed the limit is refused before the list changes.
int q8z_protocol_preferences_append(q8z_blob *application_protocols, const uint8_t *protocol, uint8_t protocol_len) {
    Q8Z_ENSURE_REF(application_protocols);
    Q8Z_ENSURE_REF(protocol);
    Q8Z_ENSURE(protocol_len > 0, Q8Z_ERR_INVALID_APPLICATION_PROTOCOL);
    const uint32_t old_size = application_protocols->size;
    const uint32_t new_size = old_size + 1 + protocol_len;
    Q8Z_ENSURE(new_size <= kMaxListSize, Q8Z_ERR_INVALID_APPLICATION_PROTOCOL);
    if (new_size > application_protocols->allocated) {
        Q8Z_GUARD(q8z_realloc(application_protocols, new_size));
    }
    application_protocols->size = new_size;
    application_protocols->data[old_size] = protocol_len;
    std::memcpy(application_protocols->data + old_size + 1, protocol, protocol_len);
    return 0;
}

// Builds the new list on the side and swaps it in at the end, so a bad name leaves the existing
// list as it was. A null array or a count of zero or less clears the list.
int q8z_protocol_preferences_set(q8z_blob *application_protocols, const char *const *protocols, int protocol_count) {
    Q8Z_ENSURE_REF(application_protocols);
    if (protocols == nullptr || protocol_count <= 0) {
        return free_list(application_protocols);
    }
    q8z_blob fresh{};
    Q8Z_GUARD(q8z_realloc(&fresh, static_cast<uint32_t>(protocol_count) * kNameReserve));
    // The reserved bytes are capacity, not content; the first append must start at offset 0.
    fresh.size = 0;
    for (int i = 0; i < protocol_count; ++i) {
        const char *name = protocols[i];
        // A null name is given length 0 and so is rejected together with the empty ones.
        const size_t length = name == nullptr ? 0 : std::strlen(name);
        if (length > UINT8_MAX || length == 0 ||
            q8z_protocol_preferences_append(&fresh, reinterpret_cast<const uint8_t *>(name),
                                            static_cast<uint8_t>(length)) < 0) {
            (void)q8z_free(&fresh);
            Q8Z_BAIL(Q8Z_ERR_INVALID_APPLICATION_PROTOCOL);
        }
    }
    Q8Z_GUARD(free_list(application_protocols));
    *application_protocols = fresh;
    return 0;
}

int q8z_config_set_protocol_preferences(q8z_config *config, const char *const *protocols, int protocol_count) {
    Q8Z_ENSURE_REF(config);
    return q8z_protocol_preferences_set(&config->application_protocols, protocols, protocol_count);
}

int q8z_config_append_protocol_preference(q8z_config *config, const uint8_t *protocol, uint8_t protocol_len) {
    Q8Z_ENSURE_REF(config);
    return q8z_protocol_preferences_append(&config->application_protocols, protocol, protocol_len);
}

// Fills the connection's own list and leaves the configuration's list, which other connections may
// share, unchanged.
int q8z_connection_set_protocol_preferences(q8z_connection *conn, const char *const *protocols, int protocol_count) {
    Q8Z_ENSURE_REF(conn);
    return q8z_protocol_preferences_set(&conn->application_protocols_overridden, protocols, protocol_count);
}

int q8z_connection_append_protocol_preference(q8z_connection *conn, const uint8_t *protocol, uint8_t protocol_len) {
    Q8Z_ENSURE_REF(conn);
    return q8z_protocol_preferences_append(&conn->application_protocols_overridden, protocol, protocol_len);
}

int q8z_config_enable_quic(q8z_config *config) {
    Q8Z_ENSURE_REF(config);
    // From here on q8z_alerts_supported answers false for connections with this configuration, and
    // q8z_key_update_recv refuses TLS KeyUpdate messages.
    config->quic_enabled = 1;
    return 0;
}

// Stores a copy, so the caller may reuse data_buffer afterwards. Each call replaces the earlier
// parameters, and a length of zero just removes them, in which case data_buffer may be null.
int q8z_connection_set_quic_transport_parameters(q8z_connection *conn, const uint8_t *data_buffer, uint16_t data_len) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(free_list(&conn->our_quic_transport_parameters));
    if (data_len == 0) {
        return 0;
    }
    Q8Z_ENSURE_REF(data_buffer);
    Q8Z_GUARD(q8z_alloc(&conn->our_quic_transport_parameters, data_len));
    std::memcpy(conn->our_quic_transport_parameters.data, data_buffer, data_len);
    return 0;
}

// Lends a pointer into the connection's memory: the caller must not free it or use it after the
// connection is gone.
int q8z_connection_get_quic_transport_parameters(q8z_connection *conn, const uint8_t **data_buffer, uint16_t *data_len) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(data_buffer);
    Q8Z_ENSURE_REF(data_len);
    *data_buffer = conn->peer_quic_transport_parameters.data;
    *data_len = static_cast<uint16_t>(conn->peer_quic_transport_parameters.size);
    return 0;
}

int q8z_connection_set_secret_callback(q8z_connection *conn, q8z_secret_cb cb_func, void *ctx) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(cb_func);
    conn->secret_cb = cb_func;
    conn->secret_cb_context = ctx;
    return 0;
}

// Leaves the body in conn->in and the header, ready to be read again, in handshake.io. Since there
// are no records, the length in the handshake header is what tells how much to read.
int q8z_quic_read_handshake_message(q8z_connection *conn, uint8_t *message_type) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(message_type);
    Q8Z_GUARD(q8z_stuffer_resize_if_empty(&conn->in, kQuicBufferSize));
    // The header stays in the handshake buffer; a blocked read is repeated from where it stopped.
    Q8Z_GUARD(q8z_read_in_bytes(conn, &conn->handshake.io, kHandshakeHeaderLength));
    uint32_t length = 0;
    Q8Z_GUARD(q8z_handshake_parse_header(conn, message_type, &length));
    Q8Z_GUARD(q8z_stuffer_reread(&conn->handshake.io));
    // The header's length field is three bytes wide; anything above 65535 is refused before
    // waiting for the body.
    Q8Z_ENSURE(length <= UINT16_MAX, Q8Z_ERR_BAD_MESSAGE);
    Q8Z_GUARD(q8z_read_in_bytes(conn, &conn->in, length));
    return 0;
}

// Appends the message to conn->out as it is, without a record header or encryption. It does not
// flush, so sending is left to the caller.
int q8z_quic_write_handshake_message(q8z_connection *conn, q8z_blob *in) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(in);
    Q8Z_GUARD(q8z_stuffer_resize_if_empty(&conn->out, kQuicBufferSize));
    Q8Z_GUARD(q8z_stuffer_write(&conn->out, in));
    return 0;
}

}  // extern "C"
