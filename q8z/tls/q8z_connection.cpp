// Connections: creation, configuration, wipe and release, the I/O adaptors and blinding.
#include "tls/q8z_connection.h"

#include <strings.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <openssl/crypto.h>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "q8z/random.h"
#include "tls/q8z_record.h"
#include "utils/q8z_socket.h"

namespace {

// Builds, configures, reuses and tears down a connection, and moves bytes between its stuffers and
// the I/O callbacks. Creation zeroes a fresh block, allocates the parts that survive reuse, then
// runs the wipe, which sets the starting state and can later return a used connection to it.
// Creation, wipe and release walk the hash, HMAC and session-key members through the same helpers,
// so the three stay in step. Error blinding closes the connection and picks a delay made of a
// fixed minimum plus random jitter; this constant is the distance between the two limits.
constexpr uint64_t kBlindingRange = Q8Z_MAX_BLINDING_NANOS - Q8Z_MIN_BLINDING_NANOS;

// The hash states a connection owns: the seven transcript hashes, the two TLS 1.3 transcript
// copies, the scratch state and the two SSLv3 PRF hashes.
template <class Fn>
int for_each_hash(q8z_connection *conn, Fn fn) {
    // The order and the count of twelve are relied on: q8z_connection_wipe saves the states by
    // position into an array of twelve and restores them in a second walk. A state added here
    // needs a larger array there.
    q8z_hash_state *states[] = {
        &conn->handshake.md5,          &conn->handshake.sha1,   &conn->handshake.sha224,
        &conn->handshake.sha256,       &conn->handshake.sha384, &conn->handshake.sha512,
        &conn->handshake.md5_sha1,     &conn->handshake.server_hello_copy,
        &conn->handshake.server_finished_copy, &conn->hash_workspace, &conn->prf_space.ssl3_md5,
        &conn->prf_space.ssl3_sha1,
    };
    for (q8z_hash_state *state : states) {
        // The walk ends at the first failing callback, so later states are left untouched by that
        // call.
        Q8Z_GUARD(fn(state));
    }
    return 0;
}

template <class Fn>
int for_each_hmac(q8z_connection *conn, Fn fn) {
    // The four record MAC states. The PRF's own HMAC state is not among them; scrub_mac_keys
    // handles it separately, and the wipe saves four states by position just as it does for the
    // hashes.
    q8z_hmac_state *states[] = {&conn->initial.client_record_mac, &conn->initial.server_record_mac,
                                &conn->secure.client_record_mac, &conn->secure.server_record_mac};
    for (q8z_hmac_state *state : states) {
        Q8Z_GUARD(fn(state));
    }
    return 0;
}

q8z_session_key *session_keys(q8z_connection *conn, size_t i) {
    // Valid indexes are 0 to 3 and are not checked. The callers loop to a literal 4, so a new key
    // means changing those loops and the saved_keys array in the wipe as well.
    q8z_session_key *keys[] = {&conn->secure.client_key, &conn->secure.server_key, &conn->initial.client_key,
                               &conn->initial.server_key};
    return keys[i];
}

// Gives every hash and HMAC state its algorithm, as at creation.
int init_hashes(q8z_connection *conn) {
    if (q8z_is_in_fips_mode()) {
        // In FIPS mode the permission has to be in place before the MD5-based initialisations
        // further down. The workspace gets it too, although it starts without an algorithm,
        // because it may be given one later.
        Q8Z_GUARD(q8z_hash_allow_md5_for_fips(&conn->handshake.md5));
        Q8Z_GUARD(q8z_hash_allow_md5_for_fips(&conn->handshake.md5_sha1));
        Q8Z_GUARD(q8z_hash_allow_md5_for_fips(&conn->hash_workspace));
    }
    // The SSLv3 PRF state falls back to no algorithm where MD5 is unavailable, so initialisation
    // can still succeed there.
    Q8Z_GUARD(q8z_hash_init(&conn->prf_space.ssl3_md5,
                            q8z_hash_is_available(Q8Z_HASH_MD5) ? Q8Z_HASH_MD5 : Q8Z_HASH_NONE));
    Q8Z_GUARD(q8z_hash_init(&conn->prf_space.ssl3_sha1, Q8Z_HASH_SHA1));
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.md5, Q8Z_HASH_MD5));
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.md5_sha1, Q8Z_HASH_MD5_SHA1));
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.sha1, Q8Z_HASH_SHA1));
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.sha224, Q8Z_HASH_SHA224));
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.sha256, Q8Z_HASH_SHA256));
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.sha384, Q8Z_HASH_SHA384));
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.sha512, Q8Z_HASH_SHA512));
    // The two transcript copies and the workspace start with no algorithm; they hold nothing until
    // the handshake gives them a use.
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.server_hello_copy, Q8Z_HASH_NONE));
    Q8Z_GUARD(q8z_hash_init(&conn->handshake.server_finished_copy, Q8Z_HASH_NONE));
    Q8Z_GUARD(q8z_hash_init(&conn->hash_workspace, Q8Z_HASH_NONE));
    // Record MACs start with the null algorithm and an empty key, matching the null cipher suite
    // that the wipe installs.
    Q8Z_GUARD(for_each_hmac(conn, [](q8z_hmac_state *s) { return q8z_hmac_init(s, Q8Z_HMAC_NONE, nullptr, 0); }));
    return 0;
}

int free_owned_blob(q8z_blob *b) {
    // A blob with allocated at zero is empty or a view of memory owned elsewhere, so it is not
    // freed. Either way the record is cleared afterwards, which makes a second call harmless.
    if (b->allocated != 0) {
        Q8Z_GUARD(q8z_free(b));
    }
    *b = q8z_blob{};
    return 0;
}

int free_object(void *p, uint32_t size) {
    // The pointer is passed by value, so q8z_free_object can change only this local copy. Callers
    // must clear or overwrite their own pointer afterwards, as wipe_io does.
    auto *data = static_cast<uint8_t *>(p);
    return q8z_free_object(&data, size);
}

// The secure keys, the peer's keys, the validator and every key-exchange value.
int wipe_keys(q8z_connection *conn) {
    const q8z_cipher_suite *suite = conn->secure.cipher_suite;
    // The chain of null checks matters because creation runs the wipe on a record whose cipher
    // suite is still null, and a failed creation can reach this through release as well.
    if (suite != nullptr && suite->record_alg != nullptr && suite->record_alg->cipher != nullptr &&
        suite->record_alg->cipher->destroy_key != nullptr) {
        // Only the secure pair is handed to the cipher here. This has to happen while cipher_suite
        // still names the cipher that set the keys up, and before release frees the key objects
        // themselves.
        Q8Z_GUARD(suite->record_alg->cipher->destroy_key(&conn->secure.client_key));
        Q8Z_GUARD(suite->record_alg->cipher->destroy_key(&conn->secure.server_key));
    }
    Q8Z_GUARD(q8z_pkey_free(&conn->server_public_key));
    // Both peer keys are zero-initialised again after being freed, so the record can be wiped or
    // released again without acting on a stale key.
    Q8Z_GUARD(q8z_pkey_zero_init(&conn->server_public_key));
    Q8Z_GUARD(q8z_pkey_free(&conn->client_public_key));
    Q8Z_GUARD(q8z_pkey_zero_init(&conn->client_public_key));
    Q8Z_GUARD(q8z_x509_validator_wipe(&conn->x509_validator));
    Q8Z_GUARD(q8z_dh_params_free(&conn->server_dh_params));
    Q8Z_GUARD(q8z_ecc_evp_params_free(&conn->server_ecc_evp_params));
    for (q8z_ecc_evp_params &params : conn->client_ecc_evp_params) {
        Q8Z_GUARD(q8z_ecc_evp_params_free(&params));
    }
    Q8Z_GUARD(q8z_kem_group_free(&conn->server_kem_group_params));
    for (q8z_kem_group_state &params : conn->client_kem_group_params) {
        Q8Z_GUARD(q8z_kem_group_free(&params));
    }
    Q8Z_GUARD(q8z_kem_free(&conn->kem_params));
    // The certificate chain, key-exchange message and CT response are released along with the
    // keys; free_owned_blob leaves each of them empty.
    Q8Z_GUARD(free_owned_blob(&conn->client_cert_chain));
    Q8Z_GUARD(free_owned_blob(&conn->client_key_exchange_message));
    Q8Z_GUARD(free_owned_blob(&conn->ct_response));
    return 0;
}

// Forgets a MAC key: every hash of the state starts afresh (a keyed inner or outer state is as
// good as the key) and the pads and the last inner digest are cleansed.
int scrub_hmac(q8z_hmac_state *s) {
    for (q8z_hash_state *h : {&s->inner, &s->inner_keyed, &s->outer, &s->outer_keyed}) {
        // The cleanse comes before the reset, since cleansing afterwards would overwrite whatever
        // fresh state the reset had set up.
        OPENSSL_cleanse(h->digest.low_level.bytes, sizeof(h->digest.low_level.bytes));
        Q8Z_GUARD(q8z_hash_reset(h));
    }
    OPENSSL_cleanse(s->xor_pad, sizeof(s->xor_pad));
    OPENSSL_cleanse(s->inner_digest, sizeof(s->inner_digest));
    return 0;
}

// The record MAC keys of both directions and the PRF's keyed state and outputs.
int scrub_mac_keys(q8z_connection *conn) {
    Q8Z_GUARD(for_each_hmac(conn, scrub_hmac));
    q8z_prf_working_space *prf = &conn->prf_space;
    // p_hash_hmac holds meaningful state only while q8z_hmac_p_hash is the chosen implementation,
    // so it is scrubbed on that condition. The value buffers below are cleansed whichever
    // implementation is used.
    if (prf->p_hash_impl == &q8z_hmac_p_hash) {  // the libcrypto implementation keeps no HMAC state here
        Q8Z_GUARD(scrub_hmac(&prf->p_hash_hmac));
    }
    OPENSSL_cleanse(prf->a_value, sizeof(prf->a_value));
    OPENSSL_cleanse(prf->out_block, sizeof(prf->out_block));
    OPENSSL_cleanse(prf->ssl3_md5_digest, sizeof(prf->ssl3_md5_digest));
    OPENSSL_cleanse(prf->ssl3_sha1_digest, sizeof(prf->ssl3_sha1_digest));
    return 0;
}

// Restores the application's socket options when the library corked the socket, frees the socket
// contexts the connection made and forgets the I/O callbacks.
int wipe_io(q8z_connection *conn) {
    // The comparison with 1 is deliberate: q8z_connection_is_managed_corked has three results, and
    // its failure value of -1 would also count as true. The restore must run before the contexts
    // are freed below.
    if (q8z_connection_is_managed_corked(conn) == 1) {
        if (conn->recv != nullptr && conn->owned_read_ctx != nullptr) {
            Q8Z_GUARD(q8z_socket_read_restore(conn));
        }
        if (conn->send != nullptr && conn->owned_write_ctx != nullptr) {
            Q8Z_GUARD(q8z_socket_write_restore(conn));
        }
    }
    if (conn->owned_read_ctx != nullptr) {
        // The application may have installed its own context after setting a descriptor. The
        // active pointer is cleared here only when it is the one about to be freed, while the
        // owned context is freed in both cases.
        if (conn->recv_io_context == conn->owned_read_ctx) {
            conn->recv_io_context = nullptr;
        }
        Q8Z_GUARD(free_object(conn->owned_read_ctx, sizeof(q8z_socket_read_io_context)));
        conn->owned_read_ctx = nullptr;
    }
    if (conn->owned_write_ctx != nullptr) {
        if (conn->send_io_context == conn->owned_write_ctx) {
            conn->send_io_context = nullptr;
        }
        Q8Z_GUARD(free_object(conn->owned_write_ctx, sizeof(q8z_socket_write_io_context)));
        conn->owned_write_ctx = nullptr;
    }
    // With the contexts gone the connection no longer manages its I/O, so
    // q8z_connection_use_corked_io fails until a descriptor is set again.
    conn->managed_io = 0;
    conn->send = nullptr;
    conn->recv = nullptr;
    return 0;
}

// What the handshake leaves behind that the connection owns.
int free_handshake_blobs(q8z_connection *conn) {
    // The peer's QUIC transport parameters are left out on purpose of this list's callers:
    // q8z_connection_free_handshake keeps them, while the wipe and release free them in a step of
    // their own.
    Q8Z_GUARD(free_owned_blob(&conn->client_ticket));
    Q8Z_GUARD(free_owned_blob(&conn->status_response));
    Q8Z_GUARD(free_owned_blob(&conn->our_quic_transport_parameters));
    Q8Z_GUARD(free_owned_blob(&conn->application_protocols_overridden));
    return 0;
}

int init_static_stuffers(q8z_connection *conn) {
    q8z_blob b{};
    // These stuffers are backed by arrays inside the connection record, so they need no allocation
    // and release does not free them. One local blob serves all four because each stuffer holds a
    // blob record of its own.
    Q8Z_GUARD(q8z_blob_init(&b, conn->alert_in_data, sizeof(conn->alert_in_data)));
    Q8Z_GUARD(q8z_stuffer_init(&conn->alert_in, &b));
    Q8Z_GUARD(q8z_blob_init(&b, conn->reader_alert_out_data, sizeof(conn->reader_alert_out_data)));
    Q8Z_GUARD(q8z_stuffer_init(&conn->reader_alert_out, &b));
    Q8Z_GUARD(q8z_blob_init(&b, conn->writer_alert_out_data, sizeof(conn->writer_alert_out_data)));
    Q8Z_GUARD(q8z_stuffer_init(&conn->writer_alert_out, &b));
    Q8Z_GUARD(q8z_blob_init(&b, conn->ticket_ext_data, sizeof(conn->ticket_ext_data)));
    Q8Z_GUARD(q8z_stuffer_init(&conn->client_ticket_to_decrypt, &b));
    return 0;
}

int init_header_stuffer(q8z_connection *conn) {
    q8z_blob b{};
    Q8Z_GUARD(q8z_blob_init(&b, conn->header_in_data, sizeof(conn->header_in_data)));
    Q8Z_GUARD(q8z_stuffer_init(&conn->header_in, &b));
    return 0;
}

// Fixes the stuffers' views after the record was copied or zeroed.
void repoint_static_stuffers(q8z_connection *conn) {
    // Only the data pointers are set; sizes and cursors come from the stuffers the wipe has just
    // put back. Each pointer must lead into this same record, so a further static stuffer needs a
    // line here.
    conn->alert_in.blob.data = conn->alert_in_data;
    conn->reader_alert_out.blob.data = conn->reader_alert_out_data;
    conn->writer_alert_out.blob.data = conn->writer_alert_out_data;
    conn->client_ticket_to_decrypt.blob.data = conn->ticket_ext_data;
    conn->header_in.blob.data = conn->header_in_data;
}

int release(q8z_connection *conn) {
    // Keys go first because wipe_keys passes the secure session keys to the cipher's destroy
    // function, which must happen before the loop below frees those keys.
    Q8Z_GUARD(wipe_keys(conn));
    for (size_t i = 0; i < 4; ++i) {
        Q8Z_GUARD(q8z_session_key_free(session_keys(conn, i)));
    }
    Q8Z_GUARD(q8z_psk_parameters_wipe(&conn->psk_params));
    Q8Z_GUARD(q8z_prf_free(conn));
    // The walk includes the two SSLv3 hashes inside prf_space, which is part of the connection
    // record and so is still addressable after q8z_prf_free.
    Q8Z_GUARD(for_each_hash(conn, [](q8z_hash_state *s) { return q8z_hash_free(s); }));
    Q8Z_GUARD(for_each_hmac(conn, [](q8z_hmac_state *s) { return q8z_hmac_free(s); }));
    Q8Z_GUARD(wipe_io(conn));
    Q8Z_GUARD(free_handshake_blobs(conn));
    Q8Z_GUARD(free_owned_blob(&conn->peer_quic_transport_parameters));
    Q8Z_GUARD(free_owned_blob(&conn->server_early_data_context));
    Q8Z_GUARD(free_owned_blob(&conn->tls13_ticket_fields.session_secret));
    // Just the growable stuffers are freed here. The alert, header and ticket stuffers sit on
    // arrays that go away with the record.
    Q8Z_GUARD(q8z_stuffer_free(&conn->in));
    Q8Z_GUARD(q8z_stuffer_free(&conn->out));
    Q8Z_GUARD(q8z_stuffer_free(&conn->handshake.io));
    Q8Z_GUARD(q8z_x509_validator_wipe(&conn->x509_validator));
    Q8Z_GUARD(q8z_client_hello_free(&conn->client_hello));
    Q8Z_GUARD(q8z_stuffer_free(&conn->cookie_stuffer));
    Q8Z_GUARD(q8z_stuffer_free(&conn->post_handshake_in));
    return 0;
}

int sleep_for(uint64_t nanoseconds) {
    struct timespec remaining {
        // Splitting keeps the nanosecond part below one second, as nanosleep requires:
        // 12,500,000,000 becomes 12 seconds and 500,000,000 nanoseconds.
        static_cast<time_t>(nanoseconds / 1000000000ULL), static_cast<long>(nanoseconds % 1000000000ULL)
    };
    // On a signal nanosleep writes the unslept time back into the same struct, so the next round
    // sleeps just the rest and interruptions do not shorten the delay. Any other error ends the
    // call as a failure.
    while (nanosleep(&remaining, &remaining) != 0) {
        Q8Z_ENSURE(errno == EINTR, Q8Z_ERR_SAFETY);
    }
    return 0;
}

bool equal_ignoring_case(const char *a, const char *b, size_t len) { return strncasecmp(a, b, len) == 0; }

}  // namespace

extern "C" {

q8z_connection *q8z_connection_new(q8z_mode mode) {
    q8z_blob block{};
    Q8Z_GUARD(q8z_alloc(&block, sizeof(q8z_connection)));
    auto *conn = reinterpret_cast<q8z_connection *>(block.data);
    // Zeroing comes before anything that can fail, because the failure path runs release on a
    // partly built record, which then finds null pointers and empty blobs in place of what was not
    // yet created.
    std::memset(static_cast<void *>(conn), 0, sizeof(*conn));

    int rc = -1;
    do {
        // The wipe further down carries the configuration over from the connection, so one must be
        // set before it runs. The mode is stored next for the same reason.
        if (q8z_connection_set_config(conn, q8z_fetch_default_config()) < 0) {
            break;
        }
        conn->mode = mode;
        conn->blinding = Q8Z_BUILT_IN_BLINDING;
        if (init_static_stuffers(conn) < 0) {
            break;
        }
        bool failed = false;
        // The loop stops at the first failed allocation; keys not reached stay zeroed for release.
        for (size_t i = 0; i < 4 && !failed; ++i) {
            failed = q8z_session_key_alloc(session_keys(conn, i)) < 0;
        }
        if (failed || q8z_prf_new(conn) < 0) {
            break;
        }
        // Each state must be allocated before init_hashes can give it an algorithm.
        if (for_each_hash(conn, [](q8z_hash_state *s) { return q8z_hash_new(s); }) < 0 ||
            for_each_hmac(conn, [](q8z_hmac_state *s) { return q8z_hmac_new(s); }) < 0 || init_hashes(conn) < 0) {
            break;
        }
        // The growable stuffers start with no capacity. They must exist before the wipe, which
        // wipes and resizes them.
        if (init_header_stuffer(conn) < 0 || q8z_stuffer_growable_alloc(&conn->out, 0) < 0 ||
            q8z_stuffer_growable_alloc(&conn->in, 0) < 0 || q8z_stuffer_growable_alloc(&conn->handshake.io, 0) < 0 ||
            q8z_stuffer_growable_alloc(&conn->client_hello.raw_message, 0) < 0) {
            break;
        }
        // The wipe completes construction: it installs the null cipher suite, the protocol
        // versions and the configuration-derived settings, so a new connection and a reused one
        // start alike.
        if (q8z_psk_parameters_init(&conn->psk_params) < 0 || q8z_connection_wipe(conn) < 0) {
            break;
        }
        // Starting the timer has to follow the wipe, which zeroes the whole record including the
        // timer.
        if (q8z_timer_start(conn->config, &conn->write_timer) < 0) {
            break;
        }
        if (q8z_stuffer_growable_alloc(&conn->cookie_stuffer, 0) < 0) {
            break;
        }
        rc = 0;
    } while (false);
    // Every break above arrives here with rc still at -1. What was built is released first, then
    // the block that holds the record.
    if (rc < 0) {
        (void)release(conn);
        (void)q8z_free(&block);
        return nullptr;
    }
    return conn;
}

int q8z_connection_free(q8z_connection *conn) {
    if (conn == nullptr) {
        return 0;
    }
    // The members must go before the block, since they are reached through it.
    Q8Z_GUARD(release(conn));
    auto *block = reinterpret_cast<uint8_t *>(conn);
    Q8Z_GUARD(q8z_free_object(&block, sizeof(q8z_connection)));
    return 0;
}

int q8z_connection_wipe(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // Mode and configuration are the two settings carried across the wipe; they are read before
    // the record is zeroed.
    const q8z_mode mode = conn->mode;
    q8z_config *config = conn->config;

    Q8Z_GUARD(wipe_keys(conn));
    // The MAC keys must be scrubbed before the states are saved below, or the copies would carry
    // the old keys into the next use.
    Q8Z_GUARD(scrub_mac_keys(conn));
    Q8Z_GUARD(for_each_hash(conn, [](q8z_hash_state *s) { return q8z_hash_reset(s); }));
    // These pointers refer to places inside the record, which does not move, so the same array
    // still works for restoring after the memset. The count of nine is repeated in saved_stuffers
    // and its loops.
    q8z_stuffer *stuffers[] = {&conn->alert_in,   &conn->reader_alert_out,          &conn->writer_alert_out,
                               &conn->client_ticket_to_decrypt, &conn->handshake.io, &conn->client_hello.raw_message,
                               &conn->header_in,  &conn->in,                        &conn->out};
    for (q8z_stuffer *s : stuffers) {
        Q8Z_GUARD(q8z_stuffer_wipe(s));
    }
    Q8Z_GUARD(q8z_psk_parameters_wipe(&conn->psk_params));
    Q8Z_GUARD(wipe_io(conn));
    Q8Z_GUARD(free_handshake_blobs(conn));
    Q8Z_GUARD(free_owned_blob(&conn->peer_quic_transport_parameters));
    Q8Z_GUARD(free_owned_blob(&conn->server_early_data_context));
    Q8Z_GUARD(free_owned_blob(&conn->tls13_ticket_fields.session_secret));
    // The cookie of a HelloRetryRequest does not outlive the handshake.
    Q8Z_GUARD(q8z_stuffer_free(&conn->cookie_stuffer));
    Q8Z_GUARD(q8z_stuffer_free(&conn->post_handshake_in));

    // The handshake buffer gets its initial working size back, while the other three growable
    // buffers shrink to nothing until they are needed again.
    Q8Z_GUARD(q8z_stuffer_resize(&conn->handshake.io, Q8Z_HANDSHAKE_IO_INITIAL_SIZE));
    Q8Z_GUARD(q8z_stuffer_resize(&conn->client_hello.raw_message, 0));
    Q8Z_GUARD(q8z_stuffer_resize(&conn->in, 0));
    Q8Z_GUARD(q8z_stuffer_resize(&conn->out, 0));

    // Keep the stuffers, cipher contexts and digest states (their memory), reset the rest.
    q8z_stuffer saved_stuffers[9];
    for (size_t i = 0; i < 9; ++i) {
        saved_stuffers[i] = *stuffers[i];
    }
    q8z_session_key saved_keys[4];
    for (size_t i = 0; i < 4; ++i) {
        saved_keys[i] = *session_keys(conn, i);
    }
    // This copy also contains the two SSLv3 hashes, which the hash walk saves again. Both copies
    // come from the same unchanged state, so restoring them one after the other gives the same
    // result.
    q8z_prf_working_space saved_prf = conn->prf_space;
    q8z_hash_state saved_hashes[12];
    size_t n = 0;
    (void)for_each_hash(conn, [&](q8z_hash_state *s) {
        saved_hashes[n++] = *s;
        return 0;
    });
    q8z_hmac_state saved_hmacs[4];
    n = 0;
    (void)for_each_hmac(conn, [&](q8z_hmac_state *s) {
        saved_hmacs[n++] = *s;
        return 0;
    });

    // Whatever was neither saved nor set again below is lost here, including per-connection
    // overrides, application callbacks and contexts, the server name, the closed flag and any
    // pending delay. Owned memory must have been freed or saved by this point, or its last pointer
    // disappears.
    std::memset(static_cast<void *>(conn), 0, sizeof(*conn));
    conn->mode = mode;

    for (size_t i = 0; i < 9; ++i) {
        *stuffers[i] = saved_stuffers[i];
    }
    repoint_static_stuffers(conn);
    for (size_t i = 0; i < 4; ++i) {
        *session_keys(conn, i) = saved_keys[i];
    }
    conn->prf_space = saved_prf;
    n = 0;
    (void)for_each_hash(conn, [&](q8z_hash_state *s) {
        *s = saved_hashes[n++];
        return 0;
    });
    n = 0;
    (void)for_each_hmac(conn, [&](q8z_hmac_state *s) {
        *s = saved_hmacs[n++];
        return 0;
    });
    // The copies lived on the stack: nothing of them stays behind.
    OPENSSL_cleanse(saved_stuffers, sizeof(saved_stuffers));
    OPENSSL_cleanse(saved_keys, sizeof(saved_keys));
    OPENSSL_cleanse(&saved_prf, sizeof(saved_prf));
    OPENSSL_cleanse(saved_hashes, sizeof(saved_hashes));
    OPENSSL_cleanse(saved_hmacs, sizeof(saved_hmacs));
    Q8Z_GUARD(init_hashes(conn));
    // This must precede q8z_connection_set_config, which reads the length of the PSK list to
    // decide whether to apply the configured PSK mode.
    Q8Z_GUARD(q8z_psk_parameters_init(&conn->psk_params));
    Q8Z_GUARD(q8z_stuffer_growable_alloc(&conn->cookie_stuffer, 0));

    conn->initial.cipher_suite = &q8z_null_cipher_suite;
    conn->secure.cipher_suite = &q8z_null_cipher_suite;
    // Both directions start on the initial parameters. These pointers lead into the record itself
    // and were zeroed, so they have to be set again.
    conn->client = &conn->initial;
    conn->server = &conn->initial;
    conn->max_outgoing_fragment_length = Q8Z_DEFAULT_FRAGMENT_LENGTH;
    conn->handshake.end_of_messages = APPLICATION_DATA;
    // The memset left conn->config null, so this call does not take the early return for an
    // unchanged configuration and really rebuilds the validator and the derived settings. The mode
    // was restored beforehand because the call depends on it.
    Q8Z_GUARD(q8z_connection_set_config(conn, config));

    conn->server_keying_material_lifetime = Q8Z_TLS_SESSION_CACHE_TTL_SECONDS;
    // Every hash algorithm counts as required at the start, before the handshake has settled which
    // one it uses.
    for (uint8_t &required : conn->handshake.required_hash_algs) {
        required = 1;
    }
    if (conn->mode == Q8Z_SERVER) {
        // Each side knows only its own highest version at first. A client also takes that as the
        // actual version until negotiation, whereas a server leaves the actual version unknown
        // until it has heard from the client.
        conn->server_protocol_version = q8z_highest_protocol_version;
        conn->client_protocol_version = q8z_unknown_protocol_version;
        conn->actual_protocol_version = q8z_unknown_protocol_version;
    } else {
        conn->server_protocol_version = q8z_unknown_protocol_version;
        conn->client_protocol_version = q8z_highest_protocol_version;
        conn->actual_protocol_version = q8z_highest_protocol_version;
    }
    return 0;
}

int q8z_connection_set_config(q8z_connection *conn, q8z_config *config) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(config);
    // Setting the same configuration again changes nothing, so later edits to that configuration
    // object are not picked up this way.
    if (conn->config == config) {
        return 0;
    }
    if (conn->mode == Q8Z_CLIENT) {
        // A client may have at most one default certificate; a configuration with two is refused
        // before the connection is changed.
        Q8Z_ENSURE(q8z_config_get_num_default_certs(config) <= 1, Q8Z_ERR_TOO_MANY_CERTIFICATES);
    }
    Q8Z_GUARD(q8z_x509_validator_wipe(&conn->x509_validator));
    // An authentication type set on the connection takes precedence over the one in the
    // configuration.
    const q8z_cert_auth_type auth_type =
        conn->client_cert_auth_type_overridden ? conn->client_cert_auth_type : config->client_cert_auth_type;
    // Validation is skipped if the configuration disables it or if a server asks for no client
    // certificate. A client is not exempted by its authentication type, and a server with any
    // other type gets a real validator.
    if (config->disable_x509_validation || (conn->mode == Q8Z_SERVER && auth_type == Q8Z_CERT_AUTH_NONE)) {
        Q8Z_GUARD(q8z_x509_validator_init_no_x509_validation(&conn->x509_validator));
    } else {
        Q8Z_GUARD(q8z_x509_validator_init(&conn->x509_validator, &config->trust_store, config->check_ocsp));
        if (!conn->verify_host_fn_overridden) {
            if (config->verify_host != nullptr) {
                conn->verify_host_fn = config->verify_host;
                conn->data_for_verify_host = config->data_for_verify_host;
            } else {
                conn->verify_host_fn = q8z_default_verify_host;
                // q8z_default_verify_host casts its data argument back to a connection to read
                // server_name, so the default function and this pointer must be set together.
                conn->data_for_verify_host = conn;
            }
        }
        if (config->max_verify_cert_chain_depth_set) {
            Q8Z_GUARD(q8z_x509_validator_set_max_chain_depth(&conn->x509_validator, config->max_verify_cert_chain_depth));
        }
    }
    conn->tickets_to_send = config->initial_tickets_to_send;
    // The configured mode applies only if no PSKs have been added and the application has not
    // chosen a mode itself.
    if (conn->psk_params.psk_list.len == 0 && !conn->psk_mode_overridden) {
        Q8Z_GUARD(q8z_connection_set_psk_mode(conn, static_cast<q8z_psk_mode>(config->psk_mode)));
        // The flag is cleared again so that a mode taken from the configuration does not count as
        // the application's choice; a later configuration can then still replace it.
        conn->psk_mode_overridden = 0;
    }
    // The pointer is stored last. After a failed step above, a retry with the same configuration
    // is therefore not mistaken for one already in place.
    conn->config = config;
    return 0;
}

int q8z_connection_release_buffers(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_GUARD(q8z_stuffer_validate(&conn->out));
    Q8Z_GUARD(q8z_stuffer_validate(&conn->in));
    // Pending bytes make the call fail rather than be dropped. The output is checked and shrunk
    // before the input is checked, so unread input can cause a failure after the output buffer has
    // already gone.
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->out) == 0, Q8Z_ERR_STUFFER_HAS_UNPROCESSED_DATA);
    Q8Z_GUARD(q8z_stuffer_resize(&conn->out, 0));
    Q8Z_ENSURE(q8z_stuffer_data_available(&conn->in) == 0, Q8Z_ERR_STUFFER_HAS_UNPROCESSED_DATA);
    Q8Z_GUARD(q8z_stuffer_resize(&conn->in, 0));
    return 0;
}

int q8z_connection_free_handshake(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // These are the states of for_each_hash without the two SSLv3 PRF hashes. They are reset
    // rather than freed, so a later wipe can reuse them.
    q8z_hash_state *transcript[] = {&conn->handshake.md5,    &conn->handshake.sha1,   &conn->handshake.sha224,
                                    &conn->handshake.sha256, &conn->handshake.sha384, &conn->handshake.sha512,
                                    &conn->handshake.md5_sha1, &conn->handshake.server_hello_copy,
                                    &conn->handshake.server_finished_copy, &conn->hash_workspace};
    for (q8z_hash_state *s : transcript) {
        Q8Z_GUARD(q8z_hash_reset(s));
    }
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->handshake.io));
    Q8Z_GUARD(q8z_stuffer_resize(&conn->handshake.io, 0));
    Q8Z_GUARD(q8z_stuffer_wipe(&conn->client_hello.raw_message));
    Q8Z_GUARD(q8z_stuffer_resize(&conn->client_hello.raw_message, 0));
    // The parsed ClientHello pointed into the raw message.
    conn->client_hello.cipher_suites = q8z_blob{};
    // The parsed lists are emptied because the raw message they referred to has just been given
    // up; keeping them would leave dangling pointers.
    conn->client_hello.extensions = q8z_parsed_extensions_list{};
    Q8Z_GUARD(free_handshake_blobs(conn));
    Q8Z_GUARD(q8z_stuffer_free(&conn->cookie_stuffer));
    // The cookie stuffer is made growable again at once, leaving it empty but ready for use.
    Q8Z_GUARD(q8z_stuffer_growable_alloc(&conn->cookie_stuffer, 0));
    return 0;
}

int q8z_connection_set_fd(q8z_connection *conn, int fd) {
    // The two directions are set one after the other; if the write side fails, the read side keeps
    // the new descriptor.
    Q8Z_GUARD(q8z_connection_set_read_fd(conn, fd));
    Q8Z_GUARD(q8z_connection_set_write_fd(conn, fd));
    return 0;
}

int q8z_connection_set_read_fd(q8z_connection *conn, int readfd) {
    Q8Z_ENSURE_REF(conn);
    q8z_blob block{};
    // The new context is allocated before the old one is touched, so a failed allocation leaves
    // the previous descriptor working.
    Q8Z_GUARD(q8z_alloc(&block, sizeof(q8z_socket_read_io_context)));
    auto *ctx = reinterpret_cast<q8z_socket_read_io_context *>(block.data);
    *ctx = q8z_socket_read_io_context{};
    ctx->fd = readfd;
    // A second descriptor replaces the first one's context.
    if (conn->owned_read_ctx != nullptr) {
        if (conn->recv_io_context == conn->owned_read_ctx) {
            conn->recv_io_context = nullptr;
        }
        (void)free_object(conn->owned_read_ctx, sizeof(q8z_socket_read_io_context));
    }
    // The context is recorded twice: owned_read_ctx keeps track of what to free, and
    // recv_io_context is what the callback receives. The application may replace the second
    // without the first being lost.
    conn->owned_read_ctx = ctx;
    conn->recv = q8z_socket_read;
    conn->recv_io_context = ctx;
    conn->managed_io = 1;
    // The snapshot comes after the context is installed, since it is given just the connection;
    // wipe_io later calls the matching restore if the connection is corked.
    Q8Z_GUARD(q8z_socket_read_snapshot(conn));
    return 0;
}

int q8z_connection_set_write_fd(q8z_connection *conn, int writefd) {
    Q8Z_ENSURE_REF(conn);
    q8z_blob block{};
    Q8Z_GUARD(q8z_alloc(&block, sizeof(q8z_socket_write_io_context)));
    auto *ctx = reinterpret_cast<q8z_socket_write_io_context *>(block.data);
    *ctx = q8z_socket_write_io_context{};
    ctx->fd = writefd;
    if (conn->owned_write_ctx != nullptr) {
        if (conn->send_io_context == conn->owned_write_ctx) {
            conn->send_io_context = nullptr;
        }
        (void)free_object(conn->owned_write_ctx, sizeof(q8z_socket_write_io_context));
    }
    conn->owned_write_ctx = ctx;
    conn->send = q8z_socket_write;
    conn->send_io_context = ctx;
    conn->managed_io = 1;
    Q8Z_GUARD(q8z_socket_write_snapshot(conn));
    bool ipv6 = false;
    // Failing to learn the address family is not an error; the ipv6 flag then keeps its earlier
    // value.
    if (q8z_socket_is_ipv6(writefd, &ipv6) == 0) {
        conn->ipv6 = ipv6 ? 1 : 0;
    }
    // A broken pipe belonged to the previous descriptor, so q8z_connection_send_stuffer may send
    // again.
    conn->write_fd_broken = 0;
    return 0;
}

int q8z_connection_set_recv_cb(q8z_connection *conn, q8z_recv_fn recv) {
    Q8Z_ENSURE_REF(conn);
    conn->recv = recv;
    return 0;
}

int q8z_connection_set_send_cb(q8z_connection *conn, q8z_send_fn send) {
    Q8Z_ENSURE_REF(conn);
    conn->send = send;
    return 0;
}

int q8z_connection_set_recv_ctx(q8z_connection *conn, void *ctx) {
    Q8Z_ENSURE_REF(conn);
    // The connection does not take ownership: wipe_io and release free owned_read_ctx, not a
    // context supplied here.
    conn->recv_io_context = ctx;
    return 0;
}

int q8z_connection_set_send_ctx(q8z_connection *conn, void *ctx) {
    Q8Z_ENSURE_REF(conn);
    conn->send_io_context = ctx;
    return 0;
}

int q8z_connection_use_corked_io(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    // managed_io is set by either descriptor setter, so one of them must be called first. The wipe
    // clears both flags, so corking has to be requested again on a reused connection.
    Q8Z_ENSURE(conn->managed_io, Q8Z_ERR_CORK_SET_ON_UNMANAGED);
    conn->corked_io = 1;
    return 0;
}

int q8z_connection_is_managed_corked(const q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    return conn->managed_io && conn->corked_io ? 1 : 0;
}

int q8z_connection_recv_stuffer(q8z_stuffer *stuffer, q8z_connection *conn, uint32_t len) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->recv);
    // Space is reserved before the write address is computed, because growing the stuffer can move
    // its data.
    Q8Z_GUARD(q8z_stuffer_reserve_space(stuffer, len));
    int result = 0;
    do {
        // errno is cleared before each attempt so that an EINTR left over from an earlier call
        // cannot cause a retry after a callback that failed without setting errno.
        errno = 0;
        result = conn->recv(conn->recv_io_context, stuffer->blob.data + stuffer->write_cursor, len);
    } while (result < 0 && errno == EINTR);
    Q8Z_ENSURE(result >= 0, Q8Z_ERR_RECV_STUFFER_FROM_CONN);
    // A callback that claims more than it was offered is rejected before the write cursor moves. A
    // smaller count is accepted, and 0 is passed on to the caller as it is.
    Q8Z_ENSURE(static_cast<uint32_t>(result) <= len, Q8Z_ERR_SAFETY);
    Q8Z_GUARD(q8z_stuffer_skip_write(stuffer, static_cast<uint32_t>(result)));
    return result;
}

int q8z_connection_send_stuffer(q8z_stuffer *stuffer, q8z_connection *conn, uint32_t len) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->send);
    // Once a send has met EPIPE, later sends fail here without calling the callback, until a write
    // descriptor is set or the connection is wiped.
    Q8Z_ENSURE(!conn->write_fd_broken, Q8Z_ERR_SEND_STUFFER_TO_CONN);
    Q8Z_GUARD(q8z_stuffer_validate(stuffer));
    Q8Z_ENSURE(q8z_stuffer_data_available(stuffer) >= len, Q8Z_ERR_STUFFER_OUT_OF_DATA);
    int result = 0;
    do {
        errno = 0;
        result = conn->send(conn->send_io_context, stuffer->blob.data + stuffer->read_cursor, len);
        if (result < 0 && errno == EPIPE) {
            conn->write_fd_broken = 1;
        }
    } while (result < 0 && errno == EINTR);
    Q8Z_ENSURE(result >= 0, Q8Z_ERR_SEND_STUFFER_TO_CONN);
    Q8Z_ENSURE(static_cast<uint32_t>(result) <= len, Q8Z_ERR_SAFETY);
    // The read cursor advances by what was actually sent: if 60 of 100 bytes go out, 40 remain in
    // the stuffer and the caller must send them in another call.
    Q8Z_GUARD(q8z_stuffer_skip_read(stuffer, static_cast<uint32_t>(result)));
    return result;
}

int q8z_connection_set_blinding(q8z_connection *conn, q8z_blinding blinding) {
    Q8Z_ENSURE_REF(conn);
    conn->blinding = blinding;
    return 0;
}

uint64_t q8z_connection_get_delay(q8z_connection *conn) {
    if (conn == nullptr || conn->delay == 0) {
        return 0;
    }
    uint64_t elapsed = 0;
    if (q8z_timer_elapsed(conn->config, &conn->write_timer, &elapsed) < 0) {
        // If the clock fails, the largest value is returned, so a caller that waits for the delay
        // to reach zero does not proceed too early.
        return UINT64_MAX;
    }
    // The comparison guards the unsigned subtraction. With a delay of 20 seconds, 5 elapsed
    // seconds give 15, while 25 give 0 instead of wrapping to a huge number.
    return conn->delay >= elapsed ? conn->delay - elapsed : 0;
}

int q8z_connection_kill(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    conn->closed = 1;
    uint64_t jitter = 0;
    Q8Z_GUARD(q8z_public_random(static_cast<int64_t>(kBlindingRange), &jitter));
    conn->delay = Q8Z_MIN_BLINDING_NANOS + jitter;
    // The timer restarts now so that q8z_connection_get_delay measures from the kill and not from
    // the last use of the timer.
    Q8Z_GUARD(q8z_timer_start(conn->config, &conn->write_timer));
    // Built-in blinding blocks the calling thread for the whole delay. In any other mode the call
    // returns at once, and the caller can learn the remaining time from q8z_connection_get_delay.
    if (conn->blinding == Q8Z_BUILT_IN_BLINDING) {
        Q8Z_GUARD(sleep_for(conn->delay));
    }
    return 0;
}

int q8z_connection_apply_error_blinding(q8z_connection **conn) {
    Q8Z_ENSURE_REF(conn);
    if (*conn == nullptr) {
        return 0;
    }
    const int error = q8z_errno;
    const int type = q8z_error_get_type(error);
    // Without an error, or when I/O would merely block, the connection stays open and can be used
    // again.
    if (type == Q8Z_ERR_T_OK || type == Q8Z_ERR_T_BLOCKED) {
        return 0;
    }
    switch (error) {
        // These three errors close the connection without any delay; the remaining ones fall to
        // the default and go through the kill.
        case Q8Z_ERR_CIPHER_NOT_SUPPORTED:
        case Q8Z_ERR_PROTOCOL_VERSION_UNSUPPORTED:
        case Q8Z_ERR_CANCELLED:
            (*conn)->closed = 1;
            return 0;
        default:
            break;
    }
    // The kill is the point of the call; the error that led here stays the thread's error.
    const int kill_rc = q8z_connection_kill(*conn);
    q8z_errno = error;
    return kill_rc;
}

uint8_t q8z_default_verify_host(const char *host_name, size_t len, void *data) {
    auto *conn = static_cast<q8z_connection *>(data);
    if (conn == nullptr || host_name == nullptr) {
        return 0;
    }
    // The length is bounded by the array, so a name that fills it without a terminator is still
    // read within limits. An empty server name matches nothing.
    const size_t server_len = strnlen(conn->server_name, sizeof(conn->server_name));
    if (server_len == 0) {
        return 0;
    }
    // The lengths must agree before the comparison. The server name has no zero byte within
    // server_len, so a certificate name with an embedded zero byte cannot match by ending the
    // comparison early.
    if (len == server_len && equal_ignoring_case(host_name, conn->server_name, len)) {
        return 1;
    }
    // "*.rest" stands for exactly one leftmost label of the server name.
    if (len > 2 && host_name[0] == '*' && host_name[1] == '.') {
        const char *dot = static_cast<const char *>(std::memchr(conn->server_name, '.', server_len));
        if (dot == nullptr) {
            return 0;
        }
        const size_t suffix_len = server_len - static_cast<size_t>(dot - conn->server_name);
        if (suffix_len == len - 1 && equal_ignoring_case(host_name + 1, dot, suffix_len)) {
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
