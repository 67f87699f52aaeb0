/*
 * Drives the record ciphers through their function tables and compares the results with published
 * vectors, then checks which sizes and states they refuse. Key allocates and keys a session key
 * for one row and one direction, and its methods wrap byte vectors as blobs, so a test sees data
 * and a return code. Encryption and decryption use separate Key objects, and the state in a
 * session key lasts from call to call, as RC4 needs. Tables that mix rows ask is_available before
 * keying one. The RC4 test loads libcrypto providers, which are shared by the whole process, and
 * unloads them at its end.
 */
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "crypto/cipher_internal.h"
#include "q8z/cipher.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::blob_of;
using q8z_test::Bytes;
using q8z_test::from_hex;
using q8z_test::to_hex;

class CipherTest : public Q8zTest {};

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A session key of one row, keyed for one direction.
struct Key {
    // A pointer to a row of the cipher table; the rows are globals and outlive the keys.
    const q8z_cipher *cipher;
    q8z_session_key k{};
    // Result of setting the key, kept instead of being checked here, because several tests expect
    // it to fail. It is -1 until the constructor has made the call.
    int set_rc = -1;
    Key(const q8z_cipher &c, Bytes key, bool encrypt) : cipher(&c) {
        EXPECT_EQ(q8z_session_key_alloc(&k), 0);
        EXPECT_EQ(c.init(&k), 0);
        // The blob points into the by-value parameter, which ends with the constructor, so the key
        // bytes must have been taken over when the call returns.
        q8z_blob kb = blob_of(key);
        set_rc = encrypt ? c.set_encryption_key(&k, &kb) : c.set_decryption_key(&k, &kb);
    }
    // The cipher's own clean-up runs while the context still exists; freeing the session key then
    // releases the context.
    ~Key() {
        cipher->destroy_key(&k);
        q8z_session_key_free(&k);
    }
    // Two copies would release one context twice. Tests that hand a Key around therefore hold it
    // in a shared_ptr.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;

    // in includes 16 bytes for the tag in both directions: spare room behind the plaintext when
    // encrypting, the received tag when decrypting. in and out may be the same vector, which makes
    // the operation run in place.
    int aead(bool encrypt, Bytes iv, Bytes aad, Bytes &in, Bytes &out) {
        q8z_blob ivb = blob_of(iv), aadb = blob_of(aad), inb = blob_of(in), outb = blob_of(out);
        const auto &io = cipher->io.aead;
        return encrypt ? io.encrypt(&k, &ivb, &aadb, &inb, &outb) : io.decrypt(&k, &ivb, &aadb, &inb, &outb);
    }
    int cbc(bool encrypt, Bytes iv, Bytes &in, Bytes &out) {
        q8z_blob ivb = blob_of(iv), inb = blob_of(in), outb = blob_of(out);
        const auto &io = cipher->io.cbc;
        return encrypt ? io.encrypt(&k, &ivb, &inb, &outb) : io.decrypt(&k, &ivb, &inb, &outb);
    }
    // There is no IV parameter: the position in the key stream lives in the session key, so the
    // order of calls on one Key matters.
    int stream(bool encrypt, Bytes &in, Bytes &out) {
        q8z_blob inb = blob_of(in), outb = blob_of(out);
        const auto &io = cipher->io.stream;
        return encrypt ? io.encrypt(&k, &inb, &outb) : io.decrypt(&k, &inb, &outb);
    }
    // Sets neither the MAC key nor the record header. A caller that wants to get past the size
    // check does both on the session key first.
    int comp(bool encrypt, Bytes iv, Bytes &in, Bytes &out) {
        q8z_blob ivb = blob_of(iv), inb = blob_of(in), outb = blob_of(out);
        const auto &io = cipher->io.comp;
        return encrypt ? io.encrypt(&k, &ivb, &inb, &outb) : io.decrypt(&k, &ivb, &inb, &outb);
    }
};

// AES-GCM against the NIST GCM vectors with 96-bit IVs and 128-bit tags: the tag goes to the
// last 16 bytes; decryption restores the plaintext in place; a flipped tag bit fails.
TEST_F(CipherTest, AesGcmNistVectors) {
    struct File {
        const char *path;
        std::vector<const q8z_cipher *> rows;
    };
    const File files[] = {
        {"ciphers/AES/GCM/gcmEncryptExtIV128.rsp", {&q8z_aes128_gcm, &q8z_tls13_aes128_gcm}},
        {"ciphers/AES/GCM/gcmEncryptExtIV256.rsp", {&q8z_aes256_gcm, &q8z_tls13_aes256_gcm}},
        {"ciphers/AES/GCM/gcmDecrypt128.rsp", {&q8z_aes128_gcm}},
    };
    for (const auto &f : files) {
        size_t used = 0, failures_expected = 0;
        for (const auto &r : q8z_test::read_vector_file(f.path)) {
            // Lengths are in hex digits: 24 is the 12-byte IV and 32 the 16-byte tag. The test for
            // Key comes first, because at() throws on a missing field.
            if (r.count("Key") == 0 || r.at("IV").size() != 24 || r.at("Tag").size() != 32) {
                continue;
            }
            ++used;
            const Bytes key = from_hex(r.at("Key")), iv = from_hex(r.at("IV")), aad = from_hex(r.at("AAD"));
            const Bytes ct_tag = concat(from_hex(r.at("CT")), from_hex(r.at("Tag")));
            const std::string trace = std::string(f.path) + " Count " + r.at("Count");
            SCOPED_TRACE(trace);
            for (const q8z_cipher *row : f.rows) {
                Key dec(*row, key, false);
                ASSERT_EQ(dec.set_rc, 0) << trace;
                Bytes in = ct_tag;
                // Such a record states that its tag must be refused. It has no plaintext to
                // encrypt, so the rest of the loop body does not apply.
                if (r.count("PT") == 0) {  // a FAIL record
                    ++failures_expected;
                    EXPECT_Q8Z_FAIL(dec.aead(false, iv, aad, in, in), Q8Z_ERR_DECRYPT);
                    continue;
                }
                const Bytes pt = from_hex(r.at("PT"));
                Key enc(*row, key, true);
                ASSERT_EQ(enc.set_rc, 0) << trace;
                // The 16 zero bytes are the room for the tag. The output starts as 0xEE, so a byte
                // the cipher failed to write would show up in the comparison.
                Bytes plain_room = concat(pt, Bytes(16, 0)), out(plain_room.size(), 0xEE);
                ASSERT_Q8Z_OK(enc.aead(true, iv, aad, plain_room, out)) << trace;
                EXPECT_EQ(to_hex(out), to_hex(ct_tag)) << trace;
                ASSERT_Q8Z_OK(dec.aead(false, iv, aad, in, in)) << trace;
                // Just the plaintext part is compared, as the last 16 bytes of the buffer are not
                // part of the message.
                EXPECT_EQ(to_hex(in.data(), pt.size()), to_hex(pt)) << trace;
                // The last byte of ct_tag belongs to the tag, so the ciphertext stays intact and
                // the failure is down to the tag alone.
                Bytes flipped = ct_tag;
                flipped.back() ^= 0x01;
                EXPECT_Q8Z_FAIL(dec.aead(false, iv, aad, flipped, flipped), Q8Z_ERR_DECRYPT);
                // The key serves the next record after a failure.
                in = ct_tag;
                EXPECT_Q8Z_OK(dec.aead(false, iv, aad, in, in)) << trace;
            }
        }
        // Guards against a test that passes without testing: a changed field name or a stricter
        // filter would otherwise skip records unnoticed.
        EXPECT_GT(used, 100u) << f.path;
        // Failing records are expected from the decryption file alone, since the other two hold
        // encryption vectors.
        if (std::string(f.path).find("Decrypt") != std::string::npos) {
            EXPECT_GT(failures_expected, 10u);
        }
    }
}

TEST_F(CipherTest, ChaCha20Poly1305Vectors) {
    size_t used = 0;
    for (const auto &r : q8z_test::read_vector_file("ciphers/ChaCha20Poly1305/openssl.txt")) {
        if (r.count("Key") == 0 || r.at("IV").size() != 24 || r.at("Tag").size() != 32) {
            continue;
        }
        ++used;
        const Bytes key = from_hex(r.at("Key")), iv = from_hex(r.at("IV")), aad = from_hex(r.at("AAD"));
        const Bytes pt = from_hex(r.at("Plaintext")), ct = from_hex(r.at("Ciphertext"));
        const Bytes ct_tag = concat(ct, from_hex(r.at("Tag")));
        SCOPED_TRACE(r.at("COUNT"));
        Key dec(q8z_chacha20_poly1305, key, false);
        ASSERT_EQ(dec.set_rc, 0);
        // The output needs room for the plaintext only.
        Bytes in = ct_tag, out(ct.size(), 0);
        // A Result field marks a vector that must be refused, so the comparison with the plaintext
        // and the encryption are skipped.
        if (r.count("Result") != 0) {
            EXPECT_Q8Z_FAIL(dec.aead(false, iv, aad, in, out), Q8Z_ERR_DECRYPT);
            continue;
        }
        ASSERT_Q8Z_OK(dec.aead(false, iv, aad, in, out)) << r.at("COUNT");
        EXPECT_EQ(out, pt);
        Key enc(q8z_chacha20_poly1305, key, true);
        ASSERT_EQ(enc.set_rc, 0);
        // Encryption needs the tag room in the input as well, and runs in place here, while the
        // decryption above wrote to a separate buffer.
        Bytes room = concat(pt, Bytes(16, 0));
        ASSERT_Q8Z_OK(enc.aead(true, iv, aad, room, room));
        EXPECT_EQ(to_hex(room), to_hex(ct_tag));
    }
    EXPECT_GE(used, 4u);
}

// CBC rows against the NIST multi-block message vectors: encrypt, and decrypt in place.
TEST_F(CipherTest, CbcNistVectors) {
    struct File {
        const char *path;
        const q8z_cipher *row;
    };
    const File files[] = {
        {"ciphers/AES/CBC/CBCMMT128.rsp", &q8z_aes128},
        {"ciphers/AES/CBC/CBCMMT256.rsp", &q8z_aes256},
        {"ciphers/3DES/CBC/TCBCMMT3.rsp", &q8z_3des},
    };
    for (const auto &f : files) {
        size_t used = 0;
        for (const auto &r : q8z_test::read_vector_file(f.path)) {
            if (r.count("PLAINTEXT") == 0) {
                continue;
            }
            ++used;
            // The AES files give one KEY. The 3DES file gives three 8-byte keys, which joined in
            // order form the 24 bytes that the row takes.
            const Bytes key = r.count("KEY") != 0 ? from_hex(r.at("KEY"))
                                                  : from_hex(r.at("KEY1") + r.at("KEY2") + r.at("KEY3"));
            const Bytes iv = from_hex(r.at("IV")), pt = from_hex(r.at("PLAINTEXT")), ct = from_hex(r.at("CIPHERTEXT"));
            const std::string trace = std::string(f.path) + " COUNT " + r.at("COUNT");
            Key enc(*f.row, key, true), dec(*f.row, key, false);
            ASSERT_EQ(enc.set_rc, 0) << trace;
            ASSERT_EQ(dec.set_rc, 0) << trace;
            // CBC adds no padding at this level, so the output has exactly the size of the
            // plaintext.
            Bytes in = pt, out(pt.size(), 0xEE);
            ASSERT_Q8Z_OK(enc.cbc(true, iv, in, out)) << trace;
            EXPECT_EQ(to_hex(out), to_hex(ct)) << trace;
            // Decrypts the ciphertext just produced over itself, which covers the in-place case as
            // well as the round trip.
            ASSERT_Q8Z_OK(dec.cbc(false, iv, out, out)) << trace;
            EXPECT_EQ(to_hex(out), to_hex(pt)) << trace;
        }
        EXPECT_GE(used, 10u) << f.path;
    }
}

// One key serves record after record with a new IV each time, and a refused partial-block
// request leaves nothing behind for the next record (SP 800-38A F.2.1 split in two records,
// the second chained on the first's last ciphertext block).
TEST_F(CipherTest, CbcKeyServesConsecutiveRecords) {
    const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const Bytes pt = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes ct = from_hex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    Key enc(q8z_aes128, key, true), dec(q8z_aes128, key, false);
    // 17 bytes are one block and one byte. If that last byte stayed buffered in the context, the
    // output of the next record would be shifted.
    Bytes odd(17, 0x33), odd_out(17);
    EXPECT_Q8Z_FAIL(enc.cbc(true, iv, odd, odd_out), Q8Z_ERR_ENCRYPT);
    EXPECT_Q8Z_FAIL(dec.cbc(false, iv, odd, odd_out), Q8Z_ERR_DECRYPT);
    Bytes first(pt.begin(), pt.begin() + 32), second(pt.begin() + 32, pt.end());
    ASSERT_Q8Z_OK(enc.cbc(true, iv, first, first));
    // This must be a copy taken after the first encryption and before the decryption below, which
    // overwrites first with plaintext.
    const Bytes chain(first.end() - 16, first.end());
    ASSERT_Q8Z_OK(enc.cbc(true, chain, second, second));
    EXPECT_EQ(to_hex(concat(first, second)), to_hex(ct));
    // The second record is decrypted before the first, so the right result has to come from the IV
    // passed in and not from chaining state left in the key.
    ASSERT_Q8Z_OK(dec.cbc(false, chain, second, second));
    ASSERT_Q8Z_OK(dec.cbc(false, iv, first, first));
    EXPECT_EQ(to_hex(concat(first, second)), to_hex(pt));
}

// RC4 lives in libcrypto's legacy provider: unavailable (and its key set-up failing) until that
// provider is loaded. Then two records equal one RC4 stream (RFC 6229 key streams).
TEST_F(CipherTest, Rc4AvailabilityAndKeyStream) {
    // This has to run before the provider is loaded. The inner scope ends the failed key before
    // the set of providers changes.
    EXPECT_EQ(q8z_rc4.is_available(), 0);
    {
        Key k(q8z_rc4, Bytes(16, 1), true);
        EXPECT_NE(k.set_rc, 0);
    }
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly turns off libcrypto's automatic loading of the default one, so
    // the default provider is loaded by name too. Without it the other algorithms could no longer
    // be fetched.
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    if (legacy == nullptr) {
        OSSL_PROVIDER_unload(deflt);
        GTEST_SKIP() << "libcrypto's legacy provider is not installed";
    }
    // The answer changes within one process, so the availability of this row cannot be fixed at
    // its first query.
    EXPECT_EQ(q8z_rc4.is_available(), 1);
    // Collects for each key the slices of its stream as pairs of offset and expected bytes, so a
    // stream is generated once per split and then checked at all its offsets.
    std::map<std::string, std::vector<std::pair<size_t, Bytes>>> by_key;
    for (const auto &r : q8z_test::read_vector_file("ciphers/ARC4/rfc-6229-128.txt")) {
        by_key[r.at("KEY")].push_back({std::stoul(r.at("OFFSET")), from_hex(r.at("CIPHERTEXT"))});
    }
    EXPECT_GE(by_key.size(), 2u);
    for (const auto &[key_hex, slices] : by_key) {
        size_t total = 0;
        // The stream must reach the end of the farthest slice: one at offset 4096 with 16 bytes
        // calls for 4112.
        for (const auto &s : slices) total = std::max(total, s.first + s.second.size());
        // The cut falls after the first byte, somewhere in the middle and before the last byte. If
        // the second call restarted the stream, the slices behind the cut would differ.
        for (const size_t split : {size_t{1}, size_t{777}, total - 1}) {
            Key enc(q8z_rc4, from_hex(key_hex), true), dec(q8z_rc4, from_hex(key_hex), false);
            ASSERT_EQ(enc.set_rc, 0);
            ASSERT_EQ(dec.set_rc, 0);
            // RC4 XORs its key stream onto the data, so encrypting zeros yields the key stream
            // itself, which is what the vectors list.
            Bytes a(split, 0), b(total - split, 0);
            ASSERT_Q8Z_OK(enc.stream(true, a, a));
            ASSERT_Q8Z_OK(enc.stream(true, b, b));
            const Bytes stream = concat(a, b);
            for (const auto &[offset, expected] : slices) {
                EXPECT_EQ(to_hex(stream.data() + offset, expected.size()), to_hex(expected)) << key_hex << " @" << offset;
            }
            // Decryption in two other pieces restores the zeros.
            Bytes c(stream.begin(), stream.begin() + 100), d(stream.begin() + 100, stream.end());
            ASSERT_Q8Z_OK(dec.stream(false, c, c));
            ASSERT_Q8Z_OK(dec.stream(false, d, d));
            EXPECT_EQ(concat(c, d), Bytes(total, 0));
        }
    }
    // By now the keys of the loop are gone, so no context still uses an algorithm from these
    // providers.
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(deflt);
}

TEST_F(CipherTest, NullCipherCopiesOrLeavesInPlace) {
    Key k(q8z_null_cipher, Bytes(), true);
    EXPECT_EQ(k.set_rc, 0);
    EXPECT_EQ(q8z_null_cipher.is_available(), 1);
    // The output is two bytes longer than the input: six bytes are copied and the other two keep
    // their zeros.
    Bytes in = q8z_test::bytes_of("record"), out(8, 0);
    ASSERT_Q8Z_OK(k.stream(true, in, out));
    // The length 8 is passed explicitly, because a string built from the literal alone would stop
    // at the first zero byte.
    EXPECT_EQ(out, q8z_test::bytes_of(std::string("record\0\0", 8)));
    ASSERT_Q8Z_OK(k.stream(false, in, in));
    EXPECT_EQ(in, q8z_test::bytes_of("record"));
    // Five bytes cannot take the six of the record, and the call refuses instead of copying a
    // part.
    Bytes small(5);
    EXPECT_Q8Z_FAIL(k.stream(true, in, small), Q8Z_ERR_SIZE_MISMATCH);
}

// Every row offered as available takes a key of its key_material_size.
TEST_F(CipherTest, AvailableRowsTakeTheirKeyMaterialSize) {
    const q8z_cipher *rows[] = {&q8z_null_cipher, &q8z_rc4,         &q8z_aes128,          &q8z_aes256,
                                &q8z_3des,        &q8z_aes128_gcm,  &q8z_aes256_gcm,      &q8z_tls13_aes128_gcm,
                                &q8z_tls13_aes256_gcm, &q8z_chacha20_poly1305, &q8z_aes128_sha, &q8z_aes256_sha,
                                &q8z_aes128_sha256, &q8z_aes256_sha256};
    size_t available = 0;
    for (const q8z_cipher *row : rows) {
        if (row->is_available() == 0) {
            continue;
        }
        ++available;
        Key enc(*row, Bytes(row->key_material_size, 0x42), true), dec(*row, Bytes(row->key_material_size, 0x42), false);
        EXPECT_EQ(enc.set_rc, 0) << static_cast<int>(row->type) << " " << static_cast<int>(row->key_material_size);
        EXPECT_EQ(dec.set_rc, 0);
    }
    // Of the 14 rows listed, RC4 and the four stitched ones may be missing, which leaves 9.
    EXPECT_GE(available, 9u);  // all but RC4, and the stitched rows where libcrypto has none
    EXPECT_EQ(q8z_aes128_sha.is_available(), q8z_evp_aes_128_cbc_hmac_sha1() != nullptr ? 1 : 0);
}

TEST_F(CipherTest, SessionKeyLifecycle) {
    q8z_session_key k{};
    // Freeing a key that was never allocated succeeds, so clean-up code need not know how far the
    // set-up got.
    ASSERT_Q8Z_OK(q8z_session_key_free(&k));
    ASSERT_Q8Z_OK(q8z_session_key_alloc(&k));
    // A second allocation is refused, because it would overwrite the pointer to the first context
    // and leak it.
    EXPECT_Q8Z_FAIL(q8z_session_key_alloc(&k), Q8Z_ERR_SAFETY);
    ASSERT_Q8Z_OK(q8z_session_key_free(&k));
    EXPECT_EQ(k.evp_cipher_ctx, nullptr);
    EXPECT_Q8Z_FAIL(q8z_session_key_alloc(nullptr), Q8Z_ERR_NULL);
    uint8_t *none = nullptr;
    // Both a null pointer and a pointer to a null pointer are accepted as nothing to free.
    EXPECT_EQ(q8z_crypto_free(&none), 0);
    EXPECT_EQ(q8z_crypto_free(nullptr), 0);
    auto *buf = static_cast<uint8_t *>(OPENSSL_malloc(8));
    EXPECT_EQ(q8z_crypto_free(&buf), 0);
}

// The size and length refusals of the rows, one table: each case runs on freshly keyed session
// keys of its row.
TEST_F(CipherTest, SizeAndLengthRefusals) {
    const Bytes k16(16, 1), k24(24, 1), k32(32, 1), iv12(12, 2), iv16(16, 2), aad(13, 3);
    // run returns the code of the call under test, which must be non-zero; expected is the error
    // that q8z_errno must then hold. row decides whether the case can run on this machine.
    struct Case {
        const char *what;
        const q8z_cipher *row;
        std::function<int()> run;
        int expected;
    };
    // Checks that keying works, so a failure in a later step cannot be blamed on the key. It
    // returns a shared_ptr because Key cannot be copied.
    auto keyed = [](const q8z_cipher &row, Bytes key, bool encrypt) {
        auto k = std::make_shared<Key>(row, key, encrypt);
        EXPECT_EQ(k->set_rc, 0);
        return k;
    };
    // For refusals during key set-up: the temporary Key is gone again once its set_rc has been
    // read.
    auto set_key = [](const q8z_cipher &row, Bytes key, bool encrypt) { return Key(row, key, encrypt).set_rc; };
    // Returns a closure to be run later, when the parameters of this builder no longer exist.
    // Hence the copies; row can stay a reference, since it names a global table row.
    auto aead = [&](const q8z_cipher &row, Bytes key, bool encrypt, Bytes iv, size_t in_size, size_t out_size) {
        return [=, &row] {
            auto k = keyed(row, key, encrypt);
            Bytes in(in_size, 4), out(out_size, 0);
            return k->aead(encrypt, iv, aad, in, out);
        };
    };
    auto cbc = [&](const q8z_cipher &row, Bytes key, bool encrypt, Bytes iv, size_t in_size, size_t out_size) {
        return [=, &row] {
            auto k = keyed(row, key, encrypt);
            Bytes in(in_size, 4), out(out_size, 0);
            return k->cbc(encrypt, iv, in, out);
        };
    };
    // No MAC key or header is set, so this suits cases that are refused for their sizes before the
    // cipher runs.
    auto comp = [&](const q8z_cipher &row, Bytes key, bool encrypt, size_t in_size, size_t out_size) {
        return [=, &row] {
            auto k = keyed(row, key, encrypt);
            Bytes in(in_size, 4), out(out_size, 0);
            return k->comp(encrypt, iv16, in, out);
        };
    };
    auto mac_key = [&](const q8z_cipher &row, Bytes key, size_t mac_size) {
        return [=, &row] {
            auto k = keyed(row, key, true);
            Bytes m(mac_size, 5);
            return row.io.comp.set_mac_write_key(&k->k, m.data(), static_cast<uint32_t>(m.size()));
        };
    };
    // Sets a MAC key of the right size first, which leaves the announced length as the one thing
    // that can be refused.
    auto initial_hmac = [&](const q8z_cipher &row, Bytes key, uint16_t length) {
        return [=, &row] {
            auto k = keyed(row, key, true);
            Bytes m(row.io.comp.mac_key_size, 5), seq(8, 0);
            EXPECT_EQ(row.io.comp.set_mac_write_key(&k->k, m.data(), static_cast<uint32_t>(m.size())), 0);
            int extra = 0;
            return row.io.comp.initial_hmac(&k->k, seq.data(), 23, 33, length, &extra);
        };
    };
    // Many cases sit right at a limit. ChaCha20 input of 48 bytes is 32 of text and 16 of tag: an
    // output of 31 is refused for its size, while 32 passes that check and fails on the tag. GCM
    // wants room for the tag too, so 48 into 32 is already a size error there.
    const Case cases[] = {
        {"GCM key of 24 bytes", &q8z_aes128_gcm, [&] { return set_key(q8z_aes128_gcm, k24, true); }, Q8Z_ERR_SAFETY},
        {"GCM-256 key of 16 bytes", &q8z_aes256_gcm, [&] { return set_key(q8z_aes256_gcm, k16, false); }, Q8Z_ERR_SAFETY},
        {"ChaCha20 key of 16 bytes", &q8z_chacha20_poly1305, [&] { return set_key(q8z_chacha20_poly1305, k16, true); },
         Q8Z_ERR_SAFETY},
        {"GCM encrypt of 15 bytes", &q8z_aes128_gcm, aead(q8z_aes128_gcm, k16, true, iv12, 15, 15), Q8Z_ERR_SAFETY},
        {"GCM encrypt into a short output", &q8z_aes128_gcm, aead(q8z_aes128_gcm, k16, true, iv12, 32, 31), Q8Z_ERR_SAFETY},
        {"GCM encrypt with an 11-byte IV", &q8z_aes128_gcm, aead(q8z_aes128_gcm, k16, true, Bytes(11, 2), 32, 32),
         Q8Z_ERR_SAFETY},
        {"GCM decrypt with a 13-byte IV", &q8z_aes128_gcm, aead(q8z_aes128_gcm, k16, false, Bytes(13, 2), 32, 32),
         Q8Z_ERR_SAFETY},
        {"GCM decrypt of 15 bytes", &q8z_aes128_gcm, aead(q8z_aes128_gcm, k16, false, iv12, 15, 15), Q8Z_ERR_SAFETY},
        {"GCM decrypt without room for the tag", &q8z_aes128_gcm, aead(q8z_aes128_gcm, k16, false, iv12, 48, 32),
         Q8Z_ERR_SAFETY},
        {"ChaCha20 decrypt into less than the plaintext", &q8z_chacha20_poly1305,
         aead(q8z_chacha20_poly1305, k32, false, iv12, 48, 31), Q8Z_ERR_SAFETY},
        {"ChaCha20 decrypt into exactly the plaintext (tag wrong)", &q8z_chacha20_poly1305,
         aead(q8z_chacha20_poly1305, k32, false, iv12, 48, 32), Q8Z_ERR_DECRYPT},
        {"AES-128 CBC key of 15 bytes", &q8z_aes128, [&] { return set_key(q8z_aes128, Bytes(15, 1), true); }, Q8Z_ERR_SAFETY},
        {"AES-256 CBC key of 16 bytes", &q8z_aes256, [&] { return set_key(q8z_aes256, k16, true); }, Q8Z_ERR_SAFETY},
        {"3DES key of 16 bytes", &q8z_3des, [&] { return set_key(q8z_3des, k16, false); }, Q8Z_ERR_SAFETY},
        {"CBC encrypt of 17 bytes", &q8z_aes128, cbc(q8z_aes128, k16, true, iv16, 17, 32), Q8Z_ERR_ENCRYPT},
        {"CBC decrypt of 17 bytes", &q8z_aes128, cbc(q8z_aes128, k16, false, iv16, 17, 32), Q8Z_ERR_DECRYPT},
        {"CBC encrypt into a short output", &q8z_aes128, cbc(q8z_aes128, k16, true, iv16, 32, 16), Q8Z_ERR_SAFETY},
        {"CBC decrypt into a short output", &q8z_3des, cbc(q8z_3des, k24, false, Bytes(8, 2), 16, 8), Q8Z_ERR_SAFETY},
        {"CBC IV shorter than a block", &q8z_aes128, cbc(q8z_aes128, k16, true, Bytes(8, 2), 16, 16), Q8Z_ERR_SAFETY},
        {"RC4 key of 15 bytes", &q8z_rc4, [&] { return set_key(q8z_rc4, Bytes(15, 1), true); }, Q8Z_ERR_SAFETY},
        {"composite key of 24 bytes", &q8z_aes128_sha, [&] { return set_key(q8z_aes128_sha, k24, true); }, Q8Z_ERR_SAFETY},
        {"composite SHA-1 row with a 32-byte MAC key", &q8z_aes128_sha, mac_key(q8z_aes128_sha, k16, 32), Q8Z_ERR_SAFETY},
        {"composite SHA-256 row with a 20-byte MAC key", &q8z_aes256_sha256, mac_key(q8z_aes256_sha256, k32, 20),
         Q8Z_ERR_SAFETY},
        {"composite encrypt with out.size != in.size", &q8z_aes128_sha, comp(q8z_aes128_sha, k16, true, 64, 80),
         Q8Z_ERR_SAFETY},
        {"composite TLS 1.2 header shorter than the explicit IV", &q8z_aes128_sha, initial_hmac(q8z_aes128_sha, k16, 15),
         Q8Z_ERR_INITIAL_HMAC},
        {"composite encrypt of a length the header did not announce", &q8z_aes128_sha,
         [&] {
             // The header announces 100 bytes: 16 of IV and 84 of payload. With 20 bytes of MAC
             // and 8 of padding the record must be 128 bytes, so the 64 given here are refused.
             auto k = keyed(q8z_aes128_sha, k16, true);
             Bytes m(20, 5), seq(8, 0), rec(64, 0);
             int extra = 0;
             EXPECT_EQ(q8z_aes128_sha.io.comp.set_mac_write_key(&k->k, m.data(), 20), 0);
             EXPECT_EQ(q8z_aes128_sha.io.comp.initial_hmac(&k->k, seq.data(), 23, 33, 100, &extra), 0);
             return k->comp(true, iv16, rec, rec);
         },
         Q8Z_ERR_ENCRYPT},
        {"operation on a key without context", &q8z_aes128_gcm,
         [&] {
             Key k(q8z_aes128_gcm, k16, true);
             // The context goes away early, so the call finds none. The destructor of k later
             // frees the session key a second time, which an emptied key allows.
             q8z_session_key_free(&k.k);
             Bytes in(32), out(32);
             return k.aead(true, iv12, aad, in, out);
         },
         Q8Z_ERR_NULL},
    };
    for (const auto &c : cases) {
        if (c.row->is_available() == 0) {
            continue;  // a stitched row libcrypto does not offer here (a CPU without AES-NI): it cannot be keyed
        }
        // Clears the error of the case before, so that a call which fails without setting one is
        // noticed.
        q8z_test::clear_errno();
        EXPECT_NE(c.run(), 0) << c.what;
        // Comparing names instead of numbers makes a mismatch readable in the test output.
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.expected)) << c.what;
    }
}

TEST_F(CipherTest, CompositeMacHeader) {
    uint8_t header[13];
    const Bytes seq = from_hex("0000000000000001");
    // The 13 bytes are 8 of sequence number, 1 of type, 2 of version and 2 of length: 23 is 17 in
    // hex, version 33 becomes 03 03, and 100 becomes 00 64.
    ASSERT_Q8Z_OK(q8z::cipher::mac_header(header, seq.data(), 23, 33, 100));
    EXPECT_EQ(to_hex(header, sizeof(header)), "00000000000000011703030064");
    const Bytes seq2 = from_hex("0102030405060708");
    // A sequence number of distinct bytes and the length 0x1234 would expose a swapped byte order;
    // version 31 becomes 03 01.
    ASSERT_Q8Z_OK(q8z::cipher::mac_header(header, seq2.data(), 22, 31, 0x1234));
    EXPECT_EQ(to_hex(header, sizeof(header)), "01020304050607081603011234");
}

}  // namespace
