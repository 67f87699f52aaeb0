// Key derivation of SSLv3 to TLS 1.2: P_hash over the library's HMAC or libcrypto's, the PRF of
// each version, master secrets, Finished values and the key expansion (RFC 5246 section 6.3).
#include "tls/q8z_prf.h"

#include <algorithm>
#include <cstring>

#include "internal/macros.h"
#include "utils/q8z_safety.h"
#include "q8z/stuffer.h"
#include "tls/q8z_connection.h"

namespace {

// ---- The library's own HMAC. ----
int hmac_p_hash_new(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_GUARD(q8z_hmac_new(&ws->p_hash_hmac));
    // No algorithm or key is known yet, so the state starts with Q8Z_HMAC_NONE; hmac_p_hash_init
    // keys it for each P_hash run.
    Q8Z_GUARD(q8z_hmac_init(&ws->p_hash_hmac, Q8Z_HMAC_NONE, nullptr, 0));
    return 0;
}
int hmac_p_hash_init(q8z_prf_working_space *ws, q8z_hmac_algorithm alg, const q8z_blob *secret) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_ENSURE_REF(secret);
    return q8z_hmac_init(&ws->p_hash_hmac, alg, secret->data, secret->size);
}
int hmac_p_hash_update(q8z_prf_working_space *ws, const void *data, uint32_t size) {
    Q8Z_ENSURE_REF(ws);
    return q8z_hmac_update(&ws->p_hash_hmac, data, size);
}
int hmac_p_hash_digest(q8z_prf_working_space *ws, void *digest, uint32_t size) {
    Q8Z_ENSURE_REF(ws);
    return q8z_hmac_digest(&ws->p_hash_hmac, digest, size);
}
// Goes back to the state just after keying, so q8z_p_hash can compute many HMACs under one secret
// with a single init.
int hmac_p_hash_reset(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws);
    return q8z_hmac_reset(&ws->p_hash_hmac);
}
int hmac_p_hash_free(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws);
    return q8z_hmac_free(&ws->p_hash_hmac);
}

// ---- libcrypto's HMAC (FIPS mode). ----
int evp_hmac_p_hash_new(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws);
    // An existing context is kept, so a repeated alloc neither leaks it nor replaces it.
    if (ws->p_hash_evp_digest.ctx == nullptr) {
        ws->p_hash_evp_digest.ctx = EVP_MD_CTX_new();
    }
    Q8Z_ENSURE_REF(ws->p_hash_evp_digest.ctx);
    return 0;
}
// Starts an HMAC from the digest and key stored in the working space. Both init and reset end
// here, so those two fields must stay in place between the blocks of one P_hash run.
int evp_hmac_p_hash_digest_init(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws->p_hash_evp_digest.evp_digest);
    Q8Z_ENSURE_REF(ws->p_hash_evp_digest.ctx);
    Q8Z_ENSURE_REF(ws->p_hash_evp_mac_key);
    // Set at each start, because EVP_MD_CTX_reset clears the context together with its flags.
    if (q8z_is_in_fips_mode()) {
        // TLS 1.0 and 1.1 still key P_MD5 in FIPS mode.
        EVP_MD_CTX_set_flags(ws->p_hash_evp_digest.ctx, EVP_MD_CTX_FLAG_NON_FIPS_ALLOW);
    }
    Q8Z_ENSURE(EVP_DigestSignInit(ws->p_hash_evp_digest.ctx, nullptr, ws->p_hash_evp_digest.evp_digest, nullptr,
                                  ws->p_hash_evp_mac_key) == 1,
               Q8Z_ERR_P_HASH_INIT_FAILED);
    return 0;
}
int evp_hmac_p_hash_wipe(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws->p_hash_evp_digest.ctx);
    Q8Z_ENSURE(EVP_MD_CTX_reset(ws->p_hash_evp_digest.ctx) == 1, Q8Z_ERR_P_HASH_WIPE_FAILED);
    return 0;
}
int evp_hmac_p_hash_init(q8z_prf_working_space *ws, q8z_hmac_algorithm alg, const q8z_blob *secret) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_ENSURE_REF(secret);
    const EVP_MD *md = nullptr;
    // The SSLv3 names select the same plain digest as their HMAC counterparts. An algorithm
    // outside this list fails before the stored digest or key is touched.
    switch (alg) {
        case Q8Z_HMAC_MD5:
        case Q8Z_HMAC_SSLv3_MD5: md = EVP_md5(); break;
        case Q8Z_HMAC_SHA1:
        case Q8Z_HMAC_SSLv3_SHA1: md = EVP_sha1(); break;
        case Q8Z_HMAC_SHA224: md = EVP_sha224(); break;
        case Q8Z_HMAC_SHA256: md = EVP_sha256(); break;
        case Q8Z_HMAC_SHA384: md = EVP_sha384(); break;
        case Q8Z_HMAC_SHA512: md = EVP_sha512(); break;
        default: Q8Z_BAIL(Q8Z_ERR_P_HASH_INVALID_ALGORITHM);
    }
    ws->p_hash_evp_digest.evp_digest = md;
    // Drops a key left by an earlier run that returned before cleanup. EVP_PKEY_free accepts null,
    // so the first run needs no special case.
    EVP_PKEY_free(ws->p_hash_evp_mac_key);
    ws->p_hash_evp_mac_key =
        EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, secret->data, static_cast<int>(secret->size));
    Q8Z_ENSURE_REF(ws->p_hash_evp_mac_key);
    return evp_hmac_p_hash_digest_init(ws);
}
int evp_hmac_p_hash_update(q8z_prf_working_space *ws, const void *data, uint32_t size) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_ENSURE(EVP_DigestSignUpdate(ws->p_hash_evp_digest.ctx, data, size) == 1, Q8Z_ERR_P_HASH_UPDATE_FAILED);
    return 0;
}
int evp_hmac_p_hash_digest(q8z_prf_working_space *ws, void *digest, uint32_t size) {
    Q8Z_ENSURE_REF(ws);
    // EVP_DigestSignFinal reads the buffer size from len and writes the real length back, so it
    // needs a variable of its own; the caller does not see the written length.
    size_t len = size;
    Q8Z_ENSURE(EVP_DigestSignFinal(ws->p_hash_evp_digest.ctx, static_cast<unsigned char *>(digest), &len) == 1,
               Q8Z_ERR_P_HASH_FINAL_FAILED);
    return 0;
}
// A finished signing context cannot take more data, so it is cleared and started again with the
// digest and key kept from init.
int evp_hmac_p_hash_reset(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_GUARD(evp_hmac_p_hash_wipe(ws));
    return evp_hmac_p_hash_digest_init(ws);
}
int evp_hmac_p_hash_cleanup(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_GUARD(evp_hmac_p_hash_wipe(ws));
    // The key is gone after the first cleanup, so a second one without an init in between fails
    // here.
    Q8Z_ENSURE_REF(ws->p_hash_evp_mac_key);
    EVP_PKEY_free(ws->p_hash_evp_mac_key);
    ws->p_hash_evp_mac_key = nullptr;
    return 0;
}
// Releases the context only; the MAC key belongs to cleanup or q8z_prf_free.
int evp_hmac_p_hash_free(q8z_prf_working_space *ws) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_ENSURE_REF(ws->p_hash_evp_digest.ctx);
    EVP_MD_CTX_free(ws->p_hash_evp_digest.ctx);
    ws->p_hash_evp_digest.ctx = nullptr;
    return 0;
}

// Seeds must be filled from the front: a alone, a with b, or all three. A third seed without a
// second is refused, since p_hash_feed_seeds looks at seed_c only when seed_b is present.
int check_seeds(const q8z_blob *seed_a, const q8z_blob *seed_b, const q8z_blob *seed_c) {
    Q8Z_ENSURE(seed_a != nullptr, Q8Z_ERR_PRF_INVALID_SEED);
    Q8Z_ENSURE(seed_c == nullptr || seed_b != nullptr, Q8Z_ERR_PRF_INVALID_SEED);
    return 0;
}

// Feeds label (when given) and the seeds.
int p_hash_feed_seeds(q8z_prf_working_space *ws, const q8z_p_hash_hmac *impl, const q8z_blob *label,
                      const q8z_blob *seed_a, const q8z_blob *seed_b, const q8z_blob *seed_c) {
    if (label != nullptr) {
        Q8Z_GUARD(impl->update(ws, label->data, label->size));
    }
    // The pieces are hashed back to back, so two seeds give the same result as one seed holding
    // both. Their order is therefore part of the derived value.
    Q8Z_GUARD(impl->update(ws, seed_a->data, seed_a->size));
    if (seed_b != nullptr) {
        Q8Z_GUARD(impl->update(ws, seed_b->data, seed_b->size));
        if (seed_c != nullptr) {
            Q8Z_GUARD(impl->update(ws, seed_c->data, seed_c->size));
        }
    }
    return 0;
}

// Points at the literal without copying it, so the blob must only be read. The terminator is not
// counted: "master secret" gives 13 bytes.
q8z_blob label_blob(const char *text) {
    return q8z_blob{reinterpret_cast<uint8_t *>(const_cast<char *>(text)), static_cast<uint32_t>(std::strlen(text)),
                    0, 0};
}

q8z_blob blob_of(uint8_t *data, uint32_t size) { return q8z_blob{data, size, 0, 0}; }

// The blob refers to the connection's own field, so a PRF that writes to it sets the master secret
// in place.
int master_secret_blob(q8z_connection *conn, q8z_blob *out) {
    return q8z_blob_init(out, conn->secrets.tls12.master_secret, Q8Z_TLS_MASTER_SECRET_LEN);
}

}  // namespace

extern "C" {

// reset also fills the cleanup slot: this variant has no separate key object to release after a
// run, unlike the libcrypto one.
const q8z_p_hash_hmac q8z_hmac_p_hash = {
    .alloc = hmac_p_hash_new,
    .init = hmac_p_hash_init,
    .update = hmac_p_hash_update,
    .final = hmac_p_hash_digest,
    .reset = hmac_p_hash_reset,
    .cleanup = hmac_p_hash_reset,
    .free = hmac_p_hash_free,
};

const q8z_p_hash_hmac q8z_evp_hmac_p_hash = {
    .alloc = evp_hmac_p_hash_new,
    .init = evp_hmac_p_hash_init,
    .update = evp_hmac_p_hash_update,
    .final = evp_hmac_p_hash_digest,
    .reset = evp_hmac_p_hash_reset,
    .cleanup = evp_hmac_p_hash_cleanup,
    .free = evp_hmac_p_hash_free,
};

const q8z_p_hash_hmac *q8z_get_hmac_implementation(void) {
    return q8z_is_in_fips_mode() ? &q8z_evp_hmac_p_hash : &q8z_hmac_p_hash;
}

// Allocates state for the implementation in force now. q8z_prf looks the choice up again but
// allocates nothing, so the FIPS setting has to stay the same from here to the last derivation.
int q8z_prf_new(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    conn->prf_space.p_hash_impl = q8z_get_hmac_implementation();
    return conn->prf_space.p_hash_impl->alloc(&conn->prf_space);
}

// Releases whichever P_hash state exists, whatever the FIPS flag says now (the flag can change
// between creation and release in tests).
int q8z_prf_free(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    q8z_prf_working_space *ws = &conn->prf_space;
    // The libcrypto free functions accept null, so this works when only the library's own HMAC was
    // used. Clearing the pointers matters because evp_hmac_p_hash_new keeps a context that is not
    // null.
    EVP_MD_CTX_free(ws->p_hash_evp_digest.ctx);
    ws->p_hash_evp_digest.ctx = nullptr;
    EVP_PKEY_free(ws->p_hash_evp_mac_key);
    ws->p_hash_evp_mac_key = nullptr;
    Q8Z_GUARD(q8z_hmac_free(&ws->p_hash_hmac));
    // q8z_p_hash wipes these itself when it succeeds, but returns early on an error; this catches
    // what such a run left behind.
    OPENSSL_cleanse(ws->a_value, sizeof(ws->a_value));
    OPENSSL_cleanse(ws->out_block, sizeof(ws->out_block));
    return 0;
}

// Expands the secret to out->size bytes and XORs them into out instead of storing them. The caller
// must therefore zero out first, as q8z_prf does, unless it wants to combine two streams. The
// label must not be null here, although p_hash_feed_seeds would accept that. On an error out may
// already hold some of the blocks.
int q8z_p_hash(q8z_prf_working_space *ws, q8z_hmac_algorithm alg, const q8z_blob *secret, const q8z_blob *label,
               const q8z_blob *seed_a, const q8z_blob *seed_b, const q8z_blob *seed_c, q8z_blob *out) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_ENSURE_REF(secret);
    Q8Z_ENSURE_REF(label);
    Q8Z_ENSURE_REF(out);
    Q8Z_GUARD(check_seeds(seed_a, seed_b, seed_c));
    // A working space with no implementation set falls back to the current choice; its state must
    // still have been allocated for that one.
    const q8z_p_hash_hmac *impl = ws->p_hash_impl != nullptr ? ws->p_hash_impl : q8z_get_hmac_implementation();
    uint8_t digest_size = 0;
    Q8Z_GUARD(q8z_hmac_digest_size(alg, &digest_size));
    // digest_size is also the step of the loop below, so a zero would keep it from ever ending.
    Q8Z_ENSURE(digest_size > 0 && digest_size <= Q8Z_MAX_DIGEST_LEN_PRF, Q8Z_ERR_SAFETY);

    // A(1) = HMAC(secret, label + seed).
    Q8Z_GUARD(impl->init(ws, alg, secret));
    Q8Z_GUARD(p_hash_feed_seeds(ws, impl, label, seed_a, seed_b, seed_c));
    Q8Z_GUARD(impl->final(ws, ws->a_value, digest_size));

    uint32_t written = 0;
    while (written < out->size) {
        // final has closed the previous HMAC, so each new one starts with a reset, which keeps the
        // key.
        Q8Z_GUARD(impl->reset(ws));
        // Output block i is HMAC(secret, A(i) + label + seed). A(i) goes in first and stays
        // unchanged in a_value, because the next A is computed from it.
        Q8Z_GUARD(impl->update(ws, ws->a_value, digest_size));
        Q8Z_GUARD(p_hash_feed_seeds(ws, impl, label, seed_a, seed_b, seed_c));
        Q8Z_GUARD(impl->final(ws, ws->out_block, digest_size));
        // The last block is cut to fit. A 48-byte master secret with SHA-256 takes 32 bytes from
        // the first block and 16 from the second; with SHA-384 one block is enough.
        const uint32_t n = std::min<uint32_t>(digest_size, out->size - written);
        for (uint32_t i = 0; i < n; ++i) {
            // XOR lets the MD5 and SHA-1 passes of TLS 1.0 and 1.1 meet in one buffer.
            out->data[written + i] ^= ws->out_block[i];
        }
        written += n;
        // A(i+1) = HMAC(secret, A(i)), without label or seeds, replaces the old value for the next
        // block.
        Q8Z_GUARD(impl->reset(ws));
        Q8Z_GUARD(impl->update(ws, ws->a_value, digest_size));
        Q8Z_GUARD(impl->final(ws, ws->a_value, digest_size));
    }
    Q8Z_GUARD(impl->cleanup(ws));
    OPENSSL_cleanse(ws->out_block, sizeof(ws->out_block));
    OPENSSL_cleanse(ws->a_value, sizeof(ws->a_value));
    return 0;
}

// Each round yields MD5(secret + SHA1(letters + secret + seeds)), 16 bytes that are copied, not
// XORed, into out. A 48-byte master secret takes three rounds. Both hash states must be
// initialised and empty on entry, and are reset again after each use.
int q8z_sslv3_prf(q8z_prf_working_space *ws, const q8z_blob *secret, const q8z_blob *seed_a, const q8z_blob *seed_b,
                  const q8z_blob *seed_c, q8z_blob *out) {
    Q8Z_ENSURE_REF(ws);
    Q8Z_ENSURE_REF(secret);
    Q8Z_ENSURE_REF(out);
    Q8Z_GUARD(check_seeds(seed_a, seed_b, seed_c));
    q8z_hash_state *md5 = &ws->ssl3_md5;
    q8z_hash_state *sha1 = &ws->ssl3_sha1;
    uint32_t written = 0;
    // 26 rounds (A to Z) give 416 bytes, far beyond any SSLv3 use.
    for (uint8_t round = 1; written < out->size; ++round) {
        Q8Z_ENSURE(round <= 26, Q8Z_ERR_SAFETY);
        // The letter and its repeat count both follow the round: "A", then "BB", then "CCC". This
        // is what makes the blocks differ, as the secret and seeds stay the same.
        const uint8_t letter = static_cast<uint8_t>('A' + round - 1);
        for (uint8_t i = 0; i < round; ++i) {
            Q8Z_GUARD(q8z_hash_update(sha1, &letter, 1));
        }
        Q8Z_GUARD(q8z_hash_update(sha1, secret->data, secret->size));
        Q8Z_GUARD(q8z_hash_update(sha1, seed_a->data, seed_a->size));
        if (seed_b != nullptr) {
            Q8Z_GUARD(q8z_hash_update(sha1, seed_b->data, seed_b->size));
            if (seed_c != nullptr) {
                Q8Z_GUARD(q8z_hash_update(sha1, seed_c->data, seed_c->size));
            }
        }
        Q8Z_GUARD(q8z_hash_digest(sha1, ws->ssl3_sha1_digest, sizeof(ws->ssl3_sha1_digest)));
        Q8Z_GUARD(q8z_hash_reset(sha1));
        Q8Z_GUARD(q8z_hash_update(md5, secret->data, secret->size));
        Q8Z_GUARD(q8z_hash_update(md5, ws->ssl3_sha1_digest, sizeof(ws->ssl3_sha1_digest)));
        Q8Z_GUARD(q8z_hash_digest(md5, ws->ssl3_md5_digest, sizeof(ws->ssl3_md5_digest)));
        Q8Z_GUARD(q8z_hash_reset(md5));
        const uint32_t n = std::min<uint32_t>(sizeof(ws->ssl3_md5_digest), out->size - written);
        std::memcpy(out->data + written, ws->ssl3_md5_digest, n);
        written += n;
    }
    OPENSSL_cleanse(ws->ssl3_md5_digest, sizeof(ws->ssl3_md5_digest));
    OPENSSL_cleanse(ws->ssl3_sha1_digest, sizeof(ws->ssl3_sha1_digest));
    return 0;
}

// Picks the derivation by the negotiated version, so actual_protocol_version must be settled
// before the call. SSLv3 has no labels and ignores this one, but a null label is still refused.
int q8z_prf(q8z_connection *conn, const q8z_blob *secret, const q8z_blob *label, const q8z_blob *seed_a,
            const q8z_blob *seed_b, const q8z_blob *seed_c, q8z_blob *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(secret);
    Q8Z_ENSURE_REF(label);
    Q8Z_ENSURE_REF(out);
    Q8Z_GUARD(check_seeds(seed_a, seed_b, seed_c));
    q8z_prf_working_space *ws = &conn->prf_space;
    if (conn->actual_protocol_version == Q8Z_SSLv3) {
        return q8z_sslv3_prf(ws, secret, seed_a, seed_b, seed_c, out);
    }
    if (out->size > 0) {
        Q8Z_ENSURE_REF(out->data);
        // Needed because q8z_p_hash XORs into out. It also means that out must not overlap the
        // secret or a seed, which would be zeroed before being read.
        std::memset(out->data, 0, out->size);
    }
    ws->p_hash_impl = q8z_get_hmac_implementation();
    // TLS 1.2 runs a single P_hash with the hash named by the cipher suite, so the suite must be
    // chosen by now.
    if (conn->actual_protocol_version == Q8Z_TLS12) {
        Q8Z_ENSURE_REF(conn->secure.cipher_suite);
        return q8z_p_hash(ws, conn->secure.cipher_suite->prf_alg, secret, label, seed_a, seed_b, seed_c, out);
    }
    // TLS 1.0 and 1.1: P_MD5 over the first half XOR P_SHA1 over the second (sharing the middle
    // byte of an odd-length secret).
    const uint32_t half = (secret->size + 1) / 2;
    // A 48-byte secret splits into bytes 0 to 23 and 24 to 47. With 5 bytes half is 3, giving
    // bytes 0 to 2 and 2 to 4.
    q8z_blob first = blob_of(secret->data, half);
    q8z_blob second = blob_of(secret->data + (secret->size - half), half);
    // Both passes cover the full length of out: for 48 bytes, three MD5 blocks of 16, and SHA-1
    // blocks of 20, 20 and 8. The second must not clear out in between.
    Q8Z_GUARD(q8z_p_hash(ws, Q8Z_HMAC_MD5, &first, label, seed_a, seed_b, seed_c, out));
    Q8Z_GUARD(q8z_p_hash(ws, Q8Z_HMAC_SHA1, &second, label, seed_a, seed_b, seed_c, out));
    return 0;
}

// Client random first, then server random; the key expansion uses the opposite order. Both randoms
// must be in the connection already, and the result replaces its master secret.
int q8z_tls_prf_master_secret(q8z_connection *conn, const q8z_blob *premaster_secret) {
    Q8Z_ENSURE_REF(conn);
    q8z_blob client_random = blob_of(conn->client_random, sizeof(conn->client_random));
    q8z_blob server_random = blob_of(conn->server_random, sizeof(conn->server_random));
    q8z_blob master = {};
    Q8Z_GUARD(master_secret_blob(conn, &master));
    q8z_blob label = label_blob("master secret");
    return q8z_prf(conn, premaster_secret, &label, &client_random, &server_random, nullptr, &master);
}

// Differs from the plain derivation in its label and in a third seed, the client key exchange
// message. That message must still be held by the connection when this runs.
int q8z_hybrid_prf_master_secret(q8z_connection *conn, const q8z_blob *premaster_secret) {
    Q8Z_ENSURE_REF(conn);
    q8z_blob client_random = blob_of(conn->client_random, sizeof(conn->client_random));
    q8z_blob server_random = blob_of(conn->server_random, sizeof(conn->server_random));
    q8z_blob master = {};
    Q8Z_GUARD(master_secret_blob(conn, &master));
    q8z_blob label = label_blob("hybrid master secret");
    return q8z_prf(conn, premaster_secret, &label, &client_random, &server_random,
                   &conn->client_key_exchange_message, &master);
}

// The session hash takes the place of the two randoms and ties the secret to the handshake
// transcript. It must match the peer's byte for byte; a null one is refused as an invalid seed.
int q8z_tls_prf_extended_master_secret(q8z_connection *conn, const q8z_blob *premaster_secret,
                                       const q8z_blob *session_hash) {
    Q8Z_ENSURE_REF(conn);
    q8z_blob master = {};
    Q8Z_GUARD(master_secret_blob(conn, &master));
    q8z_blob label = label_blob("extended master secret");
    return q8z_prf(conn, premaster_secret, &label, session_hash, nullptr, nullptr, &master);
}

// Computes hash(master + pad 0x5c + hash(transcript + prefix + master + pad 0x36)), once with MD5
// and once with SHA-1. out receives 36 bytes: MD5 in 0 to 15, SHA-1 in 16 to 35. The prefix is
// what sets the client's value apart from the server's.
int q8z_sslv3_finished(q8z_connection *conn, const uint8_t prefix[4], q8z_hash_state *workspace, uint8_t *out) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(prefix);
    Q8Z_ENSURE_REF(workspace);
    Q8Z_ENSURE_REF(out);
    uint8_t pad[48];
    const uint8_t *master = conn->secrets.tls12.master_secret;
    struct Part {
        q8z_hash_state *transcript;
        uint32_t pad_size;
        uint32_t digest_size;
        uint32_t offset;
    };
    // The pads are 48 bytes for MD5 and 40 for SHA-1, as SSLv3 defines them; the last number is
    // where the digest lands in out.
    const Part parts[] = {{&conn->handshake.md5, 48, 16, 0}, {&conn->handshake.sha1, 40, 20, 16}};
    for (const Part &part : parts) {
        uint8_t inner[20];
        // Works on a copy, so the running transcript stays open for later handshake messages. The
        // copy also brings the hash algorithm with it, which the outer hash then uses after the
        // reset.
        Q8Z_GUARD(q8z_hash_copy(workspace, part.transcript));
        Q8Z_GUARD(q8z_hash_update(workspace, prefix, 4));
        Q8Z_GUARD(q8z_hash_update(workspace, master, Q8Z_TLS_MASTER_SECRET_LEN));
        std::memset(pad, 0x36, sizeof(pad));
        Q8Z_GUARD(q8z_hash_update(workspace, pad, part.pad_size));
        Q8Z_GUARD(q8z_hash_digest(workspace, inner, part.digest_size));
        Q8Z_GUARD(q8z_hash_reset(workspace));
        Q8Z_GUARD(q8z_hash_update(workspace, master, Q8Z_TLS_MASTER_SECRET_LEN));
        std::memset(pad, 0x5c, sizeof(pad));
        Q8Z_GUARD(q8z_hash_update(workspace, pad, part.pad_size));
        Q8Z_GUARD(q8z_hash_update(workspace, inner, part.digest_size));
        Q8Z_GUARD(q8z_hash_digest(workspace, out + part.offset, part.digest_size));
        Q8Z_GUARD(q8z_hash_reset(workspace));
    }
    return 0;
}

int q8z_sslv3_client_finished(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    static const uint8_t prefix[4] = {'C', 'L', 'N', 'T'};
    return q8z_sslv3_finished(conn, prefix, &conn->hash_workspace, conn->handshake.client_finished);
}

int q8z_sslv3_server_finished(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    static const uint8_t prefix[4] = {'S', 'R', 'V', 'R'};
    return q8z_sslv3_finished(conn, prefix, &conn->hash_workspace, conn->handshake.server_finished);
}

}  // extern "C"

namespace {

// PRF(master secret, label, transcript digest(s)), 12 bytes, into out.
int tls_finished(q8z_connection *conn, const char *label_text, uint8_t *out) {
    // Shared scratch state: each copy below overwrites what it held, so nothing may be kept in it
    // across this call.
    q8z_hash_state *workspace = &conn->hash_workspace;
    q8z_blob master = {};
    Q8Z_GUARD(master_secret_blob(conn, &master));
    q8z_blob label = label_blob(label_text);
    q8z_blob result = blob_of(out, Q8Z_TLS_FINISHED_LEN);
    if (conn->actual_protocol_version == Q8Z_TLS12) {
        Q8Z_ENSURE_REF(conn->secure.cipher_suite);
        uint8_t digest[48];
        q8z_hash_state *transcript = nullptr;
        uint32_t size = 0;
        // The transcript must be hashed with the suite's own PRF hash; suites with another one are
        // refused.
        switch (conn->secure.cipher_suite->prf_alg) {
            case Q8Z_HMAC_SHA256: transcript = &conn->handshake.sha256; size = 32; break;
            case Q8Z_HMAC_SHA384: transcript = &conn->handshake.sha384; size = 48; break;
            default: Q8Z_BAIL(Q8Z_ERR_PRF_INVALID_ALGORITHM);
        }
        // Digesting closes the state it works on, so it is done on a copy and the transcript can
        // go on, for instance to cover the other side's Finished message.
        Q8Z_GUARD(q8z_hash_copy(workspace, transcript));
        Q8Z_GUARD(q8z_hash_digest(workspace, digest, size));
        q8z_blob seed = blob_of(digest, size);
        return q8z_prf(conn, &master, &label, &seed, nullptr, nullptr, &result);
    }
    // Before TLS 1.2 the seed is the MD5 digest followed by the SHA-1 digest, 36 bytes in all,
    // passed as two seeds that q8z_p_hash feeds one after the other.
    uint8_t md5_digest[16];
    uint8_t sha1_digest[20];
    Q8Z_GUARD(q8z_hash_copy(workspace, &conn->handshake.md5));
    Q8Z_GUARD(q8z_hash_digest(workspace, md5_digest, sizeof(md5_digest)));
    Q8Z_GUARD(q8z_hash_copy(workspace, &conn->handshake.sha1));
    Q8Z_GUARD(q8z_hash_digest(workspace, sha1_digest, sizeof(sha1_digest)));
    q8z_blob seed_a = blob_of(md5_digest, sizeof(md5_digest));
    q8z_blob seed_b = blob_of(sha1_digest, sizeof(sha1_digest));
    return q8z_prf(conn, &master, &label, &seed_a, &seed_b, nullptr, &result);
}

// The sizes the key block is cut into for the negotiated suite.
struct KeyBlockLayout {
    // Sizes in bytes for one direction; the key block holds each of them twice, for client and
    // server.
    uint32_t mac_key_size;
    uint32_t key_size;
    uint32_t iv_size;
};

// Also checks the suite, its record algorithm and its cipher. The key expansion follows those
// pointers without further tests, so this has to succeed first.
int key_block_layout(q8z_connection *conn, KeyBlockLayout *layout) {
    const q8z_cipher_suite *suite = conn->secure.cipher_suite;
    Q8Z_ENSURE(suite != nullptr && suite->available && suite->record_alg != nullptr &&
                   suite->record_alg->cipher != nullptr,
               Q8Z_ERR_PRF_INVALID_ALGORITHM);
    const q8z_cipher *cipher = suite->record_alg->cipher;
    // A composite cipher computes the MAC itself and states its key size; otherwise the MAC key is
    // as long as the digest of the record HMAC.
    if (cipher->type == Q8Z_COMPOSITE) {
        layout->mac_key_size = cipher->io.comp.mac_key_size;
    } else {
        uint8_t mac_size = 0;
        Q8Z_GUARD(q8z_hmac_digest_size(suite->record_alg->hmac_alg, &mac_size));
        layout->mac_key_size = mac_size;
    }
    layout->key_size = cipher->key_material_size;
    layout->iv_size = 0;
    // Up to TLS 1.0 the first CBC IV comes from the key block, while TLS 1.1 and 1.2 send one in
    // each record. AEAD ciphers take the fixed part of their nonce from the block in every version
    // handled here. The comparison relies on version numbers that grow with the version.
    const bool implicit_ivs = conn->actual_protocol_version <= Q8Z_TLS10 || cipher->type == Q8Z_AEAD;
    if (implicit_ivs) {
        switch (cipher->type) {
            case Q8Z_AEAD: layout->iv_size = cipher->io.aead.fixed_iv_size; break;
            case Q8Z_CBC: layout->iv_size = cipher->io.cbc.block_size; break;
            case Q8Z_COMPOSITE: layout->iv_size = cipher->io.comp.block_size; break;
            // Other cipher types get no IV, so iv_size stays 0 and the expansion skips that part.
            default: break;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

// SSLv3 fills 36 bytes of client_finished and the later versions 12, so code that reads the value
// has to go by the version too.
int q8z_prf_client_finished(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (conn->actual_protocol_version == Q8Z_SSLv3) {
        return q8z_sslv3_client_finished(conn);
    }
    return tls_finished(conn, "client finished", conn->handshake.client_finished);
}

int q8z_prf_server_finished(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    if (conn->actual_protocol_version == Q8Z_SSLv3) {
        return q8z_sslv3_server_finished(conn);
    }
    return tls_finished(conn, "server finished", conn->handshake.server_finished);
}

// client_key protects what the client writes: the client encrypts with it and the server decrypts.
// q8z_prf_make_server_key is the mirror image. The suite is used unchecked, so key_block_layout
// must have accepted it.
int q8z_prf_make_client_key(q8z_connection *conn, q8z_blob *key_material) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(key_material);
    const q8z_cipher *cipher = conn->secure.cipher_suite->record_alg->cipher;
    if (conn->mode == Q8Z_CLIENT) {
        return cipher->set_encryption_key(&conn->secure.client_key, key_material);
    }
    return cipher->set_decryption_key(&conn->secure.client_key, key_material);
}

int q8z_prf_make_server_key(q8z_connection *conn, q8z_blob *key_material) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(key_material);
    const q8z_cipher *cipher = conn->secure.cipher_suite->record_alg->cipher;
    if (conn->mode == Q8Z_SERVER) {
        return cipher->set_encryption_key(&conn->secure.server_key, key_material);
    }
    return cipher->set_decryption_key(&conn->secure.server_key, key_material);
}

// Gives the bytes really used, not the size of the block that gets generated. AES-128-CBC with
// SHA-1 needs 2 * (20 + 16 + 16) = 104 in TLS 1.0, and 2 * (20 + 16) = 72 in TLS 1.2, where the IV
// is not derived.
int q8z_prf_key_expansion_size(q8z_connection *conn, uint32_t *used) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(used);
    KeyBlockLayout layout{};
    Q8Z_GUARD(key_block_layout(conn, &layout));
    *used = 2 * (layout.mac_key_size + layout.key_size + layout.iv_size);
    return 0;
}

// Turns the master secret into the MAC keys, cipher keys and IVs of both directions. The master
// secret, both randoms and the suite must be set before. An error can leave some keys installed
// and others not, so the connection's keys are usable only after a return of 0.
int q8z_prf_key_expansion(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    uint8_t key_block[Q8Z_TLS_KEY_BLOCK_LEN];
    q8z_blob out = blob_of(key_block, sizeof(key_block));
    q8z_blob master = {};
    Q8Z_GUARD(master_secret_blob(conn, &master));
    q8z_blob client_random = blob_of(conn->client_random, sizeof(conn->client_random));
    q8z_blob server_random = blob_of(conn->server_random, sizeof(conn->server_random));
    q8z_blob label = label_blob("key expansion");
    // The destructor clears the block on every way out, including the early returns of Q8Z_GUARD.
    // It is declared before the PRF call so that a failure there is covered as well.
    struct Wipe {
        uint8_t *p;
        ~Wipe() { OPENSSL_cleanse(p, Q8Z_TLS_KEY_BLOCK_LEN); }
    } wipe{key_block};
    // Server random first, the reverse of the master secret derivation; swapping them would give
    // keys the peer does not have.
    Q8Z_GUARD(q8z_prf(conn, &master, &label, &server_random, &client_random, nullptr, &out));

    KeyBlockLayout layout{};
    Q8Z_GUARD(key_block_layout(conn, &layout));
    const q8z_record_algorithm *record_alg = conn->secure.cipher_suite->record_alg;
    const q8z_cipher *cipher = record_alg->cipher;
    Q8Z_GUARD(cipher->init(&conn->secure.client_key));
    Q8Z_GUARD(cipher->init(&conn->secure.server_key));

    q8z_stuffer block{};
    Q8Z_GUARD(q8z_stuffer_init(&block, &out));
    // The PRF wrote the bytes directly, so the stuffer has to be told that the whole block is
    // filled before it can be read from.
    Q8Z_GUARD(q8z_stuffer_skip_write(&block, sizeof(key_block)));
    // Hands out the next n bytes as a pointer into key_block, and fails when the block runs short.
    // The order of the calls is the layout of the block, and the pointers die with this function.
    auto take = [&](uint32_t n, uint8_t **p) -> int {
        *p = static_cast<uint8_t *>(q8z_stuffer_raw_read(&block, n));
        Q8Z_ENSURE_REF(*p);
        return 0;
    };
    uint8_t *client_mac = nullptr;
    uint8_t *server_mac = nullptr;
    // For AES-128-CBC with SHA-1 in TLS 1.0 the MAC keys are bytes 0 to 19 and 20 to 39, the
    // cipher keys 40 to 55 and 56 to 71, and the IVs 72 to 87 and 88 to 103, client first in each
    // pair.
    Q8Z_GUARD(take(layout.mac_key_size, &client_mac));
    Q8Z_GUARD(q8z_hmac_reset(&conn->secure.client_record_mac));
    Q8Z_GUARD(q8z_hmac_init(&conn->secure.client_record_mac, record_alg->hmac_alg, client_mac, layout.mac_key_size));
    Q8Z_GUARD(take(layout.mac_key_size, &server_mac));
    Q8Z_GUARD(q8z_hmac_reset(&conn->secure.server_record_mac));
    Q8Z_GUARD(q8z_hmac_init(&conn->secure.server_record_mac, record_alg->hmac_alg, server_mac, layout.mac_key_size));

    uint8_t *key = nullptr;
    Q8Z_GUARD(take(layout.key_size, &key));
    q8z_blob client_key = blob_of(key, layout.key_size);
    Q8Z_GUARD(q8z_prf_make_client_key(conn, &client_key));
    Q8Z_GUARD(take(layout.key_size, &key));
    q8z_blob server_key = blob_of(key, layout.key_size);
    Q8Z_GUARD(q8z_prf_make_server_key(conn, &server_key));

    // Composite ciphers authenticate inside the cipher, so they need the MAC keys in the cipher
    // state too. This comes after the cipher keys are set in both directions.
    if (cipher->type == Q8Z_COMPOSITE) {
        Q8Z_GUARD(cipher->io.comp.set_mac_write_key(&conn->secure.server_key, server_mac, layout.mac_key_size));
        Q8Z_GUARD(cipher->io.comp.set_mac_write_key(&conn->secure.client_key, client_mac, layout.mac_key_size));
    }
    if (layout.iv_size > 0) {
        // Checked before the copies, as the size comes from the cipher's description and the IV
        // fields have a fixed length.
        Q8Z_ENSURE(layout.iv_size <= Q8Z_TLS_MAX_IV_LEN, Q8Z_ERR_SAFETY);
        uint8_t *iv = nullptr;
        Q8Z_GUARD(take(layout.iv_size, &iv));
        std::memcpy(conn->secure.client_implicit_iv, iv, layout.iv_size);
        Q8Z_GUARD(take(layout.iv_size, &iv));
        std::memcpy(conn->secure.server_implicit_iv, iv, layout.iv_size);
    }
    return 0;
}

}  // extern "C"
