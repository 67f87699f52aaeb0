// What a peer sends the KEMs: a public key to encapsulate to, or a ciphertext to decapsulate with
// our private key. Any bytes of the row's size are accepted: encapsulation must succeed, and so must
// decapsulation for the KEMs with implicit rejection; BIKE1r1-Level1 may refuse a ciphertext (-1,
// secret unwritten). Decapsulation must be a function of its inputs (BIKEr3-Level1 draws random
// bytes in decapsulation, which must not change the secret).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pq-crypto/q8z_pq.h"
#include "pq-crypto/q8z_pq_random.h"
#include "q8z/hash.h"
#include "q8z/kem.h"
#include "utils/q8z_safety.h"

namespace {

// Deterministic draws, so that a crash reproduces from its input alone.
int counter_random(void *buf, uint32_t len) {
    static uint8_t next = 0;
    auto *p = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < len; ++i) p[i] = next++;
    return 0;
}

const q8z_kem_params *const kRows[] = {&q8z_kyber_512_r3, &q8z_kyber_512_r2, &q8z_kyber_512_90s_r2,
                                       &q8z_bike1_l1_r1, &q8z_bike1_l1_r2, &q8z_bike_l1_r3,
                                       &q8z_sike_p434_r3, &q8z_sike_p503_r1};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

struct OwnKeys {
    std::vector<uint8_t> pk, sk;
};

const OwnKeys &own_keys(size_t i) {
    static const auto keys = [] {
        q8z_in_unit_test_set(true);
        q8z_fips_init();
        if (q8z_pq_init() != 0) std::abort();  // the processor's BIKE round 3 and SIKE p434 paths
        if (q8z_set_rand_bytes_callback_for_testing(counter_random) != 0) std::abort();
        std::vector<OwnKeys> k;
        for (const auto *r : kRows) {
            OwnKeys o{std::vector<uint8_t>(r->public_key_length), std::vector<uint8_t>(r->private_key_length)};
            if (r->generate_keypair(o.pk.data(), o.sk.data()) != 0) std::abort();
            k.push_back(std::move(o));
        }
        return k;
    }();
    return keys[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t which = (data[0] & 0x7F) % kRowCount;
    const bool decapsulate = (data[0] & 0x80) != 0;
    const q8z_kem_params &r = *kRows[which];
    const OwnKeys &own = own_keys(which);
    ++data;
    --size;

    if (decapsulate) {
        std::vector<uint8_t> ct(r.ciphertext_length, 0);
        std::memcpy(ct.data(), data, size < ct.size() ? size : ct.size());
        std::vector<uint8_t> ss1(r.shared_secret_length, 0xC5), ss2(r.shared_secret_length, 0xC5);
        const int rc1 = r.decapsulate(ss1.data(), ct.data(), own.sk.data());
        const int rc2 = r.decapsulate(ss2.data(), ct.data(), own.sk.data());
        if (rc1 != rc2 || ss1 != ss2) std::abort();
        if (rc1 != 0) {
            // Only BIKE1r1-Level1 refuses a ciphertext, and then writes no secret.
            if (&r != &q8z_bike1_l1_r1 || rc1 != -1) std::abort();
            if (ss1 != std::vector<uint8_t>(r.shared_secret_length, 0xC5)) std::abort();
        }
    } else {
        std::vector<uint8_t> pk(r.public_key_length, 0);
        std::memcpy(pk.data(), data, size < pk.size() ? size : pk.size());
        std::vector<uint8_t> ct(r.ciphertext_length), ss(r.shared_secret_length);
        if (r.encapsulate(ct.data(), ss.data(), pk.data()) != 0) std::abort();
    }
    return 0;
}
