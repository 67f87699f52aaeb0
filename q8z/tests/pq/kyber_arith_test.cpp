// Kyber arithmetic: the twiddle tables against their definitions, the reductions, the NTT
// product against the schoolbook product, the encodings, and matrix sampling against rejection
// over Python's XOF streams read from their start.
#include <random>
#include <sstream>
#include <string>

#include "pq-crypto/kyber_90s_r2/kyber51290sr2.h"
#include "pq-crypto/kyber_common/kyber_poly.h"
#include "pq-crypto/kyber_r2/kyber512r2.h"
#include "pq-crypto/kyber_r3/kyber512r3.h"
#include "tests/q8z_test_util.h"

namespace {

using namespace q8z::pq;
using namespace q8z::pq::kyber;
using q8z_test::to_hex;

constexpr int64_t kQ = KYBER_Q;

int64_t mod_q(int64_t a) { return ((a % kQ) + kQ) % kQ; }

int64_t pow_q(int64_t b, int64_t e) {
    int64_t r = 1;
    b = mod_q(b);
    while (e > 0) {
        if (e & 1) r = r * b % kQ;
        b = b * b % kQ;
        e >>= 1;
    }
    return r;
}

int64_t inv_q(int64_t a) { return pow_q(a, kQ - 2); }

const int64_t kR = (int64_t{1} << 16) % kQ;  // Montgomery factor mod q

struct Tables {
    const char *name;
    const std::array<int16_t, 128> &zetas;
    const std::array<int16_t, 128> &zetas_inv;
};

const Tables kTables[] = {
    {"r3", q8z_kyber_512_r3_zetas, q8z_kyber_512_r3_zetas_inv},
    {"r2", KYBER512_zetas, KYBER512_zetas_inv},
    {"90s", KYBER51290S_zetas, KYBER51290S_zetas_inv},
};

class KyberArithTest : public Q8zTest {};

// Each table: zetas[i] R^-1 is 17^brv7(i); zetas_inv[k] undoes the twiddle of the block its
// butterfly inverts (blocks of the last forward layer first); the last entry scales by 1/128 and
// cancels one R^-1. The published tables begin 2285, 2571, 2970, 1812 and 1701, 1807, 1460, 2371.
TEST_F(KyberArithTest, TwiddleTablesFollowTheirDefinition) {
    EXPECT_EQ(pow_q(17, 128), kQ - 1) << "17 is a primitive 256th root of unity";
    auto brv7 = [](int i) {
        int r = 0;
        for (int b = 0; b < 7; ++b) r = (r << 1) | ((i >> b) & 1);
        return r;
    };
    for (const auto &t : kTables) {
        for (int i = 0; i < 128; ++i) {
            ASSERT_GE(t.zetas[i], 0) << t.name;
            ASSERT_LT(t.zetas[i], kQ) << t.name;
            ASSERT_GE(t.zetas_inv[i], 0) << t.name;
            ASSERT_LT(t.zetas_inv[i], kQ) << t.name;
            EXPECT_EQ(mod_q(t.zetas[i] * inv_q(kR)), pow_q(17, brv7(i))) << t.name << " zetas[" << i << "]";
        }
        // The forward transform uses zetas[k] for block b of the layer with 2^l blocks, k = 2^l + b;
        // the inverse walks the layers backwards.
        int k = 0;
        for (int blocks = 64; blocks >= 1; blocks /= 2) {
            for (int b = 0; b < blocks; ++b, ++k) {
                EXPECT_EQ(mod_q(t.zetas_inv[k] * inv_q(kR) % kQ * (t.zetas[blocks + b] * inv_q(kR) % kQ)), 1)
                    << t.name << " zetas_inv[" << k << "]";
            }
        }
        EXPECT_EQ(t.zetas_inv[127], 1441);
        EXPECT_EQ(mod_q(t.zetas_inv[127] * inv_q(kR) * 128), kR) << "1/128 and one factor R";
        EXPECT_EQ((std::vector<int>{t.zetas[0], t.zetas[1], t.zetas[2], t.zetas[3]}), (std::vector<int>{2285, 2571, 2970, 1812}));
        EXPECT_EQ((std::vector<int>{t.zetas_inv[0], t.zetas_inv[1], t.zetas_inv[2], t.zetas_inv[3]}),
                  (std::vector<int>{1701, 1807, 1460, 2371}));
    }
}

TEST_F(KyberArithTest, ScalarReductions) {
    // Montgomery: a R^-1 mod q, |result| < q, over the input range the NTT uses.
    for (int64_t a = -kQ * 32768 + 1; a < kQ * 32768; a += 9973) {
        const int16_t r = montgomery_reduce(static_cast<int32_t>(a));
        ASSERT_EQ(mod_q(r), mod_q(a * inv_q(kR))) << a;
        ASSERT_LT(std::abs(static_cast<int>(r)), kQ) << a;
    }
    for (int a = -32768; a <= 32767; ++a) {
        const int16_t r = barrett_reduce(static_cast<int16_t>(a));
        ASSERT_EQ(mod_q(r), mod_q(a)) << a;
        ASSERT_GE(r, 0);
        ASSERT_LE(r, kQ);
    }
    for (int a = 0; a < 2 * kQ; ++a) ASSERT_EQ(csubq(static_cast<int16_t>(a)), a % kQ);
    for (uint32_t x = 0; x < (1u << 23); ++x) {
        if (div_q(x) != x / kQ) FAIL() << "div_q(" << x << ")";
    }
}

std::vector<int64_t> schoolbook(const int16_t *a, const int16_t *b) {
    std::vector<int64_t> c(KYBER_N, 0);
    for (int i = 0; i < KYBER_N; ++i) {
        for (int j = 0; j < KYBER_N; ++j) {
            const int64_t p = int64_t{a[i]} * b[j];
            if (i + j < KYBER_N) {
                c[i + j] += p;
            } else {
                c[i + j - KYBER_N] -= p;  // X^256 = -1
            }
        }
    }
    for (auto &x : c) x = mod_q(x);
    return c;
}

// NTT, base multiplication and inverse NTT give the schoolbook product in Z_q[X]/(X^256 + 1):
// the pointwise products leave R^-1, the inverse transform's last step multiplies by R.
TEST_F(KyberArithTest, NttProductEqualsSchoolbookProduct) {
    std::mt19937 rng(7);
    for (const auto &t : kTables) {
        for (int round = 0; round < 6; ++round) {
            poly a, b, r;
            for (int i = 0; i < KYBER_N; ++i) {
                // Uniform values, small noise and the largest inputs the KEMs feed the transforms.
                a.coeffs[i] = static_cast<int16_t>(round % 2 ? rng() % kQ : static_cast<int>(rng() % 7) - 3);
                b.coeffs[i] = static_cast<int16_t>(round < 4 ? rng() % kQ : kQ - 1);
            }
            const auto want = schoolbook(a.coeffs, b.coeffs);
            poly_ntt(&a, t.zetas.data());
            poly_ntt(&b, t.zetas.data());
            poly_basemul_montgomery(&r, &a, &b, t.zetas.data());
            poly_reduce(&r);
            poly_invntt_tomont(&r, t.zetas_inv.data());
            for (int i = 0; i < KYBER_N; ++i) ASSERT_EQ(mod_q(r.coeffs[i]), want[i]) << t.name << " coefficient " << i;
        }
        // Forward then inverse: the polynomial times R.
        poly p;
        for (int i = 0; i < KYBER_N; ++i) p.coeffs[i] = static_cast<int16_t>(rng() % kQ);
        const poly orig = p;
        poly_ntt(&p, t.zetas.data());
        poly_invntt_tomont(&p, t.zetas_inv.data());
        for (int i = 0; i < KYBER_N; ++i) ASSERT_EQ(mod_q(p.coeffs[i]), mod_q(orig.coeffs[i] * kR)) << i;
    }
}

TEST_F(KyberArithTest, MessageEncodingAndDecodingThresholds) {
    uint8_t msg[32] = {};
    msg[5] = 0x01;
    poly p;
    poly_frommsg(&p, msg);
    for (int i = 0; i < KYBER_N; ++i) EXPECT_EQ(p.coeffs[i], i == 40 ? 1665 : 0) << i;

    // Bit 1 exactly for coefficients nearer q/2 than 0: 833..2496 (values up to 2q-1 are
    // first brought into range).
    struct Case {
        int16_t coeff;
        int bit;
    } cases[] = {{0, 0}, {832, 0}, {833, 1}, {1665, 1}, {2496, 1}, {2497, 0}, {3328, 0},
                 {3329 + 833, 1}, {3329 + 832, 0}, {2 * 3329 - 1, 0}};
    for (const auto &c : cases) {
        for (auto &x : p.coeffs) x = 0;
        p.coeffs[9] = c.coeff;
        uint8_t out[32];
        poly_tomsg(out, &p);
        EXPECT_EQ(out[1], c.bit << 1) << c.coeff;
    }
}

// 12-bit fields of 3329..4095 decode as they are; encoding brings 0..2q-1 into 0..q-1.
TEST_F(KyberArithTest, TwelveBitEncoding) {
    uint8_t bytes[KYBER_POLYBYTES];
    for (int i = 0; i < KYBER_N / 2; ++i) {
        const int c0 = (i * 37) % 4096, c1 = 4095 - (i * 11) % 800;
        bytes[3 * i] = static_cast<uint8_t>(c0);
        bytes[3 * i + 1] = static_cast<uint8_t>((c0 >> 8) | (c1 << 4));
        bytes[3 * i + 2] = static_cast<uint8_t>(c1 >> 4);
    }
    poly p;
    poly_frombytes(&p, bytes);
    for (int i = 0; i < KYBER_N / 2; ++i) {
        ASSERT_EQ(p.coeffs[2 * i], (i * 37) % 4096);
        ASSERT_EQ(p.coeffs[2 * i + 1], 4095 - (i * 11) % 800);
    }
    for (int i = 0; i < KYBER_N; ++i) p.coeffs[i] = static_cast<int16_t>((i * 53) % (2 * kQ));
    uint8_t enc[KYBER_POLYBYTES];
    poly_tobytes(enc, &p);
    poly back;
    poly_frombytes(&back, enc);
    for (int i = 0; i < KYBER_N; ++i) ASSERT_EQ(back.coeffs[i], (i * 53) % (2 * kQ) % kQ);
}

// Compression to d bits rounds 2^d x / q and decompression rounds q y / 2^d, for every value.
TEST_F(KyberArithTest, CompressionRoundsExactly) {
    auto round_div = [](int64_t num, int64_t den) { return (2 * num + den) / (2 * den); };
    for (int d : {3, 4}) {
        poly p;
        const int bytes = d * KYBER_N / 8;
        for (int base = 0; base < kQ; base += KYBER_N) {
            for (int i = 0; i < KYBER_N; ++i) p.coeffs[i] = static_cast<int16_t>((base + i) % kQ);
            std::vector<uint8_t> out(static_cast<size_t>(bytes));
            poly_compress(out.data(), &p, d);
            poly back;
            poly_decompress(&back, out.data(), d);
            for (int i = 0; i < KYBER_N; ++i) {
                const int64_t x = (base + i) % kQ;
                const int64_t y = round_div(x << d, kQ) % (1 << d);
                ASSERT_EQ(back.coeffs[i], (kQ * y + (1 << (d - 1))) >> d) << "d " << d << " x " << x;
            }
        }
    }
    polyvec v;
    for (int base = 0; base < kQ; base += 2 * KYBER_N) {
        for (int i = 0; i < 2 * KYBER_N; ++i) v.vec[i / KYBER_N].coeffs[i % KYBER_N] = static_cast<int16_t>((base + i) % kQ);
        uint8_t out[KYBER_POLYVECCOMPRESSEDBYTES];
        polyvec_compress(out, &v);
        polyvec back;
        polyvec_decompress(&back, out);
        for (int i = 0; i < 2 * KYBER_N; ++i) {
            const int64_t x = (base + i) % kQ;
            const int64_t y = round_div(x << 10, kQ) % 1024;
            ASSERT_EQ(back.vec[i / KYBER_N].coeffs[i % KYBER_N], (kQ * y + 512) >> 10) << x;
        }
    }
}

// Matrix sampling of each variant equals rejection sampling over the model's XOF stream
// (hashlib SHAKE128, or AES-256-CTR from python3-cryptography) read from its start. The seeds
// include round-3 seeds whose first 504 bytes yield fewer than 256 values for some entry, so the
// block-by-block continuation is exercised.
TEST_F(KyberArithTest, MatrixSamplingEqualsRejectionOverTheXofStream) {
    const std::string script = std::string(R"(
import hashlib, sys
sys.path.insert(0, ")") + Q8Z_PQ_MODEL_DIR + R"(")
import kyber_model as m
def short_entries(rho):
    n = 0
    for x in range(2):
        for y in range(2):
            if len(m.Round3.parse(m.Round3.XOF(rho, x, y, 504))) < 256: n += 1
    return n
seeds = [hashlib.sha256(b"seed %d" % k).digest() for k in range(3)]
found = 0
for k in range(4000):
    rho = hashlib.sha256(b"search %d" % k).digest()
    if short_entries(rho):
        seeds.append(rho); found += 1
        if found == 3: break
for rho in seeds:
    for name in ("r3", "r2", "90s"):
        V = m.VARIANTS[name]
        for t in (0, 1):
            for i in range(2):
                for j in range(2):
                    x, y = (i, j) if t else (j, i)
                    print(name, rho.hex(), t, i, j, short_entries(rho), ",".join(map(str, m.sample_uniform(V, rho, x, y))))
)";
    std::istringstream lines(q8z_test::run_python(script));
    std::string name, rho_hex, coeffs;
    int transposed, i, j, short_count;
    int checked = 0, continued = 0;
    while (lines >> name >> rho_hex >> transposed >> i >> j >> short_count >> coeffs) {
        const auto rho = q8z_test::from_hex(rho_hex);
        polyvec a[2];
        if (name == "r3") {
            ASSERT_Q8Z_OK(kyber_r3::Kem::gen_matrix(a, rho.data(), transposed != 0));
        } else if (name == "r2") {
            ASSERT_Q8Z_OK(kyber_r2::Kem::gen_matrix(a, rho.data(), transposed != 0));
        } else {
            ASSERT_Q8Z_OK(kyber_90s_r2::Kem::gen_matrix(a, rho.data(), transposed != 0));
        }
        std::string got;
        for (int k = 0; k < KYBER_N; ++k) {
            // Round 2 keeps values congruent to the sample but not fully reduced.
            got += (k ? "," : "") + std::to_string(mod_q(a[i].vec[j].coeffs[k]));
        }
        ASSERT_EQ(got, coeffs) << name << " " << rho_hex << " t" << transposed << " [" << i << "][" << j << "]";
        ++checked;
        if (name == "r3" && short_count > 0) ++continued;
    }
    EXPECT_EQ(checked, 6 * 3 * 8);
    EXPECT_GT(continued, 0) << "no seed needed a second XOF read";
}

}  // namespace
