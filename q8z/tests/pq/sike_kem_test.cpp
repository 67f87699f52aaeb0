// The SIKEp434r3 and SIKEp503r1 KEMs through their entry points: byte-identical results with the
// independent Python model (sike_model.py) fed the same draws, implicit rejection against
// SHAKE256 (hashlib) and cSHAKE256 (pycryptodome), fresh encapsulations, key layout, the twins
// on and off, failing draws and FIPS mode.
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pq-crypto/q8z_pq.h"
#include "q8z/hash.h"
#include "q8z/kem.h"
#include "tests/pq/kem_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::derive;
using q8z_test::to_hex;
using Random = q8z_test::ScriptedRandom;

struct Sike {
    const char *set;
    const char *site;  // the KEM source in the error texts
    size_t pk, sk, ct, msg, scalar;
    uint8_t scalar_max;
    int (*keypair)(uint8_t *, uint8_t *);
    int (*enc)(uint8_t *, uint8_t *, const uint8_t *);
    int (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
    // The rejection secrets of the s || ct strings, computed in one Python process: SHAKE256
    // (hashlib) for p434, cSHAKE256 with customisation 1 (pycryptodome) for p503.
    std::vector<std::string> rejections(const std::vector<Bytes> &inputs) const {
        std::string script = "import hashlib\nfrom Cryptodome.Hash import cSHAKE256\n";
        for (const Bytes &in : inputs) {
            const std::string data = "bytes.fromhex('" + to_hex(in) + "')";
            script += std::string(set) == "p434"
                          ? "print(hashlib.shake_256(" + data + ").hexdigest(16))\n"
                          : "print(cSHAKE256.new(data=" + data + ", custom=b'\\x01\\x00').read(16).hex())\n";
        }
        std::vector<std::string> out;
        std::istringstream lines(q8z_test::run_python(script));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
};

const Sike kSikes[] = {
    {"p434", "pq-crypto/sike_r3/sikep434r3_kem", 330, 374, 346, 16, 28, 0x01, q8z_sike_p434_r3_crypto_kem_keypair,
     q8z_sike_p434_r3_crypto_kem_enc, q8z_sike_p434_r3_crypto_kem_dec},
    {"p503", "pq-crypto/sike_r1/sike_r1_kem", 378, 434, 402, 24, 32, 0x0F, SIKE_P503_r1_crypto_kem_keypair,
     SIKE_P503_r1_crypto_kem_enc, SIKE_P503_r1_crypto_kem_dec},
};

struct SikeRun {
    Bytes pk, sk, ct, ss, ss_dec;
};

// Key pair and encapsulation from the given draws, then (unless told not to) decapsulation, which
// draws nothing.
SikeRun round_trip(const Sike &k, const Bytes &kp_draws, const Bytes &enc_draws, bool decapsulate = true) {
    SikeRun r{Bytes(k.pk), Bytes(k.sk), Bytes(k.ct), Bytes(16), Bytes(16)};
    Random::feed(kp_draws);
    EXPECT_EQ(k.keypair(r.pk.data(), r.sk.data()), 0);
    EXPECT_EQ(Random::draws, 2);
    Random::feed(enc_draws);
    EXPECT_EQ(k.enc(r.ct.data(), r.ss.data(), r.pk.data()), 0);
    EXPECT_EQ(Random::draws, 1);
    if (!decapsulate) return r;
    Random::feed({});
    EXPECT_EQ(k.dec(r.ss_dec.data(), r.ct.data(), r.sk.data()), 0);
    EXPECT_EQ(Random::draws, 0);
    return r;
}

Bytes sub(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

class SikeKemTest : public KemTest {};
class SikeKemModelTest : public KemTest {};
class SikeKemRejectionTest : public KemTest {};

// The model, fed the same draws, gives the same public and private keys, ciphertext, shared
// secrets of encapsulation and decapsulation and, for a changed byte of c0 and of c1, the same
// rejection secrets; the private key is s || Bob's scalar || pk.
TEST_F(SikeKemModelTest, MatchesTheIndependentModel) {
    nlohmann::json cases = nlohmann::json::array();
    std::vector<SikeRun> runs;
    std::vector<std::vector<Bytes>> decs;
    for (const Sike &k : kSikes) {
        const std::string tag = std::string("sike model ") + k.set;
        const Bytes kp = derive(tag + " kp", k.msg + k.scalar), enc = derive(tag + " enc", k.msg);
        const SikeRun r = round_trip(k, kp, enc);
        EXPECT_EQ(r.ss_dec, r.ss);
        EXPECT_EQ(sub(r.sk, 0, k.msg), sub(kp, 0, k.msg));
        EXPECT_EQ(sub(r.sk, k.msg + k.scalar, k.pk), r.pk);
        std::vector<Bytes> altered = {r.ct, r.ct};
        altered[0][17] ^= 0x40;       // c0
        altered[1][k.pk + 3] ^= 0x01;  // c1
        std::vector<Bytes> got;
        nlohmann::json alt = nlohmann::json::array();
        for (const Bytes &a : altered) {
            Bytes ss(16);
            EXPECT_EQ(k.dec(ss.data(), a.data(), r.sk.data()), 0);
            EXPECT_NE(ss, r.ss);
            got.push_back(ss);
            alt.push_back(to_hex(a));
        }
        cases.push_back({{"op", "kem"}, {"set", k.set}, {"kp", to_hex(kp)}, {"enc", to_hex(enc)}, {"altered", alt}});
        runs.push_back(r);
        decs.push_back(got);
    }
    const nlohmann::json want = q8z_test::run_model("sike_model.py", cases);
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(to_hex(runs[i].pk), want[i]["pk"].get<std::string>()) << kSikes[i].set;
        EXPECT_EQ(to_hex(runs[i].sk), want[i]["sk"].get<std::string>()) << kSikes[i].set;
        EXPECT_EQ(to_hex(runs[i].ct), want[i]["ct"].get<std::string>()) << kSikes[i].set;
        EXPECT_EQ(to_hex(runs[i].ss), want[i]["ss"].get<std::string>()) << kSikes[i].set;
        EXPECT_EQ(to_hex(runs[i].ss_dec), want[i]["ss_dec"].get<std::string>()) << kSikes[i].set;
        for (size_t a = 0; a < decs[i].size(); ++a) {
            EXPECT_EQ(to_hex(decs[i][a]), want[i]["ss_altered"][a].get<std::string>());
        }
    }
}

// A changed byte of c0 or c1 gives success with the hash of s || changed ciphertext (SHAKE256 for
// p434, cSHAKE256 with customisation 1 for p503); two encapsulations to one key differ; a hostile
// public key of all ones is encapsulated to without error.
TEST_F(SikeKemRejectionTest, ImplicitRejectionAndFreshEncapsulations) {
    for (const Sike &k : kSikes) {
        const std::string tag = std::string("sike rej ") + k.set;
        const SikeRun r = round_trip(k, derive(tag + " kp", k.msg + k.scalar), derive(tag + " enc", k.msg), false);
        const SikeRun r2 = [&] {
            SikeRun x = r;
            Random::feed(derive(tag + " enc 2", k.msg));
            EXPECT_EQ(k.enc(x.ct.data(), x.ss.data(), x.pk.data()), 0);
            return x;
        }();
        EXPECT_NE(r2.ct, r.ct);
        EXPECT_NE(r2.ss, r.ss);
        const Bytes hostile_pk(k.pk, 0xFF);
        Bytes hostile_ct(k.ct), hostile_ss(16);
        Random::feed(derive(tag + " enc 3", k.msg));
        EXPECT_EQ(k.enc(hostile_ct.data(), hostile_ss.data(), hostile_pk.data()), 0);
        std::vector<Bytes> inputs;
        std::vector<std::string> got;
        // The last bytes of c0 and c1 changed, and a hostile ciphertext of all ones (every
        // coordinate above p).
        for (size_t pos : {k.pk - 1, k.ct - 1, k.ct}) {
            Bytes bad = r.ct;
            if (pos < k.ct) bad[pos] ^= 0x80;
            else bad.assign(k.ct, 0xFF);
            Bytes ss(16);
            EXPECT_EQ(k.dec(ss.data(), bad.data(), r.sk.data()), 0);
            got.push_back(to_hex(ss));
            Bytes s_ct = sub(r.sk, 0, k.msg);
            s_ct.insert(s_ct.end(), bad.begin(), bad.end());
            inputs.push_back(s_ct);
        }
        EXPECT_EQ(got, k.rejections(inputs)) << k.set;
    }
}

// With every draw all ones, the scalar's last byte is exactly its mask (private-key byte 43 of
// p434 is 0x01, byte 55 of p503 is 0x0F).
TEST_F(SikeKemTest, ScalarLastByteIsMasked) {
    for (const Sike &k : kSikes) {
        Bytes pk(k.pk), sk(k.sk);
        Random::feed(Bytes(k.msg + k.scalar, 0xFF));
        ASSERT_EQ(k.keypair(pk.data(), sk.data()), 0);
        EXPECT_EQ(sk[k.msg + k.scalar - 1], k.scalar_max) << k.set;
        EXPECT_EQ(sub(sk, k.msg, k.scalar - 1), Bytes(k.scalar - 1, 0xFF)) << k.set;
    }
}

// The p434 KEM gives the same bytes with the BMI2/ADX twins on and off.
TEST_F(SikeKemTest, P434BytesDoNotDependOnThePath) {
    if (!q8z_cpu_supports_sikep434r3_asm()) GTEST_SKIP() << "no BMI2/ADX";
    const Sike &k = kSikes[0];
    SikeRun runs[2];
    for (int on = 0; on < 2; ++on) {
        if (on) {
            ASSERT_EQ(q8z_pq_init(), 0);
            ASSERT_TRUE(q8z_sikep434r3_asm_is_enabled());
        } else {
            q8z_disable_sikep434r3_asm();
        }
        runs[on] = round_trip(k, derive("sike path kp", 44), derive("sike path enc", 16));
    }
    ASSERT_EQ(q8z_pq_init(), 0);
    EXPECT_EQ(runs[0].pk, runs[1].pk);
    EXPECT_EQ(runs[0].sk, runs[1].sk);
    EXPECT_EQ(runs[0].ct, runs[1].ct);
    EXPECT_EQ(runs[0].ss, runs[1].ss);
    EXPECT_EQ(runs[0].ss_dec, runs[1].ss_dec);
}

// A failing random source fails the key pair at each of its two draws and encapsulation at its
// draw, with the source's error; decapsulation draws nothing and still succeeds.
TEST_F(SikeKemTest, FailingDraws) {
    for (const Sike &k : kSikes) {
        const SikeRun good = round_trip(k, derive(std::string("sike fail ") + k.set, k.msg + k.scalar),
                                        derive(std::string("sike fail enc ") + k.set, k.msg), false);
        Bytes pk(k.pk), sk(k.sk), ct(k.ct), ss(16);
        for (int draw = 0; draw < 2; ++draw) {
            Random::feed(Bytes(k.msg + k.scalar, 7), draw);
            EXPECT_Q8Z_FAIL(k.keypair(pk.data(), sk.data()), Q8Z_ERR_RDRAND_FAILED);
            EXPECT_EQ(Random::draws, draw + 1);
        }
        Random::feed(Bytes(k.msg, 7), 0);
        EXPECT_Q8Z_FAIL(k.enc(ct.data(), ss.data(), good.pk.data()), Q8Z_ERR_RDRAND_FAILED);
        Random::feed({}, 0);
        EXPECT_EQ(k.dec(ss.data(), good.ct.data(), good.sk.data()), 0);
        EXPECT_EQ(ss, good.ss);
    }
}

// In FIPS mode every entry point fails with Q8Z_ERR_PQ_DISABLED at its KEM source, draws nothing
// and leaves its outputs untouched.
TEST_F(SikeKemTest, FipsModeFailsEveryEntryPoint) {
    ASSERT_EQ(q8z_fips_mode_set_for_testing(true), 0);
    for (const Sike &k : kSikes) {
        Bytes pk(k.pk, 1), sk(k.sk, 2), ct(k.ct, 3), ss(16, 4);
        Random::feed(Bytes(1000, 9));
        auto disabled = [&](int rc) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_PQ_DISABLED");
            EXPECT_NE(std::string(q8z_debug_str_get()).find(k.site), std::string::npos) << q8z_debug_str_get();
        };
        disabled(k.keypair(pk.data(), sk.data()));
        disabled(k.enc(ct.data(), ss.data(), pk.data()));
        disabled(k.dec(ss.data(), ct.data(), sk.data()));
        EXPECT_EQ(Random::draws, 0);
        EXPECT_TRUE(pk == Bytes(k.pk, 1) && sk == Bytes(k.sk, 2) && ct == Bytes(k.ct, 3) && ss == Bytes(16, 4));
    }
}

}  // namespace
