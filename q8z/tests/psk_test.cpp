// Pre-shared keys (records, appending, offered identities, selection, binders), early data (state
// machine, validity, decision, limits, I/O checks) and the PSK, early-data, cookie and QUIC
// extension bodies.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "q8z/application_protocols.h"
#include "q8z/psk.h"
#include "tests/q8z_tls_test_util.h"
#include "tls/extensions/q8z_extensions.h"
#include "tls/q8z_cipher_suites.h"
#include "tls/q8z_config.h"
#include "tls/q8z_early_data.h"
#include "tls/q8z_handshake.h"
#include "tls/q8z_handshake_transitions.h"
#include "tls/q8z_psk.h"
#include "tls/q8z_tls13.h"

using namespace q8z_test;

namespace {

// Copies byte by byte with push_back, so out and more must be different vectors: growing the one
// being iterated would invalidate the loop's iterators.
void append(Bytes &out, const Bytes &more) {
    for (uint8_t b : more) out.push_back(b);
}

// Big-endian, as TLS writes its lengths and code points: 300 becomes 0x01 0x2c. Bits above the low
// sixteen are dropped, so 65536 would come out as 0; callers keep their sizes below that.
Bytes u16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Frames a body as one extension record, with type and length taken from the arguments so the
// framing is well formed. For example ext(43, {0x02, 0x03, 0x04}) gives 00 2b 00 03 02 03 04.
Bytes ext(uint16_t type, const Bytes &body) {
    Bytes out = u16(type);
    append(out, u16(body.size()));
    append(out, body);
    return out;
}

// The leading length counts the bytes of all records together, not the number of records, and an
// empty list yields just 00 00. The order of the argument is the order on the wire, which the
// pre_shared_key position cases depend on.
Bytes block(const std::vector<Bytes> &extensions) {
    Bytes inner;
    for (const Bytes &e : extensions) append(inner, e);
    Bytes out = u16(inner.size());
    append(out, inner);
    return out;
}

// Owns a growable stuffer for the code under test to write into. The checks use EXPECT because
// googletest's ASSERT macros return from the function and cannot be used in constructors or
// destructors.
struct Out {
    q8z_stuffer s{};
    Out() { EXPECT_EQ(q8z_stuffer_growable_alloc(&s, 64), 0); }
    ~Out() { EXPECT_EQ(q8z_stuffer_free(&s), 0); }
    // Copies what lies between the read and write cursors without moving either, so it can be
    // called repeatedly and does not consume the output.
    Bytes bytes() const { return Bytes(s.blob.data + s.read_cursor, s.blob.data + s.write_cursor); }
};

// Presents fixed bytes as a readable stuffer. The stuffer points into data rather than holding its
// own copy, so the In must stay alive, and data unchanged, for as long as s is read.
struct In {
    Bytes data;
    q8z_stuffer s{};
    explicit In(Bytes d) : data(std::move(d)) {
        q8z_blob b{};
        // An empty vector may return any pointer from data(), so an empty body is passed as an
        // explicit null with size 0.
        b.data = data.empty() ? nullptr : data.data();
        b.size = static_cast<uint32_t>(data.size());
        EXPECT_EQ(q8z_stuffer_init(&s, &b), 0);
        // Initialising the stuffer over the blob leaves it with nothing to read. Moving the write
        // cursor to the end marks the bytes as already written, and without this a reader would
        // find no data.
        EXPECT_EQ(q8z_stuffer_skip_write(&s, b.size), 0);
    }
};

// A connection of either role under a policy at a version.
struct Endpoint {
    // Declared before conn so that it is destroyed after it. The connection keeps using this
    // config: tests change it after construction, for instance by setting callbacks, and expect
    // the connection to follow.
    Config config;
    Conn conn;
    Endpoint(q8z_mode mode, const char *policy = "default_tls13", uint8_t version = Q8Z_TLS13) : conn(mode) {
        EXPECT_Q8Z_OK(q8z_config_set_cipher_preferences(config.c, policy));
        EXPECT_Q8Z_OK(q8z_connection_set_config(conn.c, config.c));
        // All three version fields are set by hand because no handshake runs here to negotiate
        // them. Code that looks at any one of them then sees the same version.
        conn.c->client_protocol_version = version;
        conn.c->server_protocol_version = version;
        conn.c->actual_protocol_version = version;
    }
    q8z_connection *c() { return conn.c; }
};

// An application PSK record, freed with the test.
struct Psk {
    // Created by the member initialiser, so the record exists before the constructor body fills it
    // in. This object owns it and frees it in the destructor, which is why copying is deleted: two
    // copies would free the same record.
    q8z_psk *p = q8z_external_psk_new();
    // The lengths are narrowed to 16 bits, so identity and secret must each stay at or below 65535
    // bytes and must not be empty, since the setters refuse a zero length. SHA-256 is the default
    // hash.
    Psk(const std::string &identity, const Bytes &secret, q8z_psk_hmac hmac = Q8Z_PSK_HMAC_SHA256) {
        EXPECT_NE(p, nullptr);
        EXPECT_Q8Z_OK(q8z_psk_set_identity(p, reinterpret_cast<const uint8_t *>(identity.data()),
                                           static_cast<uint16_t>(identity.size())));
        EXPECT_Q8Z_OK(q8z_psk_set_secret(p, secret.data(), static_cast<uint16_t>(secret.size())));
        EXPECT_Q8Z_OK(q8z_psk_set_hmac(p, hmac));
    }
    ~Psk() { EXPECT_Q8Z_OK(q8z_psk_free(&p)); }
    Psk(const Psk &) = delete;
    Psk &operator=(const Psk &) = delete;
};

// Looks a suite up by its two-byte IANA value: 0x13 0x01 and 0x13 0x03 use SHA-256, 0x13 0x02 uses
// SHA-384. The result is const, so callers cast it when storing it in the connection's non-const
// field.
const q8z_cipher_suite *suite(uint8_t a, uint8_t b) {
    const uint8_t iana[2] = {a, b};
    q8z_cipher_suite *s = nullptr;
    EXPECT_Q8Z_OK(q8z_cipher_suite_from_iana(iana, &s));
    return s;
}

// Goes through the generic q8z_extension_recv with the extension's record rather than calling its
// handler directly. The input is gone once this returns, so whatever a test checks afterwards must
// have been kept by the connection.
int recv_body(const q8z_extension_type &record, q8z_connection *conn, const Bytes &body) {
    In in(body);
    return q8z_extension_recv(&record, conn, &in.s);
}

// Marks an extension as received without processing one, for tests that call a handler directly.
// The IANA number is first mapped to the internal id, which picks byte id / 8 and bit id % 8: id
// 10 sets 0x04 in byte 1. The OR keeps bits set by earlier calls.
void set_received(q8z_connection *conn, uint16_t iana) {
    const q8z_extension_type_id id = q8z_extension_iana_value_to_id(iana);
    conn->extension_requests_received[id / 8] = static_cast<uint8_t>(conn->extension_requests_received[id / 8] | (1U << (id % 8)));
}

// The RFC 8446 binder computed here with OpenSSL alone: HKDF-Extract(0, psk), Derive-Secret with
// "ext binder" or "res binder", the finished key, HMAC over the transcript hash.
Bytes hkdf_extract(const EVP_MD *md, const Bytes &salt, const Bytes &ikm) {
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    // HKDF defines a missing salt as a string of zeros as long as the digest; that is the form
    // used for the early secret.
    Bytes key = salt.empty() ? Bytes(EVP_MD_get_size(md), 0) : salt;
    HMAC(md, key.data(), static_cast<int>(key.size()), ikm.data(), ikm.size(), out.data(), &len);
    return out;
}

// Builds the HkdfLabel structure by hand: u16 output length, then the prefixed label and the
// context, each behind a one-byte length. For "finished" with SHA-256 that is 00 20, 0e (6 + 8 =
// 14), the 14 label bytes, and 00 for the empty context.
Bytes expand_label(const EVP_MD *md, const Bytes &secret, const std::string &label, const Bytes &context) {
    const size_t length = EVP_MD_get_size(md);
    Bytes info = u16(length);
    const std::string full = "tls13 " + label;
    info.push_back(static_cast<uint8_t>(full.size()));
    for (char c : full) info.push_back(static_cast<uint8_t>(c));
    info.push_back(static_cast<uint8_t>(context.size()));
    append(info, context);
    // One HKDF-Expand block is enough for these lengths.
    Bytes block_in = info;
    // The first HKDF-Expand block is an HMAC over the info followed by the counter byte 1. Output
    // here is one digest long, so no second block with counter 2 is needed.
    block_in.push_back(0x01);
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), block_in.data(), block_in.size(), out.data(), &len);
    out.resize(length);
    return out;
}

// Also used with empty data, where it yields the hash of the empty string, which is not the same
// as an empty result.
Bytes digest(const EVP_MD *md, const Bytes &data) {
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

// Follows the key schedule down to the binder: early secret, binder key, finished key, then an
// HMAC over the hash of the partial ClientHello. It shares no code with the library, so an error
// in the library's derivation cannot cancel itself out in the comparison.
Bytes reference_binder(const EVP_MD *md, const Bytes &psk, bool external, const Bytes &partial) {
    const Bytes early = hkdf_extract(md, {}, psk);
    // Derive-Secret takes a transcript hash as context, and here the transcript is empty, so the
    // context is the digest of nothing. The finished key on the next line has a truly empty
    // context; swapping the two would give a different binder.
    const Bytes binder_key = expand_label(md, early, external ? "ext binder" : "res binder", digest(md, {}));
    const Bytes finished_key = expand_label(md, binder_key, "finished", {});
    const Bytes hash = digest(md, partial);
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    HMAC(md, finished_key.data(), static_cast<int>(finished_key.size()), hash.data(), hash.size(), out.data(), &len);
    return out;
}

class PskTest : public ::testing::Test {
  protected:
    // The tests compare q8z_errno with exact codes, so an error left over from an earlier test
    // must not be visible at the start.
    void SetUp() override { clear_errno(); }
};

// ---- PSK records and appending ----

TEST_F(PskTest, RecordSettersAndAppendRules) {
    // The constructor has already set a valid identity, secret and hash, so each refusal below
    // comes from the one bad argument. The identity is still read back as "alpha" further down,
    // which shows that a refused setter leaves the old value in place.
    Psk a("alpha", {1, 2, 3});
    EXPECT_Q8Z_FAIL(q8z_psk_set_identity(a.p, reinterpret_cast<const uint8_t *>("x"), 0), Q8Z_ERR_INVALID_ARGUMENT);
    EXPECT_Q8Z_FAIL(q8z_psk_set_secret(a.p, reinterpret_cast<const uint8_t *>("x"), 0), Q8Z_ERR_INVALID_ARGUMENT);
    EXPECT_Q8Z_FAIL(q8z_psk_set_hmac(a.p, static_cast<q8z_psk_hmac>(2)), Q8Z_ERR_HMAC_INVALID_ALGORITHM);

    Endpoint client(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_append_psk(client.c(), a.p));
    // The connection holds its own copy.
    EXPECT_NE(client.c()->psk_params.psk_list.mem.data, nullptr);
    // Duplicates are judged by identity. If two records shared one, the peer's identity could not
    // tell which secret is meant.
    EXPECT_Q8Z_FAIL(q8z_connection_append_psk(client.c(), a.p), Q8Z_ERR_DUPLICATE_PSK_IDENTITIES);
    // A resumption PSK may not join external ones.
    Psk r("resumed", {9});
    // The helper creates external records, so the type is changed directly. One connection's list
    // holds a single type, since external and resumption PSKs derive their binders with different
    // labels and follow different limits.
    r.p->type = Q8Z_PSK_TYPE_RESUMPTION;
    EXPECT_Q8Z_FAIL(q8z_connection_append_psk(client.c(), r.p), Q8Z_ERR_PSK_MODE);
    // The mode must agree with what is already in the list, so it cannot switch to resumption
    // while an external PSK is held.
    EXPECT_Q8Z_FAIL(q8z_connection_set_psk_mode(client.c(), Q8Z_PSK_MODE_RESUMPTION), Q8Z_ERR_PSK_MODE);
    // The cast makes a value outside the enumeration. The connection and the config each have
    // their own setter, so both are checked.
    EXPECT_Q8Z_FAIL(q8z_connection_set_psk_mode(client.c(), static_cast<q8z_psk_mode>(7)), Q8Z_ERR_INVALID_ARGUMENT);
    EXPECT_Q8Z_FAIL(q8z_config_set_psk_mode(client.config.c, static_cast<q8z_psk_mode>(7)), Q8Z_ERR_INVALID_ARGUMENT);

    // Nothing chosen yet: length 0 and nothing copied.
    uint16_t length = 99;
    ASSERT_Q8Z_OK(q8z_connection_get_negotiated_psk_identity_length(client.c(), &length));
    // The variable started at 99, so a zero here shows that the getter writes the result itself
    // and does not just return success.
    EXPECT_EQ(length, 0);
    q8z_psk *first = nullptr;
    ASSERT_Q8Z_OK(q8z_connection_get_psk(client.c(), 0, &first));
    // The choice is set by hand, as no negotiation runs. It uses the record that the connection
    // returns for index 0, not the test's own a.p.
    client.c()->psk_params.chosen_psk = first;
    ASSERT_Q8Z_OK(q8z_connection_get_negotiated_psk_identity_length(client.c(), &length));
    EXPECT_EQ(length, 5);
    // One byte short of the five in "alpha": a buffer that is too small must be refused, not
    // filled with a cut-off identity.
    uint8_t small[4];
    EXPECT_Q8Z_FAIL(q8z_connection_get_negotiated_psk_identity(client.c(), small, sizeof(small)),
                    Q8Z_ERR_INSUFFICIENT_MEM_SIZE);
    // Exactly five bytes are enough, as the identity is raw bytes with no terminating zero.
    uint8_t identity[5];
    ASSERT_Q8Z_OK(q8z_connection_get_negotiated_psk_identity(client.c(), identity, sizeof(identity)));
    EXPECT_EQ(std::string(identity, identity + 5), "alpha");
}

TEST_F(PskTest, OfferedListLimitIsExact) {
    // Extension header 4 + list lengths 4 + (2 + identity + 4 + 1 + 32) per PSK must stay <= 65535.
    const uint32_t fits = 65535 - 4 - 4 - (2 + 4 + 1 + 32);
    // fits is 65535 - 8 - 39 = 65488. With that identity the extension takes 4 + 4 + 2 + 65488 + 4
    // + 1 + 32 = 65535 bytes, the largest size allowed; one more byte of identity makes it 65536.
    for (const uint32_t size : {fits, fits + 1}) {
        SCOPED_TRACE(size);
        Endpoint client(Q8Z_CLIENT);
        const std::string identity(size, 'i');
        // Even the longer identity, 65489 bytes, fits its own 16-bit length, so the setter accepts
        // it. The refusal can then come only from the append and its limit on the whole list.
        Psk big(identity, {1});
        const int rc = q8z_connection_append_psk(client.c(), big.p);
        if (size == fits) {
            EXPECT_Q8Z_OK(rc);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(q8z_errno, Q8Z_ERR_OFFERED_PSKS_TOO_LONG);
        }
    }
    // The server has no such list to write.
    Endpoint server(Q8Z_SERVER);
    // The same length that a client refuses. A server only compares its PSKs with what is offered,
    // so the limit on a written list does not apply to it.
    Psk big(std::string(fits + 1, 'i'), {1});
    EXPECT_Q8Z_OK(q8z_connection_append_psk(server.c(), big.p));
}

// ---- Binders ----

TEST_F(PskTest, BindersMatchAnIndependentComputation) {
    const Bytes secret = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
    // The bytes need not form a complete ClientHello: both computations just hash them, so a fixed
    // string is enough.
    const Bytes partial = {0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0xaa, 0xbb, 0xcc};
    struct Case {
        q8z_psk_hmac hmac;
        bool external;
        const EVP_MD *md;
    };
    // Holds the binder of the first case for comparison with the second. This relies on the order
    // of the loop below, where the external SHA-256 case comes before the resumption one.
    Bytes external_binder;
    for (const Case &c : {Case{Q8Z_PSK_HMAC_SHA256, true, EVP_sha256()}, Case{Q8Z_PSK_HMAC_SHA256, false, EVP_sha256()},
                          Case{Q8Z_PSK_HMAC_SHA384, true, EVP_sha384()}}) {
        SCOPED_TRACE(std::to_string(c.hmac) + (c.external ? " external" : " resumption"));
        Endpoint client(Q8Z_CLIENT);
        Psk psk("id", secret, c.hmac);
        // Must be set before the binder is calculated, because the type selects the label "ext
        // binder" or "res binder".
        if (!c.external) psk.p->type = Q8Z_PSK_TYPE_RESUMPTION;
        const size_t size = EVP_MD_get_size(c.md);
        Bytes hash(size);
        // The blobs only wrap the vectors' storage, so the vectors are sized to the digest first:
        // the functions below write into them and do not allocate. The input needs a const_cast
        // because a blob holds a non-const pointer.
        q8z_blob hash_blob{hash.data(), static_cast<uint32_t>(size), 0, 0};
        q8z_blob partial_blob{const_cast<uint8_t *>(partial.data()), static_cast<uint32_t>(partial.size()), 0, 0};
        ASSERT_Q8Z_OK(q8z_psk_calculate_binder_hash(client.c(), psk.p->hmac_alg, &partial_blob, &hash_blob));
        EXPECT_EQ(hash, digest(c.md, partial));
        Bytes binder(size);
        q8z_blob binder_blob{binder.data(), static_cast<uint32_t>(size), 0, 0};
        ASSERT_Q8Z_OK(q8z_psk_calculate_binder(psk.p, &hash_blob, &binder_blob));
        // The binder is calculated from the library's own hash, which was checked just above. A
        // mismatch here therefore points at the key derivation or the final HMAC, not at the
        // transcript hash.
        EXPECT_EQ(binder, reference_binder(c.md, secret, c.external, partial));
        // The early secret stays with the PSK.
        EXPECT_EQ(Bytes(psk.p->early_secret.data, psk.p->early_secret.data + psk.p->early_secret.size),
                  hkdf_extract(c.md, {}, secret));
        if (c.hmac == Q8Z_PSK_HMAC_SHA256 && c.external) external_binder = binder;
        if (c.hmac == Q8Z_PSK_HMAC_SHA256 && !c.external) {
            // Secret, hash and transcript are the same in both cases and only the label differs.
            // This keeps a resumption PSK from being accepted as an external one, or the reverse.
            EXPECT_NE(binder, external_binder);
        }

        // Verification: right, one byte off, wrong length.
        ASSERT_Q8Z_OK(q8z_psk_verify_binder(client.c(), psk.p, &partial_blob, &binder_blob));
        // A single flipped bit must be enough to fail. The error is the one for a bad message, as
        // for any binder that does not match.
        binder[3] ^= 0x01;
        EXPECT_Q8Z_FAIL(q8z_psk_verify_binder(client.c(), psk.p, &partial_blob, &binder_blob), Q8Z_ERR_BAD_MESSAGE);
        // The flipped byte is still there, yet the error changes from BAD_MESSAGE to SAFETY, so
        // the length is checked before the contents are compared.
        binder_blob.size -= 1;
        EXPECT_Q8Z_FAIL(q8z_psk_verify_binder(client.c(), psk.p, &partial_blob, &binder_blob), Q8Z_ERR_SAFETY);
    }
}

// A HelloRetryRequest fixes the cipher suite and with it the hash. PSKs tied to another hash can
// no longer be used, so the client must drop them from the second ClientHello and shrink the room
// for binders to match.
TEST_F(PskTest, AfterRetryOnlyPsksOfTheSuiteHashAreOffered) {
    Endpoint client(Q8Z_CLIENT);
    Psk sha256("two-five-six", {1, 2}, Q8Z_PSK_HMAC_SHA256);
    Psk sha384("three-eight-four", {3, 4}, Q8Z_PSK_HMAC_SHA384);
    ASSERT_Q8Z_OK(q8z_connection_append_psk(client.c(), sha256.p));
    ASSERT_Q8Z_OK(q8z_connection_append_psk(client.c(), sha384.p));
    ManualClock clock;
    ASSERT_Q8Z_OK(q8z_config_set_wall_clock(client.config.c, ManualClock::read, &clock));

    // First ClientHello: both identities, binders 2 + 33 + 49.
    Out first;
    ASSERT_Q8Z_OK(q8z_client_psk_send(client.c(), &first.s));
    // Two bytes of list length, then one length byte plus the digest for each PSK: 2 + (1 + 32) +
    // (1 + 48) = 84. The size must be known before the binders exist, because it decides where the
    // partial ClientHello ends.
    EXPECT_EQ(client.c()->psk_params.binder_list_size, 2 + 33 + 49);

    // TLS_AES_256_GCM_SHA384, so the SHA-384 PSK survives and the SHA-256 one is dropped. The
    // retry flag set next is what makes the suite binding for the offer.
    client.c()->secure.cipher_suite = const_cast<q8z_cipher_suite *>(suite(0x13, 0x02));
    ASSERT_Q8Z_OK(q8z_handshake_type_set_tls13_flag(client.c(), HELLO_RETRY_REQUEST));
    EXPECT_TRUE(q8z_client_psk_should_send(client.c()));
    Out second;
    ASSERT_Q8Z_OK(q8z_client_psk_send(client.c(), &second.s));
    EXPECT_EQ(client.c()->psk_params.binder_list_size, 2 + 49);
    const Bytes body = second.bytes();
    // u16 identities length, one identity (u16 16, 16 bytes, u32 age 0), then the reserved room.
    ASSERT_EQ(body.size(), 2 + 2 + 16 + 4 + 2 + 49u);
    // The identities length is 2 + 16 + 4 = 22, and 16 is the length of "three-eight-four", so the
    // first PSK in the list has been skipped.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), (Bytes{0x00, 22, 0x00, 16}));
    // The age starts after the two length fields and the identity, at 2 + 2 + 16 = 20. It is zero
    // because the PSK is external and has no ticket.
    EXPECT_EQ(Bytes(body.begin() + 20, body.begin() + 24), (Bytes{0, 0, 0, 0}));

    // The binders are written in a separate step because they cover the ClientHello up to the
    // binder list itself. q8z_client_psk_send only reserves the room, and
    // q8z_psk_write_binder_list produces what goes there.
    Out binders;
    const Bytes partial = {0x01, 0x02};
    q8z_blob partial_blob{const_cast<uint8_t *>(partial.data()), 2, 0, 0};
    ASSERT_Q8Z_OK(q8z_psk_write_binder_list(client.c(), &partial_blob, &binders.s));
    const Bytes list = binders.bytes();
    ASSERT_EQ(list.size(), 2 + 1 + 48u);
    // The list starts 00 31 30: a list length of 49, which is one length byte and 48 digest bytes,
    // then the binder's own length of 48. The SHA-256 PSK must be left out here as well, or the
    // list would not fit the reserved room.
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[1], 49);
    EXPECT_EQ(list[2], 48);

    // A suite of neither hash: nothing to offer.
    client.c()->secure.cipher_suite = const_cast<q8z_cipher_suite *>(suite(0x13, 0x01));
    Psk only384("only", {5}, Q8Z_PSK_HMAC_SHA384);
    // A fresh connection whose only PSK uses SHA-384, while the suite set on it uses SHA-256. The
    // filter leaves nothing, so the extension is omitted altogether instead of being sent with an
    // empty list.
    Endpoint other(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_connection_append_psk(other.c(), only384.p));
    other.c()->secure.cipher_suite = const_cast<q8z_cipher_suite *>(suite(0x13, 0x01));
    ASSERT_Q8Z_OK(q8z_handshake_type_set_tls13_flag(other.c(), HELLO_RETRY_REQUEST));
    EXPECT_FALSE(q8z_client_psk_should_send(other.c()));
}

// The age is the time since the ticket was issued, in milliseconds, plus the ticket's random
// offset modulo 2^32. Times are passed in nanoseconds, so the function has to divide as well as
// wrap.
TEST_F(PskTest, ObfuscatedTicketAge) {
    Psk external("e", {1});
    // Starts at 1 so that the zero expected for an external PSK has to be written by the call.
    uint32_t age = 1;
    ASSERT_Q8Z_OK(q8z_generate_obfuscated_ticket_age(external.p, 5, &age));
    EXPECT_EQ(age, 0u);
    Psk resumed("r", {1});
    resumed.p->type = Q8Z_PSK_TYPE_RESUMPTION;
    resumed.p->ticket_issue_time = 10'000'000'000ULL;
    // Sixteen below 2^32, so that a small age already wraps around.
    resumed.p->ticket_age_add = 0xFFFFFFF0u;
    // A current time before the issue time means that the clock went backwards. It is refused,
    // since an unsigned subtraction would turn it into a huge age.
    EXPECT_Q8Z_FAIL(q8z_generate_obfuscated_ticket_age(resumed.p, resumed.p->ticket_issue_time - 1, &age), Q8Z_ERR_SAFETY);
    ASSERT_Q8Z_OK(q8z_generate_obfuscated_ticket_age(resumed.p, resumed.p->ticket_issue_time + 20'000'000ULL, &age));
    // 0xFFFFFFF0 + 20 wraps to 4. With 16 ms, as in the next step, the sum lands exactly on 0.
    EXPECT_EQ(age, 0xFFFFFFF0u + 20u);  // 20 ms, wrapping modulo 2^32
    ASSERT_Q8Z_OK(q8z_generate_obfuscated_ticket_age(resumed.p, resumed.p->ticket_issue_time + 16'000'000ULL, &age));
    EXPECT_EQ(age, 0u);
    // An age of 2^32 milliseconds, about 49.7 days, is the first that does not fit in 32 bits. It
    // must fail: cut down to 32 bits it would look like a brand-new ticket.
    EXPECT_Q8Z_FAIL(q8z_generate_obfuscated_ticket_age(resumed.p, resumed.p->ticket_issue_time + 4294967296ULL * 1000000ULL, &age),
                    Q8Z_ERR_SAFETY);
}

// Covers two separate expiry rules: the age that the client reports for its ticket, and the time
// at which the original keying material runs out. Both apply to resumption PSKs, and external ones
// pass either way.
TEST_F(PskTest, TicketLifetimeAndKeyingMaterial) {
    Endpoint server(Q8Z_SERVER);
    ASSERT_Q8Z_OK(q8z_config_set_session_state_lifetime(server.config.c, 10));
    server.c()->psk_params.type = Q8Z_PSK_TYPE_RESUMPTION;
    const uint32_t add = 0x12345678;
    // Removing the offset leaves an age of 9999 ms against a lifetime of 10 s, so the ticket is
    // still good. At 10000 ms it is refused: the lifetime is an exclusive limit.
    EXPECT_Q8Z_OK(q8z_validate_ticket_lifetime(server.c(), add + 9999, add));
    EXPECT_Q8Z_FAIL(q8z_validate_ticket_lifetime(server.c(), add + 10000, add), Q8Z_ERR_INVALID_SESSION_TICKET);
    server.c()->psk_params.type = Q8Z_PSK_TYPE_EXTERNAL;
    EXPECT_Q8Z_OK(q8z_validate_ticket_lifetime(server.c(), add + 10000, add));

    ManualClock clock;
    clock.now = 1'000'000'000'000ULL;
    ASSERT_Q8Z_OK(q8z_config_set_wall_clock(server.config.c, ManualClock::read, &clock));
    // A record on the stack, not one from the connection's list. The connection only borrows it
    // through chosen_psk.
    q8z_psk resumed{};
    resumed.type = Q8Z_PSK_TYPE_RESUMPTION;
    EXPECT_Q8Z_OK(q8z_psk_validate_keying_material(server.c()));  // nothing chosen
    server.c()->psk_params.chosen_psk = &resumed;
    // Less than one second is left, and the material already counts as expired; with a nanosecond
    // more than a full second it passes. Some lifetime has to remain, so an expiry that is merely
    // in the future is not enough.
    resumed.keying_material_expiration = clock.now + 999'999'999ULL;
    EXPECT_Q8Z_FAIL(q8z_psk_validate_keying_material(server.c()), Q8Z_ERR_KEYING_MATERIAL_EXPIRED);
    resumed.keying_material_expiration = clock.now + 1'000'000'001ULL;
    EXPECT_Q8Z_OK(q8z_psk_validate_keying_material(server.c()));
    resumed.type = Q8Z_PSK_TYPE_EXTERNAL;
    // An expiry of 0 lies far in the past, so passing here shows that the field is not consulted
    // for an external PSK.
    resumed.keying_material_expiration = 0;
    EXPECT_Q8Z_OK(q8z_psk_validate_keying_material(server.c()));
    // resumed is destroyed before server, so the pointer is cleared while it is still valid and
    // connection teardown does not find a dangling one.
    server.c()->psk_params.chosen_psk = nullptr;
}

// ---- Offered identities and the server's choice ----

Bytes identities(const std::vector<std::string> &ids) {
    // Builds just the identities part of pre_shared_key, without binders. Each entry is a u16
    // length, the identity and a 4-byte age fixed at 7: identities({"A"}) gives 00 07 00 01 41 00
    // 00 00 07.
    Bytes inner;
    for (const std::string &id : ids) {
        append(inner, u16(id.size()));
        for (char c : id) inner.push_back(static_cast<uint8_t>(c));
        append(inner, {0, 0, 0, 7});
    }
    Bytes out = u16(inner.size());
    append(out, inner);
    return out;
}

TEST_F(PskTest, ExternalSelectionFollowsTheServerListOrder) {
    struct Case {
        const char *name;
        std::vector<std::string> offered;
        q8z_error error;
        const char *chosen;
        uint16_t wire_index;
    };
    // The server holds A, then B. In the first row the client offers B at position 0 and A at
    // position 1; A is tried first because it leads the server's list, so it is chosen although B
    // was offered earlier.
    const std::vector<Case> cases = {
        {"server prefers A, offered B then A", {"B", "A"}, Q8Z_ERR_OK, "A", 1},
        {"only B offered", {"C", "B"}, Q8Z_ERR_OK, "B", 1},
        {"no match", {"C", "D"}, Q8Z_ERR_NULL, nullptr, 0},
        {"prefix is no match", {"AA"}, Q8Z_ERR_NULL, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint server(Q8Z_SERVER);
        Psk a("A", {1});
        Psk b("B", {2});
        ASSERT_Q8Z_OK(q8z_connection_append_psk(server.c(), a.p));
        ASSERT_Q8Z_OK(q8z_connection_append_psk(server.c(), b.p));
        In in(identities(c.offered));
        const int rc = q8z_client_psk_recv_identities(server.c(), &in.s);
        if (c.error == Q8Z_ERR_OK) {
            ASSERT_Q8Z_OK(rc);
            const q8z_psk *chosen = server.c()->psk_params.chosen_psk;
            ASSERT_NE(chosen, nullptr);
            // Compares the whole identity by length, as the bytes carry no terminating zero.
            EXPECT_EQ(std::string(chosen->identity.data, chosen->identity.data + chosen->identity.size), c.chosen);
            // The index is the position in the client's list, not in the server's: A is entry 0 of
            // the server but 1 on the wire. This is the number sent back to the client, so mixing
            // them up would select another PSK there.
            EXPECT_EQ(server.c()->psk_params.chosen_psk_wire_index, c.wire_index);
        } else {
            EXPECT_EQ(rc, -1);
            // Finding no match is reported as Q8Z_ERR_NULL because no PSK has been chosen. The
            // caller, q8z_client_psk_recv, turns that case into success without a PSK, as a later
            // test shows.
            EXPECT_EQ(q8z_errno, c.error);
            EXPECT_EQ(server.c()->psk_params.chosen_psk, nullptr);
        }
    }
}

// choose_index stays at -1 unless a test sets it. The callback counts from 0, so -1 matches
// nothing and the callback runs through the list without choosing.
struct CallbackState {
    int calls = 0;
    std::vector<std::string> seen;
    int choose_index = -1;
};

// Walks the client's offers in wire order, notes each identity and chooses the one at
// choose_index. Choosing nothing still returns 0, so the caller must check for itself whether a
// PSK was selected.
int selection_cb(q8z_connection *, void *ctx, q8z_offered_psk_list *list) {
    auto *state = static_cast<CallbackState *>(ctx);
    ++state->calls;
    // One record is reused for every step of the loop and freed after it. The loop is left with
    // break, not return, so that the free is reached on errors too.
    q8z_offered_psk *offered = q8z_offered_psk_new();
    int rc = 0;
    int index = 0;
    while (q8z_offered_psk_list_has_next(list)) {
        if (q8z_offered_psk_list_next(list, offered) < 0) {
            rc = -1;
            break;
        }
        uint8_t *data = nullptr;
        uint16_t size = 0;
        (void)q8z_offered_psk_get_identity(offered, &data, &size);
        state->seen.emplace_back(data, data + size);
        // Compares the current position and then advances it. After a choice the loop stops, so
        // identities behind the chosen one are not recorded in seen.
        if (index++ == state->choose_index) {
            rc = q8z_offered_psk_list_choose_psk(list, offered);
            break;
        }
    }
    (void)q8z_offered_psk_free(&offered);
    return rc;
}

TEST_F(PskTest, SelectionCallbackAndMalformedIdentities) {
    Endpoint server(Q8Z_SERVER);
    Psk a("A", {1});
    Psk b("B", {2});
    ASSERT_Q8Z_OK(q8z_connection_append_psk(server.c(), a.p));
    ASSERT_Q8Z_OK(q8z_connection_append_psk(server.c(), b.p));
    CallbackState state;
    // Selects the second offer, "B". Both identities must then appear in seen, as the callback has
    // to step over "A" to reach it.
    state.choose_index = 1;
    ASSERT_Q8Z_OK(q8z_config_set_psk_selection_callback(server.config.c, selection_cb, &state));
    In in(identities({"A", "B"}));
    ASSERT_Q8Z_OK(q8z_client_psk_recv_identities(server.c(), &in.s));
    EXPECT_EQ(state.seen, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(server.c()->psk_params.chosen_psk_wire_index, 1);

    // A callback that chooses nothing leaves no PSK: refused.
    state = CallbackState{};
    In none(identities({"X"}));
    EXPECT_Q8Z_FAIL(q8z_client_psk_recv_identities(server.c(), &none.s), Q8Z_ERR_NULL);

    // A zero-length identity is malformed for the reader.
    Bytes bad = {0x00, 0x06, 0x00, 0x00, 0, 0, 0, 0};
    // The list is assembled by hand to test the reader apart from the extension handler. It needs
    // conn because choosing a PSK writes the result to the connection.
    q8z_offered_psk_list list{};
    list.conn = server.c();
    // Skips the u16 list length, since the reader expects to start at the first entry. The six
    // bytes left are an identity length of 0 and a 4-byte age.
    q8z_blob view{bad.data() + 2, 6, 0, 0};
    ASSERT_Q8Z_OK(q8z_stuffer_init(&list.wire_data, &view));
    ASSERT_Q8Z_OK(q8z_stuffer_skip_write(&list.wire_data, 6));
    q8z_offered_psk offered{};
    EXPECT_Q8Z_FAIL(q8z_offered_psk_list_next(&list, &offered), Q8Z_ERR_BAD_MESSAGE);
    // A zeroed list has no wire data, so it reads as finished. Asking for another entry anyway
    // gives an out-of-data error, distinct from the one for a malformed entry.
    q8z_offered_psk_list empty{};
    empty.conn = server.c();
    EXPECT_FALSE(q8z_offered_psk_list_has_next(&empty));
    EXPECT_Q8Z_FAIL(q8z_offered_psk_list_next(&empty, &offered), Q8Z_ERR_STUFFER_OUT_OF_DATA);
    // Rewinds to the first entry, so the list can be walked again even after a failed read.
    ASSERT_Q8Z_OK(q8z_offered_psk_list_reread(&list));
    EXPECT_TRUE(q8z_offered_psk_list_has_next(&list));
    // Null is a valid argument and means that no offered PSK is chosen, so the call succeeds and
    // chosen_psk is null afterwards.
    EXPECT_Q8Z_OK(q8z_offered_psk_list_choose_psk(&list, nullptr));
    EXPECT_EQ(server.c()->psk_params.chosen_psk, nullptr);
}

// ---- pre_shared_key and psk_key_exchange_modes on the wire ----

// A server that parsed a ClientHello extension block (so wire indexes are known) and received
// the named extensions before pre_shared_key.
struct ParsedServer {
    Endpoint server{Q8Z_SERVER};
    Bytes raw;
    // Only parses the block and does not process it, so no handler runs and no extension is marked
    // as received. Tests add those marks with set_received.
    explicit ParsedServer(const Bytes &extension_block) : raw(extension_block) {
        In in(raw);
        EXPECT_Q8Z_OK(q8z_extension_list_parse(&in.s, &server.c()->client_hello.extensions));
    }
};

// pre_shared_key must be the last extension, because its binders cover everything before them. The
// first table varies what surrounds the extension, the second keeps the surroundings valid and
// varies the body.
TEST_F(PskTest, ServerReadsPreSharedKeyOnlyWhereItMayStand) {
    // One identity ("B", no PSK of that name) and its binder.
    Bytes psk_body = {0x00, 0x07, 0x00, 0x01, 'B', 0, 0, 0, 0, 0x00, 0x21, 0x20};
    // Completes a body of 44 bytes: 2 + 7 for the identities, 2 for the binder list length of 33,
    // 1 + 32 for the binder. Its filler value is not a real HMAC, which is fine here because no
    // PSK matches and so there is nothing to verify it with.
    psk_body.resize(psk_body.size() + 32, 0x5A);
    const Bytes psk = ext(41, psk_body);
    const Bytes versions = ext(43, {0x02, 0x03, 0x04});
    // A type the library does not know. It still takes a place on the wire, so it must count as
    // following pre_shared_key even though it is otherwise ignored.
    const Bytes unknown = ext(0x7777, {0x01});
    const Bytes modes = ext(45, {0x01, 0x01});
    struct Case {
        const char *name;
        Bytes block;
        bool modes_received;
        bool key_share_received;
        uint8_t ke_mode;
        q8z_error error;
    };
    // Compare the last two rows: key_share is missing in both, but that is an error only under
    // Q8Z_PSK_DHE_KE, which needs it. With no usable mode the PSK is passed over and the handshake
    // goes on in full.
    const std::vector<Case> cases = {
        {"last", block({versions, modes, psk}), true, true, Q8Z_PSK_DHE_KE, Q8Z_ERR_OK},
        {"followed by supported_versions", block({modes, psk, versions}), true, true, Q8Z_PSK_DHE_KE,
         Q8Z_ERR_UNSUPPORTED_EXTENSION},
        {"followed only by an unknown extension", block({modes, psk, unknown}), true, true, Q8Z_PSK_DHE_KE,
         Q8Z_ERR_UNSUPPORTED_EXTENSION},
        {"no psk_key_exchange_modes", block({versions, psk}), false, true, Q8Z_PSK_DHE_KE, Q8Z_ERR_MISSING_EXTENSION},
        {"psk_ke only: full handshake", block({modes, psk}), true, false, Q8Z_PSK_KE_UNKNOWN, Q8Z_ERR_OK},
        {"no key_share", block({modes, psk}), true, false, Q8Z_PSK_DHE_KE, Q8Z_ERR_MISSING_EXTENSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ParsedServer parsed(c.block);
        q8z_connection *conn = parsed.server.c();
        Psk a("A", {1});
        ASSERT_Q8Z_OK(q8z_connection_append_psk(conn, a.p));
        // Stand in for the handlers of the other extensions, which would have run before this one
        // and left these marks and the mode behind.
        if (c.modes_received) set_received(conn, 45);
        if (c.key_share_received) set_received(conn, 51);
        conn->psk_params.psk_ke_mode = static_cast<q8z_psk_key_exchange_mode>(c.ke_mode);
        In in(psk_body);
        const int rc = q8z_client_psk_recv(conn, &in.s);
        if (c.error == Q8Z_ERR_OK) {
            // The server holds only "A" while the client offers "B".
            // q8z_client_psk_recv_identities alone fails when nothing matches, but here that
            // counts as success: an unknown PSK leads to a full handshake, not to an alert.
            EXPECT_Q8Z_OK(rc);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(q8z_errno, c.error);
        }
        EXPECT_EQ(conn->psk_params.chosen_psk, nullptr);
    }
    // The body itself: as many binders as identities, nothing after them.
    Bytes binder = {0x20};
    binder.resize(33, 0x5A);
    // Computes both length prefixes from the parts it is given. Each bad row below is therefore
    // wrong in just one respect, such as the number of binders or a trailing byte, and not in its
    // lengths.
    auto body_of = [&](const Bytes &identities, const std::vector<Bytes> &binders, const Bytes &tail) {
        Bytes b = {static_cast<uint8_t>(identities.size() >> 8), static_cast<uint8_t>(identities.size())};
        b.insert(b.end(), identities.begin(), identities.end());
        size_t size = 0;
        for (const Bytes &x : binders) size += x.size();
        b.insert(b.end(), {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        for (const Bytes &x : binders) b.insert(b.end(), x.begin(), x.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const Bytes one = {0x00, 0x01, 'B', 0, 0, 0, 0};
    // Two entries of 7 bytes each, for "B" and "C". With a single binder the counts differ, and
    // the body must be refused even though neither identity is known to the server.
    Bytes two = one;
    two.insert(two.end(), {0x00, 0x01, 'C', 0, 0, 0, 0});
    const struct {
        const char *name;
        Bytes body;
        q8z_error error;
    } bodies[] = {
        {"one identity, one binder", body_of(one, {binder}, {}), Q8Z_ERR_OK},
        {"two identities, one binder", body_of(two, {binder}, {}), Q8Z_ERR_BAD_MESSAGE},
        {"one identity, two binders", body_of(one, {binder, binder}, {}), Q8Z_ERR_BAD_MESSAGE},
        {"no identity", body_of({}, {}, {}), Q8Z_ERR_BAD_MESSAGE},
        {"a byte after the binders", body_of(one, {binder}, {0x00}), Q8Z_ERR_BAD_MESSAGE},
        {"empty identity", body_of({0x00, 0x00, 0, 0, 0, 0}, {binder}, {}), Q8Z_ERR_BAD_MESSAGE},
    };
    for (const auto &c : bodies) {
        SCOPED_TRACE(c.name);
        // supported_versions and the modes come first and pre_shared_key last, so the position
        // rule holds and only the body decides the result.
        ParsedServer parsed(block({versions, modes, ext(41, c.body)}));
        q8z_connection *conn = parsed.server.c();
        Psk a("A", {1});
        ASSERT_Q8Z_OK(q8z_connection_append_psk(conn, a.p));
        set_received(conn, 45);
        set_received(conn, 51);
        conn->psk_params.psk_ke_mode = Q8Z_PSK_DHE_KE;
        In in(c.body);
        // Clears the error of the previous row, so that a failure that sets no error cannot pass
        // on the strength of an old one.
        clear_errno();
        const int rc = q8z_client_psk_recv(conn, &in.s);
        if (c.error == Q8Z_ERR_OK) {
            EXPECT_Q8Z_OK(rc);
        } else {
            EXPECT_EQ(rc, -1);
            // Comparing the names instead of the numbers makes a failed test print which errors
            // were mixed up.
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error));
        }
    }
}

// The server supports the PSK mode with (EC)DHE, value 1, and not plain psk_ke, value 0. It
// searches the client's list for the one it supports, and finding none is no error: the mode just
// stays unknown.
TEST_F(PskTest, PskKeyExchangeModes) {
    struct Case {
        Bytes body;
        uint8_t mode;
        q8z_error error;
    };
    // In the third row the list length is 3 and the modes are 0, 7 and 1. The unsupported and the
    // unknown value are stepped over and the last one is taken, so neither position nor an unknown
    // mode matters.
    const std::vector<Case> cases = {
        {{0x01, 0x01}, Q8Z_PSK_DHE_KE, Q8Z_ERR_OK},
        {{0x01, 0x00}, Q8Z_PSK_KE_UNKNOWN, Q8Z_ERR_OK},
        {{0x03, 0x00, 0x07, 0x01}, Q8Z_PSK_DHE_KE, Q8Z_ERR_OK},
        {{0x05, 0x01}, Q8Z_PSK_KE_UNKNOWN, Q8Z_ERR_OK},  // length past the data: ignored
        {{0x00}, Q8Z_PSK_KE_UNKNOWN, Q8Z_ERR_OK},
        {{0x01, 0x01, 0x00}, Q8Z_PSK_KE_UNKNOWN, Q8Z_ERR_BAD_MESSAGE},  // a byte after the list
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.body));
        Endpoint server(Q8Z_SERVER);
        In in(c.body);
        clear_errno();
        const int rc = q8z_psk_key_exchange_modes_recv(server.c(), &in.s);
        if (c.error == Q8Z_ERR_OK) {
            ASSERT_Q8Z_OK(rc);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(q8z_strerror_name(q8z_errno), q8z_strerror_name(c.error));
        }
        // Checked for failing rows as well. In the last row the list holds the supported mode 1,
        // but the stray byte after it means that the mode must not be applied.
        EXPECT_EQ(server.c()->psk_params.psk_ke_mode, c.mode);
    }
    Endpoint client(Q8Z_CLIENT);
    Out out;
    ASSERT_Q8Z_OK(q8z_psk_key_exchange_modes_send(client.c(), &out.s));
    // A one-byte list holding psk_dhe_ke, the same single mode that the server side accepts.
    EXPECT_EQ(out.bytes(), (Bytes{0x01, 0x01}));
}

// The server answers with an index into the list that the client offered. The client must check it
// against that list and insist on a key_share before it adopts the PSK.
TEST_F(PskTest, ClientReadsTheServerChoice) {
    struct Case {
        Bytes body;
        bool key_share;
        q8z_error error;
    };
    // Two PSKs are offered, so 0 and 1 are the valid indexes and 2 is the first one out of range.
    // The third row has a valid index and fails for the missing key_share alone.
    const std::vector<Case> cases = {
        {{0x00, 0x01}, true, Q8Z_ERR_OK},
        {{0x00, 0x02}, true, Q8Z_ERR_INVALID_ARGUMENT},
        {{0x00, 0x00}, false, Q8Z_ERR_MISSING_EXTENSION},
        {{0x00}, true, Q8Z_ERR_STUFFER_OUT_OF_DATA},
    };
    for (const Case &c : cases) {
        Endpoint client(Q8Z_CLIENT);
        Psk a("A", {1});
        Psk b("B", {2});
        ASSERT_Q8Z_OK(q8z_connection_append_psk(client.c(), a.p));
        ASSERT_Q8Z_OK(q8z_connection_append_psk(client.c(), b.p));
        if (c.key_share) set_received(client.c(), 51);
        In in(c.body);
        const int rc = q8z_server_psk_recv(client.c(), &in.s);
        if (c.error == Q8Z_ERR_OK) {
            ASSERT_Q8Z_OK(rc);
            ASSERT_NE(client.c()->psk_params.chosen_psk, nullptr);
            // Index 1 is the second PSK in the order of appending, which is also the order on the
            // wire.
            EXPECT_EQ(client.c()->psk_params.chosen_psk->identity.data[0], 'B');
            EXPECT_EQ(client.c()->psk_params.psk_ke_mode, Q8Z_PSK_DHE_KE);
            Out out;
            Endpoint server(Q8Z_SERVER);
            // The server borrows the client's record, only so that it has some choice to report.
            // The bytes it writes are the same index that the client has just read.
            server.c()->psk_params.chosen_psk = client.c()->psk_params.chosen_psk;
            server.c()->psk_params.chosen_psk_wire_index = 1;
            ASSERT_Q8Z_OK(q8z_server_psk_send(server.c(), &out.s));
            EXPECT_EQ(out.bytes(), (Bytes{0x00, 0x01}));
            // The record belongs to the client connection, so the pointer is removed before this
            // server is torn down.
            server.c()->psk_params.chosen_psk = nullptr;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(q8z_errno, c.error);
        }
    }
}

// ---- Early data ----

TEST_F(PskTest, EarlyDataStateTransitions) {
    struct Case {
        std::vector<int> path;  // states set in order; the last one is checked
        bool ok;
    };
    // Accepting or rejecting needs a request first, and the end state is reached only through
    // acceptance. Setting the current state again is allowed, as the repeated rejection shows.
    // There is no way back to unknown, and the count value is not a state.
    const std::vector<Case> cases = {
        {{Q8Z_EARLY_DATA_STATE_REQUESTED, Q8Z_EARLY_DATA_STATE_ACCEPTED, Q8Z_END_OF_EARLY_DATA}, true},
        {{Q8Z_EARLY_DATA_STATE_REQUESTED, Q8Z_END_OF_EARLY_DATA}, false},
        {{Q8Z_EARLY_DATA_STATE_NOT_REQUESTED, Q8Z_EARLY_DATA_STATE_REJECTED}, false},
        {{Q8Z_EARLY_DATA_STATE_REQUESTED, Q8Z_EARLY_DATA_STATE_REJECTED, Q8Z_EARLY_DATA_STATE_REJECTED}, true},
        {{Q8Z_EARLY_DATA_STATE_ACCEPTED}, false},
        {{Q8Z_EARLY_DATA_STATE_REQUESTED, Q8Z_EARLY_DATA_STATE_UNKNOWN}, false},
        {{Q8Z_EARLY_DATA_STATES_COUNT}, false},
    };
    for (const Case &c : cases) {
        Endpoint conn(Q8Z_SERVER);
        int rc = 0;
        for (size_t i = 0; i < c.path.size(); ++i) {
            rc = q8z_connection_set_early_data_state(conn.c(), c.path[i]);
            if (i + 1 < c.path.size()) {
                // An earlier step that fails would leave the connection in some other state, so
                // the last step would no longer test the intended transition.
                ASSERT_Q8Z_OK(rc);
            }
        }
        if (c.ok) {
            EXPECT_Q8Z_OK(rc);
            EXPECT_EQ(conn.c()->early_data_state, c.path.back());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(q8z_errno, Q8Z_ERR_INVALID_EARLY_DATA_STATE);
        }
    }
    // Status as the application sees it.
    const std::vector<std::pair<int, q8z_early_data_status_t>> statuses = {
        {0, Q8Z_EARLY_DATA_STATUS_OK}, {1, Q8Z_EARLY_DATA_STATUS_OK}, {2, Q8Z_EARLY_DATA_STATUS_NOT_REQUESTED},
        {3, Q8Z_EARLY_DATA_STATUS_OK}, {4, Q8Z_EARLY_DATA_STATUS_REJECTED}, {5, Q8Z_EARLY_DATA_STATUS_END}};
    Endpoint conn(Q8Z_CLIENT);
    // The states are written straight into the field, since the setter would refuse to jump
    // between them. While the outcome is open or early data is accepted, the application sees OK;
    // the other three states have a status of their own.
    for (const auto &[state, status] : statuses) {
        conn.c()->early_data_state = state;
        q8z_early_data_status_t got{};
        ASSERT_Q8Z_OK(q8z_connection_get_early_data_status(conn.c(), &got));
        EXPECT_EQ(got, status);
    }
    // One past the last state in the table. It must give an error and not fall through to some
    // default status.
    conn.c()->early_data_state = 6;
    q8z_early_data_status_t got{};
    EXPECT_Q8Z_FAIL(q8z_connection_get_early_data_status(conn.c(), &got), Q8Z_ERR_INVALID_EARLY_DATA_STATE);
    conn.c()->early_data_state = 0;
}

// Checks where the limit comes from. The server's maximum governs a resumption PSK, while an
// external PSK carries a limit of its own that the server setting does not lower.
TEST_F(PskTest, EarlyDataLimits) {
    for (const q8z_psk_type type : {Q8Z_PSK_TYPE_RESUMPTION, Q8Z_PSK_TYPE_EXTERNAL}) {
        Endpoint server(Q8Z_SERVER);
        ASSERT_Q8Z_OK(q8z_config_set_server_max_early_data_size(server.config.c, 1024));
        uint32_t max = 0;
        // No PSK, before negotiation: the server maximum.
        ASSERT_Q8Z_OK(q8z_connection_get_max_early_data_size(server.c(), &max));
        EXPECT_EQ(max, 1024u);
        Psk psk("p", {1});
        psk.p->type = type;
        // Done before appending, because the connection takes a copy and would not see later
        // changes to this record.
        ASSERT_Q8Z_OK(q8z_psk_configure_early_data(psk.p, 16384, 0x13, 0x01));
        ASSERT_Q8Z_OK(q8z_connection_append_psk(server.c(), psk.p));
        ASSERT_Q8Z_OK(q8z_connection_get_max_early_data_size(server.c(), &max));
        // No PSK has been chosen yet, so the limit follows the PSK in the list: 1024 from the
        // configuration for resumption, 16384 from the record for an external one.
        EXPECT_EQ(max, type == Q8Z_PSK_TYPE_RESUMPTION ? 1024u : 16384u);
        // The connection's own maximum wins over the configuration's.
        ASSERT_Q8Z_OK(q8z_connection_set_server_max_early_data_size(server.c(), 2048));
        ASSERT_Q8Z_OK(q8z_connection_get_max_early_data_size(server.c(), &max));
        EXPECT_EQ(max, type == Q8Z_PSK_TYPE_RESUMPTION ? 2048u : 16384u);
        uint32_t remaining = 0;
        server.c()->early_data_state = Q8Z_EARLY_DATA_STATE_ACCEPTED;
        server.c()->early_data_bytes = 48;
        ASSERT_Q8Z_OK(q8z_connection_get_remaining_early_data_size(server.c(), &remaining));
        // With 48 bytes used, 2048 - 48 = 2000 remain for the resumption PSK and 16384 - 48 =
        // 16336 for the external one.
        EXPECT_EQ(remaining, max - 48);
        // In each of these states no early data can flow any more, so nothing remains, although
        // the limit and the count of 48 are unchanged.
        for (const int state : {Q8Z_EARLY_DATA_STATE_REJECTED, Q8Z_END_OF_EARLY_DATA, Q8Z_EARLY_DATA_STATE_NOT_REQUESTED}) {
            server.c()->early_data_state = state;
            ASSERT_Q8Z_OK(q8z_connection_get_remaining_early_data_size(server.c(), &remaining));
            EXPECT_EQ(remaining, 0u);
        }
        server.c()->early_data_state = Q8Z_EARLY_DATA_STATE_ACCEPTED;
        // One byte past the limit. The subtraction is unsigned and would wrap to a huge allowance,
        // so this has to be reported as an error.
        server.c()->early_data_bytes = max + 1;
        EXPECT_Q8Z_FAIL(q8z_connection_get_remaining_early_data_size(server.c(), &remaining), Q8Z_ERR_MAX_EARLY_DATA_SIZE);
    }
    // The suite's hash must be the PSK's.
    Psk psk("p", {1});
    // The record uses SHA-256, the helper's default, while 0x13 0x02 is a SHA-384 suite.
    EXPECT_Q8Z_FAIL(q8z_psk_configure_early_data(psk.p, 1, 0x13, 0x02), Q8Z_ERR_INVALID_ARGUMENT);
}

// A server or client that negotiated TLS 1.3 with TLS_AES_128_GCM_SHA256 and chose a PSK allowing
// early data.
struct EarlyDataSetup {
    Endpoint e;
    Psk psk{"first", {1, 2, 3}};
    // Steps follow a fixed order: the PSK is configured completely and then appended, since the
    // connection copies it. After that the tests have to change chosen_psk, not psk. The
    // negotiated name must fit application_protocol together with its terminating zero.
    explicit EarlyDataSetup(q8z_mode mode, const Bytes &psk_protocol = {}, const char *negotiated = "") : e(mode) {
        EXPECT_Q8Z_OK(q8z_psk_configure_early_data(psk.p, 100, 0x13, 0x01));
        EXPECT_Q8Z_OK(q8z_psk_set_application_protocol(psk.p, psk_protocol.data(), static_cast<uint8_t>(psk_protocol.size())));
        EXPECT_Q8Z_OK(q8z_connection_append_psk(e.c(), psk.p));
        q8z_psk *chosen = nullptr;
        EXPECT_Q8Z_OK(q8z_connection_get_psk(e.c(), 0, &chosen));
        e.c()->psk_params.chosen_psk = chosen;
        e.c()->secure.cipher_suite = const_cast<q8z_cipher_suite *>(suite(0x13, 0x01));
        std::strcpy(e.c()->application_protocol, negotiated);
    }
    q8z_connection *c() { return e.c(); }
};

// The server may take early data only if everything it was sent under still holds: the first
// offered PSK, the same TLS version, the same suite and the same application protocol.
TEST_F(PskTest, EarlyDataValidity) {
    struct Case {
        const char *name;
        Bytes psk_protocol;
        const char *negotiated;
        uint16_t wire_index;
        bool valid;
    };
    // The stored protocol is compared with its length, and a single trailing zero is tolerated. So
    // "h2" followed by zero matches "h2", while "h2x" does not. The last two rows show that a
    // protocol on one side only is a mismatch too.
    const std::vector<Case> cases = {
        {"no protocols", {}, "", 0, true},
        {"second identity", {}, "", 1, false},
        // Resumption PSKs keep the protocol without a terminating byte; external ones may carry one.
        {"protocol as stored", {'h', '2'}, "h2", 0, true},
        {"protocol with a trailing zero", {'h', '2', 0}, "h2", 0, true},
        {"protocol with another trailing byte", {'h', '2', 'x'}, "h2", 0, false},
        {"other protocol", {'h', '3'}, "h2", 0, false},
        {"protocol not negotiated", {'h', '2'}, "", 0, false},
        {"negotiated but none stored", {}, "h2", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EarlyDataSetup s(Q8Z_SERVER, c.psk_protocol, c.negotiated);
        s.c()->psk_params.chosen_psk_wire_index = c.wire_index;
        EXPECT_EQ(q8z_early_data_is_valid_for_connection(s.c()), c.valid);
    }
    struct Broken {
        const char *name;
        void (*apply)(q8z_connection *);
    };
    // Each entry spoils one thing in a setup that is otherwise valid, as the "no protocols" row
    // above shows. Suite 0x13 0x03 uses SHA-256 like the PSK's own, so its refusal shows that the
    // suite itself must match and not merely the hash.
    for (const Broken &b : std::vector<Broken>{
             {"no early data allowed", [](q8z_connection *c) { c->psk_params.chosen_psk->early_data_config.max_early_data_size = 0; }},
             {"TLS 1.2", [](q8z_connection *c) { c->actual_protocol_version = Q8Z_TLS12; }},
             {"other suite", [](q8z_connection *c) { c->secure.cipher_suite = const_cast<q8z_cipher_suite *>(suite(0x13, 0x03)); }},
         }) {
        SCOPED_TRACE(b.name);
        EarlyDataSetup s(Q8Z_SERVER);
        b.apply(s.c());
        EXPECT_FALSE(q8z_early_data_is_valid_for_connection(s.c()));
    }
}

struct DecisionState {
    int calls = 0;
    int answer = 0;  // 0 none, 1 accept, 2 reject, -1 fail
    q8z_offered_early_data *handle = nullptr;
    Bytes context;
};
// The early-data callback has no context argument, so the state reaches it through this pointer.
// It must be set before any call that may run decision_cb, and the object it points to must
// outlive that call.
DecisionState *g_decision = nullptr;

// Records the handle and the PSK's context, then answers as the test has asked. Returning 0
// without accepting or rejecting means that the answer comes later, and the stored handle is what
// allows it.
int decision_cb(q8z_connection *, q8z_offered_early_data *early_data) {
    ++g_decision->calls;
    g_decision->handle = early_data;
    uint16_t length = 0;
    if (q8z_offered_early_data_get_context_length(early_data, &length) == 0) {
        g_decision->context.assign(length, 0);
        // The length is asked for first so that the buffer has the exact size. An empty context
        // needs no copy.
        if (length > 0) (void)q8z_offered_early_data_get_context(early_data, g_decision->context.data(), length);
    }
    switch (g_decision->answer) {
        case 1: return q8z_offered_early_data_accept(early_data);
        case 2: return q8z_offered_early_data_reject(early_data);
        case -1: return -1;
        default: return 0;
    }
}

TEST_F(PskTest, ServerDecision) {
    struct Case {
        const char *name;
        bool callback;
        bool expected;
        int answer;
        int state;
        q8z_error error;
    };
    // The first two rows differ only in whether a receive call is in progress. Without a callback
    // that alone decides: an application that is not reading early data gets it rejected. The last
    // two rows leave the state at REQUESTED, as no decision was made.
    const std::vector<Case> cases = {
        {"no callback, inside a receive call", false, true, 0, Q8Z_EARLY_DATA_STATE_ACCEPTED, Q8Z_ERR_OK},
        {"no callback, outside", false, false, 0, Q8Z_EARLY_DATA_STATE_REJECTED, Q8Z_ERR_OK},
        {"callback accepts", true, true, 1, Q8Z_EARLY_DATA_STATE_ACCEPTED, Q8Z_ERR_OK},
        {"callback rejects", true, true, 2, Q8Z_EARLY_DATA_STATE_REJECTED, Q8Z_ERR_OK},
        {"callback decides later", true, true, 0, Q8Z_EARLY_DATA_STATE_REQUESTED, Q8Z_ERR_ASYNC_BLOCKED},
        {"callback fails", true, true, -1, Q8Z_EARLY_DATA_STATE_REQUESTED, Q8Z_ERR_CANCELLED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecisionState decision;
        decision.answer = c.answer;
        g_decision = &decision;
        EarlyDataSetup s(Q8Z_SERVER);
        const Bytes context = {'c', 't', 'x'};
        // Set on the connection's own record, because changes to the setup's original would not
        // reach it after the append.
        ASSERT_Q8Z_OK(q8z_psk_set_early_data_context(s.c()->psk_params.chosen_psk, context.data(), 3));
        if (c.callback) {
            ASSERT_Q8Z_OK(q8z_config_set_early_data_cb(s.e.config.c, decision_cb));
        }
        s.c()->early_data_expected = c.expected;
        s.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REQUESTED;
        const int rc = q8z_early_data_accept_or_reject(s.c());
        if (c.error == Q8Z_ERR_OK) {
            EXPECT_Q8Z_OK(rc);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(q8z_errno, c.error);
        }
        EXPECT_EQ(s.c()->early_data_state, c.state);
        EXPECT_EQ(decision.calls, c.callback ? 1 : 0);
        if (c.callback) {
            EXPECT_EQ(decision.context, context);
        }
        if (c.error == Q8Z_ERR_ASYNC_BLOCKED) {
            // Asked again before an answer: still pending, the callback is not asked twice.
            EXPECT_Q8Z_FAIL(q8z_early_data_accept_or_reject(s.c()), Q8Z_ERR_ASYNC_BLOCKED);
            EXPECT_EQ(decision.calls, 1);
            // The answer is given through the handle after the callback has returned. The next
            // call then finds it and moves the state on without running the callback again.
            ASSERT_Q8Z_OK(q8z_offered_early_data_accept(decision.handle));
            EXPECT_Q8Z_OK(q8z_early_data_accept_or_reject(s.c()));
            EXPECT_EQ(s.c()->early_data_state, Q8Z_EARLY_DATA_STATE_ACCEPTED);
        }
        // decision ends with this iteration, so the global must not keep pointing at it.
        g_decision = nullptr;
    }
    // Invalid early data is rejected without asking; a client only waits for the server.
    EarlyDataSetup invalid(Q8Z_SERVER);
    // Index 1 means that the client's second identity was chosen, which rules out early data. The
    // expected flag is set next, so the rejection cannot be blamed on the server being outside a
    // receive call.
    invalid.c()->psk_params.chosen_psk_wire_index = 1;
    invalid.c()->early_data_expected = 1;
    invalid.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REQUESTED;
    ASSERT_Q8Z_OK(q8z_early_data_accept_or_reject(invalid.c()));
    EXPECT_EQ(invalid.c()->early_data_state, Q8Z_EARLY_DATA_STATE_REJECTED);
    EarlyDataSetup client(Q8Z_CLIENT);
    client.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REQUESTED;
    ASSERT_Q8Z_OK(q8z_early_data_accept_or_reject(client.c()));
    EXPECT_EQ(client.c()->early_data_state, Q8Z_EARLY_DATA_STATE_REQUESTED);
}

// Follows a limit of 100 bytes from the setup. Validation asks whether a write would fit and does
// not count it; q8z_early_data_record_bytes does the counting.
TEST_F(PskTest, EarlyDataAccountingAndChecks) {
    EarlyDataSetup client(Q8Z_CLIENT);
    q8z_connection *c = client.c();
    c->early_data_state = Q8Z_EARLY_DATA_STATE_REQUESTED;
    // The handshake has not finished: early-data I/O for a requesting client.
    EXPECT_TRUE(q8z_is_early_data_io(c));
    EXPECT_Q8Z_FAIL(q8z_early_data_validate_send(c, 1), Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);  // outside send_early_data
    c->early_data_expected = 1;
    // Exactly the limit is allowed. After 60 bytes have been recorded, 41 more would make 101 and
    // are refused.
    EXPECT_Q8Z_OK(q8z_early_data_validate_send(c, 100));
    EXPECT_Q8Z_FAIL(q8z_early_data_validate_send(c, 101), Q8Z_ERR_MAX_EARLY_DATA_SIZE);
    ASSERT_Q8Z_OK(q8z_early_data_record_bytes(c, 60));
    EXPECT_Q8Z_FAIL(q8z_early_data_validate_send(c, 41), Q8Z_ERR_MAX_EARLY_DATA_SIZE);
    ASSERT_Q8Z_OK(q8z_early_data_record_bytes(c, 40));
    // 60 + 40 uses up the limit exactly: no error has occurred, but there is no room to go on.
    EXPECT_FALSE(q8z_early_data_can_continue(c));
    // Past the limit: counted, and every later call fails too.
    EXPECT_Q8Z_FAIL(q8z_early_data_record_bytes(c, 1), Q8Z_ERR_MAX_EARLY_DATA_SIZE);
    // The excess byte is added although the call fails. The count stays above the limit, and that
    // is what makes the later calls fail as well.
    EXPECT_EQ(c->early_data_bytes, 101u);
    EXPECT_Q8Z_FAIL(q8z_early_data_record_bytes(c, 1), Q8Z_ERR_MAX_EARLY_DATA_SIZE);
    c->early_data_bytes = UINT64_MAX - 1;
    EXPECT_Q8Z_FAIL(q8z_early_data_record_bytes(c, 5), Q8Z_ERR_INTEGER_OVERFLOW);
    // The sum would wrap to a small number and open the limit again. The counter sticks at its
    // maximum instead.
    EXPECT_EQ(c->early_data_bytes, UINT64_MAX);

    // Without a request nothing counts and nothing is checked.
    Endpoint plain(Q8Z_CLIENT);
    EXPECT_FALSE(q8z_is_early_data_io(plain.c()));
    EXPECT_Q8Z_OK(q8z_early_data_validate_send(plain.c(), 1 << 20));
    EXPECT_Q8Z_OK(q8z_early_data_record_bytes(plain.c(), 1 << 20));
    EXPECT_EQ(plain.c()->early_data_bytes, 0u);

    // Roles.
    ssize_t moved = 0;
    q8z_blocked_status blocked = Q8Z_NOT_BLOCKED;
    uint8_t buffer[4] = {};
    EarlyDataSetup server(Q8Z_SERVER);
    EXPECT_Q8Z_FAIL(q8z_send_early_data(server.c(), buffer, 4, &moved, &blocked), Q8Z_ERR_SERVER_MODE);
    // The flag marks a running early-data call. A call refused for its role must not leave it set,
    // or later handshake steps would behave as if they were inside one.
    EXPECT_FALSE(server.c()->early_data_expected);
    EXPECT_Q8Z_FAIL(q8z_recv_early_data(plain.c(), buffer, 4, &moved, &blocked), Q8Z_ERR_CLIENT_MODE);
    // The output pointer is required even when, as for this client, there is nothing that could be
    // sent.
    EXPECT_Q8Z_FAIL(q8z_send_early_data(plain.c(), buffer, 4, nullptr, &blocked), Q8Z_ERR_NULL);
    // Nothing possible: success with nothing sent.
    ASSERT_Q8Z_OK(q8z_send_early_data(plain.c(), buffer, 4, &moved, &blocked));
    // This client has no PSK, so early data is impossible. That is not an error, and the zero
    // tells the application to send its data later in the normal way.
    EXPECT_EQ(moved, 0);

    // The server reads early records only once accepted and its flight is out.
    server.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REQUESTED;
    server.c()->early_data_expected = 1;
    EXPECT_Q8Z_FAIL(q8z_early_data_validate_recv(server.c()), Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
    // Trial decryption only for a server that rejected, on application records, mid-handshake.
    server.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REJECTED;
    // After a rejection the client's early records may still arrive, encrypted with keys the
    // server does not use, so a failed decryption has to be tolerated. They come as application
    // data, type 23; a plain handshake record, type 22, gets no such tolerance.
    EXPECT_TRUE(q8z_early_data_is_trial_decryption_allowed(server.c(), 23));
    EXPECT_FALSE(q8z_early_data_is_trial_decryption_allowed(server.c(), 22));
    EXPECT_FALSE(q8z_early_data_is_trial_decryption_allowed(c, 23));
}

// EndOfEarlyData tells the server that no more early data follows. While the application is still
// inside q8z_send_early_data it may have more to send, so the message is held back until that call
// is over.
TEST_F(PskTest, EndOfEarlyDataIsHeldInsideSendEarlyData) {
    EarlyDataSetup client(Q8Z_CLIENT);
    q8z_connection *c = client.c();
    c->early_data_state = Q8Z_EARLY_DATA_STATE_ACCEPTED;
    c->early_data_expected = 1;
    // A byte that stands for a message already begun. The blocked send must discard it, as the
    // check below shows, or the message would be written twice when the handshake resumes.
    ASSERT_Q8Z_OK(q8z_stuffer_write_uint8(&c->handshake.io, 5));
    EXPECT_Q8Z_FAIL(q8z_end_of_early_data_send(c), Q8Z_ERR_EARLY_DATA_BLOCKED);
    EXPECT_EQ(q8z_stuffer_data_available(&c->handshake.io), 0u);
    EXPECT_EQ(c->early_data_state, Q8Z_EARLY_DATA_STATE_ACCEPTED);
    // Leaving the early-data call lifts the block. The same function then succeeds and moves the
    // state to its end.
    c->early_data_expected = 0;
    ASSERT_Q8Z_OK(q8z_end_of_early_data_send(c));
    EXPECT_EQ(c->early_data_state, Q8Z_END_OF_EARLY_DATA);

    EarlyDataSetup server(Q8Z_SERVER);
    server.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REJECTED;
    // A server that rejected early data has nothing to end, so the message breaks the state order.
    // From the accepted state the same message is valid.
    EXPECT_Q8Z_FAIL(q8z_end_of_early_data_recv(server.c()), Q8Z_ERR_INVALID_EARLY_DATA_STATE);
    server.c()->early_data_state = Q8Z_EARLY_DATA_STATE_ACCEPTED;
    ASSERT_Q8Z_OK(q8z_end_of_early_data_recv(server.c()));
    EXPECT_EQ(server.c()->early_data_state, Q8Z_END_OF_EARLY_DATA);
}

// ---- early_data, cookie and QUIC extensions ----

TEST_F(PskTest, EarlyDataExtensions) {
    // ClientHello: sent only when possible and wanted, never after a HelloRetryRequest.
    {
        EarlyDataSetup client(Q8Z_CLIENT);
        // While a client writes its first ClientHello the server has not chosen anything yet, so
        // the setup's choice is undone.
        client.c()->psk_params.chosen_psk = nullptr;
        EXPECT_FALSE(q8z_client_early_data_indication_should_send(client.c()));
        client.c()->early_data_expected = 1;
        EXPECT_TRUE(q8z_client_early_data_indication_should_send(client.c()));
        Out out;
        ASSERT_Q8Z_OK(q8z_client_early_data_indication_send(client.c(), &out.s));
        EXPECT_TRUE(out.bytes().empty());
        // The body is empty, as the presence of the extension is the whole message. Sending it has
        // a side effect, though: this is where the client's state becomes REQUESTED.
        EXPECT_EQ(client.c()->early_data_state, Q8Z_EARLY_DATA_STATE_REQUESTED);
        // A retry ends the attempt at early data, so the second ClientHello must not ask for it
        // again even though the application still wants it.
        ASSERT_Q8Z_OK(q8z_handshake_type_set_tls13_flag(client.c(), HELLO_RETRY_REQUEST));
        EXPECT_FALSE(q8z_client_early_data_indication_should_send(client.c()));
    }
    // Early data is impossible for a suite the client does not offer or a protocol it does not.
    {
        EarlyDataSetup client(Q8Z_CLIENT, {'h', '2'});
        client.c()->early_data_expected = 1;
        EXPECT_Q8Z_FAIL(q8z_early_data_config_is_possible(client.c()), Q8Z_ERR_SAFETY);
        const char *const protocols[] = {"h2"};
        // The PSK is bound to "h2" and becomes usable as soon as the client offers that protocol.
        // The preference stays in place below, so the next failure is due to the cipher policy
        // alone.
        ASSERT_Q8Z_OK(q8z_connection_set_protocol_preferences(client.c(), protocols, 1));
        EXPECT_Q8Z_OK(q8z_early_data_config_is_possible(client.c()));
        ASSERT_Q8Z_OK(q8z_config_set_cipher_preferences(client.e.config.c, "20150306"));
        EXPECT_Q8Z_FAIL(q8z_early_data_config_is_possible(client.c()), Q8Z_ERR_SAFETY);
    }
    // Server: only in the first ClientHello; absent means not requested unless rejected.
    {
        Endpoint server(Q8Z_SERVER);
        // A later message number stands for a ClientHello after a retry, where asking for early
        // data is not allowed. At 0 the same empty body is accepted.
        server.c()->handshake.message_number = 2;
        EXPECT_Q8Z_FAIL(recv_body(q8z_client_early_data_indication_extension, server.c(), {}),
                        Q8Z_ERR_UNSUPPORTED_EXTENSION);
        server.c()->handshake.message_number = 0;
        ASSERT_Q8Z_OK(recv_body(q8z_client_early_data_indication_extension, server.c(), {}));
        EXPECT_EQ(server.c()->early_data_state, Q8Z_EARLY_DATA_STATE_REQUESTED);
        // A pre_shared_key must come with it.
        EXPECT_Q8Z_FAIL(q8z_client_psk_is_missing(server.c()), Q8Z_ERR_UNSUPPORTED_EXTENSION);
        // After a retry the second ClientHello rightly lacks the extension. Its absence must not
        // turn the earlier rejection into "not requested", because the client's early records may
        // still be arriving.
        server.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REJECTED;
        ASSERT_Q8Z_OK(q8z_client_early_data_indication_is_missing(server.c()));
        EXPECT_EQ(server.c()->early_data_state, Q8Z_EARLY_DATA_STATE_REJECTED);
        Endpoint fresh(Q8Z_SERVER);
        ASSERT_Q8Z_OK(q8z_client_early_data_indication_is_missing(fresh.c()));
        EXPECT_EQ(fresh.c()->early_data_state, Q8Z_EARLY_DATA_STATE_NOT_REQUESTED);
    }
    // EncryptedExtensions on the client.
    {
        EarlyDataSetup client(Q8Z_CLIENT);
        client.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REQUESTED;
        // No stuffer is passed, which works because the extension has no body to read in this
        // message.
        ASSERT_Q8Z_OK(q8z_server_early_data_indication_recv(client.c(), nullptr));
        EXPECT_EQ(client.c()->early_data_state, Q8Z_EARLY_DATA_STATE_ACCEPTED);
        // Acceptance also changes the handshake's message sequence, as EndOfEarlyData is now part
        // of it. The flag and the state have to be set together.
        EXPECT_TRUE(q8z_handshake_type_check_tls13_flag(client.c(), WITH_EARLY_DATA));
        EarlyDataSetup other(Q8Z_CLIENT);
        other.c()->early_data_state = Q8Z_EARLY_DATA_STATE_REQUESTED;
        // The server claims to accept early data but chose the second PSK. Early data was
        // encrypted under the first, so the two statements contradict each other and the client
        // must stop.
        other.c()->psk_params.chosen_psk_wire_index = 1;
        EXPECT_Q8Z_FAIL(q8z_server_early_data_indication_recv(other.c(), nullptr), Q8Z_ERR_EARLY_DATA_NOT_ALLOWED);
        ASSERT_Q8Z_OK(q8z_server_early_data_indication_is_missing(other.c()));
        // The extension's absence is how a server says no, so a pending request becomes a
        // rejection. The client below never asked, and for it the absence changes nothing.
        EXPECT_EQ(other.c()->early_data_state, Q8Z_EARLY_DATA_STATE_REJECTED);
        Endpoint unrequested(Q8Z_CLIENT);
        unrequested.c()->early_data_state = Q8Z_EARLY_DATA_STATE_NOT_REQUESTED;
        ASSERT_Q8Z_OK(q8z_server_early_data_indication_is_missing(unrequested.c()));
        EXPECT_EQ(unrequested.c()->early_data_state, Q8Z_EARLY_DATA_STATE_NOT_REQUESTED);
    }
    // NewSessionTicket: the server maximum as u32; a ticket without it allows nothing.
    {
        Endpoint server(Q8Z_SERVER);
        EXPECT_FALSE(q8z_nst_early_data_indication_should_send(server.c()));
        // Four different bytes, so that a wrong byte order would show in the output below.
        ASSERT_Q8Z_OK(q8z_config_set_server_max_early_data_size(server.config.c, 0x01020304));
        EXPECT_TRUE(q8z_nst_early_data_indication_should_send(server.c()));
        Out out;
        ASSERT_Q8Z_OK(q8z_nst_early_data_indication_send(server.c(), &out.s));
        EXPECT_EQ(out.bytes(), (Bytes{1, 2, 3, 4}));
        Endpoint client(Q8Z_CLIENT);
        In in(out.bytes());
        ASSERT_Q8Z_OK(q8z_nst_early_data_indiction_recv(client.c(), &in.s));
        uint32_t max = 0;
        ASSERT_Q8Z_OK(q8z_early_data_get_server_max_size(client.c(), &max));
        EXPECT_EQ(max, 0x01020304u);
        // The client stores the limit of the ticket in hand. It has to be reset to 0 when a ticket
        // lacks the extension, or the value of an earlier ticket would carry over.
        ASSERT_Q8Z_OK(q8z_nst_early_data_indication_missing(client.c()));
        ASSERT_Q8Z_OK(q8z_early_data_get_server_max_size(client.c(), &max));
        EXPECT_EQ(max, 0u);
    }
}

// A client returns the cookie of a HelloRetryRequest unchanged in its next ClientHello. Each row
// follows the cookie from the server's extension record to the client's one.
TEST_F(PskTest, CookieIsKeptAndReturned) {
    struct Case {
        Bytes body;
        q8z_error error;
    };
    // The inner u16 length must match the rest of the body exactly: 3 for "abc". One less leaves a
    // byte over, one more reaches past the end, and a lone byte does not even hold the length.
    const std::vector<Case> cases = {
        {{0x00, 0x03, 'a', 'b', 'c'}, Q8Z_ERR_OK},
        {{0x00, 0x02, 'a', 'b', 'c'}, Q8Z_ERR_BAD_MESSAGE},  // length one less than the body
        {{0x00, 0x04, 'a', 'b', 'c'}, Q8Z_ERR_BAD_MESSAGE},
        {{0x00}, Q8Z_ERR_STUFFER_OUT_OF_DATA},
    };
    for (const Case &c : cases) {
        Endpoint client(Q8Z_CLIENT);
        // As a HelloRetryRequest's cookie record.
        const int rc = recv_body(q8z_server_cookie_extension, client.c(), c.body);
        if (c.error != Q8Z_ERR_OK) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(q8z_errno, c.error);
            // A refused cookie must not be kept, not even in part, or the client would send
            // something back that it had rejected.
            EXPECT_FALSE(q8z_cookie_should_send(client.c()));
            continue;
        }
        ASSERT_Q8Z_OK(rc);
        // The second ClientHello carries exactly the cookie, as its own record.
        EXPECT_TRUE(q8z_client_cookie_extension.should_send(client.c()));
        Out out;
        ASSERT_Q8Z_OK(q8z_extension_send(&q8z_client_cookie_extension, client.c(), &out.s));
        // q8z_extension_send adds type and length around the body, so the first row comes out as
        // 00 2c 00 05 00 03 61 62 63.
        EXPECT_EQ(out.bytes(), ext(44, c.body));
        // A server that sent no cookie refuses one.
        Endpoint server(Q8Z_SERVER);
        EXPECT_Q8Z_FAIL(recv_body(q8z_client_cookie_extension, server.c(), c.body), Q8Z_ERR_UNSUPPORTED_EXTENSION);
    }
    // No cookie held: the first ClientHello carries none.
    Endpoint client(Q8Z_CLIENT);
    EXPECT_FALSE(q8z_client_cookie_extension.should_send(client.c()));
}

// TLS only carries the QUIC parameters and does not interpret them. They are sent and received
// only when QUIC is enabled, and then the peer must supply them.
TEST_F(PskTest, QuicTransportParameters) {
    Endpoint quic(Q8Z_CLIENT);
    ASSERT_Q8Z_OK(q8z_config_enable_quic(quic.config.c));
    const Bytes params = {0x01, 0x02, 0x40, 0x64};
    ASSERT_Q8Z_OK(q8z_connection_set_quic_transport_parameters(quic.c(), params.data(), 4));
    EXPECT_TRUE(q8z_quic_transport_params_should_send(quic.c()));
    Out out;
    ASSERT_Q8Z_OK(q8z_quic_transport_params_send(quic.c(), &out.s));
    // The parameters are the entire extension body, with no inner length in front, so the output
    // equals the input byte for byte.
    EXPECT_EQ(out.bytes(), params);
    In in(params);
    ASSERT_Q8Z_OK(q8z_quic_transport_params_recv(quic.c(), &in.s));
    const uint8_t *got = nullptr;
    uint16_t got_len = 0;
    ASSERT_Q8Z_OK(q8z_connection_get_quic_transport_parameters(quic.c(), &got, &got_len));
    EXPECT_EQ(Bytes(got, got + got_len), params);
    // An empty list stands for EncryptedExtensions without any extension. With QUIC enabled the
    // missing parameters are an error, whereas many other extensions may be left out.
    q8z_parsed_extensions_list none{};
    EXPECT_Q8Z_FAIL(q8z_extension_list_process(Q8Z_EXTENSION_LIST_ENCRYPTED_EXTENSIONS, quic.c(), &none),
                    Q8Z_ERR_MISSING_EXTENSION);

    // The same bytes on a connection without QUIC: they are neither offered nor tolerated, since a
    // peer that sends them expects a different protocol.
    Endpoint plain(Q8Z_CLIENT);
    EXPECT_FALSE(q8z_quic_transport_params_should_send(plain.c()));
    In again(params);
    EXPECT_Q8Z_FAIL(q8z_quic_transport_params_recv(plain.c(), &again.s), Q8Z_ERR_UNSUPPORTED_EXTENSION);
}

}  // namespace
