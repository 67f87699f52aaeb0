// Portable SHA-2 and AES of the 90s KEM, and its AES-256-CTR XOF and PRF: NIST vectors,
// libcrypto and the openssl command line as oracles, padding boundaries, refusals.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "pq-crypto/kyber_90s_r2/aes.h"
#include "pq-crypto/kyber_90s_r2/sha2.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::Bytes;
using q8z_test::from_hex;
using q8z_test::to_hex;
using namespace q8z::pq;

// Byte i is seed * 7 + 13 * i + i / 128 mod 256, so pattern(n, 1) begins 7, 20, 33 and a failing
// case repeats with the same bytes. The shifted term tells positions 256 apart from one another:
// 13 * 256 vanishes mod 256, but i >> 7 grows by 2.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 7 + 13 * i + (i >> 7));
    return b;
}

// The two hashes through one interface, so every check runs for both.
struct Sha2 {
    const char *name;
    // Block length in bytes. It also picks the branch in incremental: 64 runs SHA-256, other
    // values run SHA-512.
    size_t block;
    size_t out;
    void (*oneshot)(uint8_t *, const uint8_t *, size_t);
    // Incremental: whole blocks of `in` in the given chunks (in blocks), then the rest.
    Bytes incremental(const Bytes &in, const std::vector<size_t> &chunks) const {
        Bytes digest(out);
        // Bytes absorbed so far. The chunks times the block length must not exceed in.size(), or
        // in.size() - off in the finalize call wraps round to a huge length.
        size_t off = 0;
        if (block == 64) {
            sha256ctx c;
            PQX_SHA2_sha256_inc_init(&c);
            for (size_t n : chunks) {
                // The count is in blocks while off moves in bytes: chunks {2, 0, 1} of SHA-256
                // take off through 128, 128 and 192.
                PQX_SHA2_sha256_inc_blocks(&c, in.data() + off, n);
                off += n * block;
            }
            PQX_SHA2_sha256_inc_finalize(digest.data(), &c, in.data() + off, in.size() - off);
        } else {
            sha512ctx c;
            PQX_SHA2_sha512_inc_init(&c);
            for (size_t n : chunks) {
                PQX_SHA2_sha512_inc_blocks(&c, in.data() + off, n);
                off += n * block;
            }
            PQX_SHA2_sha512_inc_finalize(digest.data(), &c, in.data() + off, in.size() - off);
        }
        return digest;
    }
};

const Sha2 kSha2[] = {{"SHA256", 64, 32, PQX_SHA2_sha256}, {"SHA512", 128, 64, PQX_SHA2_sha512}};

class PortableSha2Test : public Q8zTest {};

TEST_F(PortableSha2Test, MatchesNistVectors) {
    for (const auto &h : kSha2) {
        for (const char *kind : {"ShortMsg", "LongMsg"}) {
            const auto records = q8z_test::read_vector_file(std::string("hashes/SHA2/") + h.name + kind + ".rsp");
            size_t checked = 0;
            for (const auto &r : records) {
                if (!r.count("Msg") || !r.count("MD")) continue;
                Bytes msg = from_hex(r.at("Msg"));
                // Len is in bits. Cutting to Len / 8 bytes matters for the empty message, which
                // the NIST files write as Len = 0 with Msg = 00: from_hex gives one byte and the
                // resize removes it.
                msg.resize(std::stoul(r.at("Len")) / 8);
                Bytes got(h.out);
                h.oneshot(got.data(), msg.data(), msg.size());
                ASSERT_EQ(to_hex(got), r.at("MD")) << h.name << kind << " Len=" << r.at("Len");
                // Whole blocks one at a time, then the rest.
                ASSERT_EQ(to_hex(h.incremental(msg, std::vector<size_t>(msg.size() / h.block, 1))), r.at("MD"));
                ++checked;
            }
            // A file that yields no usable records would leave nothing to compare and the test
            // would pass, so a minimum count is demanded.
            EXPECT_GT(checked, 50u);
        }
    }
}

// Final remainders on both sides of the one-block padding limit (55/56, 111/112), and any split
// of the input into whole blocks plus a final part.
TEST_F(PortableSha2Test, PaddingBoundariesAndSplits) {
    for (const auto &h : kSha2) {
        // Padding needs the 0x80 byte and a length field of 8 bytes in SHA-256 or 16 in SHA-512:
        // 64 - 1 - 8 = 55 and 128 - 1 - 16 = 111. A remainder of limit fills the last block
        // exactly; limit + 1 pushes the length into a further block.
        const size_t limit = h.block - 1 - 2 * (h.out == 32 ? 4 : 8);  // 55 or 111
        for (size_t blocks : {size_t{0}, size_t{1}, size_t{3}}) {
            for (size_t rest : {size_t{0}, size_t{1}, limit, limit + 1, h.block - 1}) {
                const Bytes msg = pattern(blocks * h.block + rest, static_cast<uint8_t>(rest));
                const Bytes want = q8z_test::evp_hash(h.name, msg, h.out);
                Bytes got(h.out);
                h.oneshot(got.data(), msg.data(), msg.size());
                EXPECT_EQ(got, want) << h.name << " blocks " << blocks << " rest " << rest;
                // The braces make a vector with one element, the number of blocks, and not a
                // vector of that many zeros.
                EXPECT_EQ(h.incremental(msg, {blocks}), want);
                if (blocks == 3) {
                    EXPECT_EQ(h.incremental(msg, {1, 2}), want);
                    EXPECT_EQ(h.incremental(msg, {2, 0, 1}), want);  // absorbing 0 blocks changes nothing
                    EXPECT_EQ(h.incremental(msg, {1}), want);        // whole blocks left for finalize
                }
            }
        }
    }
}

TEST_F(PortableSha2Test, CloneContinuesIndependently) {
    const Bytes msg = pattern(3 * 128 + 20, 9);
    sha256_inc_ctx a;
    sha256_inc_ctx b;
    PQX_SHA2_sha256_inc_init(&a);
    PQX_SHA2_sha256_inc_blocks(&a, msg.data(), 2);
    PQX_SHA2_sha256_inc_ctx_clone(&b, &a);
    Bytes da(32), db(32);
    PQX_SHA2_sha256_inc_finalize(da.data(), &a, msg.data() + 128, msg.size() - 128);
    // b ends on a shorter tail (128 + 10 = 138 bytes) after a has already been finalized, so state
    // shared between the two would show up as a wrong digest.
    PQX_SHA2_sha256_inc_finalize(db.data(), &b, msg.data() + 128, 10);
    EXPECT_EQ(da, q8z_test::evp_hash("SHA256", msg, 32));
    EXPECT_EQ(db, q8z_test::evp_hash("SHA256", Bytes(msg.begin(), msg.begin() + 138), 32));

    sha512_inc_ctx c;
    sha512_inc_ctx d;
    PQX_SHA2_sha512_inc_init(&c);
    PQX_SHA2_sha512_inc_blocks(&c, msg.data(), 1);
    PQX_SHA2_sha512_inc_ctx_clone(&d, &c);
    PQX_SHA2_sha512_inc_ctx_release(&c);  // abandoning one leaves the other whole
    // The reference for the wipe checks. c and d are locals, so their bytes can still be read
    // after release and finalize.
    const sha512ctx zero{};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof(c)), 0) << "release wipes";
    Bytes dd(64);
    PQX_SHA2_sha512_inc_finalize(dd.data(), &d, msg.data() + 128, msg.size() - 128);
    EXPECT_EQ(dd, q8z_test::evp_hash("SHA512", msg, 64));
    EXPECT_EQ(std::memcmp(&d, &zero, sizeof(d)), 0) << "finalize wipes";
}

// The 90s KEM hashes 32 bytes in place: the input is consumed before the digest is written.
TEST_F(PortableSha2Test, OutputOverInput) {
    for (const auto &h : kSha2) {
        for (size_t len : {size_t{32}, size_t{64}, h.block + 40}) {
            // The buffer must hold the longer of message and digest: SHA-512 of 32 bytes writes
            // 64.
            Bytes buf = pattern(std::max(len, h.out), 4);
            const Bytes want = q8z_test::evp_hash(h.name, Bytes(buf.begin(), buf.begin() + static_cast<long>(len)), h.out);
            h.oneshot(buf.data(), buf.data(), len);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(h.out)), want) << h.name << " " << len;
        }
    }
}

// ---- AES ----

class PortableAesTest : public Q8zTest {};

// One schedule load serves both enc_sch and dec_sch. The plaintext of a record is encrypted into a
// separate buffer and in place, and its ciphertext is decrypted in place, so overlapping input and
// output is covered both ways.
TEST_F(PortableAesTest, MatchesNistEcbVectorsOneScheduleBothWays) {
    for (const char *kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt"}) {
        for (int bits : {128, 256}) {
            const auto records =
                q8z_test::read_vector_file(std::string("ciphers/AES/ECB/ECB") + kind + std::to_string(bits) + ".rsp");
            size_t checked = 0;
            for (const auto &r : records) {
                if (!r.count("KEY") || !r.count("PLAINTEXT") || !r.count("CIPHERTEXT")) continue;
                const Bytes key = from_hex(r.at("KEY"));
                const Bytes pt = from_hex(r.at("PLAINTEXT"));
                const Bytes ct = from_hex(r.at("CIPHERTEXT"));
                Bytes out(16);
                Bytes inplace = pt;
                Bytes back = ct;
                if (bits == 128) {
                    aes128ctx s;
                    PQX_AES128_ECB_load_schedule(key.data(), &s, 1);
                    ASSERT_Q8Z_OK(PQX_AES128_ECB_enc_sch(pt.data(), 16, &s, out.data()));
                    ASSERT_Q8Z_OK(PQX_AES128_ECB_enc_sch(inplace.data(), 16, &s, inplace.data()));
                    ASSERT_Q8Z_OK(PQX_AES128_ECB_dec_sch(back.data(), 16, &s, back.data()));
                    PQX_AES128_free_schedule(&s);
                } else {
                    aes256ctx s;
                    PQX_AES256_ECB_load_schedule(key.data(), &s, 1);
                    ASSERT_Q8Z_OK(PQX_AES256_ECB_enc_sch(pt.data(), 16, &s, out.data()));
                    ASSERT_Q8Z_OK(PQX_AES256_ECB_enc_sch(inplace.data(), 16, &s, inplace.data()));
                    ASSERT_Q8Z_OK(PQX_AES256_ECB_dec_sch(back.data(), 16, &s, back.data()));
                    PQX_AES256_free_schedule(&s);
                }
                ASSERT_EQ(out, ct) << kind << bits << " count " << r.at("COUNT");
                ASSERT_EQ(inplace, ct);
                ASSERT_EQ(back, pt);
                ++checked;
            }
            EXPECT_GT(checked, 5u) << kind << bits;
        }
    }
}

// FIPS 197 Appendix C through the one-shot functions, over several blocks.
TEST_F(PortableAesTest, Fips197ExamplesOneShot) {
    const Bytes pt = from_hex("00112233445566778899aabbccddeeff");
    // The AES-128 example key is the first 16 bytes of the AES-256 one, so a single array serves
    // both cases.
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    struct Case {
        size_t key_len;
        const char *ct;
    } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"}, {32, "8ea2b7ca516745bfeafc49904b496089"}};
    for (const auto &c : cases) {
        // ECB treats blocks independently, so two equal plaintext blocks must give the same
        // ciphertext block twice. Stopping after one block or carrying state into the second would
        // fail.
        Bytes two = pt;
        two.insert(two.end(), pt.begin(), pt.end());
        Bytes out(32);
        Bytes back(32);
        if (c.key_len == 16) {
            ASSERT_Q8Z_OK(PQX_AES128_ECB_enc(two.data(), 32, key.data(), out.data()));
            ASSERT_Q8Z_OK(PQX_AES128_ECB_dec(out.data(), 32, key.data(), back.data()));
        } else {
            ASSERT_Q8Z_OK(PQX_AES256_ECB_enc(two.data(), 32, key.data(), out.data()));
            ASSERT_Q8Z_OK(PQX_AES256_ECB_dec(out.data(), 32, key.data(), back.data()));
        }
        EXPECT_EQ(to_hex(out), std::string(c.ct) + c.ct);
        EXPECT_EQ(back, two);
    }
}

// A length that is not a multiple of 16 and an IV of 13 bytes are refused, nothing written, and
// the process goes on.
TEST_F(PortableAesTest, BadLengthsAreRefused) {
    const Bytes key = pattern(32, 1);
    aes256ctx s;
    PQX_AES256_CTR_load_schedule(key.data(), &s);
    // The 0xEE fill lets the comparison after the refusals show that no byte was written.
    Bytes out(48, 0xEE);
    const Bytes in = pattern(48, 2);
    // 17 and 47 bytes begin with whole blocks, so the length has to be checked before the first
    // block is processed; otherwise out would already be changed when the call fails.
    EXPECT_Q8Z_FAIL(PQX_AES256_ECB_enc_sch(in.data(), 17, &s, out.data()), Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_FAIL(PQX_AES256_ECB_dec_sch(in.data(), 47, &s, out.data()), Q8Z_ERR_SAFETY);
    aes128ctx s128;
    PQX_AES128_ECB_load_schedule(key.data(), &s128, 1);
    EXPECT_Q8Z_FAIL(PQX_AES128_ECB_enc_sch(in.data(), 15, &s128, out.data()), Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_FAIL(PQX_AES128_ECB_enc(in.data(), 1, key.data(), out.data()), Q8Z_ERR_SAFETY);
    for (size_t iv_len : {size_t{0}, size_t{11}, size_t{13}, size_t{15}, size_t{17}}) {
        EXPECT_Q8Z_FAIL(PQX_AES256_CTR_sch(in.data(), iv_len, &s, out.data(), 32), Q8Z_ERR_SAFETY);
    }
    EXPECT_EQ(out, Bytes(48, 0xEE));
    // Freeing a null schedule does nothing; freeing a schedule wipes it.
    PQX_AES256_free_schedule(nullptr);
    PQX_AES128_free_schedule(nullptr);
    PQX_AES256_free_schedule(&s);
    const aes256ctx zero{};
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof(s)), 0);
}

// `openssl enc -aes-256-ctr` over zero bytes: the keystream with a 16-byte counter block.
Bytes openssl_ctr(const Bytes &key, const Bytes &iv16, size_t len) {
    // CTR xors the keystream into the data, so zero bytes in give the bare keystream out. The -v
    // of od stops it from replacing repeated lines with an asterisk, which would shorten the
    // result.
    const std::string cmd = "head -c " + std::to_string(len) + " /dev/zero | openssl enc -aes-256-ctr -nosalt -K " +
                            to_hex(key) + " -iv " + to_hex(iv16) + " | od -An -v -tx1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string hex;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) hex.append(buf, n);
    // pclose reports the status of od, the last command of the pipeline. A failing openssl shows
    // instead as too few bytes, which the callers' size check or comparisons catch.
    EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0);
    std::string clean;
    for (char ch : hex) {
        if (std::isxdigit(static_cast<unsigned char>(ch))) clean.push_back(ch);
    }
    return from_hex(clean);
}

// Appends the counter big-endian: with_counter(nonce, 5) ends in 00 00 00 05. The result is a
// 16-byte IV only when the nonce has 12 bytes.
Bytes with_counter(const Bytes &nonce12, uint32_t counter) {
    Bytes iv = nonce12;
    for (int i = 3; i >= 0; --i) iv.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    return iv;
}

TEST_F(PortableAesTest, CtrKeystreamMatchesOpenssl) {
    const Bytes key = pattern(32, 3);
    const Bytes nonce = pattern(12, 4);
    aes256ctx s;
    PQX_AES256_CTR_load_schedule(key.data(), &s);

    // 12-byte IV: from block 0; lengths that end in a part block; length 0 writes nothing.
    const Bytes stream = openssl_ctr(key, with_counter(nonce, 0), 100);
    // This has to end the test on a short result, because the code below forms iterators up to 100
    // bytes into stream.
    ASSERT_EQ(stream.size(), 100u);
    for (size_t len : {size_t{0}, size_t{1}, size_t{16}, size_t{31}, size_t{100}}) {
        // The extra byte stays 0xAB unless the routine writes past len. With 31 or 100 bytes,
        // writing out the whole last block would hit it.
        Bytes out(len + 1, 0xAB);
        ASSERT_Q8Z_OK(PQX_AES256_CTR_sch(nonce.data(), 12, &s, out.data(), len));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)),
                  Bytes(stream.begin(), stream.begin() + static_cast<long>(len)));
        EXPECT_EQ(out[len], 0xAB);
    }

    // 16-byte IV holding n: the same nonce's stream from block n.
    const Bytes iv5 = with_counter(nonce, 5);
    Bytes from5(40);
    ASSERT_Q8Z_OK(PQX_AES256_CTR_sch(iv5.data(), 16, &s, from5.data(), from5.size()));
    // Block 5 starts at byte 5 * 16 = 80 and stream ends at 100, so 20 bytes overlap. The full 40
    // are then compared with openssl started at the same counter.
    EXPECT_EQ(Bytes(from5.begin(), from5.begin() + 20), Bytes(stream.begin() + 80, stream.end()));
    EXPECT_EQ(from5, openssl_ctr(key, iv5, 40));

    // The 32-bit counter wraps to 0 and the 12 nonce bytes stay (openssl would carry into them).
    const Bytes ivmax = with_counter(nonce, 0xFFFFFFFF);
    Bytes wrap(32);
    ASSERT_Q8Z_OK(PQX_AES256_CTR_sch(ivmax.data(), 16, &s, wrap.data(), wrap.size()));
    // openssl is asked for a single block, the last one before its 128-bit counter carries into
    // the nonce. The block after the wrap is block 0 of the same nonce, the first 16 bytes of
    // stream.
    Bytes want = openssl_ctr(key, ivmax, 16);
    want.insert(want.end(), stream.begin(), stream.begin() + 16);
    EXPECT_EQ(wrap, want);
}

// The PRF and XOF run libcrypto's AES; their bytes equal the portable CTR keystream.
TEST_F(PortableAesTest, PrfAndXofEqualTheCtrKeystream) {
    const Bytes key = pattern(32, 8);
    aes256ctx s;
    PQX_AES256_CTR_load_schedule(key.data(), &s);

    Bytes prf(128);
    ASSERT_Q8Z_OK(KYBER51290S_aes256_prf(prf.data(), prf.size(), key.data(), 0x2A));
    // First block: AES-256 of the nonce byte followed by 15 zeros.
    Bytes block(16, 0);
    block[0] = 0x2A;
    Bytes first(16);
    ASSERT_Q8Z_OK(PQX_AES256_ECB_enc_sch(block.data(), 16, &s, first.data()));
    EXPECT_EQ(Bytes(prf.begin(), prf.begin() + 16), first);
    Bytes nonce(12, 0);
    // With a 12-byte IV the other 4 bytes count from 0, so the first counter block is 0x2A and 15
    // zeros, the same block that was encrypted by hand above.
    nonce[0] = 0x2A;
    Bytes ctr(128);
    ASSERT_Q8Z_OK(PQX_AES256_CTR_sch(nonce.data(), 12, &s, ctr.data(), ctr.size()));
    EXPECT_EQ(prf, ctr);
    Bytes odd(21);
    ASSERT_Q8Z_OK(KYBER51290S_aes256_prf(odd.data(), odd.size(), key.data(), 0x2A));
    EXPECT_EQ(odd, Bytes(ctr.begin(), ctr.begin() + 21));

    // XOF: 9 blocks then 1 equal 10 at once, equal the keystream of nonce x, y, 0...
    aes256xof_ctx a{};
    aes256xof_ctx b{};
    aes256xof_ctx swapped{};
    ASSERT_Q8Z_OK(KYBER51290S_aes256xof_absorb(&a, key.data(), 1, 0));
    ASSERT_Q8Z_OK(KYBER51290S_aes256xof_absorb(&b, key.data(), 1, 0));
    // Exchanging x and y must give another stream, which shows that they go to distinct nonce
    // bytes.
    ASSERT_Q8Z_OK(KYBER51290S_aes256xof_absorb(&swapped, key.data(), 0, 1));
    Bytes ten(640);
    Bytes nine_one(640);
    Bytes other(640);
    ASSERT_Q8Z_OK(KYBER51290S_aes256xof_squeezeblocks(ten.data(), 10, &a));
    ASSERT_Q8Z_OK(KYBER51290S_aes256xof_squeezeblocks(nine_one.data(), 9, &b));
    // An XOF block is 64 bytes, so nine fill 576. This squeeze has to carry on at AES block 36,
    // which means the context must keep its position between calls.
    ASSERT_Q8Z_OK(KYBER51290S_aes256xof_squeezeblocks(nine_one.data() + 576, 1, &b));
    ASSERT_Q8Z_OK(KYBER51290S_aes256xof_squeezeblocks(other.data(), 10, &swapped));
    EXPECT_EQ(ten, nine_one);
    EXPECT_NE(ten, other);
    Bytes xy(12, 0);
    xy[0] = 1;
    Bytes ks(640);
    ASSERT_Q8Z_OK(PQX_AES256_CTR_sch(xy.data(), 12, &s, ks.data(), ks.size()));
    EXPECT_EQ(ten, ks);
    KYBER51290S_aes256xof_ctx_release(&a);
    KYBER51290S_aes256xof_ctx_release(&b);
    KYBER51290S_aes256xof_ctx_release(&swapped);
    // Release leaves the cipher pointer null instead of dangling.
    EXPECT_EQ(a.cipher, nullptr);
    PQX_AES256_free_schedule(&s);
}

}  // namespace
