// Key-log lines: label, client random and secret in hex, built in a buffer of their own that is
// wiped and released as soon as the callback returns.
#include "tls/q8z_key_log.h"

#include <string_view>

#include "internal/macros.h"
#include "tls/q8z_connection.h"

namespace {

// Turns one secret of a connection into a text line for the configured callback. The TLS 1.2 entry
// point takes the master secret from the connection, so it must run after that secret is derived;
// the TLS 1.3 one is given its secret and picks a label by type. Both end in log_line, and both
// succeed without doing anything when no callback is set.
constexpr std::string_view kTls12Label = "CLIENT_RANDOM ";
// By TLS 1.3 secret type.
constexpr std::string_view kTls13Labels[] = {
    "CLIENT_EARLY_TRAFFIC_SECRET ",
    "CLIENT_HANDSHAKE_TRAFFIC_SECRET ",
    "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
    "CLIENT_TRAFFIC_SECRET_0 ",
    "SERVER_TRAFFIC_SECRET_0 ",
};

// Writes one line into a fresh stuffer, hands it to the callback, wipes and frees it.
int log_line(q8z_connection *conn, std::string_view label, const uint8_t *secret, uint32_t secret_len) {
    // Hex doubles the random and the secret, and the 1 is the space between them. For TLS 1.2,
    // with a 32-byte random and a 48-byte secret, that is 14 + 64 + 1 + 96 = 175. No newline or
    // terminator is added.
    const uint32_t length = static_cast<uint32_t>(label.size()) + Q8Z_TLS_RANDOM_DATA_LEN * 2 + 1 + secret_len * 2;
    q8z_stuffer line{};
    Q8Z_GUARD(q8z_stuffer_alloc(&line, length));
    // From here errors are kept in rc instead of returned, so a failed write still reaches the
    // wipe and free below.
    int rc = q8z_stuffer_write_bytes(&line, reinterpret_cast<const uint8_t *>(label.data()),
                                     static_cast<uint32_t>(label.size()));
    if (rc == 0) {
        rc = q8z_key_log_hex_encode(&line, conn->client_random, Q8Z_TLS_RANDOM_DATA_LEN);
    }
    if (rc == 0) {
        rc = q8z_stuffer_write_uint8(&line, ' ');
    }
    if (rc == 0) {
        rc = q8z_key_log_hex_encode(&line, secret, secret_len);
    }
    // The callback's result is ignored, so logging cannot fail the handshake through it. The
    // pointer is valid only during the call.
    if (rc == 0) {
        (void)conn->config->key_log_cb(conn->config->key_log_ctx, conn, line.blob.data,
                                       q8z_stuffer_data_available(&line));
    }
    Q8Z_GUARD(q8z_stuffer_wipe(&line));
    Q8Z_GUARD(q8z_stuffer_free(&line));
    return rc < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int q8z_key_log_hex_encode(q8z_stuffer *output, const uint8_t *bytes, uint32_t len) {
    Q8Z_ENSURE_REF(output);
    Q8Z_ENSURE(bytes != nullptr || len == 0, Q8Z_ERR_NULL);
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < len; ++i) {
        // Two characters per byte: 0x3c gives '3' from the high nibble, then 'c'.
        Q8Z_GUARD(q8z_stuffer_write_uint8(output, static_cast<uint8_t>(kHex[bytes[i] >> 4])));
        Q8Z_GUARD(q8z_stuffer_write_uint8(output, static_cast<uint8_t>(kHex[bytes[i] & 0x0f])));
    }
    return 0;
}

int q8z_key_log_tls12_secret(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    if (conn->config->key_log_cb == nullptr) {
        return 0;
    }
    return log_line(conn, kTls12Label, conn->secrets.tls12.master_secret, Q8Z_TLS_SECRET_LEN);
}

int q8z_key_log_tls13_secret(q8z_connection *conn, const q8z_blob *secret, int secret_type) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE_REF(secret);
    // The type indexes kTls13Labels, so it is checked on both sides; 5 is already past the end.
    if (conn->config->key_log_cb == nullptr || secret_type < 0 ||
        static_cast<size_t>(secret_type) >= std::size(kTls13Labels)) {
        return 0;
    }
    Q8Z_ENSURE(secret->data != nullptr || secret->size == 0, Q8Z_ERR_NULL);
    return log_line(conn, kTls13Labels[secret_type], secret->data, secret->size);
}

}  // extern "C"
