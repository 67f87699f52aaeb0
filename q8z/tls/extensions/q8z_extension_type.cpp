// Extension ids: the supported IANA values in id order and the direct table of the values below
// 60, filled once at library start-up.
#include "tls/extensions/q8z_extension_type.h"

#include "internal/macros.h"

extern "C" {

const q8z_extension_type_id q8z_unsupported_extension = Q8Z_UNSUPPORTED_EXTENSION;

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

q8z_extension_type_id q8z_extension_ianas_to_ids[Q8Z_EXTENSION_IANA_TABLE_SIZE];

int q8z_extension_type_init(void) {
    for (q8z_extension_type_id &id : q8z_extension_ianas_to_ids) {
        id = q8z_unsupported_extension;
    }
    for (uint8_t id = 0; id < Q8Z_SUPPORTED_EXTENSIONS_COUNT; ++id) {
        const uint16_t iana = q8z_supported_extensions[id];
        if (iana < Q8Z_EXTENSION_IANA_TABLE_SIZE) {
            q8z_extension_ianas_to_ids[iana] = id;
        }
    }
    return 0;
}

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
    Q8Z_ENSURE(*internal_id != q8z_unsupported_extension, Q8Z_ERR_UNRECOGNIZED_EXTENSION);
    return 0;
}

// The extension-list framework comes with the extension work. Until then a list has nothing to
// send (an empty block) and only an empty block can be read; anything else fails rather than
// pretend.
int q8z_extension_list_send(q8z_extension_list_id /*list_type*/, q8z_connection *conn, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(out);
    return q8z_stuffer_write_uint16(out, 0);
}

int q8z_extension_list_parse(q8z_stuffer *in, q8z_parsed_extensions_list *parsed_extension_list) {
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(parsed_extension_list);
    *parsed_extension_list = q8z_parsed_extensions_list{};
    if (q8z_stuffer_data_available(in) == 0) {
        return 0;
    }
    uint16_t size = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(in, &size));
    Q8Z_ENSURE(size == 0 && q8z_stuffer_data_available(in) == 0, Q8Z_ERR_UNIMPLEMENTED);
    return 0;
}

int q8z_extension_list_process(q8z_extension_list_id /*list_type*/, q8z_connection *conn,
                               q8z_parsed_extensions_list *parsed_extension_list) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(parsed_extension_list);
    Q8Z_ENSURE(parsed_extension_list->count == 0, Q8Z_ERR_UNIMPLEMENTED);
    return 0;
}

}  // extern "C"
