// The composite (stitched AES-CBC-HMAC) rows against a plain model: python3-cryptography's
// AES-CBC plus HMAC over the 13-byte TLS header, with TLS padding and the explicit IV of
// TLS 1.1 and later.
#include <sstream>

#include "q8z/cipher.h"
#include "tests/q8z_test_util.h"

namespace {

using q8z_test::blob_of;
using q8z_test::Bytes;
using q8z_test::from_hex;
using q8z_test::to_hex;

class CompositeCipherTest : public Q8zTest {};

// Byte i is (seed + 31 * i) mod 256, so pattern(3, 0x5A) is 5A 79 98. The same n and seed give the
// same bytes again, so an IV or key need not be stored.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
    return b;
}

struct Row {
    const char *name;
    const q8z_cipher *cipher;
    const char *hash;  // for the model
};

const Row kRows[] = {
    {"aes128_sha", &q8z_aes128_sha, "sha1"},
    {"aes256_sha", &q8z_aes256_sha, "sha1"},
    {"aes128_sha256", &q8z_aes128_sha256, "sha256"},
    {"aes256_sha256", &q8z_aes256_sha256, "sha256"},
};

// A keyed composite session key for one direction.
struct CompositeKey {
    const q8z_cipher &c;
    q8z_session_key k{};
    // EXPECT is used because a constructor cannot hold the return statement that ASSERT expands
    // to. The context is allocated before init, and the MAC key follows the AES key. The vectors
    // are taken by value, so kb points at a copy that ends with the constructor.
    CompositeKey(const q8z_cipher &cipher, Bytes key, Bytes mac_key, bool encrypt) : c(cipher) {
        EXPECT_EQ(q8z_session_key_alloc(&k), 0);
        EXPECT_EQ(c.init(&k), 0);
        q8z_blob kb = blob_of(key);
        EXPECT_EQ(encrypt ? c.set_encryption_key(&k, &kb) : c.set_decryption_key(&k, &kb), 0);
        EXPECT_EQ(c.io.comp.set_mac_write_key(&k, mac_key.data(), static_cast<uint32_t>(mac_key.size())), 0);
    }
    // destroy_key comes first, while the context that q8z_session_key_free releases still exists.
    ~CompositeKey() {
        c.destroy_key(&k);
        q8z_session_key_free(&k);
    }
    // A copy would hold the same context, and the second destructor would release it again.
    CompositeKey(const CompositeKey &) = delete;
    CompositeKey &operator=(const CompositeKey &) = delete;
};

// The sequence number goes into the MAC, so seal, open and the model must all use this same value.
const Bytes kSeq = from_hex("0000000000000001");
constexpr uint8_t kAppData = 23;
// The version is major * 10 + minor: 33 is 3.3, which the model writes as the bytes 3, 3.
constexpr uint8_t kTls12 = 33;

// Seals payload as a TLS 1.2 record: explicit IV block, payload, room for MAC and padding.
Bytes seal(CompositeKey &key, const Bytes &payload, const Bytes &explicit_iv) {
    int extra = 0;
    Bytes seq = kSeq;
    // The announced length covers the explicit IV and the payload, not MAC and padding; the call
    // reports in extra the room those two need.
    EXPECT_EQ(key.c.io.comp.initial_hmac(&key.k, seq.data(), kAppData, kTls12, static_cast<uint16_t>(16 + payload.size()),
                                         &extra),
              0);
    Bytes record = explicit_iv;
    record.insert(record.end(), payload.begin(), payload.end());
    // For 84 payload bytes and SHA-1, 84 + 20 = 104 is padded to 112, so extra is 28 and the whole
    // record is 16 + 112 = 128 bytes.
    record.resize(record.size() + static_cast<size_t>(extra), 0);
    // The model takes the first 16 sealed bytes as its CBC IV, so it does not need to know this
    // one.
    Bytes iv = pattern(16, 0x90);
    q8z_blob ivb = blob_of(iv), rb = blob_of(record);
    EXPECT_EQ(key.c.io.comp.encrypt(&key.k, &ivb, &rb, &rb), 0) << q8z_strerror_name(q8z_errno);
    return record;
}

// Opens a record in place; returns the payload, or fails.
int open(CompositeKey &key, Bytes record, size_t payload_size, Bytes *payload) {
    int extra = 0;
    Bytes seq = kSeq;
    // Here the length is that of the whole record, MAC and padding included, because the payload
    // length is not known before decryption.
    if (key.c.io.comp.initial_hmac(&key.k, seq.data(), kAppData, kTls12, static_cast<uint16_t>(record.size()), &extra) != 0) {
        return -1;
    }
    // This IV differs from the one in seal. In CBC it affects just the first block, which is the
    // explicit IV, so the payload still comes out right.
    Bytes iv = pattern(16, 0x11);
    q8z_blob ivb = blob_of(iv), rb = blob_of(record);
    const int rc = key.c.io.comp.decrypt(&key.k, &ivb, &rb, &rb);
    // The payload follows the 16-byte explicit IV. Its length comes from the caller, and on
    // failure *payload keeps its old value.
    if (rc == 0) {
        *payload = Bytes(record.begin() + 16, record.begin() + 16 + static_cast<long>(payload_size));
    }
    return rc;
}

// The model, one python3 run for every case: checks the sealed records and writes the records
// for the other direction (and the same with one MAC byte flipped).
const char *kModel = R"PY(
import hmac, hashlib, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def header(seq, n):
    return seq + bytes([23, 3, 3]) + n.to_bytes(2, 'big')

def model_open(key, mac_key, h, seq, record):
    iv, body = record[:16], record[16:]
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = d.update(body) + d.finalize()
    pad = plain[-1]
    if pad + 1 > len(plain) or plain[-(pad + 1):] != bytes([pad]) * (pad + 1):
        return None
    plain = plain[:-(pad + 1)]
    maclen = hashlib.new(h).digest_size
    payload, mac = plain[:-maclen], plain[-maclen:]
    want = hmac.new(mac_key, header(seq, len(payload)) + payload, h).digest()
    return payload if hmac.compare_digest(mac, want) else None

def model_seal(key, mac_key, h, seq, payload, iv, flip):
    mac = bytearray(hmac.new(mac_key, header(seq, len(payload)) + payload, h).digest())
    if flip:
        mac[3] ^= 0x40
    plain = payload + bytes(mac)
    pad = 15 - len(plain) % 16
    plain += bytes([pad]) * (pad + 1)
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + e.update(plain) + e.finalize()

for line in sys.stdin.read().split("\n"):
    if not line.strip():
        continue
    h, key, mac_key, seq, payload, sealed, iv = line.split()
    payload = "" if payload == "-" else payload
    key, mac_key, seq, payload, sealed, iv = map(bytes.fromhex, (key, mac_key, seq, payload, sealed, iv))
    opened = model_open(key, mac_key, h, seq, sealed)
    print("ok" if opened == payload else "bad",
          model_seal(key, mac_key, h, seq, payload, iv, False).hex(),
          model_seal(key, mac_key, h, seq, payload, iv, True).hex())
)PY";

TEST_F(CompositeCipherTest, RecordsRoundTripWithThePlainModel) {
    struct Case {
        const Row *row;
        Bytes key, mac_key, payload, sealed;
    };
    std::vector<Case> cases;
    for (const Row &row : kRows) {
        if (row.cipher->is_available() == 0) {
            continue;
        }
        // The sizes end at different places in a block. An empty payload with SHA-256 leaves 32
        // MAC bytes, already whole blocks, so a full 16-byte padding block is added; 84 bytes with
        // SHA-1 make 104 and need 8.
        for (const size_t n : {size_t{0}, size_t{1}, size_t{84}, size_t{100}, size_t{1000}}) {
            Case c{&row, pattern(row.cipher->key_material_size, static_cast<uint8_t>(n)),
                   pattern(row.cipher->io.comp.mac_key_size, static_cast<uint8_t>(n + 7)), pattern(n, 0x5A), {}};
            CompositeKey enc(*row.cipher, c.key, c.mac_key, true);
            c.sealed = seal(enc, c.payload, pattern(16, static_cast<uint8_t>(n + 3)));
            cases.push_back(c);
        }
    }
    if (cases.empty()) {
        GTEST_SKIP() << "libcrypto offers no stitched AES-CBC-HMAC cipher on this processor";
    }
    std::ostringstream input;
    for (const auto &c : cases) {
        // An empty payload is written as "-", since the model splits on blanks and would otherwise
        // find six fields where it unpacks seven.
        input << c.row->hash << ' ' << to_hex(c.key) << ' ' << to_hex(c.mac_key) << ' ' << to_hex(kSeq) << ' '
              << (c.payload.empty() ? "-" : to_hex(c.payload)) << ' ' << to_hex(c.sealed) << ' '
              << to_hex(pattern(16, 0xC3)) << '\n';
    }
    // The input becomes a string literal that replaces stdin, so it must stand before the model,
    // which reads stdin to its end.
    const std::string script =
        std::string("import io, sys\nsys.stdin = io.StringIO('''") + input.str() + "''')\n" + kModel;
    const std::string out = q8z_test::run_python(script);
    std::istringstream lines(out);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.row->name << " payload " << c.payload.size());
        std::string verdict, model_record, flipped_record;
        // The model prints one line of three words per case in input order, so reading in the same
        // loop order keeps case and answer together.
        ASSERT_TRUE(static_cast<bool>(lines >> verdict >> model_record >> flipped_record));
        EXPECT_EQ(verdict, "ok") << "the model does not open the stitched cipher's record";
        CompositeKey dec(*c.row->cipher, c.key, c.mac_key, false);
        Bytes payload;
        ASSERT_EQ(open(dec, from_hex(model_record), c.payload.size(), &payload), 0) << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(payload, c.payload);
        q8z_test::clear_errno();
        EXPECT_NE(open(dec, from_hex(flipped_record), c.payload.size(), &payload), 0);
        EXPECT_STREQ(q8z_strerror_name(q8z_errno), "Q8Z_ERR_DECRYPT");
        // The key opens the next record after a refused one.
        EXPECT_EQ(open(dec, from_hex(model_record), c.payload.size(), &payload), 0);
        // Records a hostile peer may send: too short for IV, MAC and padding, not whole blocks, or
        // random bytes; each is refused and the key still opens a good record afterwards.
        const Bytes good = from_hex(model_record);
        // Dropping 16 bytes keeps whole blocks: a 128-byte record becomes 112, long enough for IV,
        // MAC and padding, so the refusal has to come from checking the decrypted content.
        for (const Bytes &bad : {Bytes(), Bytes(16, 1), Bytes(32, 2), Bytes(good.begin(), good.end() - 1),
                                 Bytes(good.begin(), good.end() - 16), pattern(good.size(), 0x77)}) {
            EXPECT_NE(open(dec, bad, 0, &payload), 0) << "record of " << bad.size() << " bytes";
        }
        EXPECT_EQ(open(dec, good, c.payload.size(), &payload), 0);
        // And its own record opens as well.
        EXPECT_EQ(open(dec, c.sealed, c.payload.size(), &payload), 0);
        EXPECT_EQ(payload, c.payload);
    }
}

}  // namespace
