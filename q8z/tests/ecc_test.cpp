// Elliptic-curve key exchange: both TLS 1.2 roles against python3-cryptography on every curve,
// the ServerECDHParams encoding, curve choice and hostile points.
#include <gtest/gtest.h>

#include <sstream>

#include <openssl/evp.h>

#include "q8z/ecc.h"
#include "q8z/mem.h"
#include "tests/q8z_pki_test_util.h"

using namespace q8z_test;

namespace {

// Owns the key inside p and frees it on scope exit, even when an ASSERT returns early. A copy
// would hold the same evp_pkey pointer and both destructors would free it, so records are passed
// by pointer. A null curve suits records that parsing or curve selection has to fill in.
struct Params {
    q8z_ecc_evp_params p{};
    explicit Params(const q8z_ecc_named_curve *curve = nullptr) { p.negotiated_curve = curve; }
    ~Params() { q8z_ecc_evp_params_free(&p); }
};

struct CurveCase {
    const q8z_ecc_named_curve *curve;
    const char *python;  // python3-cryptography curve class, or X25519
};
// The order matters: servers, the Python output lines and client_secrets are all matched to curves
// by their position here.
const CurveCase kCurves[] = {
    {&q8z_ecc_curve_secp256r1, "SECP256R1"},
    {&q8z_ecc_curve_secp384r1, "SECP384R1"},
    {&q8z_ecc_curve_secp521r1, "SECP521R1"},
    {&q8z_ecc_curve_x25519, "X25519"},
};

// Shared prelude of both Python runs. x25519 keys travel as the raw public key, the other curves
// as an uncompressed point with its leading 04 byte. IDS holds the TLS curve ids in decimal, so 23
// is 0x0017 on the wire.
const char *kPythonHelpers =
    "from cryptography.hazmat.primitives.asymmetric import ec, x25519\n"
    "from cryptography.hazmat.primitives import serialization as s\n"
    "RAW = (s.Encoding.Raw, s.PublicFormat.Raw)\n"
    "X962 = (s.Encoding.X962, s.PublicFormat.UncompressedPoint)\n"
    "IDS = {'SECP256R1': 23, 'SECP384R1': 24, 'SECP521R1': 25, 'X25519': 29}\n"
    "def new_key(name):\n"
    "    return x25519.X25519PrivateKey.generate() if name == 'X25519' else ec.generate_private_key(getattr(ec, name)())\n"
    "def point(key):\n"
    "    return key.public_key().public_bytes(*(RAW if isinstance(key, x25519.X25519PrivateKey) else X962))\n"
    "def peer(name, b):\n"
    "    return x25519.X25519PublicKey.from_public_bytes(b) if name == 'X25519' else "
    "ec.EllipticCurvePublicKey.from_encoded_point(getattr(ec, name)(), b)\n"
    "def exchange(key, pub):\n"
    "    return key.exchange(pub) if isinstance(key, x25519.X25519PrivateKey) else key.exchange(ec.ECDH(), pub)\n"
    "def private(key):\n"
    "    return key.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption())\n"
    "def load(der):\n"
    "    return s.load_der_private_key(der, None)\n";

class EccTest : public Q8zTest {};

// Python is run twice because the q8z client can only answer a Python server key that already
// exists. The first run plays the client to the q8z servers and creates its own server keys; the
// second reloads those private keys and derives the secrets from q8z's client points.
TEST_F(EccTest, BothRolesAgainstPythonOnEveryCurve) {
    // q8z servers write their ServerECDHParams.
    std::vector<std::unique_ptr<Params>> servers;
    std::vector<Bytes> server_params;
    std::string script = kPythonHelpers;
    for (const CurveCase &c : kCurves) {
        // Each server record must outlive this loop, since its private key is needed again when
        // the Python client's point comes back.
        servers.push_back(std::make_unique<Params>(c.curve));
        ASSERT_EQ(q8z_ecc_evp_generate_ephemeral_key(&servers.back()->p), 0);
        OutStuffer out;
        q8z_blob signed_span{};
        // The return value is the message length: one curve type byte, two id bytes, one length
        // byte and the point. For secp256r1 that is 4 + 65 = 69.
        ASSERT_EQ(q8z_ecc_evp_write_params(&servers.back()->p, &out.s, &signed_span), c.curve->share_size + 4);
        server_params.push_back(out.unread());
        // The span to be signed has to cover the whole message from the type byte to the end of
        // the point, not just the point.
        EXPECT_EQ(Bytes(signed_span.data, signed_span.data + signed_span.size), server_params.back());
        // Prints two lines of two words per curve: client point and secret, then server message
        // and private key. The reading loop below takes these four words in the same order.
        script += std::string("name = '") + c.python + "'\n"
                  "ske = bytes.fromhex('" + to_hex(server_params.back()) + "')\n"
                  "assert ske[0] == 3 and int.from_bytes(ske[1:3], 'big') == IDS[name] and ske[3] == len(ske) - 4\n"
                  "client = new_key(name)\n"
                  "print(point(client).hex(), exchange(client, peer(name, ske[4:])).hex())\n"
                  "server = new_key(name)\n"
                  "ske = bytes([3]) + IDS[name].to_bytes(2, 'big') + bytes([len(point(server))]) + point(server)\n"
                  "print(ske.hex(), private(server).hex())\n";
    }
    // 03 marks a named curve, 0017 is secp256r1, 41 is the point length 65 and 04 starts an
    // uncompressed point.
    EXPECT_EQ(to_hex(Bytes(server_params[0].begin(), server_params[0].begin() + 5)), "0300174104");
    EXPECT_EQ(server_params[0].size(), 69u);

    std::istringstream lines(run_python(script));
    std::string script2 = kPythonHelpers;
    std::vector<Bytes> client_secrets;
    size_t i = 0;
    for (const CurveCase &c : kCurves) {
        SCOPED_TRACE(c.curve->name);
        std::string client_point, py_secret, py_ske, py_private;
        lines >> client_point >> py_secret >> py_ske >> py_private;
        // q8z as the server, with the python client's point.
        Bytes cke = from_hex(client_point);
        // The client message is the point behind a one-byte length. Python printed the bare point,
        // so a 65-byte point gets 0x41 in front.
        cke.insert(cke.begin(), static_cast<uint8_t>(cke.size()));
        TextStuffer cke_in(std::string(cke.begin(), cke.end()));
        OwnedBlob server_secret;
        ASSERT_EQ(q8z_ecc_evp_compute_shared_secret_as_server(&servers[i]->p, &cke_in.s, &server_secret.blob), 0)
            << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(to_hex(server_secret.bytes()), py_secret);

        // q8z as the client of the python server.
        const Bytes ske = from_hex(py_ske);
        TextStuffer ske_in(std::string(ske.begin(), ske.end()));
        q8z_blob to_verify{};
        q8z_ecdhe_raw_server_params raw{};
        ASSERT_EQ(q8z_ecc_evp_read_params(&ske_in.s, &to_verify, &raw), 0);
        EXPECT_EQ(to_hex(to_verify.data, to_verify.size), py_ske);
        // Starts without a curve, so the check after parsing proves that the curve was found from
        // the id in the message.
        Params received;
        ASSERT_EQ(q8z_ecc_evp_parse_params(&raw, &received.p), 0) << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(received.p.negotiated_curve, c.curve);
        OutStuffer client_kx;
        OwnedBlob client_secret;
        // The client role makes its own ephemeral key here, writes the public half to client_kx
        // and derives the secret from the server's point, all in one call.
        ASSERT_EQ(q8z_ecc_evp_compute_shared_secret_as_client(&received.p, &client_kx.s, &client_secret.blob), 0)
            << q8z_strerror_name(q8z_errno);
        const Bytes yc = client_kx.unread();
        ASSERT_EQ(yc.size(), c.curve->share_size + 1u);
        EXPECT_EQ(yc[0], c.curve->share_size);
        if (c.curve == &q8z_ecc_curve_x25519) {
            EXPECT_EQ(yc.size(), 33u);
            EXPECT_EQ(yc[0], 0x20);
        }
        client_secrets.push_back(client_secret.bytes());
        // Python wants the bare point, so the length byte at yc[0] is left out. The private key
        // goes back as hex DER because the second run is a new process.
        script2 += std::string("print(exchange(load(bytes.fromhex('") + py_private + "')), peer('" + c.python +
                   "', bytes.fromhex('" + to_hex(Bytes(yc.begin() + 1, yc.end())) + "'))).hex())\n";
        ++i;
    }
    std::istringstream secrets(run_python(script2));
    for (const Bytes &mine : client_secrets) {
        std::string theirs;
        // If Python printed too few lines, theirs stays empty and the comparison fails instead of
        // reusing an earlier value.
        secrets >> theirs;
        EXPECT_EQ(to_hex(mine), theirs);
    }
}

// The ids are two-byte big-endian values in the peer's order, which does not decide the result:
// 001d0017 offers x25519 first, yet secp256r1 is chosen. A trailing odd byte is ignored, as in
// 00190017ff. 1700 is a byte-swapped 0017 and must match nothing.
TEST_F(EccTest, CurveChoiceFollowsTheLibraryOrder) {
    struct Case {
        Bytes ids;
        const q8z_ecc_named_curve *chosen;
    } cases[] = {
        {from_hex("001d0017"), &q8z_ecc_curve_secp256r1},
        {from_hex("00190018"), &q8z_ecc_curve_secp384r1},
        {from_hex("0019001d"), &q8z_ecc_curve_x25519},
        {from_hex("0019"), &q8z_ecc_curve_secp521r1},
        {from_hex("00190017ff"), &q8z_ecc_curve_secp256r1},
        {from_hex("001e"), nullptr},
        {from_hex("1700"), nullptr},
        {Bytes{}, nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(to_hex(c.ids));
        q8z_blob ids{};
        ASSERT_EQ(q8z_blob_init(&ids, c.ids.data(), static_cast<uint32_t>(c.ids.size())), 0);
        Params p;
        if (c.chosen != nullptr) {
            EXPECT_EQ(q8z_ecc_evp_find_supported_curve(&ids, &p.p), 0);
            EXPECT_EQ(p.p.negotiated_curve, c.chosen);
        } else {
            EXPECT_Q8Z_FAIL(q8z_ecc_evp_find_supported_curve(&ids, &p.p), Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
        }
    }
}

// Reading checks only the framing, meaning the type byte and the lengths, while parsing looks up
// the curve and decodes the point. Each case pins the stage at which a bad message is stopped.
TEST_F(EccTest, HostileServerParamsAndPoints) {
    Params own(&q8z_ecc_curve_secp256r1);
    ASSERT_EQ(q8z_ecc_evp_generate_ephemeral_key(&own.p), 0);
    // A record that already holds a key refuses to generate another one; it has to be freed first,
    // as the end of this test does.
    EXPECT_Q8Z_FAIL(q8z_ecc_evp_generate_ephemeral_key(&own.p), Q8Z_ERR_ECDHE_GEN_KEY);
    OutStuffer out;
    q8z_blob span{};
    ASSERT_EQ(q8z_ecc_evp_write_params(&own.p, &out.s, &span), 69);
    const Bytes good = out.unread();

    Bytes off_curve = good;
    // Four header bytes, the 04 byte and 32 bytes of X put Y at index 37, so index 40 lies inside
    // Y. The lengths stay right, and only decoding the point can notice the change.
    off_curve[40] ^= 0x01;  // a coordinate changed: no longer on the curve
    Bytes short_point = Bytes(good.begin(), good.end() - 1);
    // One byte was dropped, so the length is lowered from 65 to 64 to match. Reading then succeeds
    // and the point decoder has to reject the size.
    short_point[3] = 64;
    Bytes unknown_curve = good;
    // Changes the id from 0x0017 to 0x001e. Reading passes the id on unchecked, so the error comes
    // from parsing.
    unknown_curve[2] = 0x1e;
    struct Case {
        const char *what;
        Bytes message;
        int read_error;   // error of reading, or 0
        int parse_error;  // error of parsing, when reading succeeded
    } cases[] = {
        {"explicit prime curve", [&] { Bytes m = good; m[0] = 1; return m; }(), Q8Z_ERR_BAD_MESSAGE, 0},
        {"curve id cut short", from_hex("0300"), Q8Z_ERR_NULL, 0},
        {"point longer than the message", Bytes(good.begin(), good.end() - 1), Q8Z_ERR_NULL, 0},
        {"64-byte point", short_point, 0, Q8Z_ERR_ECDHE_SERIALIZING},
        {"point off the curve", off_curve, 0, Q8Z_ERR_ECDHE_SERIALIZING},
        {"unsupported curve", unknown_curve, 0, Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextStuffer in(std::string(c.message.begin(), c.message.end()));
        q8z_blob to_verify{};
        q8z_ecdhe_raw_server_params raw{};
        if (c.read_error != 0) {
            EXPECT_Q8Z_FAIL(q8z_ecc_evp_read_params(&in.s, &to_verify, &raw), c.read_error);
            // After a failed read there are no raw parameters to parse.
            continue;
        }
        ASSERT_EQ(q8z_ecc_evp_read_params(&in.s, &to_verify, &raw), 0);
        Params p;
        EXPECT_Q8Z_FAIL(q8z_ecc_evp_parse_params(&raw, &p.p), c.parse_error);
        // A failed parse must leave no key behind in the record.
        EXPECT_EQ(p.p.evp_pkey, nullptr);
    }

    // Hostile client points at a server.
    Params x(&q8z_ecc_curve_x25519);
    ASSERT_EQ(q8z_ecc_evp_generate_ephemeral_key(&x.p), 0);
    // These messages are a length byte followed by the client's point. Skipping three bytes of
    // off_curve removes the type and the curve id and leaves exactly that form. In 41040102 the
    // length promises 65 bytes but only three follow. The zero x25519 point has a valid size, so
    // it is refused only when the secret is derived, hence its different error.
    struct ServerCase {
        const char *what;
        q8z_ecc_evp_params *own;
        Bytes message;
        int error;
    } server_cases[] = {
        {"off-curve point", &own.p, Bytes(off_curve.begin() + 3, off_curve.end()), Q8Z_ERR_ECDHE_SERIALIZING},
        {"length past the message", &own.p, from_hex("41040102"), Q8Z_ERR_NULL},
        {"empty", &own.p, Bytes{}, Q8Z_ERR_STUFFER_OUT_OF_DATA},
        {"31-byte x25519 key", &x.p, [] { Bytes m(32, 9); m[0] = 31; return m; }(), Q8Z_ERR_ECDHE_SERIALIZING},
        {"x25519 zero point", &x.p, [] { Bytes m(33, 0); m[0] = 32; return m; }(), Q8Z_ERR_ECDHE_SHARED_SECRET},
    };
    for (ServerCase &c : server_cases) {
        SCOPED_TRACE(c.what);
        TextStuffer in(std::string(c.message.begin(), c.message.end()));
        OwnedBlob secret;
        EXPECT_Q8Z_FAIL(q8z_ecc_evp_compute_shared_secret_as_server(c.own, &in.s, &secret.blob), c.error);
        // On failure the caller gets no secret buffer at all, so there is nothing to use or free.
        EXPECT_EQ(secret.blob.data, nullptr);
    }

    // Keys of two curves, or a key of the wrong kind for the named curve.
    Params other(&q8z_ecc_curve_secp384r1);
    ASSERT_EQ(q8z_ecc_evp_generate_ephemeral_key(&other.p), 0);
    OwnedBlob secret;
    // Both records hold valid keys, but a shared secret needs them on the same curve.
    EXPECT_Q8Z_FAIL(q8z_ecc_evp_compute_shared_secret_from_params(&own.p, &other.p, &secret.blob),
                    Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    // The lower-level call takes bare keys and a curve id. The first key fits the secp256r1 id,
    // the x25519 key does not.
    EXPECT_Q8Z_FAIL(q8z_ecc_evp_compute_shared_secret(own.p.evp_pkey, x.p.evp_pkey, Q8Z_ECC_CURVE_SECP256R1_ID,
                                                      &secret.blob),
                    Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    Params none;
    EXPECT_Q8Z_FAIL(q8z_ecc_evp_generate_ephemeral_key(&none.p), Q8Z_ERR_NULL);
    // TLS 1.3 style: two own keys on one curve agree.
    Params a(&q8z_ecc_curve_x25519), b(&q8z_ecc_curve_x25519);
    ASSERT_EQ(q8z_ecc_evp_generate_ephemeral_key(&a.p), 0);
    ASSERT_EQ(q8z_ecc_evp_generate_ephemeral_key(&b.p), 0);
    OwnedBlob ab, ba;
    // Each side combines its own private key with the other's public key, so swapping the
    // arguments must give the same 32 bytes.
    ASSERT_EQ(q8z_ecc_evp_compute_shared_secret_from_params(&a.p, &b.p, &ab.blob), 0);
    ASSERT_EQ(q8z_ecc_evp_compute_shared_secret_from_params(&b.p, &a.p, &ba.blob), 0);
    EXPECT_EQ(ab.bytes(), ba.bytes());
    EXPECT_EQ(ab.blob.size, 32u);
    // Freeing keeps the curve, so the record can be used again.
    ASSERT_EQ(q8z_ecc_evp_params_free(&a.p), 0);
    EXPECT_EQ(a.p.negotiated_curve, &q8z_ecc_curve_x25519);
    // Works only because the free removed the old key; without it this call would fail like the
    // second generation at the top of this test.
    EXPECT_EQ(q8z_ecc_evp_generate_ephemeral_key(&a.p), 0);
}

}  // namespace
