// The TLS 1.3 key schedule: every step is HKDF-Extract or HKDF-Expand-Label ("tls13 " prefix)
// over the suite's hash, with digests in fixed stack buffers (no allocation).
#include "crypto/q8z_tls13_key_schedule.h"

#include <cstring>

#include "internal/macros.h"
#include "q8z/hkdf.h"
#include "utils/q8z_safety.h"
#include "tls/q8z_psk.h"

namespace {

// Drives the TLS 1.3 secret chain through two rolling secrets in the keys record. An Extract
// writes extract_secret, traffic secrets are expanded from it with a transcript hash, and the
// "derived" expansion writes derive_secret, the salt of the next Extract. The stages run early,
// handshake, master, and each overwrites extract_secret, so a stage's traffic secrets must be
// taken before the next stage begins. Later steps, such as traffic keys, Finished and key updates,
// work from secrets the caller passes in and leave the rolling pair alone.
q8z_blob label(const char *text, uint32_t size) {
    return q8z_blob{reinterpret_cast<uint8_t *>(const_cast<char *>(text)), size, 0, 0};
}
// Subtracting one drops the terminating NUL, so "derived" has size 7, not 8. The argument must be
// a string literal, since sizeof on a pointer would give the pointer's size.
#define Q8Z_LABEL(text) label(text, sizeof(text) - 1)

// Serves as empty salt, empty context and empty message in the steps below.
const q8z_blob zero_length_blob{};

// The digest of a copy of state (size bytes); state itself keeps running.
int transcript_hash(q8z_tls13_keys *keys, q8z_hash_state *state, uint8_t *out) {
    Q8Z_ENSURE_REF(state);
    q8z_hash_state copy{};
    Q8Z_GUARD(q8z_hash_new(&copy));
    // Finishing a hash ends it, so the digest is taken from a copy and the handshake can go on
    // feeding the original.
    int rc = q8z_hash_copy(&copy, state);
    if (rc == 0) {
        rc = q8z_hash_digest(&copy, out, keys->size);
    }
    // From here on errors are carried in rc instead of returned at once, so the copy is freed on
    // failure as well. The first error wins over one from the free.
    const int free_rc = q8z_hash_free(&copy);
    return rc < 0 ? rc : free_rc;
}

int check_keys(const q8z_tls13_keys *keys) {
    Q8Z_ENSURE_REF(keys);
    // Callers place keys->size bytes in 48-byte stack buffers. A SHA-384 digest fills such a
    // buffer exactly, and a 64-byte size would be refused.
    Q8Z_ENSURE(keys->size <= Q8Z_TLS13_SECRET_MAX_LEN, Q8Z_ERR_SAFETY);
    return 0;
}

// Hashes the empty message, the context used for the binder and "derived" labels. out_blob points
// into out, so out has to outlive it.
int empty_hash(q8z_tls13_keys *keys, uint8_t *out, q8z_blob *out_blob) {
    Q8Z_GUARD(q8z_blob_init(out_blob, out, keys->size));
    return q8z_tls13_transcript_message_hash(keys, &zero_length_blob, out_blob);
}

int expand_label(q8z_tls13_keys *keys, const q8z_blob *secret, const q8z_blob *lbl, const q8z_blob *context,
                 q8z_blob *out) {
    // Every expansion uses the one HMAC state in the record, so two threads must not work on the
    // same record at once.
    return q8z_hkdf_expand_label(&keys->hmac, keys->hmac_algorithm, secret, lbl, context, out);
}

// out = Expand-Label(extract_secret, label, transcript hash of state).
int derive_from_transcript(q8z_tls13_keys *keys, const q8z_blob *lbl, q8z_hash_state *state, q8z_blob *out) {
    uint8_t digest[Q8Z_TLS13_SECRET_MAX_LEN];
    Q8Z_GUARD(transcript_hash(keys, state, digest));
    q8z_blob context{};
    Q8Z_GUARD(q8z_blob_init(&context, digest, keys->size));
    return expand_label(keys, &keys->extract_secret, lbl, &context, out);
}

// Replaces derive_secret, so the old value must already have served as salt.
// q8z_tls13_extract_handshake_secret keeps to this by extracting first.
int derive_derived_secret(q8z_tls13_keys *keys) {
    uint8_t hash[Q8Z_TLS13_SECRET_MAX_LEN];
    q8z_blob hash_blob{};
    Q8Z_GUARD(empty_hash(keys, hash, &hash_blob));
    keys->derive_secret.size = keys->size;
    return expand_label(keys, &keys->extract_secret, &q8z_tls13_label_derived_secret, &hash_blob,
                        &keys->derive_secret);
}

}  // namespace

extern "C" {

// These names are the bytes fed to the key derivation, without the "tls13 " prefix. Changing a
// single character gives secrets the peer will not share. A const object in C++ is local to its
// file by default, and the extern declarations in the header are what make these visible
// elsewhere.
const q8z_blob q8z_tls13_label_derived_secret = Q8Z_LABEL("derived");
const q8z_blob q8z_tls13_label_external_psk_binder_key = Q8Z_LABEL("ext binder");
const q8z_blob q8z_tls13_label_resumption_psk_binder_key = Q8Z_LABEL("res binder");
const q8z_blob q8z_tls13_label_client_early_traffic_secret = Q8Z_LABEL("c e traffic");
const q8z_blob q8z_tls13_label_client_handshake_traffic_secret = Q8Z_LABEL("c hs traffic");
const q8z_blob q8z_tls13_label_server_handshake_traffic_secret = Q8Z_LABEL("s hs traffic");
const q8z_blob q8z_tls13_label_client_application_traffic_secret = Q8Z_LABEL("c ap traffic");
const q8z_blob q8z_tls13_label_server_application_traffic_secret = Q8Z_LABEL("s ap traffic");
const q8z_blob q8z_tls13_label_resumption_master_secret = Q8Z_LABEL("res master");
const q8z_blob q8z_tls13_label_session_ticket_secret = Q8Z_LABEL("resumption");
const q8z_blob q8z_tls13_label_traffic_secret_key = Q8Z_LABEL("key");
const q8z_blob q8z_tls13_label_traffic_secret_iv = Q8Z_LABEL("iv");
const q8z_blob q8z_tls13_label_finished = Q8Z_LABEL("finished");
const q8z_blob q8z_tls13_label_application_traffic_secret_update = Q8Z_LABEL("traffic upd");

int q8z_tls13_keys_init_with_ref(q8z_tls13_keys *keys, q8z_hmac_algorithm alg, uint8_t *extract, uint8_t *derive) {
    Q8Z_ENSURE_REF(keys);
    Q8Z_ENSURE_REF(extract);
    Q8Z_ENSURE_REF(derive);
    keys->hmac_algorithm = alg;
    // The HMAC algorithm determines the hash, and the hash determines the size. HMAC with SHA-256
    // leads to 32-byte secrets.
    Q8Z_GUARD(q8z_hmac_hash_alg(alg, &keys->hash_algorithm));
    Q8Z_GUARD(q8z_hash_digest_size(keys->hash_algorithm, &keys->size));
    Q8Z_ENSURE(keys->size > 0 && keys->size <= Q8Z_TLS13_SECRET_MAX_LEN, Q8Z_ERR_SAFETY);
    // The blobs refer to the caller's storage without owning it, so both buffers must outlive the
    // record and hold at least keys->size bytes.
    Q8Z_GUARD(q8z_blob_init(&keys->extract_secret, extract, keys->size));
    Q8Z_GUARD(q8z_blob_init(&keys->derive_secret, derive, keys->size));
    // Allocated last, so a failure in an earlier step leaves no HMAC state behind to free.
    Q8Z_GUARD(q8z_hmac_new(&keys->hmac));
    return 0;
}

int q8z_tls13_keys_init(q8z_tls13_keys *keys, q8z_hmac_algorithm alg) {
    Q8Z_ENSURE_REF(keys);
    return q8z_tls13_keys_init_with_ref(keys, alg, keys->extract_secret_bytes, keys->derive_secret_bytes);
}

int q8z_tls13_keys_free(q8z_tls13_keys *keys) {
    Q8Z_ENSURE_REF(keys);
    return q8z_hmac_free(&keys->hmac);
}

// Runs a one-off hash over a complete message, independent of any running transcript. The caller
// prepares out with its buffer and length.
int q8z_tls13_transcript_message_hash(q8z_tls13_keys *keys, const q8z_blob *message, q8z_blob *out) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(message);
    Q8Z_ENSURE_REF(out);
    q8z_hash_state hash{};
    Q8Z_GUARD(q8z_hash_new(&hash));
    int rc = q8z_hash_init(&hash, keys->hash_algorithm);
    if (rc == 0) {
        rc = q8z_hash_update(&hash, message->data, message->size);
    }
    if (rc == 0) {
        rc = q8z_hash_digest(&hash, out->data, out->size);
    }
    const int free_rc = q8z_hash_free(&hash);
    return rc < 0 ? rc : free_rc;
}

// Extracts the early secret from the PSK, then expands the binder key from it. The binder key is
// left in derive_secret and must be used before q8z_tls13_derive_early_secret overwrites it.
// Calling this after that step would destroy the salt that the handshake stage needs.
int q8z_tls13_derive_binder_key(q8z_tls13_keys *keys, const q8z_psk *psk) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(psk);
    keys->extract_secret.size = keys->size;
    Q8Z_GUARD(q8z_hkdf_extract(&keys->hmac, keys->hmac_algorithm, &zero_length_blob, &psk->secret,
                               &keys->extract_secret));
    // Just the external type gets "ext binder"; any other type value is treated as resumption.
    const q8z_blob *lbl = psk->type == Q8Z_PSK_TYPE_EXTERNAL ? &q8z_tls13_label_external_psk_binder_key
                                                             : &q8z_tls13_label_resumption_psk_binder_key;
    uint8_t hash[Q8Z_TLS13_SECRET_MAX_LEN];
    q8z_blob hash_blob{};
    Q8Z_GUARD(empty_hash(keys, hash, &hash_blob));
    keys->derive_secret.size = keys->size;
    return expand_label(keys, &keys->extract_secret, lbl, &hash_blob, &keys->derive_secret);
}

int q8z_tls13_derive_early_secret(q8z_tls13_keys *keys, const q8z_psk *psk) {
    Q8Z_GUARD(check_keys(keys));
    if (psk != nullptr) {
        // A PSK's early secret fits one hash size only. A 32-byte secret from SHA-256 is refused
        // when the suite uses SHA-384 and needs 48.
        Q8Z_ENSURE(psk->early_secret.size == keys->size, Q8Z_ERR_SAFETY);
        Q8Z_CHECKED_MEMCPY(keys->extract_secret.data, psk->early_secret.data, keys->size);
        keys->extract_secret.size = keys->size;
    } else {
        // Without a PSK the input is a run of zero bytes as long as the hash, as the TLS 1.3
        // schedule prescribes.
        uint8_t zeros[Q8Z_TLS13_SECRET_MAX_LEN] = {};
        q8z_blob ikm{};
        Q8Z_GUARD(q8z_blob_init(&ikm, zeros, keys->size));
        keys->extract_secret.size = keys->size;
        Q8Z_GUARD(q8z_hkdf_extract(&keys->hmac, keys->hmac_algorithm, &zero_length_blob, &ikm, &keys->extract_secret));
    }
    // Both branches end with the early secret in extract_secret, and this step prepares the
    // handshake salt from it.
    return derive_derived_secret(keys);
}

int q8z_tls13_derive_early_traffic_secret(q8z_tls13_keys *keys, q8z_hash_state *client_hello_hash, q8z_blob *out) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(out);
    // Reads the early secret, so it belongs after q8z_tls13_derive_early_secret and before
    // q8z_tls13_extract_handshake_secret.
    return derive_from_transcript(keys, &q8z_tls13_label_client_early_traffic_secret, client_hello_hash, out);
}

int q8z_tls13_extract_handshake_secret(q8z_tls13_keys *keys, const q8z_blob *shared_secret) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(shared_secret);
    keys->extract_secret.size = keys->size;
    // The salt is the derive_secret left by the early stage. Without that stage the result would
    // not match the peer's.
    Q8Z_GUARD(q8z_hkdf_extract(&keys->hmac, keys->hmac_algorithm, &keys->derive_secret, shared_secret,
                               &keys->extract_secret));
    return derive_derived_secret(keys);
}

int q8z_tls13_derive_handshake_traffic_secret(q8z_tls13_keys *keys, q8z_hash_state *server_hello_hash, q8z_blob *out,
                                              int mode) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(out);
    // Any mode other than 1 selects the server label.
    const q8z_blob *lbl = mode == 1 ? &q8z_tls13_label_client_handshake_traffic_secret
                                    : &q8z_tls13_label_server_handshake_traffic_secret;
    return derive_from_transcript(keys, lbl, server_hello_hash, out);
}

int q8z_tls13_extract_master_secret(q8z_tls13_keys *keys) {
    Q8Z_GUARD(check_keys(keys));
    uint8_t zeros[Q8Z_TLS13_SECRET_MAX_LEN] = {};
    q8z_blob ikm{};
    Q8Z_GUARD(q8z_blob_init(&ikm, zeros, keys->size));
    keys->extract_secret.size = keys->size;
    // The chain ends here, so no further derived secret is made. extract_secret now holds the
    // master secret that the application and resumption secrets expand from.
    return q8z_hkdf_extract(&keys->hmac, keys->hmac_algorithm, &keys->derive_secret, &ikm, &keys->extract_secret);
}

int q8z_tls13_derive_application_secret(q8z_tls13_keys *keys, q8z_hash_state *hashes, q8z_blob *out, int mode) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(hashes);
    Q8Z_ENSURE_REF(out);
    // The digest is read as keys->size bytes, so the transcript must run the suite's own hash.
    Q8Z_ENSURE(hashes->alg == keys->hash_algorithm, Q8Z_ERR_HASH_INVALID_ALGORITHM);
    const q8z_blob *lbl = mode == 1 ? &q8z_tls13_label_client_application_traffic_secret
                                    : &q8z_tls13_label_server_application_traffic_secret;
    return derive_from_transcript(keys, lbl, hashes, out);
}

int q8z_tls13_derive_traffic_keys(q8z_tls13_keys *keys, const q8z_blob *secret, q8z_blob *key, q8z_blob *iv) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(secret);
    Q8Z_ENSURE_REF(key);
    Q8Z_ENSURE_REF(iv);
    // Key and IV come from the same secret and differ by label alone. If the second expansion
    // fails, key has already been written.
    Q8Z_GUARD(expand_label(keys, secret, &q8z_tls13_label_traffic_secret_key, &zero_length_blob, key));
    return expand_label(keys, secret, &q8z_tls13_label_traffic_secret_iv, &zero_length_blob, iv);
}

int q8z_tls13_derive_finished_key(q8z_tls13_keys *keys, const q8z_blob *secret_key, q8z_blob *output_finish_key) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(secret_key);
    Q8Z_ENSURE_REF(output_finish_key);
    return expand_label(keys, secret_key, &q8z_tls13_label_finished, &zero_length_blob, output_finish_key);
}

int q8z_tls13_calculate_finished_mac(q8z_tls13_keys *keys, const q8z_blob *finished_key, q8z_hash_state *hash_state,
                                     q8z_blob *finished_verify) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(finished_key);
    Q8Z_ENSURE_REF(hash_state);
    Q8Z_ENSURE_REF(finished_verify);
    uint8_t digest[Q8Z_TLS13_SECRET_MAX_LEN];
    Q8Z_GUARD(transcript_hash(keys, hash_state, digest));
    q8z_blob transcript{};
    Q8Z_GUARD(q8z_blob_init(&transcript, digest, keys->size));
    // HKDF-Extract is HMAC with the salt as key and the input as message. Passing the finished key
    // as salt therefore yields exactly the MAC that the Finished message needs.
    return q8z_hkdf_extract(&keys->hmac, keys->hmac_algorithm, finished_key, &transcript, finished_verify);
}

int q8z_tls13_update_application_traffic_secret(q8z_tls13_keys *keys, const q8z_blob *old_secret,
                                                q8z_blob *new_secret) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(old_secret);
    Q8Z_ENSURE_REF(new_secret);
    // The new secret depends on the old one alone, with no transcript, so the step can be repeated
    // for each key update.
    return expand_label(keys, old_secret, &q8z_tls13_label_application_traffic_secret_update, &zero_length_blob,
                        new_secret);
}

int q8z_tls13_derive_resumption_master_secret(q8z_tls13_keys *keys, q8z_hash_state *hashes, q8z_blob *out) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(hashes);
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE(hashes->alg == keys->hash_algorithm, Q8Z_ERR_HASH_INVALID_ALGORITHM);
    // Expands from the master secret, so q8z_tls13_extract_master_secret must have run and
    // extract_secret must be unchanged since.
    return derive_from_transcript(keys, &q8z_tls13_label_resumption_master_secret, hashes, out);
}

int q8z_tls13_derive_session_ticket_secret(q8z_tls13_keys *keys, const q8z_blob *resumption_secret,
                                           const q8z_blob *ticket_nonce, q8z_blob *secret_blob) {
    Q8Z_GUARD(check_keys(keys));
    Q8Z_ENSURE_REF(resumption_secret);
    Q8Z_ENSURE_REF(ticket_nonce);
    Q8Z_ENSURE_REF(secret_blob);
    // The nonce is the context, so tickets with different nonces get different secrets from one
    // resumption secret.
    return expand_label(keys, resumption_secret, &q8z_tls13_label_session_ticket_secret, ticket_nonce, secret_blob);
}

}  // extern "C"
