// BIKE Level 1 round 3 through its entry points: key layout, round trips, implicit rejection,
// independence from decapsulation's own draws, the decoder on zero and random ciphertexts, null
// arguments, failing draws, and byte-identical agreement with the independent Python model
// (bike_r3_model.py) fed the same draws, on every combination of processor members.
#include <set>

#include "q8z/hash.h"
#include "q8z/kem.h"
#include "utils/q8z_safety.h"
#include "tests/pq/bike_r3_util.h"
#include "tests/pq/kem_test_util.h"

namespace {

using namespace q8z_test::bike_r3;
using q8z_test::Bytes;
using q8z_test::derive;
using q8z_test::to_hex;
using Random = q8z_test::ScriptedRandom;

constexpr size_t kPk = 1541, kSk = 5223, kCt = 1573, kSs = 32;

struct Keys {
    Bytes pk, sk;
};

Keys keypair(const Bytes &draws) {
    Keys k{Bytes(kPk), Bytes(kSk)};
    Random::feed(draws);
    EXPECT_EQ(BIKE_L1_R3_crypto_kem_keypair(k.pk.data(), k.sk.data()), 0);
    EXPECT_EQ(Random::draws, 1);
    return k;
}

std::pair<Bytes, Bytes> encaps(const Bytes &draws, const Bytes &pk) {
    Bytes ct(kCt), ss(kSs);
    Random::feed(draws);
    EXPECT_EQ(BIKE_L1_R3_crypto_kem_enc(ct.data(), ss.data(), pk.data()), 0);
    EXPECT_EQ(Random::draws, 1);
    return {ct, ss};
}

Bytes decaps(const Bytes &ct, const Bytes &sk, const Bytes &draws) {
    Bytes ss(kSs, 0xC5);
    Random::feed(draws);
    EXPECT_EQ(BIKE_L1_R3_crypto_kem_dec(ss.data(), ct.data(), sk.data()), 0);
    EXPECT_EQ(Random::draws, 1);
    return ss;
}

Bytes sub(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

std::string model_k(const Bytes &m, const Bytes &ct) {
    return q8z_test::run_model("bike_r3_model.py",
                               nlohmann::json::array({{{"op", "k"}, {"m", to_hex(m)}, {"ct", to_hex(ct)}}}))[0];
}

class BikeR3KemTest : public KemTest {};

// A fresh pair: pk = private-key bytes 3650..5190, h0 and h1 of weight 71 at their listed
// positions, h * h0 = h1.
TEST_F(BikeR3KemTest, KeyPairLayout) {
    for (int s = 0; s < 3; ++s) {
        const Keys k = keypair(derive("r3 kp " + std::to_string(s), 64));
        EXPECT_EQ(k.pk, sub(k.sk, 3650, kPk));
        EXPECT_EQ(sub(k.sk, 5191, 32), sub(derive("r3 kp " + std::to_string(s), 64), 32, 32));  // sigma = seed 1
        b3::pad_r_t h0 = poly_of(sub(k.sk, 568, kPk)), h1 = poly_of(sub(k.sk, 2109, kPk)), h = poly_of(k.pk), prod;
        for (int half = 0; half < 2; ++half) {
            const b3::pad_r_t &poly = half == 0 ? h0 : h1;
            EXPECT_EQ(b3::r_bits_vector_weight(poly.bytes()), 71u);
            std::set<uint32_t> positions;
            for (int j = 0; j < 71; ++j) {
                const uint32_t p = orv::get_le32(k.sk.data() + 284 * half + 4 * j);
                ASSERT_LT(p, b3::kR);
                positions.insert(p);
                EXPECT_TRUE((poly.qw[p / 64] >> (p % 64)) & 1);
            }
            EXPECT_EQ(positions.size(), 71u);
        }
        b3::gf2x_mod_mul(&prod, &h, &h0);
        EXPECT_EQ(poly_bytes(prod), poly_bytes(h1));
        EXPECT_EQ(k.pk[kPk - 1] & 0xF8, 0);
    }
}

TEST_F(BikeR3KemTest, RoundTripsAndImplicitRejection) {
    for (int s = 0; s < 6; ++s) {
        const std::string tag = std::to_string(s);
        const Keys k = keypair(derive("r3 rt kp " + tag, 64));
        const auto [ct, ss] = encaps(derive("r3 rt enc " + tag, 64), k.pk);
        // Decapsulation of an honest ciphertext does not depend on its own draws.
        EXPECT_EQ(decaps(ct, k.sk, derive("r3 rt dec a " + tag, 64)), ss) << s;
        EXPECT_EQ(decaps(ct, k.sk, derive("r3 rt dec b " + tag, 64)), ss) << s;
        if (s >= 2) continue;
        // A flipped bit of c1, a random c0: success with K(sigma, c0, c1), computed with hashlib.
        const Bytes sigma = sub(k.sk, 5191, 32);
        Bytes flipped = ct;
        flipped[kPk + 7] ^= 0x10;
        Bytes random_c0 = derive("r3 random c0 " + tag, kCt);
        random_c0[kPk - 1] &= 0x07;
        std::copy(ct.begin() + kPk, ct.end(), random_c0.begin() + kPk);
        for (const Bytes &bad : {flipped, random_c0}) {
            const Bytes got = decaps(bad, k.sk, derive("r3 rt dec c " + tag, 64));
            EXPECT_EQ(to_hex(got), model_k(sigma, bad));
            EXPECT_NE(got, ss);
        }
    }
}

// The decoder: a zero c0 decodes to the zero error with result 0; a random c0 gives -1 after its
// five iterations without touching the library's error state; an honest ciphertext decodes to
// its error of weight 134.
TEST_F(BikeR3KemTest, DecoderOutcomes) {
    const Keys k = keypair(derive("r3 dec kp", 64));
    b3::e_t e;
    const Bytes zero(kCt, 0);
    std::memset(&e, 0x77, sizeof(e));
    EXPECT_EQ(b3::decode(&e, zero.data(), k.sk.data()), 0);
    const uint8_t* e_bytes = reinterpret_cast<const uint8_t*>(&e.val);
    EXPECT_TRUE(std::all_of(e_bytes, e_bytes + b3::kErrorBytes, [](uint8_t x) { return x == 0; }));

    Bytes random_c0 = derive("r3 dec random", kCt);
    random_c0[kPk - 1] &= 0x07;
    q8z_test::clear_errno();
    EXPECT_EQ(b3::decode(&e, random_c0.data(), k.sk.data()), -1);
    EXPECT_EQ(q8z_errno, 0);

    const auto [ct, ss] = encaps(derive("r3 dec enc", 64), k.pk);
    EXPECT_EQ(b3::decode(&e, ct.data(), k.sk.data()), 0);
    EXPECT_EQ(b3::r_bits_vector_weight(e.val[0]) + b3::r_bits_vector_weight(e.val[1]), 134u);
    b3::pad_e_t h;
    ASSERT_EQ(b3::function_h(&h, derive("r3 dec enc", 64).data()), 0);  // m = seed 0
    EXPECT_EQ(Bytes(e.val[0], e.val[0] + kPk), poly_bytes(h.val[0]));
    EXPECT_EQ(Bytes(e.val[1], e.val[1] + kPk), poly_bytes(h.val[1]));
}

// Null arguments are reported in the order key pair sk, pk; encapsulation pk, ct, ss;
// decapsulation sk, ct, ss: each check has its own site text in the KEM source; nothing is
// drawn or written.
TEST_F(BikeR3KemTest, NullArgumentsInOrder) {
    Bytes pk(kPk, 1), sk(kSk, 2), ct(kCt, 3), ss(kSs, 4);
    const Bytes pk0 = pk, sk0 = sk, ct0 = ct, ss0 = ss;
    auto site = [](int rc) {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_NULL");
        const std::string text = q8z_debug_str_get();
        EXPECT_NE(text.find("pq-crypto/bike_r3/bike_r3_kem"), std::string::npos) << text;
        return text;
    };
    Random::feed(Bytes(1000, 9));
    const std::string kp_sk = site(BIKE_L1_R3_crypto_kem_keypair(pk.data(), nullptr));
    const std::string kp_pk = site(BIKE_L1_R3_crypto_kem_keypair(nullptr, sk.data()));
    EXPECT_EQ(site(BIKE_L1_R3_crypto_kem_keypair(nullptr, nullptr)), kp_sk);
    const std::string enc_pk = site(BIKE_L1_R3_crypto_kem_enc(ct.data(), ss.data(), nullptr));
    const std::string enc_ct = site(BIKE_L1_R3_crypto_kem_enc(nullptr, ss.data(), pk.data()));
    const std::string enc_ss = site(BIKE_L1_R3_crypto_kem_enc(ct.data(), nullptr, pk.data()));
    EXPECT_EQ(site(BIKE_L1_R3_crypto_kem_enc(nullptr, nullptr, nullptr)), enc_pk);
    EXPECT_EQ(site(BIKE_L1_R3_crypto_kem_enc(nullptr, nullptr, pk.data())), enc_ct);
    const std::string dec_sk = site(BIKE_L1_R3_crypto_kem_dec(ss.data(), ct.data(), nullptr));
    const std::string dec_ct = site(BIKE_L1_R3_crypto_kem_dec(ss.data(), nullptr, sk.data()));
    const std::string dec_ss = site(BIKE_L1_R3_crypto_kem_dec(nullptr, ct.data(), sk.data()));
    EXPECT_EQ(site(BIKE_L1_R3_crypto_kem_dec(nullptr, nullptr, nullptr)), dec_sk);
    EXPECT_EQ(site(BIKE_L1_R3_crypto_kem_dec(nullptr, nullptr, sk.data())), dec_ct);
    const std::set<std::string> all = {kp_sk, kp_pk, enc_pk, enc_ct, enc_ss, dec_sk, dec_ct, dec_ss};
    EXPECT_EQ(all.size(), 8u);
    EXPECT_EQ(Random::draws, 0);
    EXPECT_TRUE(pk == pk0 && sk == sk0 && ct == ct0 && ss == ss0);

    // Each site text ends with the source and line of its check.
    auto at = [](const std::string &text, int line) {
        const std::string tail = "pq-crypto/bike_r3/bike_r3_kem.cpp:" + std::to_string(line);
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::pair<std::string, int> sites[] = {{kp_sk, 127}, {kp_pk, 128}, {enc_pk, 181}, {enc_ct, 182},
                                                 {enc_ss, 183}, {dec_sk, 225}, {dec_ct, 226}, {dec_ss, 227}};
    for (const auto &[text, line] : sites) EXPECT_TRUE(at(text, line)) << text << " / " << line;
    ASSERT_EQ(q8z_fips_mode_set_for_testing(true), 0);
    EXPECT_EQ(BIKE_L1_R3_crypto_kem_keypair(nullptr, nullptr), -1);
    EXPECT_TRUE(at(q8z_debug_str_get(), 126)) << q8z_debug_str_get();
    EXPECT_EQ(BIKE_L1_R3_crypto_kem_enc(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(at(q8z_debug_str_get(), 180)) << q8z_debug_str_get();
    EXPECT_EQ(BIKE_L1_R3_crypto_kem_dec(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(at(q8z_debug_str_get(), 224)) << q8z_debug_str_get();
    EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_PQ_DISABLED");
}

// A failing random source fails each operation with its own error; the outputs stay untouched.
TEST_F(BikeR3KemTest, FailingDrawLeavesOutputsUntouched) {
    const Keys k = keypair(derive("r3 fail kp", 64));
    Bytes pk(kPk, 1), sk(kSk, 2), ct(kCt, 3), ss(kSs, 4);
    Random::feed(Bytes(200, 7), 0);
    EXPECT_Q8Z_FAIL(BIKE_L1_R3_crypto_kem_keypair(pk.data(), sk.data()), Q8Z_ERR_RDRAND_FAILED);
    Random::feed(Bytes(200, 7), 0);
    EXPECT_Q8Z_FAIL(BIKE_L1_R3_crypto_kem_enc(ct.data(), ss.data(), k.pk.data()), Q8Z_ERR_RDRAND_FAILED);
    const auto [good_ct, good_ss] = encaps(derive("r3 fail enc", 64), k.pk);
    Random::feed(Bytes(200, 7), 0);
    EXPECT_Q8Z_FAIL(BIKE_L1_R3_crypto_kem_dec(ss.data(), good_ct.data(), k.sk.data()), Q8Z_ERR_RDRAND_FAILED);
    EXPECT_TRUE(pk == Bytes(kPk, 1) && sk == Bytes(kSk, 2) && ct == Bytes(kCt, 3) && ss == Bytes(kSs, 4));
}

TEST_F(BikeR3KemTest, MemberChoiceIsForUnitTestsOnly) {
    q8z_in_unit_test_set(false);
    EXPECT_Q8Z_RESULT_FAIL(q8z_bike_r3_choose_opt_for_testing(false, false, false), Q8Z_ERR_NOT_IN_UNIT_TEST);
    q8z_in_unit_test_set(true);
}

// The independent model fed the same draws gives byte-identical keys, ciphertexts and secrets,
// for the honest ciphertext and altered ones (a flipped bit of c0 and of c1, a bit above r, a
// random c0, the zero ciphertext, more errors than 134), together with what the decoder returned, on every
// combination of members. The second case encapsulates to a public key of random bytes with bits above r.
TEST_F(BikeR3KemTest, MatchesTheIndependentModelOnEveryMemberCombination) {
    struct Case {
        Bytes kp_draws, enc_draws, dec_draws, enc_pk;
        std::vector<Bytes> altered;
    };
    std::vector<Case> cases;
    nlohmann::json reqs = nlohmann::json::array();
    for (int s = 0; s < 2; ++s) {
        const std::string tag = std::to_string(s);
        Case c{derive("r3 model kp " + tag, 64), derive("r3 model enc " + tag, 64), derive("r3 model dec " + tag, 64),
               {}, {}};
        if (s == 1) c.enc_pk = derive("r3 model pk", kPk);  // all 8 bits of the last byte random
        cases.push_back(c);
    }
    // The ciphertexts to alter come from a first run; the model sees the same ones.
    for (Case &c : cases) {
        const Keys k = keypair(c.kp_draws);
        const auto [ct, ss] = encaps(c.enc_draws, c.enc_pk.empty() ? k.pk : c.enc_pk);
        Bytes a = ct, b = ct, top = ct, rnd = derive("r3 model rnd " + to_hex(c.kp_draws), kCt);
        a[100] ^= 0x02;
        b[kPk + 31] ^= 0x80;
        top[kPk - 1] ^= 0x40;
        c.altered = {a, b, top, rnd, Bytes(kCt, 0)};
        // Harder inputs for the decoder: 25 more errors in c0, and pure error vectors of weights
        // 150 to 200 (c0 = e0 + e1 * h), which it may or may not decode.
        std::mt19937_64 rng(c.kp_draws[0]);
        Bytes more = ct;
        for (int n = 0; n < 25; ++n) more[rng() % (kPk - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        c.altered.push_back(more);
        for (uint32_t w : {150u, 175u, 200u}) {
            b3::pad_r_t e0 = sparse_poly(rng, w / 2), e1 = sparse_poly(rng, w - w / 2), c0;
            const b3::pad_r_t h = poly_of(k.pk);
            b3::gf2x_mod_mul(&c0, &e1, &h);
            b3::gf2x_mod_add(&c0, &c0, &e0);
            Bytes pure = poly_bytes(c0);
            pure.insert(pure.end(), ct.begin() + kPk, ct.end());
            c.altered.push_back(pure);
        }
        nlohmann::json req = {{"op", "kem"},
                              {"keypair_draws", to_hex(c.kp_draws)},
                              {"enc_draws", to_hex(c.enc_draws)},
                              {"dec_draws", to_hex(c.dec_draws)}};
        if (!c.enc_pk.empty()) req["pk"] = to_hex(c.enc_pk);
        for (const Bytes &x : c.altered) req["altered"].push_back(to_hex(x));
        reqs.push_back(req);
    }
    const nlohmann::json want = q8z_test::run_model("bike_r3_model.py", reqs);
    for (const Combo &combo : combos()) {
        ForcedMembers forced(combo.choice);
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            const nlohmann::json &w = want[i];
            const Keys k = keypair(c.kp_draws);
            EXPECT_EQ(to_hex(k.pk), w["pk"].get<std::string>()) << combo.name << " case " << i;
            EXPECT_EQ(to_hex(k.sk), w["sk"].get<std::string>()) << combo.name << " case " << i;
            const auto [ct, ss] = encaps(c.enc_draws, c.enc_pk.empty() ? k.pk : c.enc_pk);
            EXPECT_EQ(to_hex(ct), w["ct"].get<std::string>()) << combo.name << " case " << i;
            EXPECT_EQ(to_hex(ss), w["ss"].get<std::string>()) << combo.name << " case " << i;
            std::vector<Bytes> cts = {ct};
            cts.insert(cts.end(), c.altered.begin(), c.altered.end());
            for (size_t j = 0; j < cts.size(); ++j) {
                const nlohmann::json &d = w["dec"][j];
                EXPECT_EQ(to_hex(decaps(cts[j], k.sk, c.dec_draws)), d["ss"].get<std::string>()) << combo.name << " " << i << "/" << j;
                b3::e_t e;
                const int rc = b3::decode(&e, cts[j].data(), k.sk.data());
                EXPECT_EQ(rc == 0, d["decoded"].get<bool>()) << combo.name << " " << i << "/" << j;
                const uint8_t* e_bytes = reinterpret_cast<const uint8_t*>(&e.val);
                EXPECT_EQ(to_hex(Bytes(e_bytes, e_bytes + b3::kErrorBytes)), d["e"].get<std::string>()) << combo.name << " " << i << "/" << j;
            }
        }
    }
}

}  // namespace
