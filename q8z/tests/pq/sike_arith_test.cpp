// SIKE p434 and p503 arithmetic: the field routines against Python integers (sike_model.py) on
// random representatives and the edges of the value ranges, the BMI2/ADX twins against their
// portable forms, the curve and isogeny formulas against the model over GF(p^2), the generator
// tables against the published canonical values, the strategies' shape, and SIDH key agreement
// (with the model's public keys and j-invariants byte for byte).
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "pq-crypto/q8z_pq.h"
#include "pq-crypto/sike_r1/sike_r1.h"
#include "pq-crypto/sike_r3/sikep434r3.h"
#include "tests/pq/kem_test_util.h"

namespace {

using q8z::pq::digit_t;
using q8z_test::Bytes;
using q8z_test::derive;
using q8z_test::to_hex;
using nlohmann::json;

// The published generators, canonical, big-endian hexadecimal.
const std::string kGeneratorFile = std::string(Q8Z_PQ_MODEL_DIR) + "/sike_public_parameters.json";

// Traits that let one typed test run for either prime: the field and curve types, the names under
// which the model and the JSON file know the set, and access to the library's constants. The tests
// take their digit count from F::N, so the row length of the generator getters (7 here, 8 in P503)
// must match it.
struct P434 {
    using F = q8z::pq::sike_p434_r3::F;
    using Sidh = q8z::pq::sike_p434_r3::Sidh;
    static constexpr const char *name = "p434";
    static constexpr const char *json_key = "p434_r3";
    // p = 2^216 * 3^137 - 1 is about 2^433.1, so 2^434 is below 2p and 2^433 is below p. Hence
    // random_digits with kBits gives a value in [0, 2p), and with kBits - 1 one that is already
    // below p. The tests rely on both.
    static constexpr unsigned kBits = 434;
    // Template argument for fpinv and fp2inv_mont; it differs between the two primes.
    static constexpr unsigned kW = 6;
    static const digit_t *p() { return q8z::pq::q8z_sike_p434_r3_p434; }
    static const digit_t *p2() { return q8z::pq::q8z_sike_p434_r3_p434x2; }
    static const digit_t (*A_gen())[7] { return q8z::pq::q8z_sike_p434_r3_A_gen; }
    static const digit_t (*B_gen())[7] { return q8z::pq::q8z_sike_p434_r3_B_gen; }
};

struct P503 {
    using F = q8z::pq::sike_p503_r1::F;
    using Sidh = q8z::pq::sike_p503_r1::Sidh;
    static constexpr const char *name = "p503";
    static constexpr const char *json_key = "p503_r1";
    // p503 is about 2^502.01, so 2^503 still lies below 2p and 2^502 below p, as for p434. The
    // margin is thin: one more bit would take random operands out of [0, 2p).
    static constexpr unsigned kBits = 503;
    static constexpr unsigned kW = 5;
    static const digit_t *p() { return q8z::pq::p503; }
    static const digit_t *p2() { return q8z::pq::p503x2; }
    static const digit_t (*A_gen())[8] { return q8z::pq::A_gen_r1; }
    static const digit_t (*B_gen())[8] { return q8z::pq::B_gen_r1; }
};

// Digits as lower-case hexadecimal without leading zeros, and back.
std::string hex_of(const digit_t *x, unsigned n) {
    std::string s;
    char buf[17];
    // Digits are stored least significant first, so the loop runs from the top down. The %016
    // padding keeps the zeros inside the number: {1, 2} prints as 2 followed by 0000000000000001,
    // where unpadded digits would give 21.
    for (unsigned i = n; i-- > 0;) {
        std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(x[i]));
        s += buf;
    }
    const size_t nz = s.find_first_not_of('0');
    // Zero has no character left after stripping, so it is written as "0", the text Python's '%x'
    // gives. The tests compare such strings for equality.
    return nz == std::string::npos ? "0" : s.substr(nz);
}

// Places 4 bits per character counted from the right: in a 17-character string hex[0] is nibble 16
// and lands in the lowest bits of x[1]. The caller must keep the text within 16 * n characters,
// the room x has.
void digits_of(const std::string &hex, digit_t *x, unsigned n) {
    for (unsigned i = 0; i < n; ++i) x[i] = 0;
    for (size_t k = 0; k < hex.size(); ++k) {
        const size_t nibble = hex.size() - 1 - k;
        const digit_t v = static_cast<digit_t>(std::stoul(std::string(1, hex[k]), nullptr, 16));
        x[nibble / 16] |= v << (4 * (nibble % 16));
    }
}

// A random value below 2^bits from a label's derived bytes.
void random_digits(const std::string &label, digit_t *x, unsigned n, unsigned bits) {
    const Bytes b = derive(label, 8 * n);
    for (unsigned i = 0; i < n; ++i) {
        x[i] = 0;
        // The bytes are read little-endian by shifts, so the value does not depend on the byte
        // order of the machine.
        for (unsigned k = 0; k < 8; ++k) x[i] |= static_cast<digit_t>(b[8 * i + k]) << (8 * k);
    }
    // Clears the bits from position bits upwards. For n = 7 and bits = 434 the top digit starts at
    // bit 384 and keeps 50 bits. A digit wholly below the limit matches neither branch, which also
    // avoids a shift by 64, undefined in C++.
    for (unsigned i = 0; i < n; ++i) {
        const unsigned lo = 64 * i;
        if (lo >= bits) {
            x[i] = 0;
        } else if (bits - lo < 64) {
            x[i] &= (digit_t{1} << (bits - lo)) - 1;
        }
    }
}

// a < b as n-digit integers.
bool less(const digit_t *a, const digit_t *b, unsigned n) {
    // The highest differing digit decides. Equal numbers give false, so less(r, p) is a strict
    // bound.
    for (unsigned i = n; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

// A test sends its cases in one call and answer i belongs to case i, so callers must push a case
// and its own result in the same order.
json model(const json &cases) { return q8z_test::run_model("sike_model.py", cases); }

template <class S>
class SikeArithTest : public ::testing::Test {};

using Sets = ::testing::Types<P434, P503>;
TYPED_TEST_SUITE(SikeArithTest, Sets);

// Every GF(p) routine on random representatives in [0, 2p) (and the conversion into Montgomery
// form on values up to 2^(64n - 8)): results in [0, 2p) (canonical for from_mont) whose value
// mod p is the model's.
TYPED_TEST(SikeArithTest, FieldRoutinesAgreeWithPythonIntegers) {
    using S = TypeParam;
    using F = typename S::F;
    constexpr unsigned N = F::N;
    json cases = json::array();
    std::vector<std::string> got;
    std::vector<bool> canonical_only;
    // Checks the range of r, then reduces a copy to [0, p), since a routine may return v or v + p
    // while the model gives one value. The text of a is taken here, so a must still hold the input
    // at this point; that is why the in-place routines below work on r.
    auto record = [&](const char *fn, const digit_t *a, const digit_t *b, const digit_t *r, bool canonical) {
        EXPECT_TRUE(less(r, canonical ? S::p() : S::p2(), N)) << fn << " " << hex_of(a, N);
        digit_t c[N];
        F::fpcopy(r, c);
        F::fpcorrection(c);
        json k = {{"op", "field"}, {"set", S::name}, {"fn", fn}, {"a", hex_of(a, N)}};
        if (b) k["b"] = hex_of(b, N);
        cases.push_back(k);
        got.push_back(hex_of(c, N));
        canonical_only.push_back(canonical);
    };
    for (int s = 0; s < 60; ++s) {
        const std::string tag = std::string(S::name) + " field " + std::to_string(s);
        digit_t a[N], b[N], r[N], wide[N];
        random_digits(tag + " a", a, N, S::kBits);
        random_digits(tag + " b", b, N, S::kBits);
        // Up to 440 bits for seven digits and 504 for eight, so this operand can exceed 2p. In
        // this test it goes to to_mont alone.
        random_digits(tag + " wide", wide, N, 64 * N - 8);
        F::fpadd(a, b, r);
        record("add", a, b, r, false);
        F::fpsub(a, b, r);
        record("sub", a, b, r, false);
        F::fpmul_mont(a, b, r);
        record("mul", a, b, r, false);
        F::fpsqr_mont(a, r);
        record("sqr", a, nullptr, r, false);
        F::fpdiv2(a, r);
        record("div2", a, nullptr, r, false);
        F::fpcopy(a, r);
        F::fpneg(r);
        // The negative of 0 comes out as 2p itself, so the bound here is closed; the strict check
        // in record would reject that result.
        EXPECT_FALSE(less(S::p2(), r, N));  // in [0, 2p]
        F::fpcopy(a, r);
        F::fpcorrection(r);
        record("correction", a, nullptr, r, true);
        F::to_mont(wide, r);
        record("to_mont", wide, nullptr, r, false);
        F::from_mont(a, r);
        record("from_mont", a, nullptr, r, true);
        // Inversion runs in 10 of the 60 rounds. It works in place, so a is copied and stays
        // intact for record.
        if (s % 6 == 0) {
            F::fpcopy(a, r);
            F::template fpinv<S::kW>(r);
            record("inv", a, nullptr, r, false);
        }
    }
    const json want = model(cases);
    // Stops the test before the loop could index past a shorter answer.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i].get<std::string>()) << cases[i].dump();
}

// The range edges, digit for digit.
TYPED_TEST(SikeArithTest, FieldRangeEdges) {
    using S = TypeParam;
    using F = typename S::F;
    constexpr unsigned N = F::N;
    using M = q8z::pq::sike::Mp<N>;
    digit_t zero[N] = {}, one_int[N] = {}, p[N], p2m1[N], pm1[N], p2m2[N], r[N];
    one_int[0] = 1;
    F::fpcopy(S::p(), p);
    // Mp::sub is plain integer subtraction without reduction, which gives 2p - 1, p - 1 and 2p - 2
    // as exact digits.
    M::sub(S::p2(), one_int, p2m1, N);
    M::sub(S::p(), one_int, pm1, N);
    M::sub(p2m1, one_int, p2m2, N);

    // The largest value in range loses p once: 2p - 1 becomes p - 1. Below, p itself must become 0
    // and 0 must stay 0.
    F::fpcopy(p2m1, r);
    F::fpcorrection(r);
    EXPECT_EQ(hex_of(r, N), hex_of(pm1, N));
    F::fpcopy(p, r);
    F::fpcorrection(r);
    EXPECT_EQ(hex_of(r, N), "0");
    F::fpcopy(zero, r);
    F::fpcorrection(r);
    EXPECT_EQ(hex_of(r, N), "0");
    // (2p - 1) + (2p - 1) = 4p - 2, and taking off 2p leaves 2p - 2. The raw digits are compared,
    // so a result that is off by p fails although it is the same residue.
    F::fpadd(p2m1, p2m1, r);
    EXPECT_EQ(hex_of(r, N), hex_of(p2m2, N));
    // 0 - (2p - 1) is negative, and adding 2p gives exactly 1.
    F::fpsub(zero, p2m1, r);
    EXPECT_EQ(hex_of(r, N), "1");
    F::fpcopy(zero, r);
    // Negation is 2p - a, so 0 gives 2p, one past the half-open range the other routines keep to.
    F::fpneg(r);
    EXPECT_EQ(hex_of(r, N), hex_of(S::p2(), N));

    // Inverting zero gives zero, in GF(p) and GF(p^2).
    F::fpcopy(zero, r);
    F::template fpinv<S::kW>(r);
    EXPECT_EQ(hex_of(r, N), "0");
    typename F::f2elm_t z2 = {};
    F::template fp2inv_mont<S::kW>(z2);
    EXPECT_EQ(hex_of(z2[0], N) + hex_of(z2[1], N), "00");

    // Half of one, doubled, is a representative of one; x and x + p leave Montgomery form alike.
    digit_t one[N], half[N], back[N], canonical[N];
    // Halving an odd representative means adding p first, so doubling it again gives one + p and
    // not the digits of one. from_mont brings either form to the canonical 1.
    F::to_mont(one_int, one);
    F::fpdiv2(one, half);
    F::fpadd(half, half, back);
    F::from_mont(back, canonical);
    EXPECT_EQ(hex_of(canonical, N), "1");
    for (int s = 0; s < 8; ++s) {
        digit_t x[N], xp[N], cx[N], cxp[N];
        // 2^(kBits - 1) is below p, so x + p stays below 2p. Mp::add does not reduce, which keeps
        // xp a different representative of the same residue.
        random_digits(std::string(S::name) + " x+p " + std::to_string(s), x, N, S::kBits - 1);
        F::fpcorrection(x);
        M::add(x, p, xp, N);
        F::from_mont(x, cx);
        F::from_mont(xp, cxp);
        EXPECT_EQ(hex_of(cx, N), hex_of(cxp, N));
    }
}

// GF(p^2) product, square and inverse on Montgomery representatives, against the model.
TYPED_TEST(SikeArithTest, ExtensionFieldAgreesWithPythonIntegers) {
    using S = TypeParam;
    using F = typename S::F;
    constexpr unsigned N = F::N;
    json cases = json::array();
    std::vector<json> got;
    // Works on a copy because fp2correction changes its argument. The result is an array of two
    // strings, the real coordinate first, to be compared with the model's answer as JSON.
    auto fp2hex = [](const typename F::f2elm_t x) {
        typename F::f2elm_t c;
        F::fp2copy(x, c);
        F::fp2correction(c);
        return json::array({hex_of(c[0], N), hex_of(c[1], N)});
    };
    for (int s = 0; s < 24; ++s) {
        const std::string tag = std::string(S::name) + " fp2 " + std::to_string(s);
        typename F::f2elm_t a, b, r;
        random_digits(tag + " a0", a[0], N, S::kBits);
        random_digits(tag + " a1", a[1], N, S::kBits);
        random_digits(tag + " b0", b[0], N, S::kBits);
        random_digits(tag + " b1", b[1], N, S::kBits);
        const json ja = {hex_of(a[0], N), hex_of(a[1], N)}, jb = {hex_of(b[0], N), hex_of(b[1], N)};
        F::fp2mul_mont(a, b, r);
        cases.push_back({{"op", "field"}, {"set", S::name}, {"fn", "fp2mul"}, {"a", ja}, {"b", jb}});
        got.push_back(fp2hex(r));
        F::fp2sqr_mont(a, r);
        cases.push_back({{"op", "field"}, {"set", S::name}, {"fn", "fp2sqr"}, {"a", ja}});
        got.push_back(fp2hex(r));
        if (s % 4 == 0) {
            F::fp2copy(a, r);
            F::template fp2inv_mont<S::kW>(r);
            cases.push_back({{"op", "field"}, {"set", S::name}, {"fn", "fp2inv"}, {"a", ja}});
            got.push_back(fp2hex(r));
        }
    }
    const json want = model(cases);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << cases[i].dump();
}

// The tables hold the published canonical generators converted into Montgomery form.
TYPED_TEST(SikeArithTest, GeneratorTablesAreThePublishedValuesInMontgomeryForm) {
    using S = TypeParam;
    using F = typename S::F;
    constexpr unsigned N = F::N;
    std::ifstream in(kGeneratorFile);
    ASSERT_TRUE(in) << kGeneratorFile;
    const json all = json::parse(in)[S::json_key];
    for (const char *side : {"alice", "bob"}) {
        const json &elems = all[side];
        const auto *table = std::string(side) == "alice" ? S::A_gen() : S::B_gen();
        // The p434 tables have six elements a side and the p503 tables five. Without this check a
        // shortened JSON list would just shorten the loop.
        ASSERT_EQ(elems.size(), (std::is_same_v<S, P434> ? 6u : 5u));
        for (size_t i = 0; i < elems.size(); ++i) {
            digit_t canonical[N], mont[N];
            digits_of(elems[i]["hex"].template get<std::string>(), canonical, N);
            F::to_mont(canonical, mont);
            // to_mont may return v or v + p, so the computed value is reduced before the digits
            // are compared. The table entry is taken as stored, so the tables themselves must hold
            // digits below p.
            F::fpcorrection(mont);
            EXPECT_EQ(hex_of(mont, N), hex_of(table[i], N)) << side << " " << elems[i]["element"];
        }
    }
}

// Curve and isogeny formulas on random GF(p^2) inputs give exactly the model's projective values.
TYPED_TEST(SikeArithTest, CurveFormulasAgreeWithTheModel) {
    using S = TypeParam;
    using F = typename S::F;
    using Sidh = typename S::Sidh;
    using Pt = typename Sidh::point_proj;
    using f2 = typename F::f2elm_t;
    constexpr unsigned N = F::N;
    json cases = json::array();
    std::vector<json> got;
    // Goes into the label of each draw, so no two inputs of a run share a label.
    int counter = 0;
    // Draws one GF(p^2) value, appends its canonical form to args for the model and hands the
    // Montgomery form to the routine. The order of the rnd calls is therefore the order in which
    // the model receives its arguments.
    auto rnd = [&](f2 out, json &args) {
        const std::string tag = std::string(S::name) + " curve " + std::to_string(counter++);
        f2 c;
        random_digits(tag + " re", c[0], N, S::kBits - 1);
        random_digits(tag + " im", c[1], N, S::kBits - 1);
        F::fp2correction(c);
        args.push_back({hex_of(c[0], N), hex_of(c[1], N)});
        F::to_fp2mont(c, out);
    };
    // Leaving Montgomery form gives the canonical value, so the strings can be compared without a
    // further correction.
    auto out = [](const f2 x, json &res) {
        f2 c;
        F::from_fp2mont(x, c);
        res.push_back({hex_of(c[0], N), hex_of(c[1], N)});
    };
    auto add = [&](const char *fn, const json &args, const json &res) {
        cases.push_back({{"op", "curve"}, {"set", S::name}, {"fn", fn}, {"args", args}});
        got.push_back(res);
    };
    for (int s = 0; s < 3; ++s) {
        json args = json::array(), res = json::array();
        Pt P, Q, R;
        f2 a, b, c0, c1, c2, coeff[3];
        // These are comma operators, which run left to right, so args receives P.X, P.Z, a, b in
        // that order. As arguments of one function call their order would not be fixed.
        rnd(P.X, args), rnd(P.Z, args), rnd(a, args), rnd(b, args);
        Sidh::xDBL(P, Q, a, b);
        out(Q.X, res), out(Q.Z, res);
        add("xDBL", args, res);
        // xTPL takes the same P, a and b as xDBL, so args is kept and the results alone start
        // afresh.
        res = json::array();
        Sidh::xTPL(P, Q, a, b);
        out(Q.X, res), out(Q.Z, res);
        add("xTPL", args, res);

        args = json::array(), res = json::array();
        rnd(P.X, args), rnd(P.Z, args), rnd(Q.X, args), rnd(Q.Z, args), rnd(a, args), rnd(b, args);
        // Overwrites both points. The inputs were recorded in args as they were drawn, so nothing
        // has to be saved before the call.
        Sidh::xDBLADD(P, Q, a, b);
        out(P.X, res), out(P.Z, res), out(Q.X, res), out(Q.Z, res);
        add("xDBLADD", args, res);

        args = json::array(), res = json::array();
        rnd(R.X, args), rnd(R.Z, args);
        Sidh::get_4_isog(R, c0, c1, coeff);
        out(c0, res), out(c1, res), out(coeff[0], res), out(coeff[1], res), out(coeff[2], res);
        add("get_4_isog", args, res);
        args = json::array(), res = json::array();
        // The coefficients are fresh random values, not those get_4_isog has just produced. The
        // formulas are compared as algebra and need no real kernel point, and this way an error in
        // one routine does not carry over into the check of the other.
        rnd(Q.X, args), rnd(Q.Z, args), rnd(coeff[0], args), rnd(coeff[1], args), rnd(coeff[2], args);
        Sidh::eval_4_isog(Q, coeff);
        out(Q.X, res), out(Q.Z, res);
        add("eval_4_isog", args, res);

        args = json::array(), res = json::array();
        rnd(R.X, args), rnd(R.Z, args);
        // Degree 3 gives two coefficients where degree 4 gives three, so coeff[2] is neither
        // reported here nor passed to the model for eval_3_isog.
        Sidh::get_3_isog(R, c0, c1, coeff);
        out(c0, res), out(c1, res), out(coeff[0], res), out(coeff[1], res);
        add("get_3_isog", args, res);
        args = json::array(), res = json::array();
        rnd(Q.X, args), rnd(Q.Z, args), rnd(coeff[0], args), rnd(coeff[1], args);
        Sidh::eval_3_isog(Q, coeff);
        out(Q.X, res), out(Q.Z, res);
        add("eval_3_isog", args, res);

        args = json::array(), res = json::array();
        rnd(a, args), rnd(b, args), rnd(c2, args);
        Sidh::get_A(a, b, c2, c0);
        out(c0, res);
        add("get_A", args, res);
        args = json::array(), res = json::array();
        rnd(a, args), rnd(b, args);
        Sidh::j_inv(a, b, c0);
        out(c0, res);
        add("j_inv", args, res);
    }
    const json want = model(cases);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << cases[i]["fn"];
}

// Encodings: x and x + p encode alike; decoding a value at or above p gives that value minus p.
TYPED_TEST(SikeArithTest, EncodingTakesValuesModuloP) {
    using S = TypeParam;
    using F = typename S::F;
    using Sidh = typename S::Sidh;
    constexpr unsigned N = F::N;
    constexpr size_t kFp = Sidh::kFp2Bytes / 2;
    typename F::f2elm_t x, xp, d1, d2;
    random_digits(std::string(S::name) + " enc re", x[0], N, S::kBits - 1);
    random_digits(std::string(S::name) + " enc im", x[1], N, S::kBits - 1);
    F::fp2correction(x);
    // Adds p without reducing, so each coordinate of xp is the other representative of x in [0,
    // 2p).
    q8z::pq::sike::Mp<N>::add(x[0], S::p(), xp[0], N);
    q8z::pq::sike::Mp<N>::add(x[1], S::p(), xp[1], N);
    Bytes e1(Sidh::kFp2Bytes), e2(Sidh::kFp2Bytes);
    Sidh::fp2_encode(x, e1.data());
    Sidh::fp2_encode(xp, e2.data());
    EXPECT_EQ(e1, e2);
    // Bytes of x + p (x small enough that x + p fits the encoding) decode to x.
    digit_t small[N] = {12345}, big[N];
    // big is the plain integer p + 12345. It is written to the first coordinate alone; the second
    // stays zero in both encodings.
    q8z::pq::sike::Mp<N>::add(small, S::p(), big, N);
    Bytes enc(Sidh::kFp2Bytes, 0), enc_small(Sidh::kFp2Bytes, 0);
    Sidh::encode_to_bytes(big, enc.data(), kFp);
    Sidh::encode_to_bytes(small, enc_small.data(), kFp);
    Sidh::fp2_decode(enc.data(), d1);
    Sidh::fp2_decode(enc_small.data(), d2);
    Bytes r1(Sidh::kFp2Bytes), r2(Sidh::kFp2Bytes);
    Sidh::fp2_encode(d1, r1.data());
    Sidh::fp2_encode(d2, r2.data());
    EXPECT_EQ(r1, r2);
    // Ties the result to the value itself, since two decodings could agree and both be wrong.
    EXPECT_EQ(r1, enc_small);
}

// The strategies have the step counts' lengths, the telling first entries and sums, and keep at
// most 7 (Alice) and 8 (Bob) points on the walk's stack.
TEST(SikeStrategyTest, TellingRowsSumsAndStackBounds) {
    struct Case {
        // Holds steps - 1 entries; the sum and the walk below both stop there.
        const uint32_t *strat;
        unsigned steps;
        std::vector<uint32_t> begins;
        uint32_t sum;
        unsigned stack;
    };
    const Case cases[] = {
        {q8z::pq::q8z_sike_p434_r3_strat_Alice, 108, {48, 28, 16, 8, 4, 2, 1, 1, 2, 1, 1, 4}, 340, 7},
        {q8z::pq::q8z_sike_p434_r3_strat_Bob, 137, {66, 33, 17, 9, 5, 3, 2, 1}, 466, 8},
        {q8z::pq::strat_Alice_r1, 125, {61, 32, 16, 8, 4, 2, 1, 1}, 429, 7},
        {q8z::pq::strat_Bob_r1, 159, {71, 38, 21, 13, 8, 4, 2, 1}, 534, 8},
    };
    for (const Case &c : cases) {
        uint32_t sum = 0;
        for (unsigned k = 0; k + 1 < c.steps; ++k) sum += c.strat[k];
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(std::vector<uint32_t>(c.strat, c.strat + c.begins.size()), c.begins);
        // The walk's stack, and that it uses every entry and reaches order l at each step.
        std::vector<unsigned> stack;
        unsigned index = 0, k = 0, deepest = 0;
        for (unsigned row = 1; row < c.steps; ++row) {
            // Saves the current position and jumps ahead by the next entry until this row's target
            // is reached. In the first table, row 1 goes 0, 48, 76, 92, 100, 104, 106, 107 and
            // leaves seven saved positions. Row 2 resumes at 106, which is already its target.
            while (index < c.steps - row) {
                stack.push_back(index);
                deepest = std::max<unsigned>(deepest, static_cast<unsigned>(stack.size()));
                // Comes before the read, so a wrong table cannot drive k past the last entry.
                ASSERT_LT(k, c.steps - 1);
                index += c.strat[k++];
            }
            // An entry that is too large would end the loop with index beyond the target, which
            // the loop condition alone does not notice.
            EXPECT_EQ(index, c.steps - row);
            ASSERT_FALSE(stack.empty());
            index = stack.back();
            stack.pop_back();
        }
        // Entries left over would mean that the table and the step count do not belong together.
        EXPECT_EQ(k, c.steps - 1);
        EXPECT_EQ(deepest, c.stack);
    }
}

// ---- SIDH ----

struct SidhOps {
    const char *name;
    // Lengths in bytes. A public key is three GF(p^2) elements and a j-invariant is one: 3 * 110 =
    // 330 and 3 * 126 = 378.
    size_t secret_a, secret_b, pk, j;
    // Masks for the last byte of a secret. For p434, 0x01 leaves Bob 27 * 8 + 1 = 217 bits and
    // 0xFF changes nothing for Alice. For p503, 0x03 leaves Alice 31 * 8 + 2 = 250 bits and 0x0F
    // leaves Bob 252.
    uint8_t mask_a, mask_b;
    // Key generation takes the secret and writes the public key. Agreement takes the own secret,
    // then the peer's public key, and writes the j-invariant. The tests expect 0 from all four.
    int (*keygen_a)(const uint8_t *, uint8_t *);
    int (*keygen_b)(const uint8_t *, uint8_t *);
    int (*agree_a)(const uint8_t *, const uint8_t *, uint8_t *);
    int (*agree_b)(const uint8_t *, const uint8_t *, uint8_t *);
};

// The ladder test picks its entries by index, 0 for p434 and 1 for p503, so the order matters.
const SidhOps kSidh[] = {
    {"p434", 27, 28, 330, 110, 0xFF, 0x01, q8z::pq::q8z_sike_p434_r3_EphemeralKeyGeneration_A,
     q8z::pq::q8z_sike_p434_r3_EphemeralKeyGeneration_B, q8z::pq::q8z_sike_p434_r3_EphemeralSecretAgreement_A,
     q8z::pq::q8z_sike_p434_r3_EphemeralSecretAgreement_B},
    {"p503", 32, 32, 378, 126, 0x03, 0x0F, q8z::pq::EphemeralKeyGeneration_A_r1, q8z::pq::EphemeralKeyGeneration_B_r1,
     q8z::pq::EphemeralSecretAgreement_A_r1, q8z::pq::EphemeralSecretAgreement_B_r1},
};

// For random secrets (and a zero secret of each side) Alice's and Bob's j-invariants agree, and
// public keys and j-invariants are the model's, byte for byte, with the published generators.
TEST(SikeSidhModelTest, SharedSecretsAgreeAndMatchTheModel) {
    json cases = json::array();
    std::vector<std::string> got;
    for (const SidhOps &o : kSidh) {
        for (int s = 0; s < 2; ++s) {
            const std::string tag = std::string(o.name) + " sidh " + std::to_string(s);
            Bytes a = derive(tag + " a", o.secret_a), b = derive(tag + " b", o.secret_b);
            if (s == 1) {  // zero secrets: the kernels are <P>
                a.assign(o.secret_a, 0);
                b.assign(o.secret_b, 0);
            }
            a.back() &= o.mask_a;
            b.back() &= o.mask_b;
            Bytes pa(o.pk), pb(o.pk), ja(o.j), jb(o.j);
            ASSERT_EQ(o.keygen_a(a.data(), pa.data()), 0);
            ASSERT_EQ(o.keygen_b(b.data(), pb.data()), 0);
            ASSERT_EQ(o.agree_a(a.data(), pb.data(), ja.data()), 0);
            ASSERT_EQ(o.agree_b(b.data(), pa.data(), jb.data()), 0);
            EXPECT_EQ(ja, jb) << tag;
            // Bob's agreement is not sent to the model, because jb has just been compared with ja.
            // The casts on nullptr give the three tuples one common type, which a braced list in a
            // range-for needs.
            for (auto [what, side, secret, pk, out] : {std::tuple{"keygen", "A", &a, (Bytes *)nullptr, &pa},
                                                      std::tuple{"keygen", "B", &b, (Bytes *)nullptr, &pb},
                                                      std::tuple{"agree", "A", &a, &pb, &ja}}) {
                json c = {{"op", what}, {"set", o.name}, {"side", side}, {"secret", to_hex(*secret)}};
                if (pk) c["pk"] = to_hex(*pk);
                cases.push_back(c);
                got.push_back(to_hex(*out));
            }
        }
    }
    const json want = model(cases);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], want[i].get<std::string>()) << cases[i]["set"] << cases[i]["op"] << i;
    }
}

// The ladder reads only its side's bit count: bits of the secret above it change nothing (so the
// KEMs' masks of the last scalar byte leave the keys as they are: p503 Alice 250 bits of 32
// bytes, Bob 253; p434 Bob 217 of 28 bytes).
TEST(SikeSidhTest, LadderIgnoresBitsAboveItsCount) {
    struct Case {
        const SidhOps &o;
        bool alice;
        uint8_t high_bits;  // of the last byte, above the ladder's count
    };
    // Alice of p434 is absent because her 216 bits fill the 27 bytes and leave no spare ones. For
    // Bob of p503 the spare bits start at 31 * 8 + 5 = 253, one bit above what mask_b = 0x0F lets
    // through.
    for (const Case &c : {Case{kSidh[0], false, 0xFE}, Case{kSidh[1], true, 0xFC}, Case{kSidh[1], false, 0xE0}}) {
        const size_t n = c.alice ? c.o.secret_a : c.o.secret_b;
        Bytes low = derive(std::string("high bits ") + c.o.name, n);
        // Clearing the high bits in one secret and setting them in its copy makes the two differ
        // in exactly those bits.
        low.back() &= static_cast<uint8_t>(~c.high_bits);
        Bytes high = low;
        high.back() |= c.high_bits;
        Bytes pk_low(c.o.pk), pk_high(c.o.pk);
        auto keygen = c.alice ? c.o.keygen_a : c.o.keygen_b;
        ASSERT_EQ(keygen(low.data(), pk_low.data()), 0);
        ASSERT_EQ(keygen(high.data(), pk_high.data()), 0);
        EXPECT_EQ(pk_low, pk_high) << c.o.name << (c.alice ? " A" : " B");
    }
}

// A public key of zero bytes is decoded, get_A inverts zero, and both agreements complete.
TEST(SikeSidhTest, ZeroPeerKeyCompletes) {
    for (const SidhOps &o : kSidh) {
        const Bytes zero(o.pk, 0), a = derive("zero pk a", o.secret_a);
        Bytes b = derive("zero pk b", o.secret_b);
        b.back() &= o.mask_b;
        // The 0xAA fill shows that an agreement wrote its output; no expected value is computed
        // for this input.
        Bytes ja(o.j, 0xAA), jb(o.j, 0xAA);
        EXPECT_EQ(o.agree_a(a.data(), zero.data(), ja.data()), 0);
        EXPECT_EQ(o.agree_b(b.data(), zero.data(), jb.data()), 0);
        EXPECT_NE(ja, Bytes(o.j, 0xAA));
        EXPECT_NE(jb, Bytes(o.j, 0xAA));
    }
}

// ---- the p434 twins ----

class SikeTwinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!q8z_cpu_supports_sikep434r3_asm()) GTEST_SKIP() << "no BMI2/ADX";
    }
    // Selects the twins again after a test that disabled them, so later tests in the same process
    // do not inherit the portable path.
    void TearDown() override { ASSERT_EQ(q8z_pq_init(), 0); }
};

// Every twin gives its portable routine's digits on 10^5 random inputs in range.
TEST_F(SikeTwinTest, TwinsEqualPortableRoutines) {
    using P = q8z::pq::sike_p434_r3::Portable;
    using M = q8z::pq::sike::Mp<7>;
    namespace pq = q8z::pq;
    constexpr int kRounds = 100000;
    // A fast generator (xorshift) seeded from derived bytes: 10^5 inputs per routine.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ derive("sike twins", 8)[0];
    // Zero is a fixed point of xorshift. The seed cannot be zero, because a single byte is xored
    // into a constant whose upper bytes are not zero.
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto fill = [&](digit_t *x, unsigned n, unsigned bits) {
        for (unsigned i = 0; i < n; ++i) x[i] = next();
        for (unsigned i = 0; i < n; ++i) {
            const unsigned lo = 64 * i;
            if (lo >= bits) x[i] = 0;
            else if (bits - lo < 64) x[i] &= (digit_t{1} << (bits - lo)) - 1;
        }
    };
    int mismatches = 0;
    // The short-circuit makes the count rise on a difference alone. The first four are reported,
    // so a broken routine does not print a line for each of its 10^5 rounds.
    auto same = [&](const char *what, const digit_t *x, const digit_t *y, unsigned n) {
        if (!std::equal(x, x + n, y) && ++mismatches < 5) ADD_FAILURE() << what;
    };
    for (int r = 0; r < kRounds; ++r) {
        digit_t a[7], b[7], c1[7], c2[7], wa[14], wb[14], w1[14], w2[14];
        // [0, 2p) operands (434-bit values, all below 2p; every 16th round an edge 2p - 1 or 0).
        fill(a, 7, 434);
        fill(b, 7, 434);
        // Sets a to 2p - 1. The temporary array holding 1 lives until the end of the full
        // expression, which covers the call.
        if (r % 16 == 0) M::sub(pq::q8z_sike_p434_r3_p434x2, std::array<digit_t, 7>{1}.data(), a, 7);
        if (r % 16 == 8) std::fill(b, b + 7, 0);
        P::fpadd(a, b, c1);
        pq::q8z_sike_p434_r3_fpadd434_asm(a, b, c2);
        same("fpadd", c1, c2, 7);
        P::fpsub(a, b, c1);
        pq::q8z_sike_p434_r3_fpsub434_asm(a, b, c2);
        same("fpsub", c1, c2, 7);
        // The portable routine takes the multiple of p as an argument, while the twins are
        // separate routines for 2p and 4p, so each multiple is paired with its own twin.
        P::sub_plus(a, b, c1, pq::q8z_sike_p434_r3_p434x2);
        pq::q8z_sike_p434_r3_mp_sub434_p2_asm(a, b, c2);
        same("sub_p2", c1, c2, 7);
        P::sub_plus(a, b, c1, pq::q8z_sike_p434_r3_p434x4);
        pq::q8z_sike_p434_r3_mp_sub434_p4_asm(a, b, c2);
        same("sub_p4", c1, c2, 7);
        // With 447 bits an operand, the sum stays below 2^448 and fits seven digits without a
        // carry out.
        fill(a, 7, 447);
        fill(b, 7, 447);
        P::mp_addfast(a, b, c1);
        pq::q8z_sike_p434_r3_mp_add434_asm(a, b, c2);
        same("addfast", c1, c2, 7);
        // Here the operands fill all seven digits, since the product needs no reduced input: 448
        // by 448 bits fits the 14 digits of the result.
        fill(a, 7, 448);
        fill(b, 7, 448);
        P::mp_mul(a, b, w1);
        pq::q8z_sike_p434_r3_mul434_asm(a, b, w2);
        same("mul", w1, w2, 14);
        // With R = 2^448 and p above 2^433, R p exceeds 2^881. Inputs of 880 bits thus stay in the
        // range where Montgomery reduction returns less than 2p.
        fill(wa, 14, 880);  // below R p
        P::rdc_mont(wa, c1);
        pq::q8z_sike_p434_r3_rdc434_asm(wa, c2);
        same("rdc", c1, c2, 7);
        fill(wa, 14, 896);
        fill(wb, 14, 896);
        P::mp_subaddfast(wa, wb, w1);
        pq::q8z_sike_p434_r3_mp_subadd434x2_asm(wa, wb, w2);
        same("subadd", w1, w2, 14);
        fill(w1, 14, 896);
        // mp_dblsubfast reads its third argument as well as writing it, so both versions have to
        // start from equal digits.
        std::copy(w1, w1 + 14, w2);
        P::mp_dblsubfast(wa, wb, w1);
        pq::q8z_sike_p434_r3_mp_dblsub434x2_asm(wa, wb, w2);
        same("dblsub", w1, w2, 14);
    }
    EXPECT_EQ(mismatches, 0);
}

// mp_subaddfast with a < b gives (a - b + p 2^448) mod 2^896, against the model's integers.
TEST(SikeFieldTest, SubaddWithSmallerMinuend) {
    using P = q8z::pq::sike_p434_r3::Portable;
    digit_t a[14] = {5}, b[14], c[14];
    random_digits("subadd b", b, 14, 890);
    P::mp_subaddfast(a, b, c);
    const std::string got = hex_of(c, 14);
    // p * 2^448 is about 2^881 while b can approach 2^890, so the sum may still be negative.
    // Python's % then gives the residue in [0, 2^896), which is what 14 wrapping digits hold.
    const std::string want = q8z_test::run_python(
        "p = 2**216 * 3**137 - 1\nb = 0x" + hex_of(b, 14) + "\nprint('%x' % ((5 - b + p * 2**448) % 2**896))\n");
    EXPECT_EQ(got, want);
}

// Whole key generations and agreements give the same bytes with the twins on and off.
TEST_F(SikeTwinTest, SidhBytesDoNotDependOnThePath) {
    const Bytes a = derive("path a", 27);
    Bytes b = derive("path b", 28);
    b.back() &= 0x01;
    Bytes out[2][4];
    for (int on = 0; on < 2; ++on) {
        if (on) {
            ASSERT_EQ(q8z_pq_init(), 0);
            // Confirms that the switch took effect. Without this check and its counterpart below,
            // the loop could compare one path with itself.
            ASSERT_TRUE(q8z_sikep434r3_asm_is_enabled());
        } else {
            q8z_disable_sikep434r3_asm();
            ASSERT_FALSE(q8z_sikep434r3_asm_is_enabled());
        }
        Bytes pa(330), pb(330), ja(110), jb(110);
        ASSERT_EQ(q8z::pq::q8z_sike_p434_r3_EphemeralKeyGeneration_A(a.data(), pa.data()), 0);
        ASSERT_EQ(q8z::pq::q8z_sike_p434_r3_EphemeralKeyGeneration_B(b.data(), pb.data()), 0);
        ASSERT_EQ(q8z::pq::q8z_sike_p434_r3_EphemeralSecretAgreement_A(a.data(), pb.data(), ja.data()), 0);
        ASSERT_EQ(q8z::pq::q8z_sike_p434_r3_EphemeralSecretAgreement_B(b.data(), pa.data(), jb.data()), 0);
        EXPECT_EQ(ja, jb);
        out[on][0] = pa, out[on][1] = pb, out[on][2] = ja, out[on][3] = jb;
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out[0][k], out[1][k]) << k;
}

// The field's edge values through the routines' global names, for both primes: fpcorrection of
// 2p - 1, p and 0; fpadd of (2p - 1, 2p - 1); fpsub of (0, 2p - 1); fpneg of 0; from_mont of a
// value and of the same value plus p; the inverse of zero in GF(p) and GF(p^2).
template <unsigned N>
struct NamedField {
    const char *name;
    const digit_t *p;
    const digit_t *p2;
    // Correction, negation and inversion work in place through one pointer; the other routines
    // take their inputs first and the output last. Plain function pointers let the exported
    // routines of both primes go through one set of checks.
    void (*fpcorrection)(digit_t *);
    void (*fpadd)(const digit_t *, const digit_t *, digit_t *);
    void (*fpsub)(const digit_t *, const digit_t *, digit_t *);
    void (*fpneg)(digit_t *);
    void (*fpdiv2)(const digit_t *, digit_t *);
    // Adds without reduction over the given number of digits and returns the carry out of the top
    // one.
    digit_t (*mp_add)(const digit_t *, const digit_t *, digit_t *, unsigned);
    void (*fp2inv)(digit_t (*)[N]);
    void (*from_mont)(const digit_t *, digit_t *);
};

template <unsigned N>
void check_named_field(const NamedField<N> &f) {
    SCOPED_TRACE(f.name);
    using V = std::array<digit_t, N>;
    // Copies the digits into an array so that == compares exact digits and not residues: a result
    // off by p fails.
    auto of = [](const digit_t *d) { V v; std::copy(d, d + N, v.begin()); return v; };
    const V zero{}, one = [] { V v{}; v[0] = 1; return v; }(), two = [] { V v{}; v[0] = 2; return v; }();
    V p = of(f.p), p2 = of(f.p2), pm1 = p, p2m1 = p2, p2m2 = p2;
    pm1[0] -= 1;  // p and 2p are odd and even with no borrow out of digit 0 (p ends in ...ff)
    p2m1[0] -= 1;
    p2m2[0] -= 2;
    V a = p2m1;
    f.fpcorrection(a.data());
    EXPECT_EQ(a, pm1);
    a = p;
    f.fpcorrection(a.data());
    EXPECT_EQ(a, zero);
    a = zero;
    f.fpcorrection(a.data());
    EXPECT_EQ(a, zero);
    V c;
    f.fpadd(p2m1.data(), p2m1.data(), c.data());
    EXPECT_EQ(c, p2m2);
    f.fpsub(zero.data(), p2m1.data(), c.data());
    EXPECT_EQ(c, one);
    a = zero;
    f.fpneg(a.data());
    EXPECT_EQ(a, p2);
    // Halving acts on the residue directly, so the plain integer 2 needs no Montgomery conversion;
    // it is even and gives exactly 1.
    f.fpdiv2(two.data(), c.data());
    EXPECT_EQ(c, one);
    // 4p still fits N digits, about 2^435.1 against 2^448 for p434 and 2^504.01 against 2^512 for
    // p503, so no carry may come out.
    EXPECT_EQ(f.mp_add(p2.data(), p2.data(), c.data(), N), 0u);
    V x{}, xp;
    x[0] = 0x0123456789ABCDEFu;
    x[N - 2] = 0xFEDCBA9876543210u;  // below p, whose top digit is larger
    f.mp_add(x.data(), p.data(), xp.data(), N);
    V fx, fxp;
    f.from_mont(x.data(), fx.data());
    f.from_mont(xp.data(), fxp.data());
    EXPECT_EQ(fx, fxp);
    digit_t z[2][N] = {};
    f.fp2inv(z);
    for (unsigned k = 0; k < N; ++k) EXPECT_TRUE(z[0][k] == 0 && z[1][k] == 0);
}

TEST(SikeFieldTest, EdgeValuesThroughTheGlobalNames) {
    using namespace q8z::pq;
    // The initialisers follow the member order of NamedField. Neighbours such as fpadd and fpsub
    // have the same type, so swapping them would still compile.
    check_named_field<7>({"p434", q8z_sike_p434_r3_p434, q8z_sike_p434_r3_p434x2, q8z_sike_p434_r3_fpcorrection434,
                          q8z_sike_p434_r3_fpadd434, q8z_sike_p434_r3_fpsub434, q8z_sike_p434_r3_fpneg434,
                          q8z_sike_p434_r3_fpdiv2_434, q8z_sike_p434_r3_mp_add, q8z_sike_p434_r3_fp2inv_mont,
                          [](const digit_t *a, digit_t *c) { sike_p434_r3::F::from_mont(a, c); }});
    check_named_field<8>({"p503", p503, p503x2, fpcorrection503, fpadd503, fpsub503, fpneg503, fpdiv2_503, mp_add_r1,
                          fp2inv503_mont, from_mont_r1});
}

// The curve routines by their global names: the j-invariant of each starting curve (A = 6 for
// p434: 256 (36 - 3)^3 / (36 - 4) = 287496; A = 0 for p503: 1728), and a three-way inversion
// whose products with the inputs are 1.
TEST(SikeSidhTest, CurveRoutinesThroughTheGlobalNames) {
    using namespace q8z::pq;
    {
        // The braces set the lowest digit of the first coordinate and zero the rest, so a is 6 +
        // 0i and c is 1. Both are then converted to Montgomery form in place.
        digit_t a[2][7] = {{6}}, c[2][7] = {{1}}, j[2][7], out[2][7];
        sike_p434_r3::F::to_fp2mont(a, a);
        sike_p434_r3::F::to_fp2mont(c, c);
        q8z_sike_p434_r3_j_inv(a, c, j);
        sike_p434_r3::F::from_fp2mont(j, out);
        EXPECT_EQ(out[0][0], 287496u);
        for (unsigned k = 1; k < 7; ++k) EXPECT_EQ(out[0][k], 0u);
        for (unsigned k = 0; k < 7; ++k) EXPECT_EQ(out[1][k], 0u);
    }
    digit_t a[2][8] = {{0}}, c[2][8] = {{1}}, j[2][8], out[2][8];
    to_fp2mont_r1(c, c);
    // With A = 0 the same formula gives 256 * (-27) / (-4) = 1728.
    j_inv_r1(a, c, j);
    from_fp2mont_r1(j, out);
    EXPECT_EQ(out[0][0], 1728u);
    for (unsigned k = 1; k < 8; ++k) EXPECT_EQ(out[0][k], 0u);
    for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(out[1][k], 0u);

    digit_t z[3][2][8] = {{{3}, {1}}, {{5}}, {{7}, {2}}}, inv[3][2][8], prod[2][8];
    for (int k = 0; k < 3; ++k) {
        to_fp2mont_r1(z[k], z[k]);
        // inv_3_way_r1 replaces its three arguments by their inverses, so the originals are kept
        // in z for the products. They are 3 + i, 5 and 7 + 2i.
        fp2copy503(z[k], inv[k]);
    }
    inv_3_way_r1(inv[0], inv[1], inv[2]);
    for (int k = 0; k < 3; ++k) {
        fp2mul503_mont(z[k], inv[k], prod);
        // The product of two Montgomery forms is again in Montgomery form, so it has to be
        // converted before it can be compared with 1.
        from_fp2mont_r1(prod, prod);
        EXPECT_EQ(prod[0][0], 1u) << k;
        EXPECT_EQ(prod[1][0], 0u) << k;
    }
}

}  // namespace
