// Extension ids: the supported IANA values in id order and the direct table of the values below
// 60, filled once at library start-up.
#include "tls/extensions/q8z_extension_type.h"

#include "internal/macros.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_tls13.h"

extern "C" {

// Turns the connection's TLS extensions into wire bytes and back, one constant record per
// extension and direction. Sending walks a message's record list, filters each record by request,
// version and its own predicate, and frames the body with type and length. Receiving first splits
// the whole block into slots indexed by internal id, then offers each listed record its slot or
// reports its absence. The two bit sets in the connection link the directions: a request sets a
// bit, and a response is written or accepted only when that bit is set. q8z_extension_type_init
// has to run before any lookup, because every path resolves ids through the table it fills.
const q8z_extension_type_id q8z_unsupported_extension = Q8Z_UNSUPPORTED_EXTENSION;

// The position of a value is its internal id, which also indexes the parsed slots and the
// connection's bit sets, so the order here and the count must change together. If the count
// exceeded the listed values, the tail would be zero-filled, and init would map value 0
// (server_name) to the last of those ids instead of 2.
const uint16_t q8z_supported_extensions[Q8Z_SUPPORTED_EXTENSIONS_COUNT] = {
    0xff01, // renegotiation_info
    0xfe01, // post-quantum KEM parameters (TLS 1.2)
    0,      // server_name
    1,      // max_fragment_length
    5,      // status_request
    10,     // supported_groups
    11,     // ec_point_formats
    13,     // signature_algorithms
    16,     // application_layer_protocol_negotiation
    18,     // signed_certificate_timestamp
    35,     // session_ticket
    43,     // supported_versions
    51,     // key_share
    44,     // cookie
    0xffa5, // QUIC transport parameters
    45,     // psk_key_exchange_modes
    41,     // pre_shared_key
    42,     // early_data
};

// Static storage starts as zeros, and 0 is a valid id (renegotiation_info). Until init has run,
// every value below 60 would therefore resolve to id 0 instead of being unsupported.
q8z_extension_type_id q8z_extension_ianas_to_ids[Q8Z_EXTENSION_IANA_TABLE_SIZE];

// Two passes: the first marks every entry unsupported, the second overwrites those with an id.
// Running it again gives the same table.
int q8z_extension_type_init(void) {
    for (q8z_extension_type_id &id : q8z_extension_ianas_to_ids) {
        id = q8z_unsupported_extension;
    }
    for (uint8_t id = 0; id < Q8Z_SUPPORTED_EXTENSIONS_COUNT; ++id) {
        const uint16_t iana = q8z_supported_extensions[id];
        // Values such as 0xff01 and 0xffa5 lie outside the table; they are left to the linear scan
        // in q8z_extension_iana_value_to_id. Value 43, by contrast, gets entry 43 set to id 11.
        if (iana < Q8Z_EXTENSION_IANA_TABLE_SIZE) {
            q8z_extension_ianas_to_ids[iana] = id;
        }
    }
    return 0;
}

// Values below 60 cost one table read, and a miss there is final, since the entry already holds
// the unsupported id. Larger values are searched for among the supported ones: 0xffa5 is found at
// position 14, while 0x1234 falls through to 18.
q8z_extension_type_id q8z_extension_iana_value_to_id(uint16_t iana_value) {
    if (iana_value < Q8Z_EXTENSION_IANA_TABLE_SIZE) {
        return q8z_extension_ianas_to_ids[iana_value];
    }
    for (uint8_t id = 0; id < Q8Z_SUPPORTED_EXTENSIONS_COUNT; ++id) {
        if (q8z_supported_extensions[id] == iana_value) {
            return id;
        }
    }
    return q8z_unsupported_extension;
}

int q8z_extension_supported_iana_value_to_id(uint16_t iana_value, q8z_extension_type_id *internal_id) {
    Q8Z_ENSURE_REF(internal_id);
    *internal_id = q8z_extension_iana_value_to_id(iana_value);
    // The unsupported id is 18, one past the last slot, so it must not be used as an index.
    // Callers that guard on this function can index slots and bit sets without a further range
    // check.
    Q8Z_ENSURE(*internal_id != q8z_unsupported_extension, Q8Z_ERR_UNRECOGNIZED_EXTENSION);
    return 0;
}

}  // extern "C"

namespace {

// Ids are packed eight to a byte, lowest bit first. Id 17 is bit 1 of byte 2, which lies within
// the three bytes needed for 18 ids.
bool bit_is_set(const q8z_extension_bitfield bits, q8z_extension_type_id id) {
    return (bits[id / 8] & (1U << (id % 8))) != 0;
}

// The or keeps the other bits of the byte, and setting a bit twice changes nothing. The cast
// narrows the promoted integer back to a byte.
void set_bit(q8z_extension_bitfield bits, q8z_extension_type_id id) {
    bits[id / 8] = static_cast<uint8_t>(bits[id / 8] | (1U << (id % 8)));
}

const q8z_extension_type *const client_hello_extensions[] = {
    &q8z_client_supported_versions_extension,
    &q8z_client_key_share_extension,
    &q8z_client_signature_algorithms_extension,
    &q8z_client_server_name_extension,
    &q8z_client_alpn_extension,
    &q8z_client_status_request_extension,
    &q8z_client_sct_list_extension,
    &q8z_client_max_frag_len_extension,
    &q8z_client_session_ticket_extension,
    &q8z_client_supported_groups_extension,
    &q8z_client_ec_point_format_extension,
    &q8z_client_pq_kem_extension,
    &q8z_client_renegotiation_info_extension,
    &q8z_client_cookie_extension,
    &q8z_quic_transport_parameters_extension,
    &q8z_psk_key_exchange_modes_extension,
    &q8z_client_early_data_indication_extension,
    &q8z_client_psk_extension,
};

// A HelloRetryRequest shares its wire format with ServerHello but allows fewer extensions, hence a
// list of its own.
const q8z_extension_type *const hello_retry_request_extensions[] = {
    &q8z_server_supported_versions_extension,
    &q8z_server_cookie_extension,
    &q8z_server_key_share_extension,
};

// For versions below TLS 1.3 the ServerHello carries all the server's answers, including those
// that TLS 1.3 moves to EncryptedExtensions or the certificate entry.
const q8z_extension_type *const tls12_server_hello_extensions[] = {
    &q8z_server_supported_versions_extension,
    &q8z_server_server_name_extension,
    &q8z_server_ec_point_format_extension,
    &q8z_server_renegotiation_info_extension,
    &q8z_server_alpn_extension,
    &q8z_server_status_request_extension,
    &q8z_server_sct_list_extension,
    &q8z_server_max_fragment_length_extension,
    &q8z_server_session_ticket_extension,
};

// Only what is needed to establish the keys goes here, as this message is sent in the clear; the
// remaining answers follow encrypted.
const q8z_extension_type *const tls13_server_hello_extensions[] = {
    &q8z_server_supported_versions_extension,
    &q8z_server_key_share_extension,
    &q8z_server_cookie_extension,
    &q8z_server_psk_extension,
};

// The server name, fragment length and ALPN records are the same objects as in the TLS 1.2 list,
// so a change to one of them affects both versions.
const q8z_extension_type *const encrypted_extensions[] = {
    &q8z_server_server_name_extension,
    &q8z_server_max_fragment_length_extension,
    &q8z_server_alpn_extension,
    &q8z_quic_transport_parameters_extension,
    &q8z_server_early_data_indication_extension,
};

const q8z_extension_type *const cert_req_extensions[] = {
    &q8z_server_signature_algorithms_extension,
};

// status_request has a separate record here because TLS 1.3 puts the OCSP response in the
// extension body. The SCT record is shared with the TLS 1.2 ServerHello list.
const q8z_extension_type *const certificate_extensions[] = {
    &q8z_tls13_server_status_request_extension,
    &q8z_server_sct_list_extension,
};

const q8z_extension_type *const nst_extensions[] = {
    &q8z_nst_early_data_indication_extension,
};

// Deduces the length from the array, so a list and its count cannot drift apart. The assertion
// keeps the narrowing to the 8-bit count from losing bits.
template <size_t N>
constexpr q8z_extension_type_list list_of(const q8z_extension_type *const (&types)[N]) {
    static_assert(N < 256);
    return {types, static_cast<uint8_t>(N)};
}

// Rows are selected by q8z_extension_list_id, so they must stand in enum order. The empty list is
// written out by hand, because C++ has no zero-length array to pass to list_of.
const q8z_extension_type_list extension_lists[Q8Z_EXTENSION_LIST_IDS_COUNT] = {
    list_of(client_hello_extensions),
    list_of(hello_retry_request_extensions),
    list_of(tls12_server_hello_extensions),
    list_of(tls13_server_hello_extensions),
    list_of(encrypted_extensions),
    list_of(cert_req_extensions),
    list_of(certificate_extensions),
    list_of(nst_extensions),
    {nullptr, 0},
};

// One extension of a block: its slot is filled, or the type is skipped when not supported.
int parse_one(q8z_stuffer *in, q8z_parsed_extension *parsed, uint16_t *wire_index) {
    uint16_t type = 0;
    uint16_t length = 0;
    Q8Z_ENSURE(q8z_stuffer_read_uint16(in, &type) == 0, Q8Z_ERR_BAD_MESSAGE);
    Q8Z_ENSURE(q8z_stuffer_read_uint16(in, &length) == 0, Q8Z_ERR_BAD_MESSAGE);
    // Checked before the body pointer is used, so a length that runs past the block is a bad
    // message instead of a view beyond the input.
    Q8Z_ENSURE(q8z_stuffer_data_available(in) >= length, Q8Z_ERR_BAD_MESSAGE);
    // Taken before the skip, while the read position still marks the start of the body. A
    // zero-length extension also gets this pointer, which is how it differs from an absent one.
    uint8_t *body = in->blob.data + in->read_cursor;
    Q8Z_GUARD(q8z_stuffer_skip_read(in, length));

    // Every extension counts for the position on the wire, supported or not (pre_shared_key
    // must be the very last one).
    const uint16_t index = (*wire_index)++;
    // An unsupported type is passed over without error, as TLS expects of unknown extensions. Its
    // body has already been skipped, so parsing resumes at the next type field.
    const q8z_extension_type_id id = q8z_extension_iana_value_to_id(type);
    if (id == q8z_unsupported_extension) {
        return 0;
    }
    q8z_parsed_extension *slot = &parsed[id];
    // A filled slot means the same type occurred earlier in this block. This relies on
    // q8z_extension_list_parse having emptied all the slots first. Repeated unsupported types are
    // not detected, as they have no slot.
    Q8Z_ENSURE(slot->extension.data == nullptr, Q8Z_ERR_DUPLICATE_EXTENSION);
    slot->extension_type = type;
    slot->wire_index = index;
    slot->extension.data = body;
    slot->extension.size = length;
    // The bytes belong to the message buffer, so the view is marked as neither owned nor growable.
    slot->extension.allocated = 0;
    slot->extension.growable = 0;
    return 0;
}

bool is_hello_retry_request(q8z_connection *conn) {
    // A HelloRetryRequest exists only in TLS 1.3.
    if (conn->actual_protocol_version < Q8Z_TLS13) {
        return false;
    }
    q8z_message_id message = CLIENT_HELLO;
    // A failure to determine the current message counts as "not a retry", so callers go on to
    // choose a list by version alone.
    if (q8z_conn_get_current_message_type(conn, &message) < 0) {
        return false;
    }
    return message == HELLO_RETRY_MSG;
}

}  // namespace

extern "C" {

// Writes no body, but q8z_extension_send still frames it: the peer sees four bytes, the type and a
// zero length. To leave an extension out, should_send has to return false.
int q8z_extension_send_noop(q8z_connection * /*conn*/, q8z_stuffer * /*out*/) { return 0; }
int q8z_extension_recv_noop(q8z_connection * /*conn*/, q8z_stuffer * /*in*/) { return 0; }
// For a direction that a record does not have. Paired with q8z_extension_never_send it is not
// reached through q8z_extension_send, which asks the predicate first.
int q8z_extension_send_unimplemented(q8z_connection * /*conn*/, q8z_stuffer * /*out*/) {
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}
int q8z_extension_recv_unimplemented(q8z_connection * /*conn*/, q8z_stuffer * /*in*/) {
    Q8Z_BAIL(Q8Z_ERR_UNIMPLEMENTED);
}
bool q8z_extension_always_send(q8z_connection * /*conn*/) { return true; }
bool q8z_extension_never_send(q8z_connection * /*conn*/) { return false; }
bool q8z_extension_send_if_tls13_connection(q8z_connection *conn) {
    return q8z_connection_get_protocol_version(conn) >= Q8Z_TLS13;
}
// Runs only after q8z_extension_is_missing has ruled out unrequested responses and versions that
// are too low, so the error means the extension was really due.
int q8z_extension_error_if_missing(q8z_connection * /*conn*/) { Q8Z_BAIL(Q8Z_ERR_MISSING_EXTENSION); }
int q8z_extension_noop_if_missing(q8z_connection * /*conn*/) { return 0; }

int q8z_extension_send(const q8z_extension_type *extension_type, q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(extension_type);
    Q8Z_ENSURE_REF(extension_type->should_send);
    Q8Z_ENSURE_REF(extension_type->send);
    Q8Z_ENSURE_REF(conn);
    q8z_extension_type_id id = 0;
    Q8Z_GUARD(q8z_extension_supported_iana_value_to_id(extension_type->iana_value, &id));

    // A response may only answer a request the peer made; the bit was set by q8z_extension_recv on
    // the request record with the same value. Without it the response is left out silently.
    if (extension_type->is_response && !bit_is_set(conn->extension_requests_received, id)) {
        return 0;
    }
    // Skipping is a success, not an error, so a list can mix records for several versions.
    if (conn->actual_protocol_version < extension_type->minimum_version) {
        return 0;
    }
    if (!extension_type->should_send(conn)) {
        return 0;
    }
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, extension_type->iana_value));
    q8z_stuffer_reservation length{};
    // The body size is unknown until the record has written it, so two bytes are held back and
    // filled in afterwards. A 3-byte body gives 7 bytes in all: type, length 3, body.
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &length));
    Q8Z_GUARD(extension_type->send(conn, out));
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&length));
    // Set only after the extension is completely written, so a skipped or failed request never
    // permits a response.
    if (!extension_type->is_response) {
        set_bit(conn->extension_requests_sent, id);
    }
    return 0;
}

int q8z_extension_recv(const q8z_extension_type *extension_type, q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(extension_type);
    Q8Z_ENSURE_REF(extension_type->recv);
    Q8Z_ENSURE_REF(conn);
    q8z_extension_type_id id = 0;
    Q8Z_GUARD(q8z_extension_supported_iana_value_to_id(extension_type->iana_value, &id));

    // An unrequested response is an error, and this is tested before the version: such an
    // extension fails even where the version would have had it ignored.
    Q8Z_ENSURE(!extension_type->is_response || bit_is_set(conn->extension_requests_sent, id),
               Q8Z_ERR_UNSUPPORTED_EXTENSION);
    // The body is ignored and the request bit stays clear, so no response to this extension will
    // be sent later either.
    if (conn->actual_protocol_version < extension_type->minimum_version) {
        return 0;
    }
    Q8Z_GUARD(extension_type->recv(conn, in));
    if (!extension_type->is_response) {
        set_bit(conn->extension_requests_received, id);
    }
    return 0;
}

int q8z_extension_is_missing(const q8z_extension_type *extension_type, q8z_connection *conn) {
    Q8Z_ENSURE_REF(extension_type);
    Q8Z_ENSURE_REF(extension_type->if_missing);
    Q8Z_ENSURE_REF(conn);
    q8z_extension_type_id id = 0;
    Q8Z_GUARD(q8z_extension_supported_iana_value_to_id(extension_type->iana_value, &id));
    // The peer cannot answer what was never asked, so absence is normal here and the record's
    // if_missing is not consulted.
    if (extension_type->is_response && !bit_is_set(conn->extension_requests_sent, id)) {
        return 0;
    }
    if (conn->actual_protocol_version < extension_type->minimum_version) {
        return 0;
    }
    return extension_type->if_missing(conn);
}

int q8z_extension_type_list_get(q8z_extension_list_id list_type, const q8z_extension_type_list **extension_list) {
    Q8Z_ENSURE_REF(extension_list);
    // The cast turns a negative value into a large one, so one comparison covers both ends of the
    // range. The pointer handed out refers to the static table and is not the caller's to release.
    Q8Z_ENSURE(static_cast<unsigned>(list_type) < Q8Z_EXTENSION_LIST_IDS_COUNT, Q8Z_ERR_SAFETY);
    *extension_list = &extension_lists[list_type];
    return 0;
}

int q8z_extension_list_send(q8z_extension_list_id list_type, q8z_connection *conn, q8z_stuffer *out) {
    const q8z_extension_type_list *list = nullptr;
    Q8Z_GUARD(q8z_extension_type_list_get(list_type, &list));
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    q8z_stuffer_reservation total{};
    // The total is reserved even when no record is sent, so an empty list still produces two zero
    // bytes. q8z_server_extensions_send depends on this.
    Q8Z_GUARD(q8z_stuffer_reserve_uint16(out, &total));
    for (uint8_t i = 0; i < list->count; ++i) {
        Q8Z_GUARD(q8z_extension_send(list->extension_types[i], conn, out));
    }
    Q8Z_GUARD(q8z_stuffer_write_vector_size(&total));
    return 0;
}

int q8z_extension_list_parse(q8z_stuffer *in, q8z_parsed_extensions_list *parsed_extension_list) {
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(parsed_extension_list);
    // Null data marks a slot as absent, for the duplicate check as well as for processing, so
    // leftovers from an earlier parse would cause false duplicates or stale extensions.
    for (q8z_parsed_extension &slot : parsed_extension_list->parsed_extensions) {
        slot = q8z_parsed_extension{};
    }
    parsed_extension_list->raw = q8z_blob{};
    parsed_extension_list->count = 0;

    uint16_t total = 0;
    // With fewer than two bytes left there is no length field, and the total stays 0: old-style
    // hellos may end without an extension block.
    if (q8z_stuffer_data_available(in) >= 2) {
        Q8Z_GUARD(q8z_stuffer_read_uint16(in, &total));
    }
    Q8Z_ENSURE(q8z_stuffer_data_available(in) >= total, Q8Z_ERR_BAD_MESSAGE);
    // raw and every slot point into the memory of the input, which has to outlive the parsed list
    // and stay where it is.
    uint8_t *block = in->blob.data + in->read_cursor;
    Q8Z_GUARD(q8z_stuffer_skip_read(in, total));
    Q8Z_GUARD(q8z_blob_init(&parsed_extension_list->raw, block, total));

    q8z_stuffer block_in{};
    Q8Z_GUARD(q8z_stuffer_init(&block_in, &parsed_extension_list->raw));
    // The bytes are already in place; moving the write position over them makes them count as
    // readable. Without this the loop below would see an empty block.
    Q8Z_GUARD(q8z_stuffer_skip_write(&block_in, total));
    uint16_t wire_index = 0;
    // Example: 00 08, 00 15 00 00, 00 23 00 00. Type 21 is unsupported and only takes wire index
    // 0; type 35 fills slot 10 with wire index 1; count becomes 2. Each round consumes at least
    // four bytes, so the loop ends and the 16-bit index cannot overflow.
    while (q8z_stuffer_data_available(&block_in) > 0) {
        Q8Z_GUARD(parse_one(&block_in, parsed_extension_list->parsed_extensions, &wire_index));
    }
    parsed_extension_list->count = wire_index;
    return 0;
}

int q8z_extension_process(const q8z_extension_type *extension_type, q8z_connection *conn,
                          q8z_parsed_extensions_list *parsed_extension_list) {
    Q8Z_ENSURE_REF(parsed_extension_list);
    Q8Z_ENSURE_REF(extension_type);
    q8z_extension_type_id id = 0;
    Q8Z_GUARD(q8z_extension_supported_iana_value_to_id(extension_type->iana_value, &id));
    q8z_parsed_extension *slot = &parsed_extension_list->parsed_extensions[id];
    // The outcome is collected instead of returned at once, so that the slot is emptied on failure
    // too. Processing the same record again then takes the missing path.
    int result = 0;
    if (slot->extension.data == nullptr) {
        result = q8z_extension_is_missing(extension_type, conn);
    } else if (slot->extension_type != extension_type->iana_value) {
        q8z_error_raise(Q8Z_ERR_INVALID_PARSED_EXTENSIONS, Q8Z_SITE);
        result = -1;
    } else {
        q8z_stuffer body{};
        result = q8z_stuffer_init(&body, &slot->extension);
        if (result == 0) {
            result = q8z_stuffer_skip_write(&body, slot->extension.size);
        }
        if (result == 0) {
            result = q8z_extension_recv(extension_type, conn, &body);
        }
    }
    *slot = q8z_parsed_extension{};
    return result < 0 ? -1 : 0;
}

int q8z_extension_list_process(q8z_extension_list_id list_type, q8z_connection *conn,
                               q8z_parsed_extensions_list *parsed_extension_list) {
    Q8Z_ENSURE_REF(parsed_extension_list);
    const q8z_extension_type_list *list = nullptr;
    Q8Z_GUARD(q8z_extension_type_list_get(list_type, &list));
    // Records run in list order, whatever order the peer used on the wire. That lets later records
    // build on connection state set by earlier ones.
    for (uint8_t i = 0; i < list->count; ++i) {
        Q8Z_GUARD(q8z_extension_process(list->extension_types[i], conn, parsed_extension_list));
    }
    return 0;
}

int q8z_extension_list_recv(q8z_extension_list_id list_type, q8z_connection *conn, q8z_stuffer *in) {
    q8z_parsed_extensions_list parsed{};
    // The whole block is parsed before any record sees its body, so a malformed or duplicate
    // extension fails before the connection is changed.
    Q8Z_GUARD(q8z_extension_list_parse(in, &parsed));
    Q8Z_GUARD(q8z_extension_list_process(list_type, conn, &parsed));
    return 0;
}

int q8z_server_extensions_send(q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    q8z_extension_list_id list = Q8Z_EXTENSION_LIST_SERVER_HELLO_TLS13;
    // Tested before the version, since a retry is also TLS 1.3 and would otherwise get the
    // ServerHello list.
    if (is_hello_retry_request(conn)) {
        list = Q8Z_EXTENSION_LIST_HELLO_RETRY_REQUEST;
    } else if (conn->actual_protocol_version < Q8Z_TLS13) {
        list = Q8Z_EXTENSION_LIST_SERVER_HELLO_DEFAULT;
    }
    // out may already hold the earlier fields of the message, so only the growth is measured.
    // Going from 72 to 74 bytes means that just the zero total was added, and those two bytes are
    // taken back.
    const uint32_t before = q8z_stuffer_data_available(out);
    Q8Z_GUARD(q8z_extension_list_send(list, conn, out));
    if (q8z_stuffer_data_available(out) - before == 2) {
        // No extension at all: a ServerHello then carries no block.
        Q8Z_GUARD(q8z_stuffer_wipe_n(out, 2));
    }
    return 0;
}

int q8z_server_extensions_recv(q8z_connection *conn, q8z_stuffer *in) {
    Q8Z_ENSURE_REF(conn);
    q8z_parsed_extensions_list parsed{};
    Q8Z_GUARD(q8z_extension_list_parse(in, &parsed));
    // The remaining list depends on the version this extension settles. Its slot is empty
    // afterwards, so when the chosen list reaches the same record it is handled as missing.
    Q8Z_GUARD(q8z_extension_process(&q8z_server_supported_versions_extension, conn, &parsed));
    q8z_extension_list_id list = Q8Z_EXTENSION_LIST_SERVER_HELLO_TLS13;
    if (is_hello_retry_request(conn)) {
        list = Q8Z_EXTENSION_LIST_HELLO_RETRY_REQUEST;
    } else if (conn->server_protocol_version < Q8Z_TLS13) {
        list = Q8Z_EXTENSION_LIST_SERVER_HELLO_DEFAULT;
    }
    Q8Z_GUARD(q8z_extension_list_process(list, conn, &parsed));
    return 0;
}

}  // extern "C"
