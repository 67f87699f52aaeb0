// The TLS 1.3 key schedule (RFC 8446 section 7.1): a short-lived working record carrying the
// suite's hash and the two rolling secrets, and one operation per step of the schedule. It knows
// nothing of connections; the TLS layer decides which step runs when. Private to q8z.
#pragma once

#include <cstdint>

#include "q8z/blob.h"
#include "q8z/hash.h"
#include "q8z/hmac.h"

// Declares the working record and the calls that carry it through a handshake. One of the two init
// calls fixes the hash and secret size, the early, handshake and master steps then follow in that
// order, and q8z_tls13_keys_free ends the record's use. Rolling secrets stay inside the record,
// while traffic secrets, keys and MACs go to blobs the caller supplies. This limit is in bytes and
// matches a SHA-384 digest.
#define Q8Z_TLS13_SECRET_MAX_LEN 48
#define Q8Z_TLS13_FIXED_IV_LEN 12

extern "C" {

struct q8z_psk;

// After q8z_tls13_keys_init the two blobs point into the record's own arrays. Copying the struct
// would leave the copy's blobs aimed at the original, so pass it by pointer.
struct q8z_tls13_keys {
    q8z_hmac_algorithm hmac_algorithm;
    q8z_hash_algorithm hash_algorithm;
    // Digest length of hash_algorithm in bytes, for example 32 for SHA-256. Init sets it, and the
    // steps use it as the length of both rolling secrets.
    uint8_t size;
    // Holds the early, handshake and master secret in turn, each replacing the one before.
    struct q8z_blob extract_secret;
    // Normally the salt for the next Extract; after q8z_tls13_derive_binder_key it holds the
    // binder key instead.
    struct q8z_blob derive_secret;
    // Backing storage for q8z_tls13_keys_init; the with_ref variant uses the caller's buffers and
    // leaves both arrays untouched.
    uint8_t extract_secret_bytes[Q8Z_TLS13_SECRET_MAX_LEN];
    uint8_t derive_secret_bytes[Q8Z_TLS13_SECRET_MAX_LEN];
    // Created by init and reused by the HKDF steps, so it must be released through
    // q8z_tls13_keys_free.
    struct q8z_hmac_state hmac;
};

extern const struct q8z_blob q8z_tls13_label_derived_secret;
extern const struct q8z_blob q8z_tls13_label_external_psk_binder_key;
extern const struct q8z_blob q8z_tls13_label_resumption_psk_binder_key;
extern const struct q8z_blob q8z_tls13_label_client_early_traffic_secret;
extern const struct q8z_blob q8z_tls13_label_client_handshake_traffic_secret;
extern const struct q8z_blob q8z_tls13_label_server_handshake_traffic_secret;
extern const struct q8z_blob q8z_tls13_label_client_application_traffic_secret;
extern const struct q8z_blob q8z_tls13_label_server_application_traffic_secret;
extern const struct q8z_blob q8z_tls13_label_resumption_master_secret;
extern const struct q8z_blob q8z_tls13_label_session_ticket_secret;
extern const struct q8z_blob q8z_tls13_label_traffic_secret_key;
extern const struct q8z_blob q8z_tls13_label_traffic_secret_iv;
extern const struct q8z_blob q8z_tls13_label_finished;
extern const struct q8z_blob q8z_tls13_label_application_traffic_secret_update;

// The record owns the rolling secrets / the caller's two 48-byte storages hold them.
int q8z_tls13_keys_init(struct q8z_tls13_keys *keys, q8z_hmac_algorithm alg);
int q8z_tls13_keys_init_with_ref(struct q8z_tls13_keys *keys, q8z_hmac_algorithm alg, uint8_t *extract,
                                 uint8_t *derive);
// Frees the HMAC state; the secrets' storage is left to its owner.
int q8z_tls13_keys_free(struct q8z_tls13_keys *keys);

int q8z_tls13_transcript_message_hash(struct q8z_tls13_keys *keys, const struct q8z_blob *message,
                                      struct q8z_blob *out);
int q8z_tls13_derive_binder_key(struct q8z_tls13_keys *keys, const struct q8z_psk *psk);
// psk may be null, which selects the schedule without a PSK. A given psk must already carry its
// early_secret.
int q8z_tls13_derive_early_secret(struct q8z_tls13_keys *keys, const struct q8z_psk *psk);
int q8z_tls13_derive_early_traffic_secret(struct q8z_tls13_keys *keys, struct q8z_hash_state *client_hello_hash,
                                          struct q8z_blob *out);
int q8z_tls13_extract_handshake_secret(struct q8z_tls13_keys *keys, const struct q8z_blob *shared_secret);
// mode: 1 client, 0 server.
int q8z_tls13_derive_handshake_traffic_secret(struct q8z_tls13_keys *keys, struct q8z_hash_state *server_hello_hash,
                                              struct q8z_blob *out, int mode);
int q8z_tls13_extract_master_secret(struct q8z_tls13_keys *keys);
// mode picks the side as in the handshake call above.
int q8z_tls13_derive_application_secret(struct q8z_tls13_keys *keys, struct q8z_hash_state *hashes,
                                        struct q8z_blob *out, int mode);
int q8z_tls13_derive_traffic_keys(struct q8z_tls13_keys *keys, const struct q8z_blob *secret, struct q8z_blob *key,
                                  struct q8z_blob *iv);
// secret_key is a traffic secret of the side whose Finished message is being made or checked; the
// result feeds the MAC call below.
int q8z_tls13_derive_finished_key(struct q8z_tls13_keys *keys, const struct q8z_blob *secret_key,
                                  struct q8z_blob *output_finish_key);
int q8z_tls13_calculate_finished_mac(struct q8z_tls13_keys *keys, const struct q8z_blob *finished_key,
                                     struct q8z_hash_state *hash_state, struct q8z_blob *finished_verify);
// Works from old_secret alone, so it still applies once the handshake is over.
int q8z_tls13_update_application_traffic_secret(struct q8z_tls13_keys *keys, const struct q8z_blob *old_secret,
                                                struct q8z_blob *new_secret);
int q8z_tls13_derive_resumption_master_secret(struct q8z_tls13_keys *keys, struct q8z_hash_state *hashes,
                                              struct q8z_blob *out);
int q8z_tls13_derive_session_ticket_secret(struct q8z_tls13_keys *keys, const struct q8z_blob *resumption_secret,
                                           const struct q8z_blob *ticket_nonce, struct q8z_blob *secret_blob);

}  // extern "C"
