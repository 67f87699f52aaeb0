// BIKE round 3 below the KEM: every member of every slot against the portable one on random
// inputs, products and inverses against Python big-integer arithmetic (bike_r3_model.py), the
// k-fold squaring chain, sampling against the model's PRF draws, and the decoder's thresholds,
// rotations and outcomes.
#include <algorithm>
#include <set>

#include "pq-crypto/bike_r3/bike_r3.h"
#include "tests/pq/bike_r3_util.h"
#include "tests/pq/kem_test_util.h"

namespace {

using namespace q8z_test::bike_r3;
using q8z_test::Bytes;
using q8z_test::from_hex;
using q8z_test::to_hex;

// Compares exactly n words, so the caller's n decides what counts: kRQw covers the words that hold
// the r coefficients, kPadQw also covers the padding behind them.
bool words_equal(const uint64_t *a, const uint64_t *b, size_t n) { return std::equal(a, a + n, b); }

// Coefficient i sits in word i / 64 at bit i % 64, so i = 77 reads bit 13 of word 1. The index is
// not checked against the array's length.
bool bit(const uint64_t *v, uint64_t i) { return (v[i / 64] >> (i % 64)) & 1; }

class BikeR3ArithTest : public Q8zTest {};

// ---- arithmetic members ----

TEST_F(BikeR3ArithTest, BaseProductsAgree) {
    if (!q8z_cpu_supports_bike_r3_pclmul()) GTEST_SKIP() << "no PCLMULQDQ";
    std::mt19937_64 rng(1);
    for (int round = 0; round < 50; ++round) {
        // port has to start at zero because the partial products are XORed into it. pclmul stays
        // uninitialised, since that member has to write all 16 words itself.
        uint64_t a[8], b[8], port[16] = {}, pclmul[16];
        for (int i = 0; i < 8; ++i) {
            a[i] = rng();
            b[i] = rng();
        }
        if (round == 0) std::fill(a, a + 8, ~uint64_t{0});  // every top bit too
        if (round == 1) std::fill(b, b + 8, ~uint64_t{0});
        // Schoolbook over the 64-bit portable base product.
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 8; ++j) {
                uint64_t p[2];
                b3::gf2x_mul_base_port(p, &a[i], &b[j]);
                // XOR is addition over GF(2), so partial products never carry into further words.
                // The 128 bits of a[i] * b[j] belong to words i + j and i + j + 1, at most 7 + 7 +
                // 1 = 15.
                port[i + j] ^= p[0];
                port[i + j + 1] ^= p[1];
            }
        }
        b3::gf2x_mul_base_pclmul(pclmul, a, b);
        ASSERT_TRUE(words_equal(port, pclmul, 16)) << round;
    }
}

// The adders at every half length of the recursion, including 1, 2 and 4 words, which a vector
// adder hands to the portable one instead of stopping.
TEST_F(BikeR3ArithTest, KaratsubaAddersAgreeAtEveryLength) {
    std::mt19937_64 rng(2);
    // Each pointer takes its type from the portable function, so a vector adder with a different
    // signature would not compile into the table.
    struct Adders {
        decltype(&b3::karatzuba_add1_port) add1;
        decltype(&b3::karatzuba_add2_port) add2;
        decltype(&b3::karatzuba_add3_port) add3;
    };
    // The portable set must stay first: the loop below takes its reference values from the first
    // entry.
    std::vector<std::pair<std::string, Adders>> members = {
        {"port", {b3::karatzuba_add1_port, b3::karatzuba_add2_port, b3::karatzuba_add3_port}}};
    if (q8z_cpu_supports_bike_r3_avx2()) {
        members.push_back({"avx2", {b3::karatzuba_add1_avx2, b3::karatzuba_add2_avx2, b3::karatzuba_add3_avx2}});
    }
    if (q8z_cpu_supports_bike_r3_avx512()) {
        members.push_back(
            {"avx512", {b3::karatzuba_add1_avx512, b3::karatzuba_add2_avx512, b3::karatzuba_add3_avx512}});
    }
    for (uint64_t len : {1, 2, 3, 4, 8, 12, 16, 32, 64, 128}) {
        // len is half an operand: a and b hold two halves of len words, c holds four quarters, and
        // mid is one quarter long. For len = 128, c therefore has 512 words.
        std::vector<uint64_t> a(2 * len), b(2 * len), c(4 * len), mid(len);
        for (auto *v : {&a, &b, &c, &mid}) std::generate(v->begin(), v->end(), rng);
        std::vector<uint64_t> ref_alah, ref_blbh, ref_z, ref_c;
        for (const auto &[name, m] : members) {
            // add3 updates its first argument in place, so every member works on its own copy of
            // c. The untouched c is also what the definitions below are checked against.
            std::vector<uint64_t> alah(len), blbh(len), z(len), cc = c;
            m.add1(alah.data(), blbh.data(), a.data(), b.data(), len);
            m.add2(z.data(), a.data(), b.data(), len);
            m.add3(cc.data(), mid.data(), len);
            if (ref_c.empty()) {
                ref_alah = alah, ref_blbh = blbh, ref_z = z, ref_c = cc;
                for (uint64_t i = 0; i < len; ++i) {  // the definitions
                    ASSERT_EQ(alah[i], a[i] ^ a[len + i]);
                    ASSERT_EQ(z[i], a[i] ^ b[i]);
                    // Both middle quarters are built from the values c had before the call. An
                    // adder that reused an already updated quarter would fail one of these two
                    // checks.
                    ASSERT_EQ(cc[len + i], c[len + i] ^ c[i] ^ mid[i]);
                    ASSERT_EQ(cc[2 * len + i], c[2 * len + i] ^ c[3 * len + i] ^ mid[i]);
                }
            }
            EXPECT_TRUE(alah == ref_alah && blbh == ref_blbh && z == ref_z && cc == ref_c) << name << " len " << len;
        }
    }
}

// Three comparisons on the same random polynomial: squares between the two base members,
// reductions on an unrelated random double-width input, and k-fold squarings, whose portable
// result is also checked against the index permutation it stands for.
TEST_F(BikeR3ArithTest, SquaresReductionsAndKFoldSquaresAgree) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 4; ++round) {
        const b3::pad_r_t a = random_poly(rng);
        b3::dbl_pad_r_t sq_port{}, sq_pclmul{};
        b3::gf2x_sqr_port(&sq_port, &a);
        if (q8z_cpu_supports_bike_r3_pclmul()) {
            b3::gf2x_sqr_pclmul(&sq_pclmul, &a);
            EXPECT_TRUE(words_equal(sq_port.qw, sq_pclmul.qw, 2 * b3::kRQw));
        }
        b3::dbl_pad_r_t t;
        // Every word is random, so the reductions are compared on all bits of the double-width
        // input and not just on those that the square of an r-bit polynomial can fill.
        for (uint64_t &w : t.qw) w = rng();
        // In both tables the portable member comes first, because the loops set their reference
        // when they meet the name "port" and compare every later member with it.
        std::vector<std::pair<std::string, decltype(&b3::gf2x_red_port)>> reds = {{"port", b3::gf2x_red_port}};
        std::vector<std::pair<std::string, decltype(&b3::k_sqr_port)>> ksqrs = {{"port", b3::k_sqr_port}};
        if (q8z_cpu_supports_bike_r3_avx2()) {
            reds.push_back({"avx2", b3::gf2x_red_avx2});
            ksqrs.push_back({"avx2", b3::k_sqr_avx2});
        }
        if (q8z_cpu_supports_bike_r3_avx512()) {
            reds.push_back({"avx512", b3::gf2x_red_avx512});
            ksqrs.push_back({"avx512", b3::k_sqr_avx512});
        }
        b3::pad_r_t ref_red;
        for (const auto &[name, red] : reds) {
            b3::pad_r_t c;
            // With all ones in the output beforehand, a word that one member skips and another
            // clears shows up as a difference, padding words included.
            std::fill(std::begin(c.qw), std::end(c.qw), ~uint64_t{0});
            red(&c, &t);
            if (name == "port") ref_red = c;
            EXPECT_TRUE(words_equal(c.qw, ref_red.qw, b3::kPadQw)) << name;
            // A reduced polynomial has nothing from bit r on. With r = 12323 the last of its 193
            // words uses 12323 - 192 * 64 = 35 bits, and the rest must be zero.
            EXPECT_EQ(c.qw[b3::kRQw - 1] >> b3::kLastQwBits, 0u);
        }
        // l = 1 is the identity permutation; the other values scatter the coefficients over the
        // whole range.
        for (size_t l : {size_t{6162}, size_t{242}, size_t{10157}, size_t{5717}, size_t{1}}) {
            b3::pad_r_t ref{};
            for (const auto &[name, ksqr] : ksqrs) {
                b3::pad_r_t c{};
                ksqr(&c, &a, l);
                if (name == "port") {
                    ref = c;
                    // Coefficient i of the result is coefficient i * l mod r of the input. For l =
                    // 6162, i = 97 reads 97 * 6162 mod 12323 = 6210, and squaring does send x^6210
                    // to x^12420 = x^97. Every 97th index is checked against this rule; the other
                    // members are then compared with the portable result in full.
                    for (uint64_t i = 0; i < b3::kR; i += 97) ASSERT_EQ(bit(c.qw, i), bit(a.qw, (i * l) % b3::kR));
                }
                EXPECT_TRUE(words_equal(c.qw, ref.qw, b3::kPadQw)) << name << " l " << l;
            }
        }
    }
}

// k_sqr(l) raises to the power 2^k for 2^k * l = 1 mod r: l = 6162 is one squaring, l = 242
// thirty-three; on every member.
TEST_F(BikeR3ArithTest, KFoldSquaringEqualsRepeatedSquaring) {
    std::mt19937_64 rng(4);
    const b3::pad_r_t a = random_poly(rng);
    for (const Combo &combo : combos()) {
        b3::gf2x_ctx ctx;
        b3::gf2x_ctx_init(&ctx, combo.choice);
        b3::dbl_pad_r_t buf{};
        // Each pair satisfies 2^k * l = 1 mod 12323. For example 4 * 3081 = 12324, and 65536 * 22
        // = 1441792 = 117 * 12323 + 1. Squaring that last relation gives 2^32 * 484 = 1, which is
        // the same as 2^33 * 242 = 1. A new l needs its matching k, or the two results differ.
        for (auto [l, k] : {std::pair<size_t, size_t>{6162, 1}, {242, 33}, {3081, 2}, {22, 16}}) {
            b3::pad_r_t by_perm{}, by_sqr{};
            ctx.k_sqr(&by_perm, &a, l);
            // The permutation reaches a^(2^k) in one step, while repeated_squaring gets there by k
            // squarings through the same context, so this also ties the context's squaring and
            // reduction to its k_sqr.
            b3::repeated_squaring(&by_sqr, &a, k, &buf, &ctx);
            EXPECT_TRUE(words_equal(by_perm.qw, by_sqr.qw, b3::kPadQw)) << combo.name << " l " << l;
        }
    }
}

// Products: the Python big-integer product mod x^r - 1 (dense, sparse, 1, x^(r-1), all ones, and
// operands with the 5 bits above r set, as a peer may send), identical on every combination of
// members, and the same when the output is one of the inputs.
TEST_F(BikeR3ArithTest, ProductsEqualThePythonModelOnEveryMemberCombination) {
    std::mt19937_64 rng(5);
    std::vector<std::pair<b3::pad_r_t, b3::pad_r_t>> pairs;
    b3::pad_r_t one{}, top{}, ones{};
    one.qw[0] = 1;
    // x^(r-1) is bit 34 of word 192, as 192 * 64 + 34 = 12322. Multiplying by it rotates the other
    // operand by one place, and its own square x^(2r-2) wraps round to x^(r-2).
    top.qw[b3::kRQw - 1] = uint64_t{1} << (b3::kLastQwBits - 1);
    for (uint32_t i = 0; i < b3::kRQw; ++i) ones.qw[i] = ~uint64_t{0};
    // Without the mask this operand would also have bits from x^r on. With exactly r ones its
    // square is itself: every coefficient is a sum of r ones, and r is odd.
    ones.qw[b3::kRQw - 1] = b3::kLastQwMask;
    const b3::pad_r_t dense = random_poly(rng);
    pairs.push_back({random_poly(rng), random_poly(rng)});
    pairs.push_back({sparse_poly(rng, 71), dense});
    pairs.push_back({dense, one});
    pairs.push_back({dense, top});
    pairs.push_back({ones, ones});
    pairs.push_back({top, top});
    // The 1541 bytes of a polynomial hold 12328 bits, 5 more than r. Those extra bits count as x^r
    // to x^(r+4) and have to fold back onto x^0 to x^4.
    pairs.push_back({random_poly(rng, true), random_poly(rng, true)});
    pairs.push_back({sparse_poly(rng, 134), random_poly(rng, true)});
    nlohmann::json reqs = nlohmann::json::array();
    for (const auto &[a, b] : pairs) {
        reqs.push_back({{"op", "mulmod"}, {"a", to_hex(poly_bytes(a))}, {"b", to_hex(poly_bytes(b))}});
    }
    // One call answers all requests, and want[i] belongs to pairs[i], so the requests must be
    // built in the order of the pairs. The answers do not depend on the members and serve every
    // combination.
    const nlohmann::json want = q8z_test::run_model("bike_r3_model.py", reqs);
    for (const Combo &combo : combos()) {
        b3::gf2x_ctx ctx;
        b3::gf2x_ctx_init(&ctx, combo.choice);
        for (size_t i = 0; i < pairs.size(); ++i) {
            const auto &[a, b] = pairs[i];
            b3::pad_r_t c;
            // The prefilled ones make an output word that the multiplication fails to write
            // visible, either in the bytes or in the padding check below.
            std::fill(std::begin(c.qw), std::end(c.qw), ~uint64_t{0});
            b3::gf2x_mod_mul_with_ctx(&c, &a, &b, &ctx);
            EXPECT_EQ(to_hex(poly_bytes(c)), want[i].get<std::string>()) << combo.name << " pair " << i;
            EXPECT_TRUE(std::all_of(c.qw + b3::kRQw, c.qw + b3::kPadQw, [](uint64_t w) { return w == 0; }));
            // The aliased calls overwrite an operand, so they run on copies; pairs must stay
            // intact for the next combination.
            b3::pad_r_t ca = a, cb = b;
            b3::gf2x_mod_mul_with_ctx(&ca, &ca, &b, &ctx);  // (c, c, b)
            b3::gf2x_mod_mul_with_ctx(&cb, &a, &cb, &ctx);  // (c, a, c)
            EXPECT_TRUE(words_equal(ca.qw, c.qw, b3::kPadQw) && words_equal(cb.qw, c.qw, b3::kPadQw)) << i;
        }
    }
}

// a * inv(a) = 1 for weight-71 polynomials; the inverse is the Python model's (extended
// Euclid) and the same under every combination of members (forced through the flags).
TEST_F(BikeR3ArithTest, InverseTimesPolynomialIsOne) {
    std::mt19937_64 rng(6);
    // The weights are odd on purpose. A polynomial of even weight is divisible by x + 1, which
    // also divides x^r - 1, so it has no inverse.
    std::vector<b3::pad_r_t> polys = {sparse_poly(rng, 71), sparse_poly(rng, 71), sparse_poly(rng, 3)};
    nlohmann::json reqs = nlohmann::json::array();
    for (const auto &a : polys) reqs.push_back({{"op", "inverse"}, {"a", to_hex(poly_bytes(a))}});
    const nlohmann::json want = q8z_test::run_model("bike_r3_model.py", reqs);
    for (const Combo &combo : combos()) {
        // gf2x_mod_inv and gf2x_mod_mul take no context argument, so the combination is forced
        // from outside, and this object has to live until both calls are done.
        ForcedMembers forced(combo.choice);
        for (size_t i = 0; i < polys.size(); ++i) {
            b3::pad_r_t inv{}, prod;
            b3::gf2x_mod_inv(&inv, &polys[i]);
            EXPECT_EQ(to_hex(poly_bytes(inv)), want[i].get<std::string>()) << combo.name << " " << i;
            b3::gf2x_mod_mul(&prod, &polys[i], &inv);
            EXPECT_EQ(prod.qw[0], 1u) << combo.name;
            // Together with the first word being 1, this makes the product exactly the constant 1,
            // with clear padding.
            EXPECT_TRUE(std::all_of(prod.qw + 1, prod.qw + b3::kPadQw, [](uint64_t w) { return w == 0; }));
        }
    }
}

// The weight counts coefficients below r only, whatever the spare bits of the last byte hold.
TEST_F(BikeR3ArithTest, WeightIgnoresTheUnusedBits) {
    std::mt19937_64 rng(7);
    b3::pad_r_t p = sparse_poly(rng, 71);
    EXPECT_EQ(b3::r_bits_vector_weight(p.bytes()), 71u);
    // The last byte starts at bit 1540 * 8 = 12320, so its low 3 bits are coefficients 12320 to
    // 12322 and 0xF8 sets the 5 bits above them.
    p.bytes()[b3::kRBytes - 1] |= 0xF8;
    EXPECT_EQ(b3::r_bits_vector_weight(p.bytes()), 71u);
    b3::pad_r_t ones{};
    // This sets 1541 * 8 = 12328 bits, and the expected weight is still r = 12323.
    std::memset(ones.qw, 0xFF, b3::kRBytes);
    EXPECT_EQ(b3::r_bits_vector_weight(ones.bytes()), b3::kR);
}

// ---- sampling ----

TEST_F(BikeR3ArithTest, SetBitsAndIsNewMembersAgree) {
    std::mt19937_64 rng(8);
    std::vector<std::pair<std::string, b3::sampling_ctx>> ctxs;
    for (const Combo &combo : combos()) {
        if (combo.choice.pclmul) continue;  // sampling has no PCLMUL member
        b3::sampling_ctx ctx;
        b3::sampling_ctx_init(&ctx, combo.choice);
        ctxs.push_back({combo.name, ctx});
    }
    for (int round = 0; round < 20; ++round) {
        uint32_t list[b3::kErrorListEntries] = {};
        // The first round passes an empty list, for which the output must be all zero. The other
        // rounds use 1 to 134 entries. Entries from n on stay 0 and must not set a bit.
        const uint32_t n = round == 0 ? 0 : static_cast<uint32_t>(1 + rng() % b3::kT);
        for (uint32_t j = 0; j < n; ++j) {
            // Mostly below 2r, some far above (word numbers of 256 and more set nothing).
            list[j] = static_cast<uint32_t>(rng() % 8 == 0 ? rng() : rng() % b3::kN);
        }
        // The offset is subtracted from every entry: 0 takes positions as they are, kR selects the
        // second half of an error vector, and 100 is an offset that is not a multiple of the word
        // size.
        for (uint32_t first : {0u, b3::kR, 100u}) {
            b3::pad_r_t ref;
            for (size_t m = 0; m < ctxs.size(); ++m) {
                b3::pad_r_t p;
                std::fill(std::begin(p.qw), std::end(p.qw), ~uint64_t{0});  // every word is written
                ctxs[m].second.secure_set_bits(&p, first, list, n);
                if (m == 0) {
                    ref = p;
                    uint64_t expect_bits = 0;
                    for (uint32_t j = 0; j < n; ++j) {
                        // The signed 64-bit difference keeps an entry below first negative, where
                        // unsigned arithmetic would wrap to a large position. With first = 100,
                        // entry 50 gives -50 and is skipped.
                        const int64_t w = int64_t{list[j]} - first;
                        // Positions from 64 * 256 = 16384 on are dropped. Entry 20000 is word 312
                        // for first = 0 and sets nothing, but for first = r it becomes 7677, which
                        // is bit 61 of word 119.
                        if (w < 0 || w >= 64 * 256) continue;
                        ASSERT_TRUE(bit(p.qw, static_cast<uint64_t>(w)));
                    }
                    // A repeated entry still sets just one bit, so the expected count is taken
                    // over distinct values. Comparing counts also catches stray bits, which the
                    // per-entry check above cannot see.
                    std::set<uint32_t> distinct(list, list + n);
                    for (uint32_t v : distinct) expect_bits += v >= first && v - first < 64 * 256;
                    uint64_t got = 0;
                    for (uint64_t w : p.qw) got += static_cast<uint64_t>(std::popcount(w));
                    ASSERT_EQ(got, expect_bits) << "first " << first;
                }
                EXPECT_TRUE(words_equal(p.qw, ref.qw, b3::kPadQw)) << ctxs[m].first << " first " << first;
            }
        }
        // is_new at every position of a list with repeats.
        uint32_t rep[b3::kErrorListEntries] = {};
        // Only 40 values for 134 positions, so repeats are certain.
        for (uint32_t j = 0; j < b3::kT; ++j) rep[j] = static_cast<uint32_t>(rng() % 40);
        for (uint32_t ctr = 0; ctr < b3::kT; ++ctr) {
            // An entry is new if its value does not occur at a lower index; later repeats do not
            // matter. At ctr = 0 the searched range is empty and the answer is 1.
            const int want = std::find(rep, rep + ctr, rep[ctr]) == rep + ctr ? 1 : 0;
            for (const auto &[name, ctx] : ctxs) ASSERT_EQ(ctx.is_new(rep, ctr), want) << name << " ctr " << ctr;
        }
    }
}

// The second half of an error vector is made this way: entries below r are skipped and the others
// are stored relative to r.
TEST_F(BikeR3ArithTest, SetBitsFromROnIgnoresLowerEntries) {
    // The entries 0, 5 and 12322 lie below r and must vanish. The other four move down by r =
    // 12323: 12323 to 0, 12324 to 1, 24645 to 12322 and 12400 to 77.
    uint32_t list[b3::kErrorListEntries] = {0, 5, 12322, 12323, 12324, 24645, 12400};
    for (const Combo &combo : combos()) {
        b3::sampling_ctx ctx;
        b3::sampling_ctx_init(&ctx, combo.choice);
        b3::pad_r_t p;
        b3::set_bits<7>(ctx, &p, b3::kR, list);
        uint64_t weight = 0;
        for (uint64_t w : p.qw) weight += static_cast<uint64_t>(std::popcount(w));
        EXPECT_EQ(weight, 4u) << combo.name;
        EXPECT_TRUE(bit(p.qw, 0) && bit(p.qw, 1) && bit(p.qw, 12322) && bit(p.qw, 77)) << combo.name;
    }
}

// Index draws: the model's rule over AES-256-ECB of the block numbers (python3-cryptography), with
// the masks 16383 (r) and 32767 (2r); and the same draws on every member.
TEST_F(BikeR3ArithTest, IndexDrawsEqualThePythonPrf) {
    // One request for n draws below z from the PRF keyed with seed.
    struct Case {
        Bytes seed;
        uint32_t n, z;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 4; ++i) {
        // cases[0] is a draw of 71 indices below r; the secret half at the end of the test depends
        // on that.
        cases.push_back({q8z_test::derive("r3 indices " + std::to_string(i), 32), b3::kD, b3::kR});
        cases.push_back({q8z_test::derive("r3 error " + std::to_string(i), 32), b3::kT, b3::kN});
    }
    nlohmann::json reqs = nlohmann::json::array();
    for (const Case &c : cases) reqs.push_back({{"op", "indices"}, {"seed", to_hex(c.seed)}, {"n", c.n}, {"z", c.z}});
    const nlohmann::json want = q8z_test::run_model("bike_r3_model.py", reqs);
    for (const Combo &combo : combos()) {
        b3::sampling_ctx ctx;
        b3::sampling_ctx_init(&ctx, combo.choice);
        for (size_t i = 0; i < cases.size(); ++i) {
            // Drawing advances the PRF, so each case under each combination starts again from a
            // fresh state; a shared one would yield different indices.
            q8z::pq::aes_ctr_prf_state prf;
            ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&prf, q8z::pq::kMaxAesInvocations, cases[i].seed.data()), 0);
            uint32_t list[b3::kErrorListEntries] = {};
            ASSERT_EQ(b3::generate_indices_mod_z(list, cases[i].n, cases[i].z, &prf, &ctx), 0);
            // The lists are compared as vectors, so the order of the draws has to match the model
            // as well as their values.
            EXPECT_EQ(std::vector<uint32_t>(list, list + cases[i].n), want[i].get<std::vector<uint32_t>>())
                << combo.name << " case " << i;
        }
    }
    // A secret half is the first 71 draws below r, set in order.
    q8z::pq::aes_ctr_prf_state prf;
    // The state is rebuilt from the seed of case 0, so that generate_sparse_rep sees the same
    // stream and want[0] applies to it.
    ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&prf, q8z::pq::kMaxAesInvocations, cases[0].seed.data()), 0);
    b3::pad_r_t h;
    uint32_t wl[b3::kD];
    ASSERT_EQ(b3::generate_sparse_rep(&h, wl, &prf), 0);
    EXPECT_EQ(std::vector<uint32_t>(wl, wl + b3::kD), want[0].get<std::vector<uint32_t>>());
    // A weight equal to the number of draws shows that the 71 positions are distinct; with each of
    // them found set below, h has no other coefficient.
    EXPECT_EQ(b3::r_bits_vector_weight(h.bytes()), b3::kD);
    for (uint32_t p : wl) EXPECT_TRUE(bit(h.qw, p));
}

// The same seed gives the same error vector on every combination: weight 134 over both halves,
// e1 holding the positions from r on, and zero padding.
TEST_F(BikeR3ArithTest, ErrorVectorsDependOnlyOnTheSeed) {
    std::vector<Bytes> seeds;
    nlohmann::json reqs = nlohmann::json::array();
    for (int s = 0; s < 3; ++s) {
        seeds.push_back(q8z_test::derive("r3 e " + std::to_string(s), 32));
        reqs.push_back({{"op", "indices"}, {"seed", to_hex(seeds.back())}, {"n", b3::kT}, {"z", b3::kN}});
    }
    const nlohmann::json want = q8z_test::run_model("bike_r3_model.py", reqs);
    for (size_t s = 0; s < seeds.size(); ++s) {
        Bytes ref;
        for (const Combo &combo : combos()) {
            ForcedMembers forced(combo.choice);
            b3::pad_e_t e;
            // The whole structure is filled with a nonzero pattern first, because it is later
            // compared byte by byte and any byte left unwritten has to show.
            std::memset(&e, 0xA5, sizeof(e));
            ASSERT_EQ(b3::generate_error_vector(&e, seeds[s].data()), 0);
            EXPECT_EQ(b3::r_bits_vector_weight(e.val[0].bytes()) + b3::r_bits_vector_weight(e.val[1].bytes()), b3::kT);
            for (const auto &half : e.val) {
                EXPECT_EQ(half.bytes()[b3::kRBytes - 1] & 0xF8, 0);
                EXPECT_TRUE(std::all_of(half.bytes() + b3::kRBytes, half.bytes() + b3::kPadBytes,
                                        [](uint8_t x) { return x == 0; }));
            }
            const Bytes got(reinterpret_cast<const uint8_t *>(&e), reinterpret_cast<const uint8_t *>(&e) + sizeof(e));
            // The first combination is checked against the model and becomes the reference for the
            // rest, which must match it in every byte.
            if (ref.empty()) {
                ref = got;
                // The model's draws, split at r.
                for (uint32_t p : want[s].get<std::vector<uint32_t>>()) {
                    // A draw p from r on is coefficient p - r of the second half: 12400 is bit 77
                    // of e1. As the total weight is 134, finding all the model's positions set
                    // leaves no room for others.
                    EXPECT_TRUE(p < b3::kR ? bit(e.val[0].qw, p) : bit(e.val[1].qw, p - b3::kR)) << p;
                }
            }
            EXPECT_EQ(got, ref) << combo.name;
        }
    }
}

// The uniform samplers: the PRF's first 1541 bytes masked to r bits; odd weight on request, by
// flipping coefficient 0 only.
TEST_F(BikeR3ArithTest, UniformSamplesAreThePrfStream) {
    int flipped = 0;
    for (int s = 0; s < 8; ++s) {
        const Bytes seed = q8z_test::derive("r3 uniform " + std::to_string(s), 32);
        Bytes stream(b3::kRBytes);
        q8z::pq::aes_ctr_prf_state prf;
        ASSERT_EQ(q8z::pq::init_aes_ctr_prf_state(&prf, q8z::pq::kMaxAesInvocations, seed.data()), 0);
        ASSERT_EQ(q8z::pq::aes_ctr_prf(stream.data(), &prf, b3::kRBytes), 0);
        // The stream ends on a whole byte but r does not, so the top 5 bits of byte 1540 are
        // cleared here to match the sampler's output.
        stream.back() &= b3::kLastByteMask;
        b3::pad_r_t plain{}, odd{};
        ASSERT_EQ(b3::sample_uniform_r_bits(&plain, seed.data(), false), 0);
        ASSERT_EQ(b3::sample_uniform_r_bits(&odd, seed.data(), true), 0);
        EXPECT_EQ(poly_bytes(plain), stream);
        EXPECT_EQ(b3::r_bits_vector_weight(odd.bytes()) % 2, 1u);
        Bytes diff = poly_bytes(odd);
        // Only byte 0 may differ from the stream, and only in its lowest bit, so diff[0] ends up
        // as 0 or 1 while the remaining bytes are compared directly with the stream.
        diff[0] ^= stream[0];
        flipped += diff[0];
        EXPECT_TRUE(diff[0] <= 1 && std::equal(diff.begin() + 1, diff.end(), stream.begin() + 1));
    }
    // At least one of the eight seeds must give an even weight; otherwise the flip would never
    // have been exercised.
    EXPECT_GT(flipped, 0);
}

// ---- decoder ----

TEST_F(BikeR3ArithTest, ThresholdsFollowTheFormulaWithItsMinimum) {
    // Weights 0 and 1 rest on the minimum of 36, 3366 and 3367 sit on either side of the step to
    // 37 and so pin the rounding, and kR is the largest weight a syndrome can have.
    for (auto [w, th] : {std::pair<uint32_t, int>{0, 36}, {1, 36}, {3366, 36}, {3367, 37}, {4000, 41}, {b3::kR, 99}}) {
        b3::syndrome_t s{};
        // Setting the lowest w bits gives a syndrome of weight exactly w.
        for (uint32_t i = 0; i < w; ++i) s.qw[i / 64] |= uint64_t{1} << (i % 64);
        EXPECT_EQ(b3::get_threshold(&s), th) << w;
    }
}

struct DecodeMembers {
    std::string name;
    b3::decode_ctx ctx;
};

// The tests below use the first entry as their reference and index it without a check, so the list
// must not be empty.
std::vector<DecodeMembers> decode_members() {
    std::vector<DecodeMembers> out;
    for (const Combo &combo : combos()) {
        if (combo.choice.pclmul) continue;  // the decoder has no PCLMUL member
        b3::decode_ctx ctx;
        b3::decode_ctx_init(&ctx, combo.choice);
        out.push_back({combo.name, ctx});
    }
    return out;
}

// Returns r random bits followed by their repetitions. The bits above r are cleared before
// dup_port extends the syndrome, so that only the r real coefficients are random.
b3::syndrome_t random_syndrome(std::mt19937_64 &rng) {
    b3::syndrome_t s{};
    for (uint32_t i = 0; i < b3::kRQw; ++i) s.qw[i] = rng();
    s.qw[b3::kRQw - 1] &= b3::kLastQwMask;
    b3::dup_port(&s);
    return s;
}

// Checks the repeated layout of a syndrome first, since rotation relies on it: with bit j equal to
// bit j mod r, rotating right by b amounts to reading from position b onwards.
TEST_F(BikeR3ArithTest, DupAndRotationMembersAgree) {
    std::mt19937_64 rng(9);
    const auto members = decode_members();
    b3::syndrome_t s = random_syndrome(rng);
    for (const auto &m : members) {
        b3::syndrome_t d = s;
        // The stray ones above bit r test that dup replaces these bits; merging the copy into them
        // would leave ones behind.
        d.qw[b3::kRQw - 1] |= ~b3::kLastQwMask;  // dup rewrites the shared word from bit r on
        m.ctx.dup(&d);
        EXPECT_TRUE(words_equal(d.qw, s.qw, b3::kSyndromeQw)) << m.name;  // dup of a dup'ed syndrome
    }
    // 578 * 64 = 36992 positions are three full copies of r = 12323 bits and 23 bits more. A
    // rotation reads at most up to 193 * 64 - 1 + 12322 = 24673, well inside.
    for (uint64_t j = 0; j < 578 * 64; j += 61) ASSERT_EQ(bit(s.qw, j), bit(s.qw, j % b3::kR)) << j;

    std::vector<uint32_t> amounts;
    for (uint32_t b = 0; b < 300; ++b) amounts.push_back(b);
    for (uint32_t b = b3::kR - 300; b < b3::kR; ++b) amounts.push_back(b);
    for (int i = 0; i < 300; ++i) amounts.push_back(static_cast<uint32_t>(rng() % b3::kR));
    // These amounts sit at edges of the word shift: 8191 is 127 words and 63 bits, 8192 is 128
    // words and no bits, 12288 is 192 words, and 12288 + 34 = 12322 is r - 1, the largest
    // rotation.
    for (uint32_t b : {64u * 128, 64u * 128 - 1, 64u * 192, 64u * 192 + 34, 255u * 64 / 2, 12000u}) amounts.push_back(b);
    for (uint32_t b : amounts) {
        b3::syndrome_t ref{};
        for (size_t m = 0; m < members.size(); ++m) {
            b3::syndrome_t out;
            std::memset(&out, 0x5A, sizeof(out));
            members[m].ctx.rotate_right(&out, &s, b);
            if (m == 0) ref = out;
            // Only the first kRQw words are compared; beyond them the members may differ.
            ASSERT_TRUE(words_equal(out.qw, ref.qw, b3::kRQw)) << members[m].name << " by " << b;
        }
        if (b % 37 == 0 || b + 1 == b3::kR) {
            // For b = 100, bit 12300 of the result comes from position 12400, which is bit 77 of
            // the syndrome. The loop runs to the end of the last word, so the bits past r must
            // continue the cycle too.
            for (uint64_t i = 0; i < b3::kRQw * 64; i += 13) ASSERT_EQ(bit(ref.qw, i), bit(s.qw, (i + b) % b3::kR));
        }
    }
    b3::syndrome_t out{};
    members[0].ctx.rotate_right(&out, &s, 0);
    EXPECT_TRUE(words_equal(out.qw, s.qw, b3::kRQw));
    members[0].ctx.rotate_right(&out, &s, b3::kR - 1);
    EXPECT_EQ(bit(out.qw, 0), bit(s.qw, b3::kR - 1));
}

// Runs the adder and then the subtraction on random counters, compares all members, and recomputes
// a few counters of the first member with ordinary integers.
TEST_F(BikeR3ArithTest, BitSlicedCounterMembersAgree) {
    std::mt19937_64 rng(10);
    const auto members = decode_members();
    // slices is how many of the eight bit planes the adder may change; the planes above that keep
    // their value even when the addition overflows.
    for (size_t slices : {size_t{1}, size_t{4}, size_t{7}, size_t{8}}) {
        b3::upc_t upc;
        b3::syndrome_t v;
        for (auto &sl : upc.slice) std::generate(std::begin(sl), std::end(sl), rng);
        std::generate(std::begin(v.qw), std::end(v.qw), rng);
        const uint8_t th = static_cast<uint8_t>(rng());
        b3::upc_t ref_upc{};
        b3::syndrome_t ref_v{};
        for (size_t m = 0; m < members.size(); ++m) {
            b3::upc_t u = upc;
            b3::syndrome_t vv = v;
            // The adder gets the addend through a writable pointer, so each member works on a
            // copy, and what it leaves there is compared as well.
            members[m].ctx.bit_sliced_adder(&u, &vv, slices);
            members[m].ctx.bit_slice_full_subtract(&u, th);
            if (m == 0) {
                ref_upc = u, ref_v = vv;
                // Counter of position 64w + b: the bits of the slices; check a few against + and -.
                for (uint64_t pos : {uint64_t{0}, uint64_t{777}, uint64_t{12322}}) {
                    int before = 0, after = 0;
                    for (uint32_t k = 0; k < 8; ++k) {
                        before |= static_cast<int>(bit(upc.slice[k], pos)) << k;
                        after |= static_cast<int>(bit(u.slice[k], pos)) << k;
                    }
                    const int carry_in = bit(v.qw, pos);
                    // Only the low bits of the counter take part and they wrap. With slices = 4, a
                    // counter of 0x2F plus 1 has its low part go from 15 to 0 while the 0x20
                    // stays, which gives 0x20.
                    const int added = slices == 8 ? (before + carry_in) & 0xFF
                                                  : ((before & ((1 << slices) - 1)) + carry_in) % (1 << slices) +
                                                        (before & ~((1 << slices) - 1) & 0xFF);
                    // The subtraction always spans all 8 bits and wraps modulo 256: 0x20 minus a
                    // threshold of 0x21 gives 0xFF.
                    EXPECT_EQ(after, (added - th) & 0xFF) << pos << " slices " << slices;
                }
            }
            for (uint32_t k = 0; k < 8; ++k) {
                EXPECT_TRUE(words_equal(u.slice[k], ref_upc.slice[k], b3::kRQw)) << members[m].name << " " << k;
            }
            EXPECT_TRUE(words_equal(vv.qw, ref_v.qw, b3::kRQw)) << members[m].name;
        }
    }
}

}  // namespace
