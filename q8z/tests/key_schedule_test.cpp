// The TLS 1.3 key schedule against a short model of RFC 8446 section 7.1 written on
// python3-cryptography's HKDF primitives, against RFC 8448's simple 1-RTT trace, and its traffic
// keys and IVs against libcrypto's TLS13-KDF.
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <cstring>
#include <sstream>
#include <tuple>

#include "crypto/q8z_tls13_key_schedule.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/q8z_psk.h"

namespace {

using q8z_test::Bytes;
using q8z_test::blob_of;
using q8z_test::from_hex;
using q8z_test::to_hex;

// Takes five arguments: hash name, PSK in hex or '-', shared secret, comma-joined messages and
// ticket nonce. It prints one name=hex pair per secret on a single line. Each th(msgs[:n]) hashes
// a prefix of the handshake, so n fixes the point in the transcript a secret is bound to.
// finished_mac goes through extract because HKDF-Extract is plain HMAC with the salt as key, here
// the finished key.
const char kModel[] = R"PY(
import sys
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
H = {'sha256': hashes.SHA256(), 'sha384': hashes.SHA384()}[sys.argv[1]]
L = H.digest_size
psk = bytes.fromhex(sys.argv[2]) if sys.argv[2] != '-' else None
shared = bytes.fromhex(sys.argv[3])
msgs = [bytes.fromhex(m) for m in sys.argv[4].split(',')]
nonce = bytes.fromhex(sys.argv[5])
def extract(salt, ikm):
    h = hmac.HMAC(salt if salt else b'\0' * L, H); h.update(ikm); return h.finalize()
def label(secret, lbl, ctx, n):
    full = b'tls13 ' + lbl.encode()
    info = n.to_bytes(2, 'big') + bytes([len(full)]) + full + bytes([len(ctx)]) + ctx
    return HKDFExpand(H, n, info).derive(secret)
def th(ms):
    d = hashes.Hash(H)
    for m in ms: d.update(m)
    return d.finalize()
out = {}
early = extract(b'', psk if psk is not None else b'\0' * L)
out['early'] = early
out['ext_binder'] = label(early, 'ext binder', th([]), L)
out['res_binder'] = label(early, 'res binder', th([]), L)
out['c_e'] = label(early, 'c e traffic', th(msgs[:1]), L)
derived = label(early, 'derived', th([]), L)
hs = extract(derived, shared)
out['hs'] = hs
out['c_hs'] = label(hs, 'c hs traffic', th(msgs[:2]), L)
out['s_hs'] = label(hs, 's hs traffic', th(msgs[:2]), L)
master = extract(label(hs, 'derived', th([]), L), b'\0' * L)
out['master'] = master
out['c_ap'] = label(master, 'c ap traffic', th(msgs[:3]), L)
out['s_ap'] = label(master, 's ap traffic', th(msgs[:3]), L)
out['res'] = label(master, 'res master', th(msgs[:4]), L)
out['upd'] = label(out['c_ap'], 'traffic upd', b'', L)
out['key16'] = label(out['s_hs'], 'key', b'', 16)
out['key32'] = label(out['s_hs'], 'key', b'', 32)
out['iv'] = label(out['s_hs'], 'iv', b'', 12)
fk = label(out['c_hs'], 'finished', b'', L)
out['finished_key'] = fk
out['finished_mac'] = extract(fk, th(msgs[:3]))
out['ticket'] = label(out['res'], 'resumption', nonce, L)
print(' '.join(k + '=' + v.hex() for k, v in out.items()))
)PY";

// Returns the model's secrets keyed by the names it prints. The psk argument is hex text or "-"
// and goes into the script as it stands, so the caller does the encoding.
std::map<std::string, std::string> run_model(const std::string &hash, const std::string &psk, const Bytes &shared,
                                             const std::vector<Bytes> &msgs, const Bytes &nonce) {
    std::string joined;
    for (const Bytes &m : msgs) joined += (joined.empty() ? "" : ",") + to_hex(m);
    // The arguments are passed by assigning sys.argv ahead of the model. The model's own import of
    // sys yields the same module object, so the assigned list is what it reads.
    std::string script = std::string("import sys\nsys.argv = ['m', '") + hash + "', '" + psk + "', '" + to_hex(shared) +
                         "', '" + joined + "', '" + to_hex(nonce) + "']\n" + kModel;
    std::istringstream in(q8z_test::run_python(script));
    std::map<std::string, std::string> out;
    std::string item;
    // Pairs are separated by blanks and hex holds neither blanks nor '=', so splitting at the
    // first '=' is exact: "iv=5d31" gives key "iv" and value "5d31".
    while (in >> item) {
        const size_t eq = item.find('=');
        out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

// A running transcript hash fed with the first count messages: 1 stops after the client hello, 2
// after the server hello, 3 after the server finished, 4 after the client finished. The destructor
// frees the state, so the inner blocks in the test below bound how long each one lives.
struct HashState {
    q8z_hash_state s{};
    HashState(q8z_hash_algorithm alg, const std::vector<Bytes> &msgs, size_t count) {
        // EXPECT is used because googletest's ASSERT macros return from the enclosing function and
        // can't be used in a constructor.
        EXPECT_EQ(q8z_hash_new(&s), 0);
        EXPECT_EQ(q8z_hash_init(&s, alg), 0);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(q8z_hash_update(&s, msgs[i].data(), msgs[i].size()), 0);
    }
    ~HashState() { EXPECT_EQ(q8z_hash_free(&s), 0); }
};

class KeyScheduleTest : public Q8zTest {};

// Walks one q8z_tls13_keys through the whole schedule and compares each stage with the model. The
// order matters: extract_secret holds the early, then the handshake, then the master secret, each
// replacing the one before, so every secret has to be checked while its stage is current.
TEST_F(KeyScheduleTest, MatchesRfc8446ModelWithAndWithoutPsk) {
    struct Case {
        q8z_hmac_algorithm hmac;
        q8z_hash_algorithm hash;
        const char *name;
        bool with_psk;
    };
    const Case cases[] = {{Q8Z_HMAC_SHA256, Q8Z_HASH_SHA256, "sha256", false},
                          {Q8Z_HMAC_SHA256, Q8Z_HASH_SHA256, "sha256", true},
                          {Q8Z_HMAC_SHA384, Q8Z_HASH_SHA384, "sha384", false},
                          {Q8Z_HMAC_SHA384, Q8Z_HASH_SHA384, "sha384", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.with_psk ? " psk" : ""));
        const std::vector<Bytes> msgs = {q8z_test::bytes_of("client hello"), q8z_test::bytes_of("server hello"),
                                         q8z_test::bytes_of("encrypted extensions .. server finished"),
                                         q8z_test::bytes_of("client finished")};
        Bytes shared = from_hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
        // 41 bytes long, which is neither 32 nor 48, so the run also shows that the PSK input need
        // not have the length of the hash.
        Bytes psk_secret = q8z_test::bytes_of("an external pre-shared key of some length");
        Bytes nonce = from_hex("0001");
        auto expected = run_model(c.name, c.with_psk ? to_hex(psk_secret) : "-", shared, msgs, nonce);

        q8z_tls13_keys keys{};
        ASSERT_Q8Z_OK(q8z_tls13_keys_init(&keys, c.hmac));
        // The hash length, 32 for SHA-256 and 48 for SHA-384. Every secret buffer below has this
        // size; only the traffic key and IV differ.
        const size_t size = keys.size;
        auto hex = [&](const q8z_blob &b) { return to_hex(b.data, b.size); };
        // Binder keys (the binder step leaves the PSK's early secret in extract_secret).
        q8z_psk psk{};
        psk.secret = blob_of(psk_secret);
        Bytes zeros(size, 0);
        // For "-" the model extracts from a hash-length run of zeros. Giving the binder step the
        // same zeros as its PSK makes the two binder expectations hold in the cases without a PSK
        // too.
        if (!c.with_psk) psk.secret = blob_of(zeros);
        psk.type = Q8Z_PSK_TYPE_EXTERNAL;
        ASSERT_Q8Z_OK(q8z_tls13_derive_binder_key(&keys, &psk));
        EXPECT_EQ(hex(keys.derive_secret), expected["ext_binder"]);
        // Copied out because later steps overwrite extract_secret, while the PSK needs these bytes
        // again as its early_secret further down.
        Bytes early(keys.extract_secret.data, keys.extract_secret.data + size);
        // Only the type changes between the two calls, and it selects the label: "ext binder" for
        // an external PSK, "res binder" for a resumption one.
        psk.type = Q8Z_PSK_TYPE_RESUMPTION;
        ASSERT_Q8Z_OK(q8z_tls13_derive_binder_key(&keys, &psk));
        EXPECT_EQ(hex(keys.derive_secret), expected["res_binder"]);

        psk.early_secret = blob_of(early);
        // With a PSK the early secret is taken from psk.early_secret; with null it has to come out
        // as the extraction from zeros. Both paths must end with the model's value in
        // extract_secret.
        ASSERT_Q8Z_OK(q8z_tls13_derive_early_secret(&keys, c.with_psk ? &psk : nullptr));
        EXPECT_EQ(hex(keys.extract_secret), expected["early"]);
        Bytes out(size);
        // Writes through this blob land in out. Several derivations below share it, so each result
        // is compared before the next call replaces it.
        q8z_blob out_blob = blob_of(out);
        {
            // The early traffic secret covers the client hello alone and belongs to the early
            // stage, so it is derived before the handshake secret is extracted.
            HashState ch(c.hash, msgs, 1);
            ASSERT_Q8Z_OK(q8z_tls13_derive_early_traffic_secret(&keys, &ch.s, &out_blob));
            EXPECT_EQ(to_hex(out), expected["c_e"]);
        }
        q8z_blob shared_blob = blob_of(shared);
        ASSERT_Q8Z_OK(q8z_tls13_extract_handshake_secret(&keys, &shared_blob));
        EXPECT_EQ(hex(keys.extract_secret), expected["hs"]);
        Bytes c_hs(size);
        Bytes s_hs(size);
        q8z_blob c_hs_blob = blob_of(c_hs);
        q8z_blob s_hs_blob = blob_of(s_hs);
        {
            HashState sh(c.hash, msgs, 2);
            // The last argument picks the side, 1 for the client and 0 for the server. Both calls
            // use the same hash state, and the second still matches, so deriving a secret leaves
            // the running transcript usable.
            ASSERT_Q8Z_OK(q8z_tls13_derive_handshake_traffic_secret(&keys, &sh.s, &c_hs_blob, 1));
            ASSERT_Q8Z_OK(q8z_tls13_derive_handshake_traffic_secret(&keys, &sh.s, &s_hs_blob, 0));
        }
        EXPECT_EQ(to_hex(c_hs), expected["c_hs"]);
        EXPECT_EQ(to_hex(s_hs), expected["s_hs"]);
        // Takes no input secret: the model mixes in a hash-length run of zeros, salted with the
        // "derived" expansion of the handshake secret.
        ASSERT_Q8Z_OK(q8z_tls13_extract_master_secret(&keys));
        EXPECT_EQ(hex(keys.extract_secret), expected["master"]);
        Bytes c_ap(size);
        q8z_blob c_ap_blob = blob_of(c_ap);
        {
            HashState sf(c.hash, msgs, 3);
            ASSERT_Q8Z_OK(q8z_tls13_derive_application_secret(&keys, &sf.s, &c_ap_blob, 1));
            EXPECT_EQ(to_hex(c_ap), expected["c_ap"]);
            ASSERT_Q8Z_OK(q8z_tls13_derive_application_secret(&keys, &sf.s, &out_blob, 0));
            EXPECT_EQ(to_hex(out), expected["s_ap"]);
            // Finished key of the client handshake secret, MAC over the transcript to here.
            Bytes fk(size);
            q8z_blob fk_blob = blob_of(fk);
            // The finished key comes from the client handshake secret, not from the current stage,
            // which is why c_hs was kept in a buffer of its own.
            ASSERT_Q8Z_OK(q8z_tls13_derive_finished_key(&keys, &c_hs_blob, &fk_blob));
            EXPECT_EQ(to_hex(fk), expected["finished_key"]);
            Bytes mac(size);
            q8z_blob mac_blob = blob_of(mac);
            ASSERT_Q8Z_OK(q8z_tls13_calculate_finished_mac(&keys, &fk_blob, &sf.s, &mac_blob));
            EXPECT_EQ(to_hex(mac), expected["finished_mac"]);
            // The suite's hash only.
            HashState other(c.hash == Q8Z_HASH_SHA256 ? Q8Z_HASH_SHA384 : Q8Z_HASH_SHA256, msgs, 3);
            EXPECT_Q8Z_FAIL(q8z_tls13_derive_application_secret(&keys, &other.s, &out_blob, 0),
                            Q8Z_ERR_HASH_INVALID_ALGORITHM);
            EXPECT_Q8Z_FAIL(q8z_tls13_derive_resumption_master_secret(&keys, &other.s, &out_blob),
                            Q8Z_ERR_HASH_INVALID_ALGORITHM);
        }
        Bytes res(size);
        q8z_blob res_blob = blob_of(res);
        {
            // The resumption master secret is the one that also covers the client finished
            // message, so it needs all four messages.
            HashState cf(c.hash, msgs, 4);
            ASSERT_Q8Z_OK(q8z_tls13_derive_resumption_master_secret(&keys, &cf.s, &res_blob));
            EXPECT_EQ(to_hex(res), expected["res"]);
        }
        // An update needs no transcript: it expands the present application secret under "traffic
        // upd" with an empty context to give the next one.
        ASSERT_Q8Z_OK(q8z_tls13_update_application_traffic_secret(&keys, &c_ap_blob, &out_blob));
        EXPECT_EQ(to_hex(out), expected["upd"]);
        q8z_blob nonce_blob = blob_of(nonce);
        // The nonce is the context of the expansion, so tickets issued with different nonces get
        // different secrets from one resumption master secret.
        ASSERT_Q8Z_OK(q8z_tls13_derive_session_ticket_secret(&keys, &res_blob, &nonce_blob, &out_blob));
        EXPECT_EQ(to_hex(out), expected["ticket"]);
        // The blob's size decides the key length. That length is part of the HKDF label input (00
        // 10 for 16 bytes, 00 20 for 32), so the short key is not a prefix of the long one and
        // both need their own expected value. The IV stays the same.
        for (const size_t key_len : {size_t{16}, size_t{32}}) {
            Bytes key(key_len);
            Bytes iv(12);
            q8z_blob key_blob = blob_of(key);
            q8z_blob iv_blob = blob_of(iv);
            ASSERT_Q8Z_OK(q8z_tls13_derive_traffic_keys(&keys, &s_hs_blob, &key_blob, &iv_blob));
            EXPECT_EQ(to_hex(key), expected[key_len == 16 ? "key16" : "key32"]);
            EXPECT_EQ(to_hex(iv), expected["iv"]);
        }
        ASSERT_Q8Z_OK(q8z_tls13_keys_free(&keys));
    }
}

// Checks the three extract steps against the published trace values alone, without running Python,
// so a mistake shared by the model and the library would still show here.
TEST_F(KeyScheduleTest, Rfc8448Simple1RttSecrets) {
    q8z_tls13_keys keys{};
    ASSERT_Q8Z_OK(q8z_tls13_keys_init(&keys, Q8Z_HMAC_SHA256));
    ASSERT_Q8Z_OK(q8z_tls13_derive_early_secret(&keys, nullptr));
    EXPECT_EQ(to_hex(keys.extract_secret.data, 32), "33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86");
    // After the early step derive_secret holds the "derived" expansion, which becomes the salt
    // when the handshake secret is extracted.
    EXPECT_EQ(to_hex(keys.derive_secret.data, 32), "6f2cff1269cdcfe8b6f36d5e1f6f04d775e2b218d78de32e7e4bff857618b673");
    Bytes shared = from_hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
    q8z_blob shared_blob = blob_of(shared);
    ASSERT_Q8Z_OK(q8z_tls13_extract_handshake_secret(&keys, &shared_blob));
    EXPECT_EQ(to_hex(keys.extract_secret.data, 32), "1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca");
    ASSERT_Q8Z_OK(q8z_tls13_extract_master_secret(&keys));
    EXPECT_EQ(to_hex(keys.extract_secret.data, 32), "18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");
    ASSERT_Q8Z_OK(q8z_tls13_keys_free(&keys));
}

// libcrypto's TLS13-KDF in expand mode: HKDF-Expand-Label(secret, label, "", n).
Bytes evp_tls13_expand(const char *digest, const Bytes &secret, const char *label, size_t n) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    // OSSL_PARAM entries store pointers, not values, so mode and the other inputs must stay alive
    // until EVP_KDF_derive returns.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    // The prefix is passed apart from the label and without its terminator: 6 bytes here plus
    // "key" make the 9-byte label "tls13 key". No context parameter is given, which stands for an
    // empty one.
    static const char prefix[] = "tls13 ";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, const_cast<char *>(prefix), sizeof(prefix) - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char *>(label), std::strlen(label)),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(n);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

TEST_F(KeyScheduleTest, TrafficKeysMatchLibcryptoTls13Kdf) {
    for (const auto &[hmac, digest, size] :
         {std::tuple{Q8Z_HMAC_SHA256, "SHA256", 32}, std::tuple{Q8Z_HMAC_SHA384, "SHA384", 48}}) {
        q8z_tls13_keys keys{};
        ASSERT_Q8Z_OK(q8z_tls13_keys_init(&keys, hmac));
        Bytes secret(static_cast<size_t>(size));
        // Gives distinct bytes 1, 6, 11 and so on. The last of 48 is 47 * 5 + 1 = 236, so nothing
        // wraps.
        for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 5 + 1);
        q8z_blob secret_blob = blob_of(secret);
        for (const size_t key_len : {size_t{16}, size_t{32}}) {
            Bytes key(key_len);
            Bytes iv(12);
            q8z_blob key_blob = blob_of(key);
            q8z_blob iv_blob = blob_of(iv);
            // No extract step has run on these keys: the call expands the secret it is handed, and
            // only the HMAC chosen at init matters.
            ASSERT_Q8Z_OK(q8z_tls13_derive_traffic_keys(&keys, &secret_blob, &key_blob, &iv_blob));
            EXPECT_EQ(to_hex(key), to_hex(evp_tls13_expand(digest, secret, "key", key_len)));
            EXPECT_EQ(to_hex(iv), to_hex(evp_tls13_expand(digest, secret, "iv", 12)));
        }
        Bytes upd(static_cast<size_t>(size));
        q8z_blob upd_blob = blob_of(upd);
        ASSERT_Q8Z_OK(q8z_tls13_update_application_traffic_secret(&keys, &secret_blob, &upd_blob));
        EXPECT_EQ(to_hex(upd), to_hex(evp_tls13_expand(digest, secret, "traffic upd", static_cast<size_t>(size))));
        ASSERT_Q8Z_OK(q8z_tls13_keys_free(&keys));
    }
}

// A SHA-384 suite has 48-byte secrets, so a ready-made early secret of 32 bytes is refused instead
// of being used as a short key.
TEST_F(KeyScheduleTest, PskEarlySecretMustHaveTheSuiteLength) {
    q8z_tls13_keys keys{};
    ASSERT_Q8Z_OK(q8z_tls13_keys_init(&keys, Q8Z_HMAC_SHA384));
    Bytes short_secret(32, 1);
    q8z_psk psk{};
    psk.early_secret = blob_of(short_secret);
    EXPECT_Q8Z_FAIL(q8z_tls13_derive_early_secret(&keys, &psk), Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_FAIL(q8z_tls13_derive_binder_key(nullptr, &psk), Q8Z_ERR_NULL);
    ASSERT_Q8Z_OK(q8z_tls13_keys_free(&keys));
}

}  // namespace
