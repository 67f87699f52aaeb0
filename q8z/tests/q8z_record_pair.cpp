// Two q8z connections sharing installed keys over in-memory pipes.
#include "tests/q8z_record_pair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/q8z_tls13_key_schedule.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_prf.h"
#include "tls/q8z_tls13_secrets.h"

namespace q8z_test {

// Empties the pipe into the result; the budget, eof and broken settings stay as they are.
std::vector<uint8_t> BytePipe::take_all() {
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    bytes.clear();
    return out;
}

// A partial send lowers the budget by what it took: with a budget of 5 and len 8 it queues 5 bytes
// and returns 5, and the next call fails with EAGAIN until the budget is raised. A broken pipe is
// reported first, whatever the budget.
int PipeEnd::send(void *ctx, const uint8_t *buf, uint32_t len) {
    BytePipe *pipe = static_cast<PipeEnd *>(ctx)->out;
    if (pipe->broken) {
        errno = EPIPE;
        return -1;
    }
    uint32_t n = len;
    if (pipe->send_budget >= 0) {
        if (pipe->send_budget == 0) {
            errno = EAGAIN;
            return -1;
        }
        n = static_cast<uint32_t>(std::min<long>(pipe->send_budget, len));
        pipe->send_budget -= n;
    }
    pipe->bytes.insert(pipe->bytes.end(), buf, buf + n);
    return static_cast<int>(n);
}

int PipeEnd::recv(void *ctx, uint8_t *buf, uint32_t len) {
    BytePipe *pipe = static_cast<PipeEnd *>(ctx)->in;
    ++pipe->recv_calls;
    if (pipe->bytes.empty()) {
        // End of stream shows only once the queued bytes are drained, so data sent before the
        // close is still delivered.
        if (pipe->eof) {
            return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, pipe->bytes.size()));
    std::copy_n(pipe->bytes.begin(), n, buf);
    pipe->bytes.erase(pipe->bytes.begin(), pipe->bytes.begin() + n);
    return static_cast<int>(n);
}

// Needs the cipher suite and both application secrets in conn already. Each direction's secret
// yields an IV, written straight into conn, and a key, which passes through a local buffer into
// the cipher's key object.
int q8z_install_tls13_application_keys(q8z_connection *conn) {
    const q8z_cipher *cipher = conn->secure.cipher_suite->record_alg->cipher;
    q8z_tls13_keys keys{};
    if (q8z_tls13_keys_from_conn(&keys, conn) < 0) {
        return -1;
    }
    // The bitwise or runs both inits even when the first fails; a nonzero result from either skips
    // all derivation below.
    int rc = cipher->init(&conn->secure.client_key) | cipher->init(&conn->secure.server_key);
    for (const q8z_mode direction : {Q8Z_CLIENT, Q8Z_SERVER}) {
        uint8_t *secret_bytes =
            direction == Q8Z_CLIENT ? conn->secrets.tls13.client_app_secret : conn->secrets.tls13.server_app_secret;
        uint8_t *iv_bytes = direction == Q8Z_CLIENT ? conn->secure.client_implicit_iv : conn->secure.server_implicit_iv;
        q8z_session_key *key = direction == Q8Z_CLIENT ? &conn->secure.client_key : &conn->secure.server_key;
        uint8_t key_bytes[32];
        q8z_blob secret{secret_bytes, keys.size, 0, 0};
        q8z_blob key_blob{key_bytes, cipher->key_material_size, 0, 0};
        q8z_blob iv{iv_bytes, Q8Z_TLS13_FIXED_IV_LEN, 0, 0};
        if (rc == 0) rc = q8z_tls13_derive_traffic_keys(&keys, &secret, &key_blob, &iv);
        if (rc == 0) {
            // A client encrypts with client_key and decrypts with server_key, and a server does
            // the reverse, so the two ends hold matching keys in opposite roles.
            rc = direction == conn->mode ? cipher->set_encryption_key(key, &key_blob)
                                         : cipher->set_decryption_key(key, &key_blob);
        }
    }
    // The loop has no early return, so this release is reached on failure too.
    q8z_tls13_keys_free(&keys);
    return rc == 0 ? 0 : -1;
}

// Both ends are given the same fixed randoms and secrets, so they derive matching keys without
// exchanging anything.
int q8z_install_test_keys(q8z_connection *conn, q8z_cipher_suite *suite, uint8_t version) {
    conn->actual_protocol_version = version;
    conn->client_protocol_version = version;
    conn->server_protocol_version = version;
    conn->version_established = 1;
    conn->handshake.handshake_type = NEGOTIATED | FULL_HANDSHAKE;
    // Has to be set before the derivation below: the TLS 1.3 path finds its cipher through this
    // pointer.
    conn->secure.cipher_suite = suite;
    for (size_t i = 0; i < Q8Z_TLS_RANDOM_DATA_LEN; ++i) {
        conn->client_random[i] = static_cast<uint8_t>(i);
        conn->server_random[i] = static_cast<uint8_t>(0x80 + i);
    }
    if (version < Q8Z_TLS13) {
        for (size_t i = 0; i < Q8Z_TLS_SECRET_LEN; ++i) {
            conn->secrets.tls12.master_secret[i] = static_cast<uint8_t>(0x40 + i);
        }
        if (q8z_prf_key_expansion(conn) < 0) {
            return -1;
        }
    } else {
        for (size_t i = 0; i < Q8Z_TLS_SECRET_LEN; ++i) {
            // The different starting values, 0x10 and 0x20, give the two directions different
            // secrets and so different keys.
            conn->secrets.tls13.client_app_secret[i] = static_cast<uint8_t>(0x10 + i);
            conn->secrets.tls13.server_app_secret[i] = static_cast<uint8_t>(0x20 + i);
        }
        if (q8z_install_tls13_application_keys(conn) < 0) {
            return -1;
        }
    }
    conn->client = &conn->secure;
    conn->server = &conn->secure;
    return 0;
}

// If a connection cannot be created, or any step of the set-up chain fails, ok_ stays false and
// the remaining steps are skipped, so check ok() before using the pair.
RecordPair::RecordPair(q8z_cipher_suite *suite, uint8_t version) {
    client = q8z_connection_new(Q8Z_CLIENT);
    server = q8z_connection_new(Q8Z_SERVER);
    if (client == nullptr || server == nullptr) {
        return;
    }
    // The ends are crossed: c2s is the client's out and the server's in. The callbacks receive
    // pointers to these members, so the pair must stay at one address.
    client_end_ = {&c2s, &s2c};
    server_end_ = {&s2c, &c2s};
    ok_ = q8z_connection_set_blinding(client, Q8Z_SELF_SERVICE_BLINDING) == 0 &&
          q8z_connection_set_blinding(server, Q8Z_SELF_SERVICE_BLINDING) == 0 &&
          q8z_install_test_keys(client, suite, version) == 0 && q8z_install_test_keys(server, suite, version) == 0 &&
          q8z_connection_set_send_cb(client, &PipeEnd::send) == 0 &&
          q8z_connection_set_recv_cb(client, &PipeEnd::recv) == 0 &&
          q8z_connection_set_send_ctx(client, &client_end_) == 0 &&
          q8z_connection_set_recv_ctx(client, &client_end_) == 0 &&
          q8z_connection_set_send_cb(server, &PipeEnd::send) == 0 &&
          q8z_connection_set_recv_cb(server, &PipeEnd::recv) == 0 &&
          q8z_connection_set_send_ctx(server, &server_end_) == 0 &&
          q8z_connection_set_recv_ctx(server, &server_end_) == 0;
}

// Members are destroyed after this body, so the pipes and ends outlive the connections that point
// to them.
RecordPair::~RecordPair() {
    q8z_connection_free(client);
    q8z_connection_free(server);
}

}  // namespace q8z_test
