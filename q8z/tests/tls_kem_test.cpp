// KEM selection and KEM messages: the wire functions over a deterministic KEM defined here,
// the choice rules, the group and preference tables, and round trips through the Kyber rows.
#include <gtest/gtest.h>

#include <cstring>

#include "q8z/mem.h"
#include "q8z/tls_kem.h"
#include "tests/q8z_pki_test_util.h"

using namespace q8z_test;

namespace {

// A toy KEM with small sizes whose outputs follow from its inputs: the key pair is a counter,
// the private key holds the public key, the ciphertext and the secret are fixed functions of
// the public key; a ciphertext that does not fit the private key gives a rejection secret.
constexpr uint16_t kPk = 16, kSk = 32, kSs = 8, kCt = 12;
// toy_keypair derives the key bytes from g_keypairs, so two key pairs in one test differ. g_decaps
// lets a test prove that a refused message never reached toy_dec.
int g_keypairs = 0, g_decaps = 0;
// While this is set, the three KEM functions return -1 before they write an output or move a
// counter.
bool g_fail = false;

// The first key pair of a test has g_keypairs at 1, so its public key is 1 * 16 + i, the bytes
// 0x10 to 0x1F. The cast drops the high bits, so the pattern would start again after 16 key pairs.
int toy_keypair(uint8_t *pk, uint8_t *sk) {
    if (g_fail) return -1;
    ++g_keypairs;
    for (uint16_t i = 0; i < kPk; ++i) pk[i] = static_cast<uint8_t>(g_keypairs * 16 + i);
    // toy_dec rebuilds the expected ciphertext and the secret from this copy at the front of the
    // private key. The 0xEE bytes behind it are filler that toy_dec does not read.
    std::memcpy(sk, pk, kPk);
    std::memset(sk + kPk, 0xEE, kSk - kPk);
    return 0;
}
// Only the first kSs bytes are read, so the argument may be a public key or a private key, which
// starts with the same bytes. For the first key pair the secret is 0x11 to 0x18.
void toy_secret(const uint8_t *pk, uint8_t *ss) {
    for (uint16_t i = 0; i < kSs; ++i) ss[i] = static_cast<uint8_t>(pk[i] + 1);
}
// The ciphertext is the first 12 public key bytes XORed with 0xA5, so a key that starts with 0x10
// gives a first byte of 0xB5. Nothing is random, which lets both sides be compared by value.
int toy_enc(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    if (g_fail) return -1;
    for (uint16_t i = 0; i < kCt; ++i) ct[i] = pk[i] ^ 0xA5;
    toy_secret(pk, ss);
    return 0;
}
// A ciphertext that does not match is still a success with return value 0; only the secret
// differs. A return of -1 is kept for g_fail, the case the callers report as a crypto error.
int toy_dec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    if (g_fail) return -1;
    ++g_decaps;
    bool ok = true;
    // The parentheses are needed: == binds tighter than ^, so without them the comparison would be
    // done first and its result XORed.
    for (uint16_t i = 0; i < kCt; ++i) ok = ok && ct[i] == (sk[i] ^ 0xA5);
    if (ok) {
        toy_secret(sk, ss);
    } else {
        std::memset(ss, 0xFF, kSs);
    }
    return 0;
}

// The four sizes stand in the order public key, private key, shared secret, ciphertext. They are
// all different (16, 32, 8, 12), so a mixed-up length in the code under test shows up as a
// failure.
const q8z_kem_params kToyKem = {"toy", 0x7777, kPk, kSk, kSs, kCt, toy_keypair, toy_enc, toy_dec};

// Owns a KEM state for one scope and fails the test if freeing it reports an error. A test that
// points public_key at a local vector must set it back to an empty blob before the scope ends,
// because a vector declared after the State is destroyed first.
struct State {
    q8z_kem_state s{};
    // A null kem is allowed; the refusal test uses it for a state with no KEM chosen.
    explicit State(const q8z_kem_params *kem) { s.kem = kem; }
    ~State() { EXPECT_EQ(q8z_kem_free(&s), 0); }
};

// Copies the content so that EXPECT_EQ compares bytes, not addresses. An empty blob gives an empty
// vector.
Bytes blob_bytes(const q8z_blob &b) { return Bytes(b.data, b.data + b.size); }

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TlsKemTest : public Q8zTest {
  protected:
    void SetUp() override {
        // The counters and g_fail are globals that outlive a test. WireRefusals ends with g_fail
        // still set, so without this reset a later toy KEM test in the same process would fail.
        Q8zTest::SetUp();
        g_fail = false;
        g_keypairs = g_decaps = 0;
    }
};

TEST_F(TlsKemTest, WireRoundTripWithTheToyKem) {
    // TLS 1.2 roles: the server sends its public key, the client answers with a ciphertext.
    State server(&kToyKem), client(&kToyKem);
    OutStuffer ske;
    ASSERT_EQ(q8z_kem_send_public_key(&ske.s, &server.s), 0) << q8z_strerror_name(q8z_errno);
    // This copy is taken before the client reads the message, because reading consumes the unread
    // bytes.
    const Bytes ske_bytes = ske.unread();
    ASSERT_EQ(ske_bytes.size(), 2u + kPk);
    // The length 16 is written as the two bytes 00 10, high byte first. The third byte, 0x10, is
    // the first key byte of key pair number 1.
    EXPECT_EQ(to_hex(Bytes(ske_bytes.begin(), ske_bytes.begin() + 3)), "001010");
    // The key pair went straight into the message; the state keeps only the private key.
    EXPECT_EQ(server.s.public_key.data, nullptr);
    EXPECT_EQ(server.s.public_key.size, 0u);
    EXPECT_EQ(server.s.private_key.size, kSk);

    // The client reads from the very stuffer the server wrote to, so no transport is involved.
    ASSERT_EQ(q8z_kem_recv_public_key(&ske.s, &client.s), 0);
    EXPECT_EQ(blob_bytes(client.s.public_key), Bytes(ske_bytes.begin() + 2, ske_bytes.end()));
    OutStuffer cke;
    // One call does two things: it writes 2 + 12 bytes of message and leaves the shared secret in
    // the client's state.
    ASSERT_EQ(q8z_kem_send_ciphertext(&cke.s, &client.s), 0);
    EXPECT_EQ(cke.unread().size(), 2u + kCt);
    EXPECT_EQ(client.s.shared_secret.size, kSs);
    ASSERT_EQ(q8z_kem_recv_ciphertext(&cke.s, &server.s), 0);
    // The client got its secret from the public key and the server from the copy in its private
    // key, so equal bytes show that key and ciphertext both crossed intact.
    EXPECT_EQ(blob_bytes(server.s.shared_secret), blob_bytes(client.s.shared_secret));
    // The ciphertext message must be read to its last byte; leftovers would be taken for the start
    // of whatever follows.
    EXPECT_TRUE(q8z_stuffer_data_available(&cke.s) == 0);
}

TEST_F(TlsKemTest, WireRefusals) {
    State server(&kToyKem);
    OutStuffer ske;
    // The server needs a real private key here, otherwise the ciphertext cases below would stop at
    // the missing key and not reach the length checks.
    ASSERT_EQ(q8z_kem_send_public_key(&ske.s, &server.s), 0);
    struct Case {
        const char *what;
        Bytes message;
        bool ciphertext;  // else a public key
        int error;
    } cases[] = {
        {"public key one byte short", from_hex("000f"), false, Q8Z_ERR_BAD_MESSAGE},
        {"public key length past the message", from_hex("0010aabb"), false, Q8Z_ERR_STUFFER_OUT_OF_DATA},
        {"no length", from_hex("00"), false, Q8Z_ERR_STUFFER_OUT_OF_DATA},
        {"ciphertext of another length", cat(from_hex("000b"), Bytes(11, 1)), true, Q8Z_ERR_BAD_MESSAGE},
        {"ciphertext cut short", from_hex("000c0102"), true, Q8Z_ERR_NULL},
    };
    // The length field decides the outcome. 000f announces 15 bytes where the KEM wants 16, and
    // 000b with 11 bytes is consistent in itself but not the KEM's 12. 0010 and 000c are the right
    // lengths with only two bytes behind them, and the two message types report that with
    // different codes.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TextStuffer in(std::string(c.message.begin(), c.message.end()));
        // A new client for each case keeps a key from one message out of the next.
        State client(&kToyKem);
        if (c.ciphertext) {
            EXPECT_Q8Z_FAIL(q8z_kem_recv_ciphertext(&in.s, &server.s), c.error);
        } else {
            EXPECT_Q8Z_FAIL(q8z_kem_recv_public_key(&in.s, &client.s), c.error);
        }
    }
    // No decapsulation ran for a refused length.
    EXPECT_EQ(g_decaps, 0);

    // Missing pieces and buffers of the wrong size.
    State empty(&kToyKem), none(nullptr);
    OutStuffer out;
    EXPECT_Q8Z_FAIL(q8z_kem_send_ciphertext(&out.s, &empty.s), Q8Z_ERR_NULL);
    // The 14 bytes have the size of a whole toy message (2 + 12), but their length field reads 0.
    // The expected error is still the one for the missing private key, so that check has to come
    // before the length check.
    TextStuffer ct_in(std::string(14, '\0'));
    EXPECT_Q8Z_FAIL(q8z_kem_recv_ciphertext(&ct_in.s, &empty.s), Q8Z_ERR_NULL);
    EXPECT_Q8Z_FAIL(q8z_kem_send_public_key(&out.s, &none.s), Q8Z_ERR_NULL);
    // Key generation writes the public key into a buffer the caller supplies through public_key,
    // and none is set yet.
    EXPECT_Q8Z_FAIL(q8z_kem_generate_keypair(&empty.s), Q8Z_ERR_NULL);
    // One buffer is a byte too short and the other a byte too long: sizes must match exactly, so a
    // larger buffer is refused too.
    Bytes small(kPk - 1), ct(kCt + 1);
    empty.s.public_key = blob_of(small);
    EXPECT_Q8Z_FAIL(q8z_kem_generate_keypair(&empty.s), Q8Z_ERR_SAFETY);
    // The ciphertext pointer is null, yet the size error is expected, so the public key's size
    // must be checked before the ciphertext is looked at.
    EXPECT_Q8Z_FAIL(q8z_kem_encapsulate(&empty.s, nullptr), Q8Z_ERR_SAFETY);
    Bytes pk(kPk);
    empty.s.public_key = blob_of(pk);
    q8z_blob ct_blob = blob_of(ct);
    EXPECT_Q8Z_FAIL(q8z_kem_encapsulate(&empty.s, &ct_blob), Q8Z_ERR_SAFETY);
    EXPECT_Q8Z_FAIL(q8z_kem_decapsulate(&empty.s, &ct_blob), Q8Z_ERR_SAFETY);
    // small and pk are destroyed before empty, so the blob must not still point at one of them
    // when ~State frees the state.
    empty.s.public_key = q8z_blob{};

    // A KEM operation that fails is reported; the public-key view is dropped all the same.
    g_fail = true;
    // The state is complete apart from the failing KEM functions, so the error can only come from
    // the key pair call itself.
    State failing(&kToyKem);
    OutStuffer msg;
    EXPECT_Q8Z_FAIL(q8z_kem_send_public_key(&msg.s, &failing.s), Q8Z_ERR_PQ_CRYPTO);
    EXPECT_EQ(failing.s.public_key.data, nullptr);
    // Both buffers have the exact sizes, 16 and 12, so the size checks pass and toy_enc is
    // reached.
    Bytes good_pk(kPk, 3), good_ct(kCt);
    failing.s.public_key = blob_of(good_pk);
    q8z_blob good_ct_blob = blob_of(good_ct);
    EXPECT_Q8Z_FAIL(q8z_kem_encapsulate(&failing.s, &good_ct_blob), Q8Z_ERR_PQ_CRYPTO);
    // After a failed encapsulation no secret may stay behind in the state, where a caller could
    // take it for a usable one.
    EXPECT_EQ(failing.s.shared_secret.data, nullptr);
    failing.s.public_key = q8z_blob{};

    // Freeing a null state counts as success, so cleanup code may call it without a test of its
    // own.
    EXPECT_EQ(q8z_kem_free(nullptr), 0);
    EXPECT_EQ(q8z_kem_group_free(nullptr), 0);
}

TEST_F(TlsKemTest, ChoiceRules) {
    const uint8_t kyber_suite[2] = {0xFF, 0x0C}, bike_suite[2] = {0xFF, 0x04}, other_suite[2] = {0xC0, 0x2F};
    // The order of a local list is its preference. In the peer lists below an id takes two bytes,
    // high byte first: 001c is round-3 Kyber, 0017 round-2 Kyber and 0001 BIKE1r1.
    const q8z_kem_params *r3_first[] = {&q8z_kyber_512_r3, &q8z_kyber_512_r2};
    const q8z_kem_params *r2_first[] = {&q8z_kyber_512_r2, &q8z_kyber_512_r3};
    const q8z_kem_params *bike_then_r3[] = {&q8z_bike1_l1_r1, &q8z_kyber_512_r3};
    const q8z_kem_params *bike_only[] = {&q8z_bike1_l1_r1, &q8z_bike_l1_r3};
    struct Case {
        const char *what;
        const uint8_t *suite;
        Bytes peer_ids;  // empty: choose without a peer list
        const q8z_kem_params *const *local;
        uint8_t local_count;
        const q8z_kem_params *chosen;  // null: no KEM fits
    } cases[] = {
        {"local r3 first", kyber_suite, from_hex("001c0017"), r3_first, 2, &q8z_kyber_512_r3},
        {"local r2 first, whatever the peer's order", kyber_suite, from_hex("001c0017"), r2_first, 2,
         &q8z_kyber_512_r2},
        {"peer lists only BIKE", kyber_suite, from_hex("0001000d0019"), r3_first, 2, nullptr},
        {"incompatible local KEM skipped", kyber_suite, from_hex("0001001c"), bike_then_r3, 2, &q8z_kyber_512_r3},
        {"BIKE suite", bike_suite, from_hex("001c00190001"), bike_only, 2, &q8z_bike1_l1_r1},
        {"suite without KEMs", other_suite, from_hex("001c"), r3_first, 2, nullptr},
        {"no local KEMs", kyber_suite, from_hex("001c"), nullptr, 0, nullptr},
        {"odd trailing byte ignored", kyber_suite, from_hex("001c00"), r2_first, 2, &q8z_kyber_512_r3},
    };
    // A KEM is chosen only if the suite allows it, the local list has it and the peer names it.
    // With peer ids 0001 001c and BIKE first locally, BIKE is known to both sides but the Kyber
    // suite rules it out, so round-3 Kyber wins. In 001c00 the last byte is half an id; 0017 is
    // absent, so the second local choice is taken.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        q8z_blob ids{};
        ASSERT_EQ(q8z_blob_init(&ids, c.peer_ids.data(), static_cast<uint32_t>(c.peer_ids.size())), 0);
        // Reset for each case so that a pointer from the case before cannot pass as this one's
        // result.
        const q8z_kem_params *chosen = nullptr;
        if (c.chosen != nullptr) {
            EXPECT_EQ(q8z_choose_kem_with_peer_pref_list(c.suite, &ids, c.local, c.local_count, &chosen), 0);
            EXPECT_EQ(chosen, c.chosen);
        } else {
            EXPECT_Q8Z_FAIL(q8z_choose_kem_with_peer_pref_list(c.suite, &ids, c.local, c.local_count, &chosen),
                            Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
        }
    }
    // A long peer list: every id counts (300 ids, the wanted one last).
    Bytes long_list;
    // These ids all have the high byte 0x10, so none matches a local KEM; the low byte wraps after
    // 255 and some ids repeat, which does no harm. With the last id the list has 300 entries in
    // 600 bytes, more than an 8-bit count or offset could hold.
    for (int i = 0; i < 299; ++i) {
        long_list.push_back(0x10);
        long_list.push_back(static_cast<uint8_t>(i));
    }
    long_list.push_back(0x00);
    long_list.push_back(0x1c);
    q8z_blob long_blob = blob_of(long_list);
    const q8z_kem_params *chosen = nullptr;
    EXPECT_EQ(q8z_choose_kem_with_peer_pref_list(kyber_suite, &long_blob, r3_first, 2, &chosen), 0);
    EXPECT_EQ(chosen, &q8z_kyber_512_r3);

    // Without a peer list: the first local KEM the suite allows.
    EXPECT_EQ(q8z_choose_kem_without_peer_pref_list(kyber_suite, bike_then_r3, 2, &chosen), 0);
    EXPECT_EQ(chosen, &q8z_kyber_512_r3);
    // Here the suite has a row but no local KEM is in it; the next check uses a suite with no row
    // at all. Both give the same error.
    EXPECT_Q8Z_FAIL(q8z_choose_kem_without_peer_pref_list(kyber_suite, bike_only, 2, &chosen),
                    Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
    EXPECT_Q8Z_FAIL(q8z_choose_kem_without_peer_pref_list(other_suite, r3_first, 2, &chosen),
                    Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);

    // Ids of the server's chosen KEM.
    const q8z_kem_params *kem = nullptr;
    EXPECT_EQ(q8z_get_kem_from_extension_id(0x0013, &kem), 0);
    EXPECT_EQ(kem, &q8z_sike_p434_r3);
    EXPECT_EQ(q8z_get_kem_from_extension_id(0x0018, &kem), 0);
    EXPECT_EQ(kem, &q8z_kyber_512_90s_r2);
    EXPECT_Q8Z_FAIL(q8z_get_kem_from_extension_id(0x0002, &kem), Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
    // Starting from true proves that the call writes false. A known suite with a foreign KEM is a
    // successful call with the answer false, while an unknown suite is an error.
    bool compatible = true;
    EXPECT_EQ(q8z_kem_check_kem_compatibility(kyber_suite, &q8z_sike_p434_r3, &compatible), 0);
    EXPECT_FALSE(compatible);
    EXPECT_Q8Z_FAIL(q8z_kem_check_kem_compatibility(other_suite, &q8z_kyber_512_r3, &compatible),
                    Q8Z_ERR_KEM_UNSUPPORTED_PARAMS);
}

TEST_F(TlsKemTest, GroupAndPreferenceTables) {
    const q8z_kem_group *groups[] = {
        &q8z_secp256r1_kyber_512_r3, &q8z_x25519_kyber_512_r3,   &q8z_secp256r1_bike_l1_r3,
        &q8z_x25519_bike_l1_r3,      &q8z_secp256r1_kyber_512_r2, &q8z_x25519_kyber_512_r2,
        &q8z_secp256r1_bike1_l1_r2,  &q8z_x25519_bike1_l1_r2,    &q8z_secp256r1_sike_p434_r3,
        &q8z_x25519_sike_p434_r3,
    };
    // groups and ids are parallel arrays matched by index. A change to the group count stops the
    // build here until groups is brought in line; ids must be extended by hand in the same order.
    static_assert(sizeof(groups) / sizeof(groups[0]) == Q8Z_KEM_GROUPS_COUNT);
    const uint16_t ids[] = {0x2F3A, 0x2F39, 0x2F38, 0x2F37, 0x2F0F, 0x2F26, 0x2F23, 0x2F28, 0x2F1F, 0x2F27};
    for (size_t i = 0; i < Q8Z_KEM_GROUPS_COUNT; ++i) {
        const q8z_kem_group *g = groups[i];
        SCOPED_TRACE(g->name);
        EXPECT_EQ(g->iana_id, ids[i]);
        // The sizes follow the key_share encoding.
        EXPECT_EQ(g->client_share_size, 2 + g->curve->share_size + 2 + g->kem->public_key_length);
        EXPECT_EQ(g->server_share_size, 2 + g->curve->share_size + 2 + g->kem->ciphertext_length);
        // rfind with position 0 can only match at the start, so this is a starts-with test.
        const std::string curve_prefix = std::string(g->curve->name) + "_";
        EXPECT_EQ(std::string(g->name).rfind(curve_prefix, 0), 0u);
    }
    // By the formula above: 2 + 32 + 2 + 800 = 836 for the x25519 client share, and 2 + 65 + 2 +
    // 768 = 837 for the secp256r1 server share.
    EXPECT_EQ(q8z_x25519_kyber_512_r3.client_share_size, 836);
    EXPECT_EQ(q8z_secp256r1_kyber_512_r3.server_share_size, 837);
    // The list of every group, secp256r1 first, each curve's KEMs as bike r3, sike, kyber r3,
    // bike1 r2, kyber r2.
    std::string all;
    for (const q8z_kem_group *g : ALL_SUPPORTED_KEM_GROUPS) all += std::string(g->name) + " ";
    EXPECT_EQ(all,
              "secp256r1_bike-l1-r3 secp256r1_sike-p434-r3 secp256r1_kyber-512-r3 secp256r1_bike-1l1fo-r2 "
              "secp256r1_kyber-512-r2 x25519_bike-l1-r3 x25519_sike-p434-r3 x25519_kyber-512-r3 "
              "x25519_bike-1l1fo-r2 x25519_kyber-512-r2 ");

    // Suite rows.
    const q8z_iana_to_kem *row = nullptr;
    const uint8_t sike_suite[2] = {0xFF, 0x08};
    ASSERT_EQ(q8z_cipher_suite_to_kem(sike_suite, &row), 0);
    // The address is compared, so the lookup must return the table's own row and not an equal
    // copy.
    EXPECT_EQ(row, &kem_mapping[1]);
    ASSERT_EQ(row->kem_count, 2);
    EXPECT_EQ(row->kems[0], &q8z_sike_p503_r1);

    // Preference lists.
    auto kem_names = [](const q8z_kem_preferences &p) {
        std::string s;
        for (uint8_t i = 0; i < p.kem_count; ++i) s += std::string(p.kems[i]->name) + " ";
        return s;
    };
    auto group_names = [](const q8z_kem_preferences &p) {
        std::string s;
        for (uint8_t i = 0; i < p.tls13_kem_group_count; ++i) s += std::string(p.tls13_kem_groups[i]->name) + " ";
        return s;
    };
    EXPECT_EQ(kem_names(q8z_kem_preferences_null), "");
    EXPECT_EQ(kem_names(q8z_kem_preferences_pq_tls_1_0_2019_06), "BIKE1r1-Level1 SIKEp503r1-KEM ");
    EXPECT_EQ(kem_names(q8z_kem_preferences_pq_tls_1_0_2020_02),
              "BIKE1r2-Level1 SIKEp434r3-KEM BIKE1r1-Level1 SIKEp503r1-KEM ");
    EXPECT_EQ(kem_names(q8z_kem_preferences_pq_tls_1_0_2020_07),
              "kyber512r2 BIKE1r2-Level1 SIKEp434r3-KEM BIKE1r1-Level1 SIKEp503r1-KEM ");
    EXPECT_EQ(kem_names(q8z_kem_preferences_pq_sike_test_tls_1_0_2019_11), "SIKEp503r1-KEM ");
    EXPECT_EQ(kem_names(q8z_kem_preferences_pq_sike_test_tls_1_0_2020_02), "SIKEp434r3-KEM SIKEp503r1-KEM ");
    // The 2020_12 list keeps the KEMs of 2020_07 and adds TLS 1.3 groups; 2020_07 itself has none,
    // as checked further down.
    EXPECT_EQ(kem_names(q8z_kem_preferences_pq_tls_1_0_2020_12), kem_names(q8z_kem_preferences_pq_tls_1_0_2020_07));
    EXPECT_EQ(group_names(q8z_kem_preferences_pq_tls_1_0_2020_12),
              "x25519_kyber-512-r2 secp256r1_kyber-512-r2 x25519_bike-1l1fo-r2 secp256r1_bike-1l1fo-r2 "
              "x25519_sike-p434-r3 secp256r1_sike-p434-r3 ");
    EXPECT_EQ(kem_names(q8z_kem_preferences_pq_tls_1_0_2021_05),
              "kyber512r3 BIKEr3-Level1 kyber512r2 BIKE1r2-Level1 SIKEp434r3-KEM BIKE1r1-Level1 SIKEp503r1-KEM ");
    EXPECT_EQ(group_names(q8z_kem_preferences_pq_tls_1_0_2021_05),
              "x25519_kyber-512-r3 secp256r1_kyber-512-r3 x25519_bike-l1-r3 secp256r1_bike-l1-r3 "
              "x25519_kyber-512-r2 secp256r1_kyber-512-r2 x25519_bike-1l1fo-r2 secp256r1_bike-1l1fo-r2 "
              "x25519_sike-p434-r3 secp256r1_sike-p434-r3 ");
    EXPECT_EQ(group_names(q8z_kem_preferences_pq_tls_1_0_2020_07), "");

    // 0x2F39 is x25519 with round-3 Kyber, which only the later of these two lists holds; 0x2F26
    // is x25519 with round-2 Kyber. A null preference list includes nothing and is not an error.
    EXPECT_TRUE(q8z_kem_preferences_includes_tls13_kem_group(&q8z_kem_preferences_pq_tls_1_0_2021_05, 0x2F39));
    EXPECT_FALSE(q8z_kem_preferences_includes_tls13_kem_group(&q8z_kem_preferences_pq_tls_1_0_2020_12, 0x2F39));
    EXPECT_TRUE(q8z_kem_preferences_includes_tls13_kem_group(&q8z_kem_preferences_pq_tls_1_0_2020_12, 0x2F26));
    EXPECT_FALSE(q8z_kem_preferences_includes_tls13_kem_group(nullptr, 0x2F39));
}

TEST_F(TlsKemTest, EveryRowRoundTrips) {
    for (const q8z_kem_params *kem : {&q8z_kyber_512_r3, &q8z_kyber_512_r2, &q8z_kyber_512_90s_r2, &q8z_bike1_l1_r1,
                                      &q8z_bike1_l1_r2, &q8z_bike_l1_r3, &q8z_sike_p503_r1, &q8z_sike_p434_r3}) {
        SCOPED_TRACE(kem->name);
        // TLS 1.3 roles this time: the client's key share carries the public key.
        State client(kem), server(kem);
        OutStuffer share;
        ASSERT_EQ(q8z_kem_send_public_key(&share.s, &client.s), 0) << q8z_strerror_name(q8z_errno);
        EXPECT_EQ(client.s.private_key.size, kem->private_key_length);
        ASSERT_EQ(q8z_kem_recv_public_key(&share.s, &server.s), 0);
        OutStuffer answer;
        ASSERT_EQ(q8z_kem_send_ciphertext(&answer.s, &server.s), 0);
        // Kept because the client's read consumes the message, and the same ciphertext is altered
        // and sent again below.
        const Bytes ct = answer.unread();
        EXPECT_EQ(ct.size(), 2u + kem->ciphertext_length);
        ASSERT_EQ(q8z_kem_recv_ciphertext(&answer.s, &client.s), 0);
        EXPECT_EQ(client.s.shared_secret.size, kem->shared_secret_length);
        EXPECT_EQ(blob_bytes(client.s.shared_secret), blob_bytes(server.s.shared_secret));

        // An altered ciphertext still decapsulates, to another secret (implicit rejection);
        // BIKE1r1-Level1 refuses it instead.
        Bytes altered = ct;
        // Index 10 lies behind the two length bytes, so it is ciphertext byte 8. The length stays
        // right, which means the KEM itself has to notice the flipped bit.
        altered[10] ^= 1;
        TextStuffer in(std::string(altered.begin(), altered.end()));
        // The second ciphertext goes to the same client state and replaces its shared secret, so
        // the good one is saved first.
        const Bytes good_secret = blob_bytes(client.s.shared_secret);
        if (kem == &q8z_bike1_l1_r1) {
            EXPECT_Q8Z_FAIL(q8z_kem_recv_ciphertext(&in.s, &client.s), Q8Z_ERR_PQ_CRYPTO);
            continue;
        }
        ASSERT_EQ(q8z_kem_recv_ciphertext(&in.s, &client.s), 0);
        EXPECT_NE(blob_bytes(client.s.shared_secret), good_secret);
    }
    // A round-3 ciphertext length of 736 (the round-2 length) is refused before decapsulation.
    State r3(&q8z_kyber_512_r3);
    OutStuffer share;
    ASSERT_EQ(q8z_kem_send_public_key(&share.s, &r3.s), 0);
    // 02e0 is 736, and 736 filler bytes really follow, so the message is consistent in itself.
    // Only the comparison with round-3 Kyber's 768 can refuse it.
    Bytes short_ct = from_hex("02e0");
    short_ct.resize(2 + 736, 7);
    TextStuffer in(std::string(short_ct.begin(), short_ct.end()));
    EXPECT_Q8Z_FAIL(q8z_kem_recv_ciphertext(&in.s, &r3.s), Q8Z_ERR_BAD_MESSAGE);

    // A hybrid group's state frees its KEM keys and its curve key.
    q8z_kem_group_state group{};
    group.kem_group = &q8z_x25519_kyber_512_r3;
    group.kem_keys.kem = q8z_x25519_kyber_512_r3.kem;
    group.ecc_params.negotiated_curve = q8z_x25519_kyber_512_r3.curve;
    ASSERT_EQ(q8z_ecc_evp_generate_ephemeral_key(&group.ecc_params), 0);
    OutStuffer out;
    // Called for its side effect: it leaves a KEM private key in the state for the free to
    // release.
    ASSERT_EQ(q8z_kem_send_public_key(&out.s, &group.kem_keys), 0);
    ASSERT_EQ(q8z_kem_group_free(&group), 0);
    EXPECT_EQ(group.kem_keys.private_key.data, nullptr);
    EXPECT_EQ(group.ecc_params.evp_pkey, nullptr);
    // The free releases keys only; the pointer to the curve's table entry stays.
    EXPECT_EQ(group.ecc_params.negotiated_curve, &q8z_ecc_curve_x25519);
}

}  // namespace
