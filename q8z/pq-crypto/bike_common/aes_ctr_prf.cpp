#include "pq-crypto/bike_common/aes_ctr_prf.h"

#include <cstring>

#include "orv/bytes.h"
#include "pq-crypto/bike_common/bike_defs.h"

namespace q8z::pq {

namespace bike {

namespace {
void *(*const volatile memset_func)(void *, int, size_t) = std::memset;
}  // namespace

void secure_clean(void *p, size_t n) { memset_func(p, 0, n); }

}  // namespace bike

namespace {

// Creates the context and keys it with the seed; on failure the state keeps no context.
int aes256_key_expansion(aes_ctr_prf_state *s, const uint8_t key[32]) {
    const EVP_CIPHER *cipher = aes256_ecb_cipher();
    if (cipher == nullptr) return -1;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr) return -1;
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return -1;  // ctx is freed here, the state's reference stays empty
    }
    s->ks = std::move(ctx);
    return 0;
}

// One block of the stream into out16: encrypt the counter, step the block number.
int perform_aes(uint8_t *out16, aes_ctr_prf_state *s) {
    if (s->remaining_invocations == 0 || s->ks == nullptr) return -1;
    int outl = 0;
    if (EVP_EncryptUpdate(s->ks.get(), out16, &outl, s->counter, 16) != 1 || outl != 16) return -1;
    orv::put_le64(s->counter, orv::get_le64(s->counter) + 1);
    --s->remaining_invocations;
    return 0;
}

}  // namespace

aes_ctr_prf_state::~aes_ctr_prf_state() { aes_ctr_prf_state_cleanup(this); }

int init_aes_ctr_prf_state(aes_ctr_prf_state *s, uint32_t max_invocations, const uint8_t seed[32]) {
    if (max_invocations == 0) return -1;
    s->ks.reset();
    if (aes256_key_expansion(s, seed) != 0) return -1;
    bike::secure_clean(s->counter, sizeof(s->counter));
    bike::secure_clean(s->buffer, sizeof(s->buffer));
    s->position = 16;
    s->remaining_invocations = max_invocations;
    return 0;
}

int aes_ctr_prf(uint8_t *out, aes_ctr_prf_state *s, uint32_t len) {
    // Served from the unread buffered bytes alone (64-bit sum: no wrap for any len).
    if (static_cast<uint64_t>(len) + s->position <= 16) {
        if (len > 0) std::memcpy(out, s->buffer + s->position, len);
        s->position = static_cast<uint8_t>(s->position + len);
        return 0;
    }
    // The rest of the buffer, then whole blocks straight into out, then one block into the
    // buffer, of which the tail of the draw is taken.
    uint32_t idx = 16u - s->position;
    if (idx > 0) std::memcpy(out, s->buffer + s->position, idx);
    s->position = 0;
    while (len - idx >= 16) {
        if (perform_aes(out + idx, s) != 0) return -1;
        idx += 16;
    }
    if (perform_aes(s->buffer, s) != 0) return -1;
    s->position = static_cast<uint8_t>(len - idx);
    if (s->position > 0) std::memcpy(out + idx, s->buffer, s->position);
    return 0;
}

void finalize_aes_ctr_prf(aes_ctr_prf_state *s) {
    s->ks.reset();  // aes256_free_ks: free, then clear the reference
    bike::secure_clean(s->counter, sizeof(s->counter));
    bike::secure_clean(s->buffer, sizeof(s->buffer));
    bike::secure_clean(&s->remaining_invocations, sizeof(s->remaining_invocations));
    bike::secure_clean(&s->position, sizeof(s->position));
}

void aes_ctr_prf_state_cleanup(aes_ctr_prf_state *s) { finalize_aes_ctr_prf(s); }

}  // namespace q8z::pq
