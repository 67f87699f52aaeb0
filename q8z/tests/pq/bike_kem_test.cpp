// BIKE-1 Level 1 rounds 1 and 2 through their entry points: round trips, key layout, failure
// and rejection behaviour, null arguments, failing random draws, and byte-identical agreement
// with the independent Python model (bike_model.py) fed the same draws.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pq-crypto/bike_r1/bike1_l1_r1.h"
#include "pq-crypto/bike_r2/bike1_l1_r2.h"
#include "q8z/kem.h"
#include "tests/pq/kem_test_util.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::derive;
using q8z_test::to_hex;
using Random = q8z_test::ScriptedRandom;

struct Round {
    const char *name;
    const q8z_kem_params *row;
    uint32_t r, rsize, seeds;
    bool implicit_rejection;
};

const Round kRounds[] = {
    {"r1", &q8z_bike1_l1_r1, 10163, 1271, 2, false},
    {"r2", &q8z_bike1_l1_r2, 11779, 1473, 3, true},
};

struct Keys {
    Bytes pk, sk;
};

Keys keypair(const Round &rd, const Bytes &draws) {
    Keys k{Bytes(rd.row->public_key_length), Bytes(rd.row->private_key_length)};
    Random::feed(draws);
    EXPECT_EQ(rd.row->generate_keypair(k.pk.data(), k.sk.data()), 0) << rd.name;
    EXPECT_EQ(Random::draws, 1);
    return k;
}

std::pair<Bytes, Bytes> encaps(const Round &rd, const Bytes &draws, const Bytes &pk) {
    Bytes ct(rd.row->ciphertext_length), ss(32);
    Random::feed(draws);
    EXPECT_EQ(rd.row->encapsulate(ct.data(), ss.data(), pk.data()), 0) << rd.name;
    EXPECT_EQ(Random::draws, 1);
    return {ct, ss};
}

// Decapsulation into a sentinel-filled secret: (return code, secret as left).
std::pair<int, Bytes> decaps(const Round &rd, const Bytes &ct, const Bytes &sk) {
    Bytes ss(32, 0xC5);
    Random::feed({}, 0);  // decapsulation draws nothing
    const int rc = rd.row->decapsulate(ss.data(), ct.data(), sk.data());
    EXPECT_EQ(Random::draws, 0);
    return {rc, ss};
}

Bytes draws_for(const Round &rd, const std::string &label) { return derive(std::string(rd.name) + " " + label, 32 * rd.seeds); }

uint32_t bit(const uint8_t *v, uint32_t i) { return (v[i / 8] >> (i % 8)) & 1; }

class BikeKemTest : public KemTest {};

// Encapsulation and decapsulation agree over many seeds. Public-key halves keep the bits above r
// clear; the secret key's positions are distinct, below r, and exactly the set bits of h0 and h1.
TEST_F(BikeKemTest, RoundTripsOverManySeeds) {
    for (const Round &rd : kRounds) {
        for (int seed = 0; seed < 10; ++seed) {
            const std::string label = "round trip " + std::to_string(seed);
            const Keys k = keypair(rd, draws_for(rd, label + " keys"));
            const auto [ct, ss] = encaps(rd, draws_for(rd, label + " enc"), k.pk);
            const auto [rc, ss_dec] = decaps(rd, ct, k.sk);
            EXPECT_EQ(rc, 0) << rd.name << " seed " << seed;
            EXPECT_EQ(ss_dec, ss) << rd.name << " seed " << seed;

            for (uint32_t half = 0; half < 2; ++half) {
                EXPECT_EQ(k.pk[half * rd.rsize + rd.rsize - 1] & ~7, 0);
                EXPECT_EQ(ct[half * rd.rsize + rd.rsize - 1] & ~7, 0);
                const uint8_t *h = k.sk.data() + 568 + half * rd.rsize;
                std::set<uint32_t> positions;
                for (uint32_t j = 0; j < 71; ++j) {
                    const uint8_t *p = k.sk.data() + 284 * half + 4 * j;
                    positions.insert(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
                }
                EXPECT_EQ(positions.size(), 71u);
                EXPECT_LT(*positions.rbegin(), rd.r);
                uint32_t set = 0;
                for (uint32_t i = 0; i < 8 * rd.rsize; ++i) {
                    if (bit(h, i) == 0) continue;
                    ++set;
                    EXPECT_EQ(positions.count(i), 1u) << rd.name << " bit " << i;
                }
                EXPECT_EQ(set, 71u);
            }
        }
    }
}

// Round 1: a ciphertext that does not decode to an error of weight 134 fails and leaves the
// secret unwritten (one flipped bit in either half, the zero ciphertext, whose syndrome is zero
// and decodes to the zero error). The decoder itself gives the error vector back for a valid
// ciphertext and zero for the zero ciphertext.
TEST_F(BikeKemTest, Round1UndecodableCiphertextFails) {
    const Round &rd = kRounds[0];
    using B = q8z::pq::bike_r1::Bike;
    const Bytes enc_draws = draws_for(rd, "fail enc");
    const Keys k = keypair(rd, draws_for(rd, "fail keys"));
    const auto [ct, ss] = encaps(rd, enc_draws, k.pk);

    for (uint32_t flip : {5u, 8 * rd.rsize + 100, 8 * rd.rsize - 6}) {
        Bytes bad = ct;
        bad[flip / 8] ^= static_cast<uint8_t>(1 << (flip % 8));
        const auto [rc, ss_bad] = decaps(rd, bad, k.sk);
        EXPECT_EQ(rc, -1) << flip;
        EXPECT_EQ(ss_bad, Bytes(32, 0xC5)) << flip;
    }
    const Bytes zero(rd.row->ciphertext_length, 0);
    const auto [rc0, ss0] = decaps(rd, zero, k.sk);
    EXPECT_EQ(rc0, -1);
    EXPECT_EQ(ss0, Bytes(32, 0xC5));

    // The error of the encapsulation, regenerated from seed 0, is what the decoder finds.
    q8z::pq::aes_ctr_prf_state prf;
    ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&prf, q8z::pq::kMaxAesInvocations, enc_draws.data()), 0);
    std::vector<uint64_t> packed(512);
    std::vector<uint32_t> wlist(134);
    ASSERT_EQ((q8z::pq::BIKE1_L1_R1_generate_sparse_rep<134, 2 * B::kR, 4096>(packed.data(), wlist.data(), &prf)), 0);
    Bytes split(2 * B::kRSize), decoded(2 * B::kRSize);
    q8z::pq::BIKE1_L1_R1_split_e(split.data(), reinterpret_cast<const uint8_t *>(packed.data()));
    B::syndrome_t s{};
    ASSERT_EQ(q8z::pq::BIKE1_L1_R1_compute_syndrome(s.data(), ct.data(), k.sk.data()), 0);
    ASSERT_EQ(q8z::pq::BIKE1_L1_R1_decode(decoded.data(), s.data(), ct.data(), k.sk.data()), 0);
    EXPECT_EQ(decoded, split);

    ASSERT_EQ(B::compute_syndrome(s.data(), zero.data(), k.sk.data()), 0);
    EXPECT_EQ(B::r_bits_vector_weight(reinterpret_cast<const uint8_t *>(s.data())), 0u);
    ASSERT_EQ(B::decode(decoded.data(), s.data(), zero.data(), k.sk.data()), 0);
    EXPECT_EQ(decoded, Bytes(2 * B::kRSize, 0));

    // The shared secret is the parallel hash of that packed error, recomputed with hashlib: eight
    // 239-byte slices and the 629-byte remainder.
    const auto *pb = reinterpret_cast<const uint8_t *>(packed.data());
    const std::string want = q8z_test::run_python("import hashlib\nm = bytes.fromhex('" + to_hex(pb, 2541) + R"(')
ys = b''.join(hashlib.sha384(m[239 * i:239 * (i + 1)]).digest() for i in range(8))
print(hashlib.sha384(ys + m[1912:]).hexdigest()[:64])
)");
    EXPECT_EQ(to_hex(ss), want);
}

// Round 2: a ciphertext that does not decode, or does not re-encrypt to its error, gives success
// and SHA-384(sigma0 || sigma1 || ct) truncated to 32 bytes, recomputed with hashlib from the
// private key; two different bad ciphertexts give two different secrets.
TEST_F(BikeKemTest, Round2RejectionSecret) {
    const Round &rd = kRounds[1];
    const Keys k = keypair(rd, draws_for(rd, "reject keys"));
    const auto [ct, ss] = encaps(rd, draws_for(rd, "reject enc"), k.pk);
    std::vector<Bytes> bad_cts;
    for (uint32_t flip : {0u, 7u, 8 * rd.rsize + 3, 8 * rd.rsize - 1 /* above r */}) {
        Bytes bad = ct;
        bad[flip / 8] ^= static_cast<uint8_t>(1 << (flip % 8));
        bad_cts.push_back(bad);
    }
    bad_cts.push_back(Bytes(rd.row->ciphertext_length, 0));
    std::ostringstream py;
    py << "import hashlib\nsk = bytes.fromhex('" << to_hex(k.sk) << "')\nfor ct in [";
    for (const auto &b : bad_cts) py << "'" << to_hex(b) << "',";
    py << "]:\n    print(hashlib.sha384(sk[568 + 2 * 1473:568 + 4 * 1473] + bytes.fromhex(ct)).hexdigest()[:64])\n";
    std::istringstream lines(q8z_test::run_python(py.str()));
    std::set<Bytes> seen;
    for (const auto &bad : bad_cts) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want));
        const auto [rc, ss_bad] = decaps(rd, bad, k.sk);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(to_hex(ss_bad), want);
        EXPECT_NE(ss_bad, ss);
        seen.insert(ss_bad);
    }
    EXPECT_EQ(seen.size(), bad_cts.size());
}

// Round 2 encapsulation draws 96 bytes but depends only on bytes 32 to 63 and the public key.
TEST_F(BikeKemTest, Round2EncapsulationUsesOnlySeed1) {
    const Round &rd = kRounds[1];
    const Keys k = keypair(rd, draws_for(rd, "seed1 keys"));
    const Bytes base = draws_for(rd, "seed1 enc");
    Bytes other = derive("seed1 other", 96);
    std::copy(base.begin() + 32, base.begin() + 64, other.begin() + 32);
    const auto a = encaps(rd, base, k.pk);
    const auto b = encaps(rd, other, k.pk);
    EXPECT_EQ(a, b);
    Bytes third = base;
    third[40] ^= 1;
    EXPECT_NE(encaps(rd, third, k.pk).first, a.first);
}

// Round 2 reports the first null argument with Q8Z_ERR_NULL, in the order sk, pk (key pair); pk,
// ct, ss (encapsulation); sk, ct, ss (decapsulation): which check fired shows in its site text.
TEST_F(BikeKemTest, Round2NullArgumentsInOrder) {
    Bytes pk(2946), sk(6460), ct(2946), ss(32);
    Random::feed(Bytes(256, 1));
    auto site = [](int rc) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(q8z_errno, Q8Z_ERR_NULL);
        return std::string(q8z_debug_str_get());
    };
    const std::string kp_sk = site(BIKE1_L1_R2_crypto_kem_keypair(pk.data(), nullptr));
    const std::string kp_pk = site(BIKE1_L1_R2_crypto_kem_keypair(nullptr, sk.data()));
    EXPECT_NE(kp_sk, kp_pk);
    EXPECT_EQ(site(BIKE1_L1_R2_crypto_kem_keypair(nullptr, nullptr)), kp_sk);

    const std::string enc_pk = site(BIKE1_L1_R2_crypto_kem_enc(ct.data(), ss.data(), nullptr));
    const std::string enc_ct = site(BIKE1_L1_R2_crypto_kem_enc(nullptr, ss.data(), pk.data()));
    const std::string enc_ss = site(BIKE1_L1_R2_crypto_kem_enc(ct.data(), nullptr, pk.data()));
    EXPECT_EQ(std::set<std::string>({enc_pk, enc_ct, enc_ss}).size(), 3u);
    EXPECT_EQ(site(BIKE1_L1_R2_crypto_kem_enc(nullptr, nullptr, nullptr)), enc_pk);
    EXPECT_EQ(site(BIKE1_L1_R2_crypto_kem_enc(nullptr, nullptr, pk.data())), enc_ct);

    const std::string dec_sk = site(BIKE1_L1_R2_crypto_kem_dec(ss.data(), ct.data(), nullptr));
    const std::string dec_ct = site(BIKE1_L1_R2_crypto_kem_dec(ss.data(), nullptr, sk.data()));
    const std::string dec_ss = site(BIKE1_L1_R2_crypto_kem_dec(nullptr, ct.data(), sk.data()));
    EXPECT_EQ(std::set<std::string>({dec_sk, dec_ct, dec_ss}).size(), 3u);
    EXPECT_EQ(site(BIKE1_L1_R2_crypto_kem_dec(nullptr, nullptr, nullptr)), dec_sk);
    EXPECT_EQ(site(BIKE1_L1_R2_crypto_kem_dec(nullptr, nullptr, sk.data())), dec_ct);

    EXPECT_EQ(Random::draws, 0);
    EXPECT_EQ(pk, Bytes(2946, 0));
    EXPECT_EQ(sk, Bytes(6460, 0));
}

// A failing random source fails key pair and encapsulation with its own error before anything
// is written; decapsulation draws nothing.
TEST_F(BikeKemTest, FailingRandomSource) {
    for (const Round &rd : kRounds) {
        const auto &r = *rd.row;
        const Keys k = keypair(rd, draws_for(rd, "failing keys"));
        const auto [ct, ss] = encaps(rd, draws_for(rd, "failing enc"), k.pk);
        Bytes pk(r.public_key_length, 0xA5), sk(r.private_key_length, 0xA5);
        Random::feed(draws_for(rd, "x"), 0);
        EXPECT_Q8Z_FAIL(r.generate_keypair(pk.data(), sk.data()), Q8Z_ERR_RDRAND_FAILED);
        EXPECT_EQ(pk, Bytes(r.public_key_length, 0xA5));
        EXPECT_EQ(sk, Bytes(r.private_key_length, 0xA5));
        Bytes ct2(r.ciphertext_length, 0x5A), ss2(32, 0x5A);
        Random::feed(draws_for(rd, "x"), 0);
        EXPECT_Q8Z_FAIL(r.encapsulate(ct2.data(), ss2.data(), k.pk.data()), Q8Z_ERR_RDRAND_FAILED);
        EXPECT_EQ(ct2, Bytes(r.ciphertext_length, 0x5A));
        EXPECT_EQ(ss2, Bytes(32, 0x5A));
        const auto [rc, ss_dec] = decaps(rd, ct, k.sk);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ss_dec, ss);
    }
}

// The decoder on its own: whether the final syndrome is zero, and the error vector it leaves.
struct Decoded {
    bool decoded;
    Bytes e;
};
template <class B>
Decoded run_decoder(const Bytes &ct, const Bytes &sk) {
    typename B::syndrome_t s{};
    Decoded d{false, Bytes(2 * B::kRSize)};
    EXPECT_EQ(B::compute_syndrome(s.data(), ct.data(), sk.data()), 0);
    d.decoded = B::decode(d.e.data(), s.data(), ct.data(), sk.data()) == 0;
    return d;
}

// A ciphertext that is an error vector alone (m = 0) of the given weight: heavier than the
// decoder is built for, so that its thresholds and corrective steps decide the outcome.
Bytes heavy_error(const Round &rd, const std::string &label, uint32_t weight) {
    Bytes ct(2 * rd.rsize, 0);
    const Bytes pick = derive(label, 8 * weight);
    std::set<uint32_t> used;
    for (size_t i = 0; used.size() < weight && i + 4 <= pick.size(); i += 4) {
        const uint32_t v = (pick[i] | pick[i + 1] << 8 | pick[i + 2] << 16) % (2 * rd.r);
        if (!used.insert(v).second) continue;
        const uint32_t half = v / rd.r, pos = v % rd.r;
        ct[half * rd.rsize + pos / 8] |= static_cast<uint8_t>(1 << (pos % 8));
    }
    return ct;
}

// Key pairs, ciphertexts and secrets agree byte for byte with the model for both rounds, also
// when decapsulating altered ciphertexts (a flipped bit, overwritten bytes, a bit above r in the
// last byte of c0, the zero ciphertext, 25 extra errors, pure error vectors of weight 134 to 200)
// and when encapsulating to a public key of random bytes. The decoder's own result (final
// syndrome zero or not, the error vector it leaves) agrees for every one of them.
TEST_F(BikeKemTest, MatchesTheIndependentModel) {
    nlohmann::json cases = nlohmann::json::array();
    struct Run {
        Keys keys;
        Bytes ct, ss;
        std::vector<std::pair<int, Bytes>> decs;
        std::vector<Decoded> decoder;
    };
    std::vector<Run> runs;
    for (const Round &rd : kRounds) {
        for (int c = 0; c < 3; ++c) {
            const std::string label = "model " + std::to_string(c);
            const Bytes kd = draws_for(rd, label + " keys"), ed = draws_for(rd, label + " enc");
            Run run;
            run.keys = keypair(rd, kd);
            Bytes enc_pk = run.keys.pk;
            if (c == 2) enc_pk = derive(std::string(rd.name) + " hostile pk", rd.row->public_key_length);
            std::tie(run.ct, run.ss) = encaps(rd, ed, enc_pk);

            std::vector<Bytes> altered;
            const Bytes pick = derive(std::string(rd.name) + label + " alter", 16);
            Bytes flipped = run.ct;
            const uint32_t flip = (pick[0] | pick[1] << 8 | pick[2] << 16) % (8 * rd.row->ciphertext_length);
            flipped[flip / 8] ^= static_cast<uint8_t>(1 << (flip % 8));
            altered.push_back(flipped);
            Bytes overwritten = run.ct;
            for (int i = 0; i < 4; ++i) overwritten[(pick[4 + 2 * i] | pick[5 + 2 * i] << 8) % overwritten.size()] ^= pick[12 + i] | 1;
            altered.push_back(overwritten);
            Bytes high = run.ct;
            high[rd.rsize - 1] |= 0x80;
            altered.push_back(high);
            altered.push_back(Bytes(rd.row->ciphertext_length, 0));
            Bytes noisy = run.ct;
            const Bytes more = derive(std::string(rd.name) + label + " noise", 100);
            for (int i = 0; i < 25; ++i) {
                const uint32_t pos = (more[4 * i] | more[4 * i + 1] << 8) % rd.r + (more[4 * i + 2] & 1) * 8 * rd.rsize;
                noisy[pos / 8] ^= static_cast<uint8_t>(1 << (pos % 8));
            }
            altered.push_back(noisy);
            for (uint32_t w : {134u + 20u * static_cast<uint32_t>(c), 175u + 12u * static_cast<uint32_t>(c)}) {
                altered.push_back(heavy_error(rd, std::string(rd.name) + label + " heavy " + std::to_string(w), w));
            }

            run.decs.push_back(decaps(rd, run.ct, run.keys.sk));
            for (const auto &a : altered) run.decs.push_back(decaps(rd, a, run.keys.sk));
            altered.insert(altered.begin(), run.ct);
            for (const auto &a : altered) {
                run.decoder.push_back(rd.r == 10163 ? run_decoder<q8z::pq::bike_r1::Bike>(a, run.keys.sk)
                                                    : run_decoder<q8z::pq::bike_r2::Bike>(a, run.keys.sk));
            }
            altered.erase(altered.begin());
            nlohmann::json jc = {{"round", rd.name}, {"keypair_draws", to_hex(kd)}, {"enc_draws", to_hex(ed)}};
            if (c == 2) jc["pk"] = to_hex(enc_pk);
            jc["altered"] = nlohmann::json::array();
            for (const auto &a : altered) jc["altered"].push_back(to_hex(a));
            cases.push_back(jc);
            runs.push_back(std::move(run));
        }
    }
    const auto model = q8z_test::run_model("bike_model.py", cases);
    ASSERT_EQ(model.size(), runs.size());
    int failures_seen = 0, successes_seen = 0, undecoded_seen = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        const auto &m = model[k];
        const auto &run = runs[k];
        const std::string what = cases[k]["round"].get<std::string>() + " case " + std::to_string(k);
        EXPECT_EQ(to_hex(run.keys.pk), m["pk"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(run.keys.sk), m["sk"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(run.ct), m["ct"].get<std::string>()) << what;
        EXPECT_EQ(to_hex(run.ss), m["ss"].get<std::string>()) << what;
        ASSERT_EQ(m["dec"].size(), run.decs.size());
        for (size_t d = 0; d < run.decs.size(); ++d) {
            const auto &[rc, ss] = run.decs[d];
            EXPECT_EQ(rc, m["dec"][d]["rc"].get<int>()) << what << " decapsulation " << d;
            EXPECT_EQ(run.decoder[d].decoded, m["dec"][d]["decoded"].get<bool>()) << what << " decoding " << d;
            EXPECT_EQ(to_hex(run.decoder[d].e), m["dec"][d]["e"].get<std::string>()) << what << " decoding " << d;
            undecoded_seen += run.decoder[d].decoded ? 0 : 1;
            if (rc == 0) {
                EXPECT_EQ(to_hex(ss), m["dec"][d]["ss"].get<std::string>()) << what << " decapsulation " << d;
                ++successes_seen;
            } else {
                EXPECT_EQ(ss, Bytes(32, 0xC5)) << what << " decapsulation " << d;
                ++failures_seen;
            }
        }
    }
    EXPECT_GT(failures_seen, 0);
    EXPECT_GT(successes_seen, 0);
    EXPECT_GT(undecoded_seen, 0);
}

}  // namespace
