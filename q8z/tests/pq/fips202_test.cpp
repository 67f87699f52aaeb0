// The KEMs' SHA-3, SHAKE and cSHAKE entry points: NIST vectors, libcrypto EVP at the rate
// boundaries, block-wise squeezing, and cSHAKE256 against pycryptodome.
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "pq-crypto/fips202/fips202.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::from_hex;
using q8z_test::to_hex;
namespace r2 = q8z::pq::fips202_kyber_r2;

using Digest = std::function<void(uint8_t *, const uint8_t *, uint64_t)>;
using Xof = std::function<void(uint8_t *, uint64_t, const uint8_t *, uint64_t)>;

// Every entry point that computes the same function.
struct Sha3Set {
    const char *name;
    // Digest size in bytes, 32 or 64. It sizes the output buffers and also picks the libcrypto
    // algorithm name in the rate boundary test.
    size_t out_len;
    // Sponge block size in bytes, used to place input lengths just below, on and just above a
    // block edge. For SHA3 it is 200 - 2 * out_len, so 136 for a 32-byte digest and 72 for a
    // 64-byte one.
    uint32_t rate;
    std::vector<Digest> impls;
};

std::vector<Sha3Set> sha3_sets() {
    return {
        {"SHA3_256", 32, q8z::pq::SHA3_256_RATE, {q8z::pq::q8z_kyber_512_r3_sha3_256, r2::sha3_256}},
        {"SHA3_512", 64, q8z::pq::SHA3_512_RATE, {q8z::pq::q8z_kyber_512_r3_sha3_512, r2::sha3_512}},
    };
}

// Has no output length, unlike Sha3Set: a SHAKE caller chooses it, so each Xof takes it as its
// second argument.
struct ShakeSet {
    const char *name;
    uint32_t rate;
    std::vector<Xof> impls;
};

// The round-3 SHAKE128 has only absorb and squeezeblocks calls here, so it is not in this table.
// BlockwiseSqueezeContinuesTheStream ties it to r2::shake128 instead.
std::vector<ShakeSet> shake_sets() {
    return {
        {"SHAKE128", q8z::pq::SHAKE128_RATE, {r2::shake128}},
        {"SHAKE256",
         q8z::pq::SHAKE256_RATE,
         {q8z::pq::q8z_kyber_512_r3_shake256, r2::shake256_kyber, q8z::pq::q8z_sike_p434_r3_shake256}},
    };
}

// Deterministic test input. 31 * i alone repeats modulo 256 every 256 bytes; adding i >> 8 shifts
// each 256-byte page, so with seed 7 byte 0 is 7 and byte 256 is 8. The cSHAKE test repeats this
// formula in Python as pat(), and the two must stay equal.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i + (i >> 8));
    return b;
}

// Len counts bits, so Len = 16 keeps 2 bytes. The NIST files write the empty message as Len = 0
// with Msg = 00, and the resize cuts that placeholder byte away; hashing it would give the digest
// of one zero byte.
Bytes vector_msg(const q8z_test::VectorRecord &r) {
    Bytes msg = from_hex(r.at("Msg"));
    msg.resize(std::stoul(r.at("Len")) / 8);
    return msg;
}

class Fips202Test : public Q8zTest {};

TEST_F(Fips202Test, Sha3MatchesNistVectors) {
    for (const auto &set : sha3_sets()) {
        for (const char *kind : {"ShortMsg", "LongMsg"}) {
            const auto records = q8z_test::read_vector_file(std::string("hashes/SHA3/") + set.name + kind + ".rsp");
            size_t checked = 0;
            for (const auto &r : records) {
                // Records without a message and a digest, such as file headers, hold nothing to
                // compare.
                if (!r.count("Msg") || !r.count("MD")) continue;
                const Bytes msg = vector_msg(r);
                for (const auto &impl : set.impls) {
                    Bytes out(set.out_len);
                    impl(out.data(), msg.data(), msg.size());
                    ASSERT_EQ(to_hex(out), r.at("MD")) << set.name << kind << " Len=" << r.at("Len");
                }
                ++checked;
            }
            // A file that parsed to few or no usable records would otherwise pass without testing
            // anything. The count goes up once per record, not once per implementation.
            EXPECT_GT(checked, 50u) << set.name << kind;
        }
    }
}

TEST_F(Fips202Test, ShakeMatchesNistVectors) {
    for (const auto &set : shake_sets()) {
        for (const char *kind : {"ShortMsg", "LongMsg", "VariableOut"}) {
            const auto records = q8z_test::read_vector_file(std::string("hashes/SHAKE/") + set.name + kind + ".rsp");
            size_t checked = 0;
            for (const auto &r : records) {
                if (!r.count("Msg") || !r.count("Output")) continue;
                // Records without Len use the whole of Msg. The length to squeeze comes from the
                // size of the expected Output, so one loop serves both fixed and variable output
                // files.
                const Bytes msg = r.count("Len") ? vector_msg(r) : from_hex(r.at("Msg"));
                const Bytes want = from_hex(r.at("Output"));
                for (const auto &impl : set.impls) {
                    Bytes out(want.size());
                    impl(out.data(), out.size(), msg.data(), msg.size());
                    ASSERT_EQ(out, want) << set.name << kind << " record " << checked;
                }
                ++checked;
            }
            EXPECT_GT(checked, 50u) << set.name << kind;
        }
    }
}

// Inputs of 0, r-1 (domain byte and final bit share one byte), r and r+1 bytes, against
// libcrypto; XOF outputs of the lengths the KEMs ask for, a multiple of the rate among them.
TEST_F(Fips202Test, RateBoundariesMatchLibcrypto) {
    for (const auto &set : sha3_sets()) {
        const std::string evp_name = set.out_len == 32 ? "SHA3-256" : "SHA3-512";
        // With a full block of input (136 bytes for SHA3-256) the padding no longer fits and needs
        // a block of its own; 3 * rate does the same after several absorbed blocks.
        for (size_t len : {size_t{0}, size_t{set.rate - 1}, size_t{set.rate}, size_t{set.rate + 1}, size_t{3 * set.rate}}) {
            const Bytes msg = pattern(len, 7);
            const Bytes want = q8z_test::evp_hash(evp_name, msg, set.out_len);
            for (const auto &impl : set.impls) {
                Bytes out(set.out_len);
                impl(out.data(), msg.data(), msg.size());
                EXPECT_EQ(out, want) << set.name << " len " << len;
            }
        }
    }
    for (const auto &set : shake_sets()) {
        const std::string evp_name = set.rate == 168 ? "SHAKE-128" : "SHAKE-256";
        for (size_t len : {size_t{0}, size_t{set.rate - 1}, size_t{set.rate}, size_t{set.rate + 1}}) {
            const Bytes msg = pattern(len, 99);
            // A shorter XOF output is a prefix of a longer one, so a single 672-byte reference,
            // the longest length asked for below, serves every out_len.
            const Bytes full = q8z_test::evp_hash(evp_name, msg, 672);
            for (size_t out_len : {size_t{1}, size_t{32}, size_t{128}, size_t{192}, size_t{set.rate}, size_t{504}, size_t{672}}) {
                for (const auto &impl : set.impls) {
                    Bytes out(out_len);
                    impl(out.data(), out.size(), msg.data(), msg.size());
                    EXPECT_EQ(out, Bytes(full.begin(), full.begin() + static_cast<long>(out_len)))
                        << set.name << " in " << len << " out " << out_len;
                }
            }
        }
    }
}

// Squeezing 3 blocks and then 1 on the same state continues one stream: the 4 blocks at once.
TEST_F(Fips202Test, BlockwiseSqueezeContinuesTheStream) {
    const Bytes seed = pattern(34, 3);
    Bytes want(4 * 168);
    r2::shake128(want.data(), want.size(), seed.data(), seed.size());

    // One state carries the stream: absorb must come first, and each squeeze goes on where the
    // last one stopped. The second call therefore writes at offset 3 * 168 = 504.
    q8z::pq::keccak_state st{};
    Bytes r3(4 * 168);
    q8z::pq::q8z_kyber_512_r3_shake128_absorb(&st, seed.data(), seed.size());
    q8z::pq::q8z_kyber_512_r3_shake128_squeezeblocks(r3.data(), 3, &st);
    q8z::pq::q8z_kyber_512_r3_shake128_squeezeblocks(r3.data() + 3 * 168, 1, &st);
    EXPECT_EQ(r3, want);

    // The round-2 context, and a clone taken after the first squeeze, continue alike.
    r2::shake128ctx ctx{};
    r2::shake128ctx clone{};
    Bytes r2out(4 * 168);
    Bytes r2clone(168);
    r2::shake128_absorb(&ctx, seed.data(), seed.size());
    r2::shake128_squeezeblocks(r2out.data(), 3, &ctx);
    // The clone has to be taken between the two squeezes. Both contexts then stand after block 3
    // and must each produce block 4, and squeezing ctx must not advance the clone.
    r2::shake128_ctx_clone(&clone, &ctx);
    r2::shake128_squeezeblocks(r2out.data() + 3 * 168, 1, &ctx);
    r2::shake128_squeezeblocks(r2clone.data(), 1, &clone);
    r2::shake128_ctx_release(&ctx);
    r2::shake128_ctx_release(&clone);
    EXPECT_EQ(r2out, want);
    EXPECT_EQ(r2clone, Bytes(want.begin() + 3 * 168, want.end()));
    // After four squeezes the Keccak state is not zero, so finding zeros at the start of ctx shows
    // that the release call cleared it.
    const q8z::pq::keccak_state zero{};
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(zero)), 0) << "release wipes the state";

    // SHAKE256 states, the same way.
    Bytes want256(4 * 136);
    q8z::pq::q8z_kyber_512_r3_shake256(want256.data(), want256.size(), seed.data(), seed.size());
    Bytes got256(4 * 136);
    // st still holds the used SHAKE128 state, so a match also requires absorb to start afresh
    // rather than mix into what is there.
    q8z::pq::q8z_kyber_512_r3_shake256_absorb(&st, seed.data(), seed.size());
    q8z::pq::q8z_kyber_512_r3_shake256_squeezeblocks(got256.data(), 3, &st);
    q8z::pq::q8z_kyber_512_r3_shake256_squeezeblocks(got256.data() + 3 * 136, 1, &st);
    EXPECT_EQ(got256, want256);
    r2::shake256ctx c256{};
    r2::shake256_absorb(&c256, seed.data(), seed.size());
    r2::shake256_squeezeblocks(got256.data(), 4, &c256);
    EXPECT_EQ(got256, want256);
}

// The digests may be computed in place (Kyber hashes its message seed over itself).
TEST_F(Fips202Test, DigestOverItsInput) {
    Bytes buf = pattern(64, 5);
    // The reference needs its own copy of the input, since the call on buf overwrites those 32
    // bytes.
    const Bytes msg(buf.begin(), buf.begin() + 32);
    Bytes want(32);
    r2::sha3_256(want.data(), msg.data(), msg.size());
    q8z::pq::q8z_kyber_512_r3_sha3_256(buf.data(), buf.data(), 32);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 32), want);
    Bytes buf2 = pattern(64, 5);
    const Bytes msg2 = buf2;
    Bytes want2(64);
    r2::sha3_512(want2.data(), msg2.data(), msg2.size());
    // Input and output are both 64 bytes, so they overlap completely; the expected value came from
    // the same function with separate buffers.
    r2::sha3_512(buf2.data(), buf2.data(), 64);
    EXPECT_EQ(buf2, want2);
}

// cSHAKE256 with an empty function name and the customisation bytes low first, against
// pycryptodome's cSHAKE256 (an implementation of SP 800-185 of its own).
TEST_F(Fips202Test, Cshake256MatchesPycryptodome) {
    // 0x1234 has two different nonzero bytes, passed to Python as 0x34, 0x12, so both the order
    // and the use of the high byte are tested.
    const uint16_t customisations[] = {0, 1, 2, 0x1234};
    // 135, 136 and 137 surround the 136-byte rate; 500 bytes fill three blocks and part of a
    // fourth.
    const size_t in_lens[] = {0, 135, 136, 137, 500};
    const size_t out_lens[] = {16, 24, 32, 136, 300};
    std::ostringstream py;
    py << "from Cryptodome.Hash import cSHAKE256\n"
          "def pat(n, seed): return bytes((seed + 31*i + (i >> 8)) & 0xff for i in range(n))\n";
    // One script prints all 4 * 5 * 5 = 100 results, one hex line each. The checking loops below
    // must nest in the same order, because lines are matched by position only.
    for (uint16_t c : customisations) {
        for (size_t in : in_lens) {
            for (size_t out : out_lens) {
                py << "print(cSHAKE256.new(data=pat(" << in << ", 11), custom=bytes([" << (c & 0xFF) << ", " << (c >> 8)
                   << "])).read(" << out << ").hex())\n";
            }
        }
    }
    std::istringstream want(q8z_test::run_python(py.str()));
    for (uint16_t c : customisations) {
        for (size_t in : in_lens) {
            const Bytes msg = pattern(in, 11);
            for (size_t out : out_lens) {
                std::string line;
                // Stops the test if Python printed fewer lines than there are cases.
                ASSERT_TRUE(std::getline(want, line));
                Bytes got(out);
                q8z::pq::cshake256_simple_r1(got.data(), got.size(), c, msg.data(), msg.size());
                EXPECT_EQ(to_hex(got), line) << "custom " << c << " in " << in << " out " << out;
            }
        }
    }

    // Customisations 0, 1, 2 give unrelated outputs, none equal to SHAKE256 of the input.
    const Bytes msg = pattern(40, 1);
    Bytes shake(32);
    r2::shake256_kyber(shake.data(), shake.size(), msg.data(), msg.size());
    Bytes outs[3] = {Bytes(32), Bytes(32), Bytes(32)};
    for (uint16_t c = 0; c < 3; ++c) {
        q8z::pq::cshake256_simple_r1(outs[c].data(), 32, c, msg.data(), msg.size());
        // Customisation 0 is still two zero bytes, not an empty string, so cSHAKE does not reduce
        // to plain SHAKE256 even there.
        EXPECT_NE(outs[c], shake);
    }
    EXPECT_NE(outs[0], outs[1]);
    EXPECT_NE(outs[1], outs[2]);
    EXPECT_NE(outs[0], outs[2]);
}

}  // namespace
