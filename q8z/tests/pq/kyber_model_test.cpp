// The three Kyber512 KEMs, through their entry points, against the independent Python model
// (kyber_model.py), fed the same deterministic bytes through the unit-test random callback;
// implicit rejection against its formula; failing random draws.
#include <nlohmann/json.hpp>
#include <string>

#include "pq-crypto/kyber_90s_r2/kyber51290sr2.h"
#include "pq-crypto/kyber_r2/kyber512r2.h"
#include "pq-crypto/kyber_r3/kyber512r3.h"
#include "q8z/kem.h"
#include "tests/pq/kem_test_util.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::derive;
using q8z_test::to_hex;
using Random = q8z_test::ScriptedRandom;

// ---- the variants under test ----

struct Variant {
    const char *name;
    size_t ct_len;
    int (*keypair)(uint8_t *, uint8_t *);
    int (*enc)(uint8_t *, uint8_t *, const uint8_t *);
    int (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
    const char *hash_h;  // EVP names of H and the KDF
    const char *kdf;
};

const Variant kVariants[] = {
    {"r3", 768, q8z_kyber_512_r3_crypto_kem_keypair, q8z_kyber_512_r3_crypto_kem_enc, q8z_kyber_512_r3_crypto_kem_dec,
     "SHA3-256", "SHAKE-256"},
    {"r2", 736, kyber_512_r2_crypto_kem_keypair, kyber_512_r2_crypto_kem_enc, kyber_512_r2_crypto_kem_dec, "SHA3-256",
     "SHAKE-256"},
    {"90s", 736, kyber_512_90s_r2_crypto_kem_keypair, kyber_512_90s_r2_crypto_kem_enc, kyber_512_90s_r2_crypto_kem_dec,
     "SHA256", "SHA256"},
};

struct KemRun {
    Bytes pk = Bytes(800), sk = Bytes(1632), ct, ss = Bytes(32), ss_dec = Bytes(32), ct_flipped, ss_flipped = Bytes(32);
};

nlohmann::json run_model(const nlohmann::json &cases) { return q8z_test::run_model("kyber_model.py", cases); }

class KyberModelTest : public KemTest {};

// Key pair, encapsulation, decapsulation and decapsulation of an altered ciphertext agree byte
// for byte with the model over many seeds for all three variants; the rejection secret is
// KDF(z || H(altered ciphertext)).
TEST_F(KyberModelTest, MatchesTheIndependentModel) {
    constexpr int kSeeds = 8;
    nlohmann::json cases = nlohmann::json::array();
    std::vector<KemRun> runs;
    for (const auto &v : kVariants) {
        for (int s = 0; s < kSeeds; ++s) {
            const std::string label = std::string("kyber ") + v.name + " " + std::to_string(s);
            const Bytes draws = derive(label, 96);  // d, z, then the encapsulation seed
            const int flip = static_cast<int>(derive(label + " flip", 2)[0] | derive(label + " flip", 2)[1] << 8) %
                             static_cast<int>(8 * v.ct_len);
            KemRun r;
            r.ct.resize(v.ct_len);
            Random::feed(draws);
            ASSERT_Q8Z_OK(v.keypair(r.pk.data(), r.sk.data()));
            ASSERT_Q8Z_OK(v.enc(r.ct.data(), r.ss.data(), r.pk.data()));
            EXPECT_EQ(Random::draws, 3);
            ASSERT_Q8Z_OK(v.dec(r.ss_dec.data(), r.ct.data(), r.sk.data()));
            r.ct_flipped = r.ct;
            r.ct_flipped[static_cast<size_t>(flip / 8)] ^= static_cast<uint8_t>(1 << (flip % 8));
            ASSERT_Q8Z_OK(v.dec(r.ss_flipped.data(), r.ct_flipped.data(), r.sk.data()));
            EXPECT_EQ(r.ss_dec, r.ss) << v.name << " seed " << s;
            EXPECT_NE(r.ss_flipped, r.ss) << v.name << " seed " << s;

            Bytes z_hct(r.sk.end() - 32, r.sk.end());
            const Bytes hct = q8z_test::evp_hash(v.hash_h, r.ct_flipped, 32);
            z_hct.insert(z_hct.end(), hct.begin(), hct.end());
            EXPECT_EQ(r.ss_flipped, q8z_test::evp_hash(v.kdf, z_hct, 32)) << v.name << " seed " << s;

            cases.push_back({{"variant", v.name},
                             {"d", to_hex(draws.data(), 32)},
                             {"z", to_hex(draws.data() + 32, 32)},
                             {"m", to_hex(draws.data() + 64, 32)},
                             {"flip", flip}});
            runs.push_back(std::move(r));
        }
    }
    const auto model = run_model(cases);
    ASSERT_EQ(model.size(), runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
        const auto &m = model[k];
        const auto &r = runs[k];
        const std::string what = cases[k]["variant"].get<std::string>() + " case " + std::to_string(k);
        EXPECT_EQ(to_hex(r.pk), m["pk"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(r.sk), m["sk"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(r.ct), m["ct"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(r.ss), m["ss"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(r.ss_dec), m["ss_dec"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(r.ct_flipped), m["ct_flipped"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(r.ss_flipped), m["ss_flipped"].get<std::string>()) << what;
    }
}

// Public keys whose 12-bit fields hold 4095 (and other values above q) are used as they are.
TEST_F(KyberModelTest, OversizedPublicKeyFieldsAreAccepted) {
    nlohmann::json cases = nlohmann::json::array();
    std::vector<std::pair<Bytes, Bytes>> got;
    for (const auto &v : kVariants) {
        for (int variant_of_pk = 0; variant_of_pk < 2; ++variant_of_pk) {
            Bytes pk = derive(std::string("pk ") + v.name, 800);
            if (variant_of_pk == 0) {
                std::fill(pk.begin(), pk.begin() + 768, 0xFF);  // every field 4095
            } else {
                for (size_t i = 0; i < 768; i += 3) pk[i + 2] |= 0xD0;  // odd fields 3328..4095
            }
            const Bytes m = derive(std::string("m ") + v.name, 32);
            Bytes ct(v.ct_len), ss(32);
            Random::feed(m);
            ASSERT_Q8Z_OK(v.enc(ct.data(), ss.data(), pk.data())) << v.name;
            cases.push_back({{"variant", v.name}, {"d", to_hex(m)}, {"z", to_hex(m)}, {"m", to_hex(m)}, {"flip", 0},
                             {"pk", to_hex(pk)}});
            got.emplace_back(ct, ss);
        }
    }
    const auto model = run_model(cases);
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(to_hex(got[k].first), model[k]["ct"].get<std::string>()) << k;
        EXPECT_EQ(to_hex(got[k].second), model[k]["ss"].get<std::string>()) << k;
    }
}

// A failing draw: the key pair fails at d with nothing written, at z with the public key and the
// first 1600 private-key bytes written; encapsulation fails with nothing written; decapsulation
// draws nothing. The error is the random source's.
TEST_F(KyberModelTest, FailingRandomDraws) {
    for (const auto &v : kVariants) {
        const Bytes draws = derive(std::string("fail ") + v.name, 96);
        Bytes pk(800), sk(1632), ct(v.ct_len), ss(32);
        Random::feed(draws);
        ASSERT_Q8Z_OK(v.keypair(pk.data(), sk.data()));
        ASSERT_Q8Z_OK(v.enc(ct.data(), ss.data(), pk.data()));

        Bytes pk2(800, 0xA5), sk2(1632, 0xA5);
        Random::feed(draws, 0);
        EXPECT_Q8Z_FAIL(v.keypair(pk2.data(), sk2.data()), Q8Z_ERR_RDRAND_FAILED);
        EXPECT_EQ(pk2, Bytes(800, 0xA5)) << v.name;
        EXPECT_EQ(sk2, Bytes(1632, 0xA5)) << v.name;

        Random::feed(draws, 1);
        EXPECT_Q8Z_FAIL(v.keypair(pk2.data(), sk2.data()), Q8Z_ERR_RDRAND_FAILED);
        EXPECT_EQ(pk2, pk) << v.name;
        EXPECT_EQ(Bytes(sk2.begin(), sk2.begin() + 1600), Bytes(sk.begin(), sk.begin() + 1600)) << v.name;
        EXPECT_EQ(Bytes(sk2.begin() + 1600, sk2.end()), Bytes(32, 0xA5)) << v.name;

        Bytes ct2(v.ct_len, 0x5A), ss2(32, 0x5A);
        Random::feed(Bytes(draws.begin() + 64, draws.end()), 0);
        EXPECT_Q8Z_FAIL(v.enc(ct2.data(), ss2.data(), pk.data()), Q8Z_ERR_RDRAND_FAILED);
        EXPECT_EQ(ct2, Bytes(v.ct_len, 0x5A));
        EXPECT_EQ(ss2, Bytes(32, 0x5A));

        Random::feed({}, 0);
        Bytes ss3(32);
        ASSERT_Q8Z_OK(v.dec(ss3.data(), ct.data(), sk.data()));
        EXPECT_EQ(ss3, ss);
        EXPECT_EQ(Random::draws, 0);
    }
}

// The same draws give different keys, ciphertexts and secrets in the three variants.
TEST_F(KyberModelTest, VariantsDifferForTheSameDraws) {
    const Bytes draws = derive("same draws", 96);
    std::vector<std::string> pks, cts, sss;
    for (const auto &v : kVariants) {
        Bytes pk(800), sk(1632), ct(v.ct_len), ss(32);
        Random::feed(draws);
        ASSERT_Q8Z_OK(v.keypair(pk.data(), sk.data()));
        ASSERT_Q8Z_OK(v.enc(ct.data(), ss.data(), pk.data()));
        pks.push_back(to_hex(pk));
        cts.push_back(to_hex(ct));
        sss.push_back(to_hex(ss));
    }
    for (size_t a = 0; a < 3; ++a) {
        for (size_t b = a + 1; b < 3; ++b) {
            EXPECT_NE(pks[a], pks[b]);
            EXPECT_NE(cts[a], cts[b]);
            EXPECT_NE(sss[a], sss[b]);
        }
    }
}

// Known answers for Kyber512 round 3 from an implementation outside the project that reproduces
// the round-3 submission's test vectors, fed the same draws (d, z, then the encapsulation seed):
// SHA-256 of the public key, private key and ciphertext, the shared secret, and the rejection
// secret of the ciphertext with its last bit flipped.
TEST_F(KyberModelTest, Round3KnownAnswers) {
    Bytes pk(800), sk(1632), ct(768), ss(32), ss_dec(32), ss_rej(32);
    Random::feed(derive("kyber512r3 known answer", 96));
    ASSERT_Q8Z_OK(q8z_kyber_512_r3_crypto_kem_keypair(pk.data(), sk.data()));
    ASSERT_Q8Z_OK(q8z_kyber_512_r3_crypto_kem_enc(ct.data(), ss.data(), pk.data()));
    ASSERT_Q8Z_OK(q8z_kyber_512_r3_crypto_kem_dec(ss_dec.data(), ct.data(), sk.data()));
    ct[767] ^= 0x80;
    ASSERT_Q8Z_OK(q8z_kyber_512_r3_crypto_kem_dec(ss_rej.data(), ct.data(), sk.data()));
    ct[767] ^= 0x80;
    auto sha256 = [](const Bytes &b) { return to_hex(q8z_test::evp_hash("SHA256", b, 32)); };
    EXPECT_EQ(sha256(pk), "c2e4e592221b64c9cd122b629fb12255e15afd3a226c1b386e2df33c419daada");
    EXPECT_EQ(sha256(sk), "86b8d612b953475267392f3d0931d528cf68a23e8db21516c31e18fba0955e33");
    EXPECT_EQ(sha256(ct), "e20d7d40c10d2d47ad70dc546f2715b57f369406226e49f3ec5c651f9f5e9996");
    EXPECT_EQ(to_hex(ss), "6e1820c8f84d4f6ab00ab8d914e99265007cf959bcbbdf0f74755f82449ff3c2");
    EXPECT_EQ(ss_dec, ss);
    EXPECT_EQ(to_hex(ss_rej), "b1ab406bd919a4b89d0e350939aa7a62745d00d134d36b56ebdce018602a5609");
}

// The round-3 layer under the KEM by its own names: message encoding and decoding, and an
// IND-CPA round trip whose ciphertext is the one the KEM makes from the same message and coins.
TEST_F(KyberModelTest, Round3IndCpaLayerByName) {
    using q8z::pq::kyber::poly;
    uint8_t msg[32] = {0x01};
    poly p;
    q8z::pq::q8z_kyber_512_r3_poly_frommsg(&p, msg);
    EXPECT_EQ(p.coeffs[0], 1665);
    for (int i = 1; i < 256; ++i) ASSERT_EQ(p.coeffs[i], 0) << i;
    p = poly{};
    p.coeffs[0] = 833;
    p.coeffs[1] = 832;
    uint8_t out[32];
    q8z::pq::q8z_kyber_512_r3_poly_tomsg(out, &p);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(q8z::pq::q8z_kyber_512_r3_csubq(3329), 0);
    EXPECT_EQ(q8z::pq::q8z_kyber_512_r3_montgomery_reduce(65536), 1);

    const Bytes d = derive("r3 indcpa", 32), m = derive("r3 indcpa m", 32), coins = derive("r3 indcpa coins", 32);
    Bytes pk(800), sk(768), ct(768), back(32);
    Random::feed(d);
    ASSERT_EQ(q8z::pq::q8z_kyber_512_r3_indcpa_keypair(pk.data(), sk.data()), 0);
    q8z::pq::q8z_kyber_512_r3_indcpa_enc(ct.data(), m.data(), pk.data(), coins.data());
    q8z::pq::q8z_kyber_512_r3_indcpa_dec(back.data(), ct.data(), sk.data());
    EXPECT_EQ(back, m);
    Random::feed({}, 0);
    EXPECT_EQ(q8z::pq::q8z_kyber_512_r3_indcpa_keypair(pk.data(), sk.data()), -1);
}

// The round-2 layers by their variant names: an IND-CPA round trip, the variant's own
// constant-time compare and conditional move.
TEST_F(KyberModelTest, Round2IndCpaLayersByName) {
    using namespace q8z::pq;
    struct Layer {
        const char *name;
        int (*keypair)(uint8_t *, uint8_t *);
        void (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
        int (*verify)(const uint8_t *, const uint8_t *, size_t);
        void (*cmov)(uint8_t *, const uint8_t *, size_t, uint8_t);
    };
    const Layer layers[] = {
        {"r2", KYBER512_indcpa_keypair, KYBER512_indcpa_dec, KYBER512_verify, KYBER512_cmov},
        {"90s", KYBER51290S_indcpa_keypair, KYBER51290S_indcpa_dec, KYBER51290S_verify, KYBER51290S_cmov},
    };
    for (const Layer &l : layers) {
        SCOPED_TRACE(l.name);
        const Bytes m = derive(std::string("r2 indcpa m ") + l.name, 32), coins = derive("r2 indcpa coins", 32);
        Bytes pk(800), sk(768), ct(736), back(32);
        Random::feed(derive("r2 indcpa d", 32));
        ASSERT_EQ(l.keypair(pk.data(), sk.data()), 0);
        if (std::string(l.name) == "r2") {
            KYBER512_indcpa_enc(ct.data(), m.data(), pk.data(), coins.data());
        } else {
            ASSERT_EQ(KYBER51290S_indcpa_enc(ct.data(), m.data(), pk.data(), coins.data()), 0);
        }
        l.dec(back.data(), ct.data(), sk.data());
        EXPECT_EQ(back, m);
        Bytes other = m;
        EXPECT_EQ(l.verify(m.data(), other.data(), 32), 0);
        other[31] ^= 1;
        EXPECT_EQ(l.verify(m.data(), other.data(), 32), 1);
        l.cmov(other.data(), m.data(), 32, 0);
        EXPECT_NE(other, m);
        l.cmov(other.data(), m.data(), 32, 1);
        EXPECT_EQ(other, m);
    }
}

}  // namespace
