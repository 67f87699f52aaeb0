// The KEM descriptor rows as the protocol engine's tables expect them, the common entry-point
// frame (FIPS mode), and every row over the library's default random
// source.
#include <cstring>
#include <string>
#include <vector>

#include "pq-crypto/q8z_pq.h"
#include "q8z/hash.h"
#include "q8z/kem.h"
#include "utils/q8z_safety.h"
#include "tests/pq/kem_test_util.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using Random = q8z_test::ScriptedRandom;

struct ExpectedRow {
    const q8z_kem_params *row;
    const char *name;
    uint16_t id, pk, sk, ss, ct;
    int (*keypair)(uint8_t *, uint8_t *);
    int (*enc)(uint8_t *, uint8_t *, const uint8_t *);
    int (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
};

const ExpectedRow kRows[] = {
    {&q8z_bike1_l1_r1, "BIKE1r1-Level1", 0x01, 2542, 3110, 32, 2542, BIKE1_L1_R1_crypto_kem_keypair,
     BIKE1_L1_R1_crypto_kem_enc, BIKE1_L1_R1_crypto_kem_dec},
    {&q8z_bike1_l1_r2, "BIKE1r2-Level1", 0x0D, 2946, 6460, 32, 2946, BIKE1_L1_R2_crypto_kem_keypair,
     BIKE1_L1_R2_crypto_kem_enc, BIKE1_L1_R2_crypto_kem_dec},
    {&q8z_bike_l1_r3, "BIKEr3-Level1", 0x19, 1541, 5223, 32, 1573, BIKE_L1_R3_crypto_kem_keypair,
     BIKE_L1_R3_crypto_kem_enc, BIKE_L1_R3_crypto_kem_dec},
    {&q8z_sike_p503_r1, "SIKEp503r1-KEM", 0x0A, 378, 434, 16, 402, SIKE_P503_r1_crypto_kem_keypair,
     SIKE_P503_r1_crypto_kem_enc, SIKE_P503_r1_crypto_kem_dec},
    {&q8z_kyber_512_r2, "kyber512r2", 0x17, 800, 1632, 32, 736, kyber_512_r2_crypto_kem_keypair,
     kyber_512_r2_crypto_kem_enc, kyber_512_r2_crypto_kem_dec},
    {&q8z_kyber_512_90s_r2, "kyber51290sr2", 0x18, 800, 1632, 32, 736, kyber_512_90s_r2_crypto_kem_keypair,
     kyber_512_90s_r2_crypto_kem_enc, kyber_512_90s_r2_crypto_kem_dec},
    {&q8z_kyber_512_r3, "kyber512r3", 0x1C, 800, 1632, 32, 768, q8z_kyber_512_r3_crypto_kem_keypair,
     q8z_kyber_512_r3_crypto_kem_enc, q8z_kyber_512_r3_crypto_kem_dec},
    {&q8z_sike_p434_r3, "SIKEp434r3-KEM", 0x13, 330, 374, 16, 346, q8z_sike_p434_r3_crypto_kem_keypair,
     q8z_sike_p434_r3_crypto_kem_enc, q8z_sike_p434_r3_crypto_kem_dec},
};

class KemRowsTest : public KemTest {};

TEST_F(KemRowsTest, RowsAsTabled) {
    for (const auto &e : kRows) {
        const auto &r = *e.row;
        EXPECT_STREQ(r.name, e.name);
        EXPECT_EQ(r.extension_id, e.id) << e.name;
        EXPECT_EQ(r.public_key_length, e.pk) << e.name;
        EXPECT_EQ(r.private_key_length, e.sk) << e.name;
        EXPECT_EQ(r.shared_secret_length, e.ss) << e.name;
        EXPECT_EQ(r.ciphertext_length, e.ct) << e.name;
        EXPECT_EQ(r.generate_keypair, e.keypair) << e.name;
        EXPECT_EQ(r.encapsulate, e.enc) << e.name;
        EXPECT_EQ(r.decapsulate, e.dec) << e.name;
    }
    // The ten hybrid groups size their key shares from these rows: x25519 with kyber512r3 is
    // 2 + 32 + 2 + 800 for the client and 2 + 32 + 2 + 768 for the server.
    EXPECT_EQ(2 + 32 + 2 + q8z_kyber_512_r3.public_key_length, 836);
    EXPECT_EQ(2 + 32 + 2 + q8z_kyber_512_r3.ciphertext_length, 804);
}

// Sentinel-filled buffers of a row's sizes, to see that a failing operation writes nothing.
struct RowBuffers {
    Bytes pk, sk, ss, ct;
    explicit RowBuffers(const q8z_kem_params &r)
        : pk(r.public_key_length, 0xC3), sk(r.private_key_length, 0xC3), ss(r.shared_secret_length, 0xC3),
          ct(r.ciphertext_length, 0xC3) {}
    bool untouched() const {
        for (const Bytes *b : {&pk, &sk, &ss, &ct}) {
            for (uint8_t x : *b) {
                if (x != 0xC3) return false;
            }
        }
        return true;
    }
};

// In FIPS mode all 24 entry points fail with Q8Z_ERR_PQ_DISABLED before touching a buffer or
// drawing a random byte; the failure names its site.
TEST_F(KemRowsTest, FipsModeDisablesEveryEntryPoint) {
    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(true));
    EXPECT_FALSE(q8z_pq_is_enabled());
    Random::feed(Bytes(256, 1));
    int checked = 0;
    for (const auto &e : kRows) {
        const auto &r = *e.row;
        RowBuffers b(r);
        EXPECT_Q8Z_FAIL(r.generate_keypair(b.pk.data(), b.sk.data()), Q8Z_ERR_PQ_DISABLED);
        EXPECT_Q8Z_FAIL(r.encapsulate(b.ct.data(), b.ss.data(), b.pk.data()), Q8Z_ERR_PQ_DISABLED);
        EXPECT_Q8Z_FAIL(r.decapsulate(b.ss.data(), b.ct.data(), b.sk.data()), Q8Z_ERR_PQ_DISABLED);
        EXPECT_TRUE(b.untouched()) << e.name;
        EXPECT_EQ(std::string(q8z_debug_str_get()).rfind("Error encountered in ", 0), 0u);
        checked += 3;
    }
    EXPECT_EQ(checked, 24);
    EXPECT_EQ(Random::draws, 0);

    ASSERT_Q8Z_OK(q8z_fips_mode_set_for_testing(false));
    EXPECT_TRUE(q8z_pq_is_enabled());
}

TEST_F(KemRowsTest, FipsSwitchIsForUnitTestsOnly) {
    q8z_in_unit_test_set(false);
    EXPECT_Q8Z_FAIL(q8z_fips_mode_set_for_testing(true), Q8Z_ERR_NOT_IN_UNIT_TEST);
    q8z_in_unit_test_set(true);
    EXPECT_EQ(q8z_is_in_fips_mode(), 0);
}

// Every row over the library's own random source (the thread's generator): both sides
// agree, fresh key pairs differ; an altered ciphertext decapsulates to another secret (implicit
// rejection) or, for BIKE1r1-Level1, fails with the secret unwritten.
TEST_F(KemRowsTest, BuiltRowsAgreeOverTheDefaultRandomSource) {
    ASSERT_Q8Z_OK(q8z_set_rand_bytes_callback_for_testing(q8z_get_random_bytes_default));
    for (const auto &e : kRows) {
        const auto &r = *e.row;
        RowBuffers a(r), b(r);
        Bytes ss_dec(r.shared_secret_length), ss_bad(r.shared_secret_length, 0xC3);
        ASSERT_Q8Z_OK(r.generate_keypair(a.pk.data(), a.sk.data()));
        ASSERT_Q8Z_OK(r.generate_keypair(b.pk.data(), b.sk.data()));
        EXPECT_NE(a.pk, b.pk) << e.name;
        EXPECT_NE(a.sk, b.sk) << e.name;
        ASSERT_Q8Z_OK(r.encapsulate(a.ct.data(), a.ss.data(), a.pk.data()));
        ASSERT_Q8Z_OK(r.decapsulate(ss_dec.data(), a.ct.data(), a.sk.data()));
        EXPECT_EQ(ss_dec, a.ss) << e.name;
        a.ct[r.ciphertext_length / 2] ^= 0x10;
        if (e.row == &q8z_bike1_l1_r1) {
            EXPECT_EQ(r.decapsulate(ss_bad.data(), a.ct.data(), a.sk.data()), -1);
            EXPECT_EQ(ss_bad, Bytes(r.shared_secret_length, 0xC3));
            continue;
        }
        ASSERT_Q8Z_OK(r.decapsulate(ss_bad.data(), a.ct.data(), a.sk.data()));
        EXPECT_NE(ss_bad, a.ss) << e.name;
    }
}

}  // namespace
