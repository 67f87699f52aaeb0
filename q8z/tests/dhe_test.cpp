// Finite-field Diffie-Hellman: PKCS#3 loading, ServerDHParams, both roles against
// python3-cryptography, the group and public-value checks, and the ffdhe2048 group the tests
// configure against RFC 7919's definition of it.
#include <gtest/gtest.h>

#include <sstream>

#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "q8z/dhe.h"
#include "q8z/mem.h"
#include "tests/q8z_pki_test_util.h"
#include "tests/q8z_tls_test_util.h"

using namespace q8z_test;

namespace {

// DER of SEQUENCE { INTEGER p, INTEGER g } (PKCS#3 DHParameter).
Bytes der_length(size_t n) {
    // Lengths below 128 are a single byte. Longer ones are big-endian bytes after a count byte
    // with its top bit set, so 300 becomes 82 01 2c.
    if (n < 128) return {static_cast<uint8_t>(n)};
    Bytes out;
    // The low byte is taken first and each later one goes in front of it, which leaves the most
    // significant byte first.
    for (size_t v = n; v > 0; v >>= 8) out.insert(out.begin(), static_cast<uint8_t>(v));
    out.insert(out.begin(), static_cast<uint8_t>(0x80 | out.size()));
    return out;
}
Bytes der_tlv(uint8_t tag, const Bytes &value) {
    Bytes out{tag};
    const Bytes len = der_length(value.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
// DER integers are signed, so a value whose top bit is set needs a leading zero byte or it would
// read as negative: ff becomes 02 02 00 ff. An empty value is encoded as zero.
Bytes der_integer(Bytes v) {
    if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0);
    return der_tlv(0x02, v);
}
// Both numbers are unsigned big-endian bytes. A generator of 2 contributes 02 01 02 after the
// prime.
Bytes pkcs3(const Bytes &p, const Bytes &g) {
    Bytes body = der_integer(p);
    const Bytes gi = der_integer(g);
    body.insert(body.end(), gi.begin(), gi.end());
    return der_tlv(0x30, body);
}

// The PKCS#3 DER of a PEM "DH PARAMETERS" block, as the configuration reads it.
Bytes dhparams_der(const std::string &pem) {
    TextStuffer in(pem);
    q8z_stuffer out{};
    EXPECT_EQ(q8z_stuffer_growable_alloc(&out, 512), 0);
    EXPECT_EQ(q8z_stuffer_dhparams_from_pem(&in.s, &out), 0) << q8z_strerror_name(q8z_errno);
    // The unread part lies between the two cursors, and it is copied out before the stuffer that
    // owns the memory is freed.
    Bytes bytes(out.blob.data + out.read_cursor, out.blob.data + out.write_cursor);
    q8z_stuffer_free(&out);
    return bytes;
}

// The ffdhe2048 group as the configuration loads it: PEM from the openssl command line.
const Bytes &ffdhe2048_der() {
    // The static local runs the openssl command once per process, and later callers share the
    // result. The checks inside are EXPECTs because the lambda returns a value.
    static const Bytes der = [] {
        ScratchDir dir;
        std::string pem;
        EXPECT_EQ(run_in(dir.path(), "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048", &pem), 0);
        return dhparams_der(pem);
    }();
    return der;
}

// Releases the parameters at scope exit, which also covers the early return of a failed ASSERT.
// Records that were left empty by a refused load pass through the same destructor.
struct Dh {
    q8z_dh_params params{};
    ~Dh() { q8z_dh_params_free(&params); }
};

// Puts a padded secret into the form TLS 1.2 uses for the DH premaster secret, where leading zero
// bytes are dropped: 00 00 5a becomes 5a. All-zero input gives an empty result.
Bytes strip_leading_zeros(Bytes b) {
    size_t i = 0;
    while (i < b.size() && b[i] == 0) ++i;
    return Bytes(b.begin() + static_cast<long>(i), b.end());
}

// Gives the shortest big-endian form: the number 2 is one byte, and zero is an empty vector.
Bytes bn_bytes(const BIGNUM *bn) {
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

class DheTest : public Q8zTest {};

// Runs one exchange with q8z as server and one with q8z as client, each time comparing its secret
// with the one Python computes from the other side's key.
TEST_F(DheTest, BothRolesAgainstPython) {
    // q8z as the server: the configuration's group, a copy with its own key, ServerDHParams.
    Dh config, server;
    Bytes der = ffdhe2048_der();
    q8z_blob der_blob = blob_of(der);
    ASSERT_EQ(q8z_pkcs3_to_dh_params(&config.params, &der_blob), 0) << q8z_strerror_name(q8z_errno);
    ASSERT_EQ(q8z_dh_params_copy(&config.params, &server.params), 0);
    ASSERT_EQ(q8z_dh_generate_ephemeral_key(&server.params), 0);
    OutStuffer ske;
    q8z_blob signed_span{};
    ASSERT_EQ(q8z_dh_params_to_p_g_Ys(&server.params, &ske.s, &signed_span), 0);
    const Bytes sdp = ske.unread();
    // The span to be signed must cover exactly the bytes just written, from the length of p to the
    // end of Ys.
    EXPECT_EQ(Bytes(signed_span.data, signed_span.data + signed_span.size), sdp);
    // Two length bytes, 256 of p, two more length bytes and one of g end at offset 261. More than
    // 262 bytes means the length of Ys is present in full.
    ASSERT_GT(sdp.size(), 262u);
    EXPECT_EQ(to_hex(Bytes(sdp.begin(), sdp.begin() + 2)), "0100");
    // Offset 258 follows p and its length: 00 01 is the size of g and 02 is g itself.
    EXPECT_EQ(to_hex(Bytes(sdp.begin() + 258, sdp.begin() + 261)), "000102");

    // The script checks that the three fields use up the whole message, then plays the client and
    // prints Yc and the secret. Its second line holds p, Ys and the private x of a Python server,
    // which the client half below needs.
    const std::string run1 = run_python(
        "from cryptography.hazmat.primitives.asymmetric import dh\n"
        "sdp = bytes.fromhex('" + to_hex(sdp) + "')\n"
        "def field(b, i):\n"
        "    n = int.from_bytes(b[i:i+2], 'big'); return int.from_bytes(b[i+2:i+2+n], 'big'), i + 2 + n\n"
        "p, i = field(sdp, 0); g, i = field(sdp, i); ys, i = field(sdp, i)\n"
        "assert i == len(sdp)\n"
        "pn = dh.DHParameterNumbers(p, g)\n"
        "client = pn.parameters().generate_private_key()\n"
        "secret = client.exchange(dh.DHPublicNumbers(ys, pn).public_key())\n"
        "yc = client.public_key().public_numbers().y\n"
        "ycb = yc.to_bytes((yc.bit_length() + 7) // 8, 'big')\n"
        "print(ycb.hex(), secret.hex())\n"
        // The other role: python is the server on the same group.
        "server = pn.parameters().generate_private_key()\n"
        "n = server.private_numbers()\n"
        "print(hex(p)[2:], hex(n.public_numbers.y)[2:], hex(n.x)[2:])\n");
    std::istringstream lines(run1);
    std::string yc_hex, py_secret_hex, p_hex, ys_hex, x_hex;
    lines >> yc_hex >> py_secret_hex >> p_hex >> ys_hex >> x_hex;

    // Server side of q8z with the python client's Yc.
    Bytes cke;
    const Bytes yc = from_hex(yc_hex);
    // ClientKeyExchange carries Yc behind a two-byte big-endian length, so 256 bytes are announced
    // as 01 00.
    cke.push_back(static_cast<uint8_t>(yc.size() >> 8));
    cke.push_back(static_cast<uint8_t>(yc.size()));
    cke.insert(cke.end(), yc.begin(), yc.end());
    TextStuffer cke_in(std::string(cke.begin(), cke.end()));
    OwnedBlob server_secret;
    ASSERT_EQ(q8z_dh_compute_shared_secret_as_server(&server.params, &cke_in.s, &server_secret.blob), 0)
        << q8z_strerror_name(q8z_errno);
    // Python pads the secret to the size of the prime while q8z drops leading zeros. Without the
    // strip, about one run in 256 would fail here.
    EXPECT_EQ(to_hex(server_secret.bytes()), to_hex(strip_leading_zeros(from_hex(py_secret_hex))));

    // Client side of q8z with the python server's p, g, Ys.
    auto even = [](std::string h) { return h.size() % 2 ? "0" + h : h; };
    Bytes p = from_hex(even(p_hex)), g = {2}, ys = from_hex(even(ys_hex));
    q8z_blob pb = blob_of(p), gb = blob_of(g), yb = blob_of(ys);
    Dh received;
    ASSERT_EQ(q8z_dh_p_g_Ys_to_dh_params(&received.params, &pb, &gb, &yb), 0);
    OutStuffer client_kx;
    OwnedBlob client_secret;
    ASSERT_EQ(q8z_dh_compute_shared_secret_as_client(&received.params, &client_kx.s, &client_secret.blob), 0)
        << q8z_strerror_name(q8z_errno);
    const Bytes written = client_kx.unread();
    ASSERT_GE(written.size(), 2u);
    // The length prefix must match the bytes of Yc that follow it: 01 00 reads as 1 << 8 | 0 =
    // 256.
    EXPECT_EQ(static_cast<size_t>(written[0] << 8 | written[1]), written.size() - 2);
    // Rebuilds the Python server's key from the x and Ys printed earlier, so the secret is derived
    // independently from the Yc that q8z wrote.
    const std::string py_client_secret = run_python(
        "from cryptography.hazmat.primitives.asymmetric import dh\n"
        "pn = dh.DHParameterNumbers(0x" + p_hex + ", 2)\n"
        "key = dh.DHPrivateNumbers(0x" + x_hex + ", dh.DHPublicNumbers(0x" + ys_hex + ", pn)).private_key()\n"
        "yc = int.from_bytes(bytes.fromhex('" + to_hex(Bytes(written.begin() + 2, written.end())) + "'), 'big')\n"
        "print(key.exchange(dh.DHPublicNumbers(yc, pn).public_key()).hex())\n");
    EXPECT_EQ(to_hex(client_secret.bytes()), to_hex(strip_leading_zeros(from_hex(py_client_secret))));
}

// Looks for the rare case the exchange above may not hit: a secret with a leading zero byte, which
// must come out shorter than the 256-byte prime.
TEST_F(DheTest, SecretWithLeadingZeroIsShorterThanThePrime) {
    Dh server;
    Bytes der = ffdhe2048_der();
    q8z_blob der_blob = blob_of(der);
    ASSERT_EQ(q8z_pkcs3_to_dh_params(&server.params, &der_blob), 0);
    ASSERT_EQ(q8z_dh_generate_ephemeral_key(&server.params), 0);
    const Bytes ys = bn_bytes(q8z_get_Ys_dh_param(&server.params));

    // Peers from libcrypto on the same named group until a secret begins with a zero byte
    // (one in 256 on average; bounded).
    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
    OSSL_PARAM group[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("ffdhe2048"), 0),
                          OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_PKEY_CTX_set_params(gen, group), 1);
    bool found = false;
    // At odds of one in 256, the chance that 4000 peers give no such secret is (255/256)^4000,
    // below one in a million, so the bound does not make the test flaky.
    for (int i = 0; i < 4000 && !found; ++i) {
        EVP_PKEY *peer = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen(gen, &peer), 1);
        BIGNUM *pub = nullptr;
        // The null pointer makes libcrypto allocate the number, which is why it is freed here once
        // its bytes are copied.
        ASSERT_EQ(EVP_PKEY_get_bn_param(peer, OSSL_PKEY_PARAM_PUB_KEY, &pub), 1);
        const Bytes yc = bn_bytes(pub);
        BN_free(pub);
        Bytes cke{static_cast<uint8_t>(yc.size() >> 8), static_cast<uint8_t>(yc.size())};
        cke.insert(cke.end(), yc.begin(), yc.end());
        TextStuffer in(std::string(cke.begin(), cke.end()));
        OwnedBlob secret;
        ASSERT_EQ(q8z_dh_compute_shared_secret_as_server(&server.params, &in.s, &secret.blob), 0);
        // A size under 256 shows that at least one leading zero byte was dropped; other peers are
        // thrown away.
        if (secret.blob.size < 256) {
            found = true;
            // The peer's own derivation (no padding) over the server's public value.
            OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
            BIGNUM *ys_bn = BN_bin2bn(ys.data(), static_cast<int>(ys.size()), nullptr);
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "ffdhe2048", 0);
            // The builder keeps only a pointer to the number, so ys_bn has to live until
            // OSSL_PARAM_BLD_to_param has run.
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, ys_bn);
            OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
            EVP_PKEY_CTX *from = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
            EVP_PKEY *server_pub = nullptr;
            ASSERT_EQ(EVP_PKEY_fromdata_init(from), 1);
            ASSERT_EQ(EVP_PKEY_fromdata(from, &server_pub, EVP_PKEY_PUBLIC_KEY, params), 1);
            EVP_PKEY_CTX *derive = EVP_PKEY_CTX_new(peer, nullptr);
            ASSERT_EQ(EVP_PKEY_derive_init(derive), 1);
            // Padding off makes libcrypto drop leading zeros too. With it on, the result would be
            // 256 bytes and could not equal the shorter secret.
            ASSERT_EQ(EVP_PKEY_CTX_set_dh_pad(derive, 0), 1);
            ASSERT_EQ(EVP_PKEY_derive_set_peer(derive, server_pub), 1);
            Bytes theirs(256);
            size_t len = theirs.size();
            ASSERT_EQ(EVP_PKEY_derive(derive, theirs.data(), &len), 1);
            // The buffer has room for the full prime size; derive sets len to the bytes written,
            // and the rest must go before comparing.
            theirs.resize(len);
            EXPECT_EQ(to_hex(theirs), to_hex(secret.bytes()));
            EVP_PKEY_CTX_free(derive);
            EVP_PKEY_free(server_pub);
            EVP_PKEY_CTX_free(from);
            OSSL_PARAM_free(params);
            BN_free(ys_bn);
            OSSL_PARAM_BLD_free(bld);
        }
        EVP_PKEY_free(peer);
    }
    EVP_PKEY_CTX_free(gen);
    EXPECT_TRUE(found);
}

// RFC 7919 (Appendix A.1) defines ffdhe2048 as g = 2 and
// p = 2^2048 - 2^1984 + (floor(2^1918 * e) + 560316) * 2^64 - 1. The group as q8z loads it from
// openssl's named group and from the test PKI's dhparams.pem (the one the handshake tests
// configure) is that group, and so is OpenSSL's built-in ffdhe2048.
TEST_F(DheTest, Ffdhe2048IsTheGroupOfRfc7919) {
    // e as the sum of 1/k!, in integers 64 bits finer than the floor needs (400! > 2^1982).
    const std::string p = run_python(
        "from math import factorial\n"
        "f = sum((1 << (1918 + 64)) // factorial(k) for k in range(400)) >> 64\n"
        "print('%0512x' % ((1 << 2048) - (1 << 1984) + (f + 560316) * (1 << 64) - 1))\n");
    // 2048 bits are 512 hex digits, and the substr calls below rely on that length. The 64 extra
    // bits in the script absorb rounding: 400 truncated terms lose less than one unit each, out of
    // the 2^64 units that the final shift discards.
    ASSERT_EQ(p.size(), 512u);
    // The first and last 128 bits as the RFC prints them.
    EXPECT_EQ(p.substr(0, 32), "ffffffffffffffffadf85458a2bb4a9a");
    EXPECT_EQ(p.substr(480), "886b423861285c97ffffffffffffffff");

    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    ASSERT_NE(gen, nullptr);
    OSSL_PARAM group[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>("ffdhe2048"), 0),
                          OSSL_PARAM_construct_end()};
    EVP_PKEY *named = nullptr;
    // These are EXPECTs so that a failure still reaches the free of gen; the null check after it
    // then stops the test.
    EXPECT_EQ(EVP_PKEY_paramgen_init(gen), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_params(gen, group), 1);
    EXPECT_EQ(EVP_PKEY_paramgen(gen, &named), 1);
    EVP_PKEY_CTX_free(gen);
    ASSERT_NE(named, nullptr);
    BIGNUM *named_p = nullptr;
    BIGNUM *named_g = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(named, OSSL_PKEY_PARAM_FFC_P, &named_p), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(named, OSSL_PKEY_PARAM_FFC_G, &named_g), 1);
    // The two numbers were allocated for the caller, so they outlive the key they came from.
    EVP_PKEY_free(named);
    ASSERT_NE(named_p, nullptr);
    ASSERT_NE(named_g, nullptr);
    EXPECT_EQ(to_hex(bn_bytes(named_p)), p);
    EXPECT_EQ(to_hex(bn_bytes(named_g)), "02");
    BN_free(named_p);
    BN_free(named_g);

    const std::pair<const char *, Bytes> sources[] = {{"openssl genpkey group:ffdhe2048", ffdhe2048_der()},
                                                      {"the test PKI's dhparams.pem", dhparams_der(tls_pem("dhparams.pem"))}};
    for (const auto &[source, der] : sources) {
        // Adds the source to any failure message, since both passes run the same checks.
        SCOPED_TRACE(source);
        Bytes copy = der;
        q8z_blob blob = blob_of(copy);
        Dh loaded;
        ASSERT_EQ(q8z_pkcs3_to_dh_params(&loaded.params, &blob), 0) << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(to_hex(bn_bytes(q8z_get_p_dh_param(&loaded.params))), p);
        EXPECT_EQ(to_hex(bn_bytes(q8z_get_g_dh_param(&loaded.params))), "02");
    }
}

// Feeds bad input to the loader, to the import of a server's numbers and to both key computations.
// The exact error code shows which stage refused it.
TEST_F(DheTest, GroupsAndValuesRefused) {
    Bytes der = ffdhe2048_der();
    // One trailing byte: refused, record left empty.
    {
        Bytes longer = der;
        longer.push_back(0);
        q8z_blob blob = blob_of(longer);
        Dh d;
        EXPECT_Q8Z_FAIL(q8z_pkcs3_to_dh_params(&d.params, &blob), Q8Z_ERR_INVALID_PKCS3);
        // No half-built group may remain after a refusal, and the caller's blob must still point
        // at its own bytes.
        EXPECT_EQ(d.params.dh, nullptr);
        EXPECT_EQ(blob.data, longer.data());
    }
    // A 1024-bit group: too small, whatever its numbers.
    Bytes p1024(128, 0xFF), two{2};
    {
        // 128 bytes of ff are 1024 bits. The size is refused with the creation error, before the
        // complete check that gives Q8Z_ERR_DH_PARAMETER_CHECK could apply.
        Bytes small = pkcs3(p1024, two);
        q8z_blob blob = blob_of(small);
        Dh d;
        EXPECT_Q8Z_FAIL(q8z_pkcs3_to_dh_params(&d.params, &blob), Q8Z_ERR_DH_PARAMS_CREATE);
    }
    // A 2048-bit number that is not a safe prime: the complete check refuses it.
    Dh good;
    q8z_blob der_blob = blob_of(der);
    ASSERT_EQ(q8z_pkcs3_to_dh_params(&good.params, &der_blob), 0);
    Bytes p = bn_bytes(q8z_get_p_dh_param(&good.params));
    {
        Bytes not_prime = p;
        // The last byte of p is ff, so this gives fd without a borrow and the number stays odd and
        // 2048 bits long. It cannot be prime: a safe prime of this size leaves remainder 2 modulo
        // 3, so p - 2 is divisible by 3.
        not_prime.back() = static_cast<uint8_t>(not_prime.back() - 2);
        Bytes bad = pkcs3(not_prime, two);
        q8z_blob blob = blob_of(bad);
        Dh d;
        EXPECT_Q8Z_FAIL(q8z_pkcs3_to_dh_params(&d.params, &blob), Q8Z_ERR_DH_PARAMETER_CHECK);
    }
    // A server's numbers: 1536-bit prime, Ys 0, g 0.
    Bytes ys(256, 0x11), zero{0}, p1536(192, 0xFF);
    struct Case {
        Bytes *p, *g, *ys;
        int error;
    } cases[] = {
        {&p1536, &two, &ys, Q8Z_ERR_DH_PARAMS_CREATE},
        {&p, &two, &zero, Q8Z_ERR_DH_PARAMS_CREATE},
        {&p, &zero, &ys, Q8Z_ERR_DH_PARAMS_CREATE},
    };
    // Each row spoils one value and keeps the other two good, so the refusal can be traced to that
    // value. The good Ys, 256 bytes of 11, is below p, which begins with ff.
    for (const Case &c : cases) {
        q8z_blob pb = blob_of(*c.p), gb = blob_of(*c.g), yb = blob_of(*c.ys);
        Dh d;
        EXPECT_Q8Z_FAIL(q8z_dh_p_g_Ys_to_dh_params(&d.params, &pb, &gb, &yb), c.error);
    }
    // A client refuses a group of the right size that fails the complete check.
    {
        Bytes not_prime = p;
        not_prime.back() = static_cast<uint8_t>(not_prime.back() - 2);
        q8z_blob pb = blob_of(not_prime), gb = blob_of(two), yb = blob_of(ys);
        Dh d;
        // Importing a server's numbers succeeds here although the prime is bad; the complete check
        // comes when the client computes its secret, and that must fail before a secret is handed
        // out.
        ASSERT_EQ(q8z_dh_p_g_Ys_to_dh_params(&d.params, &pb, &gb, &yb), 0);
        OutStuffer out;
        OwnedBlob secret;
        EXPECT_Q8Z_FAIL(q8z_dh_compute_shared_secret_as_client(&d.params, &out.s, &secret.blob),
                        Q8Z_ERR_DH_PARAMETER_CHECK);
        EXPECT_EQ(secret.blob.data, nullptr);
    }
    // A server refuses hostile Yc values: 0, 1, p - 1, and a length past the message.
    ASSERT_EQ(q8z_dh_generate_ephemeral_key(&good.params), 0);
    Bytes p_minus_1 = p;
    p_minus_1.back() = static_cast<uint8_t>(p_minus_1.back() - 1);
    // The prefix 01 00 announces 256 bytes, and the resize makes room for p - 1 behind it.
    Bytes yc_p_minus_1 = {0x01, 0x00};
    yc_p_minus_1.resize(2 + p_minus_1.size());
    std::copy(p_minus_1.begin(), p_minus_1.end(), yc_p_minus_1.begin() + 2);
    // The first two are one-byte values, 0 and 1. Raising 0, 1 or p - 1 to any private exponent
    // gives only 0, 1 or p - 1, so the secret would be predictable without the key.
    const Bytes hostile[] = {from_hex("000100"), from_hex("000101"), yc_p_minus_1};
    for (const Bytes &m : hostile) {
        TextStuffer in(std::string(m.begin(), m.end()));
        OwnedBlob secret;
        EXPECT_Q8Z_FAIL(q8z_dh_compute_shared_secret_as_server(&good.params, &in.s, &secret.blob),
                        Q8Z_ERR_DH_SHARED_SECRET);
        EXPECT_EQ(secret.blob.data, nullptr);
    }
    // The explicit count of 3 is needed because the text contains a zero byte, where the plain
    // constructor would stop. The message announces 256 bytes and carries one.
    TextStuffer truncated(std::string("\x01\x00\x05", 3));
    OwnedBlob secret;
    EXPECT_Q8Z_FAIL(q8z_dh_compute_shared_secret_as_server(&good.params, &truncated.s, &secret.blob), Q8Z_ERR_NULL);
    // Null records.
    EXPECT_Q8Z_FAIL(q8z_dh_params_free(nullptr), Q8Z_ERR_NULL);
    // This record exists but its dh pointer is null, a different case from the null record pointer
    // above.
    Dh empty;
    EXPECT_Q8Z_FAIL(q8z_dh_generate_ephemeral_key(&empty.params), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_dh_params_check(&empty.params), Q8Z_ERR_NULL);
}

}  // namespace
