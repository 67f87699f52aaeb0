// The SIKE KEM over an SIDH layer: hashed message, re-encryption check and implicit rejection.
// K supplies the sizes, the three hashes (ephemeral secret from m || pk, mask from j, shared
// secret from m || ct), the mask of the ephemeral secret's last byte, Bob's scalar and the four
// SIDH operations. Every secret temporary (m, the ephemeral secret, j, the mask, the hash inputs)
// lives in a stack buffer that is cleansed on every return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pq-crypto/pq_common.h"
#include "pq-crypto/q8z_pq_random.h"
#include "utils/q8z_safety.h"

namespace q8z::pq::sike {

template <class K>
struct SikeKem {
    static constexpr size_t kMsg = K::kMsgBytes;            // m and s
    static constexpr size_t kPk = K::kPublicKeyBytes;
    static constexpr size_t kSecretB = K::kSecretBytesBob;
    static constexpr size_t kSk = kMsg + kSecretB + kPk;
    static constexpr size_t kCt = kPk + kMsg;
    static constexpr size_t kJ = K::kFp2Bytes;
    static constexpr size_t kSs = 16;

    static int keypair(uint8_t *pk, uint8_t *sk) {
        if (q8z_get_random_bytes(sk, kMsg) != 0) return -1;
        if (K::random_mod_order_B(sk + kMsg) != 0) return -1;
        K::EphemeralKeyGeneration_B(sk + kMsg, pk);
        std::memcpy(sk + kMsg + kSecretB, pk, kPk);
        return 0;
    }

    static int enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
        struct Work {
            uint8_t T[kMsg + kCt];
            uint8_t ephemeral[K::kSecretBytesAlice];
            uint8_t j[kJ];
            uint8_t h[kMsg];
        };
        Wiped<Work> w;
        if (q8z_get_random_bytes(w.T, kMsg) != 0) return -1;
        std::memcpy(w.T + kMsg, pk, kPk);
        K::hash_ephemeral(w.ephemeral, w.T, kMsg + kPk);
        w.ephemeral[K::kSecretBytesAlice - 1] &= K::kEphemeralLastByteMask;
        K::EphemeralKeyGeneration_A(w.ephemeral, ct);
        K::EphemeralSecretAgreement_A(w.ephemeral, pk, w.j);
        K::hash_j(w.h, kMsg, w.j, kJ);
        for (size_t i = 0; i < kMsg; ++i) ct[kPk + i] = w.T[i] ^ w.h[i];
        std::memcpy(w.T + kMsg, ct, kCt);
        K::hash_secret(ss, w.T, kMsg + kCt);
        return 0;
    }

    static int dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
        struct Work {
            uint8_t T[kMsg + kCt];
            uint8_t ephemeral[K::kSecretBytesAlice];
            uint8_t j[kJ];
            uint8_t h[kMsg];
            uint8_t c0[kPk];
        };
        Wiped<Work> w;
        K::EphemeralSecretAgreement_B(sk + kMsg, ct, w.j);
        K::hash_j(w.h, kMsg, w.j, kJ);
        for (size_t i = 0; i < kMsg; ++i) w.T[i] = ct[kPk + i] ^ w.h[i];
        std::memcpy(w.T + kMsg, sk + kMsg + kSecretB, kPk);
        K::hash_ephemeral(w.ephemeral, w.T, kMsg + kPk);
        w.ephemeral[K::kSecretBytesAlice - 1] &= K::kEphemeralLastByteMask;
        K::EphemeralKeyGeneration_A(w.ephemeral, w.c0);
        const bool equal = q8z_constant_time_equals(w.c0, ct, kPk);
        // s replaces m' when the re-encryption differs.
        if (q8z_constant_time_copy_or_dont(w.T, sk, kMsg, static_cast<uint8_t>(equal)) < 0) return -1;
        std::memcpy(w.T + kMsg, ct, kCt);
        K::hash_secret(ss, w.T, kMsg + kCt);
        return 0;
    }
};

}  // namespace q8z::pq::sike
