// The end-to-end channel between our own two ends: handshake shape, record sizes, out-of-order
// opening, refusal of replayed and tampered records, the sequence window and the framing.
#include "orv/e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "e2e_test_util.h"
#include "orv/bytes.h"

namespace orv {
namespace {

using e2e_test::bytes;

// The build supplies ORV_TEST_PKI_DIR as a string literal. The tests read the certificates and
// keys beneath it by fixed names.
const std::string kPki = ORV_TEST_PKI_DIR;

// The key is firmware.key for whichever certificate is named, so each certificate passed here has
// to carry that key's public half. A failure is thrown, because gtest's ASSERT macros cannot
// return from a function that has a result; gtest then reports the exception as a failed test.
SslCtxPtr server_ctx(const std::string& cert = "firmware.crt") {
  auto ctx = e2e_server_context(kPki + "/" + cert, kPki + "/firmware.key");
  if (!ctx) throw std::runtime_error(ctx.error().message());
  return std::move(*ctx);
}

SslCtxPtr client_ctx(const std::string& ca = "owner.crt") {
  auto ctx = e2e_client_context(kPki + "/" + ca);
  if (!ctx) throw std::runtime_error(ctx.error().message());
  return std::move(*ctx);
}

E2eChannel channel(SSL_CTX* ctx, E2eRole role) {
  auto ch = E2eChannel::create(ctx, role);
  if (!ch) throw std::runtime_error(ch.error().message());
  return std::move(*ch);
}

// Gives each test a freshly connected pair. The members are built in declaration order, so both
// contexts exist before the channel initialisers call get() on them, and the channels are
// destroyed first. Keep the contexts above the channels.
class E2eChannelTest : public ::testing::Test {
 protected:
  // The helper throws if any step fails, so a test body runs only with both ends established. The
  // Finished message has by then used number 0 in each direction, which is why the tests count
  // records from 1.
  void SetUp() override { e2e_test::handshake(client_, server_); }
  SslCtxPtr sctx_ = server_ctx();
  SslCtxPtr cctx_ = client_ctx();
  E2eChannel client_ = channel(cctx_.get(), E2eRole::client);
  E2eChannel server_ = channel(sctx_.get(), E2eRole::server);
};

// The last server flight is exactly ChangeCipherSpec (6 bytes) and Finished (45 bytes), as the
// clients expect, for the suites the clients offer.
TEST(E2eHandshake, FlightsAndSuiteForEachClientOffer) {
  struct Case {
    const char* offer;
    bool tickets;
    const char* expected;
  };
  const Case cases[] = {
      // the daemon's and shell's only suite, tickets off
      {"AES128-GCM-SHA256", false, "AES128-GCM-SHA256"},
      // the provider's default list, tickets left on: the server still sends none
      {"DEFAULT", true, "ECDHE-RSA-AES128-GCM-SHA256"},
  };
  // One server context serves both offers, while the client context is made anew for each case
  // because the case alters its cipher list and options.
  auto sctx = server_ctx();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    auto cctx = client_ctx();
    ASSERT_EQ(SSL_CTX_set_cipher_list(cctx.get(), c.offer), 1);
    // With the option cleared the client offers ticket support again. A server that answered it
    // would add a NewSessionTicket message to its last flight, and the 51-byte check below would
    // fail.
    if (c.tickets) SSL_CTX_clear_options(cctx.get(), SSL_OP_NO_TICKET);
    auto client = channel(cctx.get(), E2eRole::client);
    auto server = channel(sctx.get(), E2eRole::server);
    EXPECT_FALSE(client.established());
    const auto f = e2e_test::handshake(client, server);
    EXPECT_GT(f.hello, 0u);
    EXPECT_GT(f.server_hello, 0u);
    EXPECT_GT(f.key_exchange, 0u);
    // 51 is 6 + 45. ChangeCipherSpec is a 5-byte header and 1 byte. Finished is a 5-byte header,
    // an 8-byte explicit nonce, 16 bytes of message (4 of header, 12 of verify data) and a 16-byte
    // tag.
    EXPECT_EQ(f.finished, 51u);
    EXPECT_EQ(client.cipher_name(), c.expected);
    EXPECT_EQ(server.cipher_name(), c.expected);
    EXPECT_EQ(client.next_write_seq(), 1u);
    EXPECT_EQ(client.next_read_seq(), 1u);
    EXPECT_EQ(server.next_write_seq(), 1u);
    // A finished handshake takes no more steps.
    auto again = client.handshake({});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, E2eErrc::already_established);
  }
}

TEST(E2eHandshake, UntrustedFirmwareCertificateFails) {
  struct Case {
    const char* ca;
    const char* firmware;
  };
  const Case cases[] = {
      {"ca.crt", "firmware.crt"},             // client trusts the wrong CA
      {"owner.crt", "firmware-foreign.crt"},  // firmware certified by another owner
      {"owner.crt", "firmware-expired.crt"},  // stock verification refuses expired certificates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware);
    auto sctx = server_ctx(c.firmware);
    auto cctx = client_ctx(c.ca);
    auto client = channel(cctx.get(), E2eRole::client);
    auto server = channel(sctx.get(), E2eRole::server);
    // The exception comes from the test helper, which turns the error of the failing step into a
    // throw. The checks after it look at the state that the failure leaves in the client.
    EXPECT_THROW(e2e_test::handshake(client, server), std::runtime_error);
    EXPECT_FALSE(client.established());
    // The failure is permanent: another handshake call reports handshake_failed again and does not
    // start afresh, while sealing reports not_established.
    auto later = client.handshake({});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, E2eErrc::handshake_failed);
    EXPECT_EQ(client.seal(bytes("x")).error().code, E2eErrc::not_established);
  }
}

// The caller's verify callback decides: one that tolerates expiry lets the expired firmware in.
TEST(E2eHandshake, CallerVerifyCallbackIsHonoured) {
  auto sctx = server_ctx("firmware-expired.crt");
  auto cctx = client_ctx();
  // This has to come before the channel is created, since OpenSSL copies the verify settings from
  // the context into each new SSL object. Returning 1 for expiry lets verification go on; any
  // other problem keeps OpenSSL's own verdict in ok.
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int ok, X509_STORE_CTX* store) -> int {
                       if (X509_STORE_CTX_get_error(store) == X509_V_ERR_CERT_HAS_EXPIRED) return 1;
                       return ok;
                     });
  auto client = channel(cctx.get(), E2eRole::client);
  auto server = channel(sctx.get(), E2eRole::server);
  EXPECT_NO_THROW(e2e_test::handshake(client, server));
}

TEST(E2eHandshake, GarbageFromPeerFailsCleanly) {
  auto sctx = server_ctx();
  auto server = channel(sctx.get(), E2eRole::server);
  // The first byte, 'G', is not a TLS record type, so the server refuses the input in its first
  // step. The error must also carry a detail text, not just a code.
  auto r = server.handshake(bytes("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, E2eErrc::handshake_failed);
  EXPECT_FALSE(r.error().detail.empty());
}

TEST(E2eHandshake, NullContextRefused) {
  auto r = E2eChannel::create(nullptr, E2eRole::client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, E2eErrc::invalid_argument);
}

TEST(E2eHandshake, MissingFilesNamedInError) {
  auto s = e2e_server_context(kPki + "/missing.crt", kPki + "/firmware.key");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().detail.find("missing.crt"), std::string::npos);
  auto k = e2e_server_context(kPki + "/firmware.crt", kPki + "/server.key");  // key of another cert
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().code, E2eErrc::invalid_argument);
  auto c = e2e_client_context(kPki + "/missing.crt");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().detail.find("missing.crt"), std::string::npos);
}

// Sizes: the body is the plaintext plus 24; the encrypted request adds its 28-byte prefix.
TEST_F(E2eChannelTest, RecordSizesAndRoundTripBothWays) {
  struct Case {
    size_t plain;
    size_t enc_request;
  };
  // Each second value is the plain size + 24 + 28: for 100 bytes that is 152. The list covers the
  // empty record and 16384 bytes, the largest plaintext TLS allows in one record.
  const Case cases[] = {{0, 52}, {1, 53}, {100, 152}, {8928, 8980}, {16384, 16436}};
  // Each pass seals one record in each direction, so this single counter gives the expected number
  // for both ends.
  uint64_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    std::vector<uint8_t> plain(c.plain);
    // The pattern depends on position and on size, so shifted bytes or remains of an earlier
    // record would show. For size 100 it starts 100, 107, 114, and it wraps at 256.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + c.plain);
    auto sealed = client_.seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->seq, seq);
    // The 24 extra bytes are the 8-byte explicit nonce and the 16-byte GCM tag. With the 5-byte
    // TLS header, 100 bytes of plaintext make a record of 129.
    EXPECT_EQ(sealed->record.size(), kTlsHeaderSize + c.plain + 24);
    EXPECT_EQ(sealed->body().size(), c.plain + 24);
    EXPECT_EQ(sealed->record[0], kTlsApplicationData);

    std::vector<uint8_t> wire;
    WireWriter w(wire);
    // The 28-byte prefix is two 8-byte sequence numbers followed by three 4-byte fields, the first
    // of them the body length. The TLS header is not sent, so the receiver opens the body with the
    // number taken from the prefix.
    E2eEncRecord{sealed->seq, sealed->read_seq, 24, 0, sealed->body()}.write(w);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(wire.size(), c.enc_request);
    auto parsed = E2eEncRecord::parse(wire);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->write_seq, seq);
    auto opened = server_.open_body(parsed->body, parsed->write_seq);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->plaintext, plain);

    // And back: the reply framing carries the server's sequence number after the body.
    auto reply = server_.seal(plain);
    ASSERT_TRUE(reply);
    std::vector<uint8_t> rwire;
    WireWriter rw(rwire);
    E2eReplyRecord{reply->body(), reply->seq}.write(rw);
    EXPECT_EQ(rwire.size(), c.plain + 24 + 8);
    auto rparsed = E2eReplyRecord::parse(rwire);
    ASSERT_TRUE(rparsed) << rparsed.error().message();
    auto ropened = client_.open_body(rparsed->body, rparsed->seq);
    ASSERT_TRUE(ropened) << ropened.error().message();
    EXPECT_EQ(ropened->plaintext, plain);
    EXPECT_EQ(client_.next_read_seq(), seq + 1);
    ++seq;
  }
}

TEST_F(E2eChannelTest, OversizedPlaintextAndBadTypeRefused) {
  std::vector<uint8_t> big(kE2eMaxPlaintext + 1);
  // The size and type checks run before a sequence number is taken. If a refused seal used one up,
  // the next good record would be number 2 and the peer's window would wait at the gap.
  EXPECT_EQ(client_.seal(big).error().code, E2eErrc::record_too_large);
  EXPECT_EQ(client_.seal(bytes("x"), 99).error().code, E2eErrc::bad_record_type);
  EXPECT_EQ(client_.next_write_seq(), 1u);  // nothing was used up
}

TEST_F(E2eChannelTest, OutOfOrderOpeningAndReplayRefusal) {
  std::vector<E2eSealed> records;
  for (int i = 0; i < 6; ++i) {
    auto s = server_.seal(bytes("reply " + std::to_string(i)));
    ASSERT_TRUE(s);
    records.push_back(std::move(*s));
  }
  // Open in the order 4, 2, 6, 1, 5, 3 (sequence numbers are 1-based).
  for (int idx : {3, 1, 5, 0, 4, 2}) {
    // The caller names the sequence number, so records can be opened in whatever order they
    // arrive. Index 3 holds number 4, because the handshake used number 0 and the first reply has
    // 1.
    auto o = client_.open(records[idx].record, records[idx].seq);
    ASSERT_TRUE(o) << idx << ": " << o.error().message();
    EXPECT_EQ(o->plaintext, bytes("reply " + std::to_string(idx)));
    EXPECT_EQ(o->seq, records[idx].seq);
  }
  // The start moves only over an unbroken run of opened numbers. After 4, 2 and 6 it is still 1;
  // opening 1 takes it to 3, 5 leaves it there, and 3 closes the last gap and takes it to 7.
  EXPECT_EQ(client_.read_window().start(), 7u);
  // Replays are refused, whether the window has moved past them or not.
  auto old = client_.open(records[0].record, records[0].seq);
  EXPECT_EQ(old.error().code, E2eErrc::below_window);
  auto s7 = server_.seal(bytes("seven"));
  auto s8 = server_.seal(bytes("eight"));
  ASSERT_TRUE(s7 && s8);
  // Opening 8 before 7 holds the window start at 7, so the repeat of 8 is found by its mark and
  // gives already_processed. Had 7 been opened first, the start would have passed 8 and the answer
  // would be below_window.
  ASSERT_TRUE(client_.open(s8->record, s8->seq));
  EXPECT_EQ(client_.open(s8->record, s8->seq).error().code, E2eErrc::already_processed);
  EXPECT_TRUE(client_.open(s7->record, s7->seq));
}

// Each kind of damage is refused, and the refusal leaves the channel able to open the genuine
// record afterwards.
TEST_F(E2eChannelTest, TamperedRecordsRefused) {
  auto sealed = client_.seal(bytes("transfer 100 to alice"));
  ASSERT_TRUE(sealed);
  const auto& rec = sealed->record;
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    uint64_t seq;
    E2eErrc expected;
  };
  // Returns a copy of the record with the lowest bit of one byte inverted, leaving the genuine
  // record intact for the final check.
  auto flip = [&](size_t at) {
    auto r = rec;
    r[at] ^= 0x01;
    return r;
  };
  auto truncated = rec;
  // The header still states the old length, so the record is refused for disagreeing with itself
  // before any decryption.
  truncated.pop_back();
  auto bad_version = rec;
  // Byte 2 is the low byte of the version: TLS 1.2 is 03 03, and this makes it 03 01.
  bad_version[2] = 0x01;
  std::vector<uint8_t> as_handshake = rec;
  as_handshake[0] = 22;
  std::vector<uint8_t> short_body(rec.begin(), rec.begin() + kTlsHeaderSize + 10);
  // The length field is set to the real 10 bytes, so the header agrees with the record and only
  // the 24-byte minimum for nonce and tag can refuse it.
  short_body[3] = 0;
  short_body[4] = 10;
  const Case cases[] = {
      {"nonce bit", flip(kTlsHeaderSize), sealed->seq, E2eErrc::bad_record_mac},
      {"ciphertext bit", flip(kTlsHeaderSize + 8), sealed->seq, E2eErrc::bad_record_mac},
      {"tag bit", flip(rec.size() - 1), sealed->seq, E2eErrc::bad_record_mac},
      {"other sequence number", rec, sealed->seq + 1, E2eErrc::bad_record_mac},
      {"other record type", as_handshake, sealed->seq, E2eErrc::bad_record_type},
      {"length mismatch", truncated, sealed->seq, E2eErrc::malformed_record},
      {"version", bad_version, sealed->seq, E2eErrc::bad_record_version},
      {"body shorter than nonce and tag", short_body, sealed->seq, E2eErrc::malformed_record},
      {"header only", std::vector<uint8_t>(rec.begin(), rec.begin() + 3), sealed->seq,
       E2eErrc::malformed_record},
  };
  // All cases run against the same server channel. A refused record must not mark its number as
  // used, or the genuine record opened after the loop would be turned away as a replay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = server_.open(c.record, c.seq);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().code, c.expected);
  }
  // Without a header the type is still bound to the record.
  EXPECT_EQ(server_.open_body(sealed->body(), sealed->seq, 22).error().code,
            E2eErrc::bad_record_mac);
  auto ok = server_.open(rec, sealed->seq);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->plaintext, bytes("transfer 100 to alice"));
  // Another type opens when the caller expects it.
  auto alert = client_.seal(bytes("\x01\x00"), 21);
  ASSERT_TRUE(alert);
  auto opened = server_.open(alert->record, alert->seq, 21);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->type, 21);
}

// Sealing into the caller's buffer and opening in place give the records and plaintexts the
// copying forms give: each form opens the other's records, at every size.
TEST_F(E2eChannelTest, InPlaceFormsMatchTheCopyingForms) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, kE2eMaxPlaintext}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<uint8_t> body(n + kE2eOverhead);
    auto numbers = client_.seal_body_into(plain, body);
    ASSERT_TRUE(numbers) << numbers.error().message();
    EXPECT_EQ(get_be64(body.data()), numbers->seq);  // the explicit nonce is the number
    auto copied = server_.open_body(body, numbers->seq);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->plaintext, plain);

    auto reply = server_.seal(plain);
    ASSERT_TRUE(reply);
    // Opening in place overwrites its input, so it works on a writable copy of the sealed body.
    std::vector<uint8_t> in_place(reply->body().begin(), reply->body().end());
    auto opened = client_.open_body_in_place(in_place, reply->seq);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->seq, reply->seq);
    // The plaintext is not moved to the front: the result is a view into the caller's buffer just
    // past the 8-byte nonce, so the buffer must outlive it.
    EXPECT_EQ(opened->plaintext.data(), in_place.data() + kE2eNonceSize);
    EXPECT_TRUE(std::ranges::equal(opened->plaintext, plain));
  }
}

// In place, a refusal before decryption leaves the buffer as it was and one after it wipes the
// unauthenticated plaintext; either way the channel still opens the genuine record. A body that
// does not fit, or overlaps its plaintext, uses no sequence number.
TEST_F(E2eChannelTest, InPlaceRefusals) {
  // Four bytes of plaintext need a body of exactly 28, and this one has 29. A buffer that is too
  // large is refused as well, not only one that is too small.
  std::vector<uint8_t> body(5 + kE2eOverhead);
  EXPECT_EQ(client_.seal_body_into(bytes("four"), body).error().code, E2eErrc::invalid_argument);
  std::vector<uint8_t> room(40);
  // 16 bytes of plaintext need 40 bytes of body, which is just what room holds. The size is
  // therefore right, and only the overlap can cause the refusal.
  const std::span<const uint8_t> inside(room.data() + 2, 16);
  EXPECT_EQ(client_.seal_body_into(inside, std::span<uint8_t>(room)).error().code, E2eErrc::invalid_argument);
  EXPECT_EQ(client_.next_write_seq(), 1u);

  auto sealed = server_.seal(bytes("the genuine reply"));
  ASSERT_TRUE(sealed);
  const std::vector<uint8_t> genuine(sealed->body().begin(), sealed->body().end());
  const size_t n = genuine.size() - kE2eOverhead;

  auto tampered = genuine;
  tampered.back() ^= 0x01;
  auto refused = client_.open_body_in_place(tampered, sealed->seq);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, E2eErrc::bad_record_mac);
  // The checked range starts after the 8-byte nonce and covers the 17 plaintext bytes, leaving out
  // the tag. Zeros there show that decrypted but unauthenticated data does not stay with the
  // caller.
  EXPECT_TRUE(std::all_of(tampered.begin() + kE2eNonceSize, tampered.begin() + kE2eNonceSize + n,
                          [](uint8_t b) { return b == 0; }));

  auto early = genuine;
  EXPECT_FALSE(client_.open_body_in_place(early, sealed->seq + 70000));  // far outside the window
  EXPECT_EQ(early, genuine);
  EXPECT_EQ(client_.open_body_in_place(early, sealed->seq, 99).error().code, E2eErrc::bad_record_type);
  EXPECT_EQ(early, genuine);

  auto opened = client_.open_body_in_place(early, sealed->seq);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(std::ranges::equal(opened->plaintext, bytes("the genuine reply")));
  // The successful opening turned the early buffer into plaintext, so the replay needs a new copy
  // of the sealed body. Its number is already below the window, so it is refused before decryption
  // and the copy stays unchanged.
  auto again = genuine;
  EXPECT_FALSE(client_.open_body_in_place(again, sealed->seq));  // a replay
  EXPECT_EQ(again, genuine);
}

TEST_F(E2eChannelTest, OversizedBodyRefusedBeforeDecryption) {
  std::vector<uint8_t> body(kE2eMaxBody + 1);
  // The body is all zeros and could not authenticate, so getting record_too_large shows that the
  // size is checked first. The empty body likewise fails the minimum size.
  EXPECT_EQ(server_.open_body(body, 1).error().code, E2eErrc::record_too_large);
  EXPECT_EQ(server_.open_body({}, 1).error().code, E2eErrc::malformed_record);
}

TEST_F(E2eChannelTest, ConcurrentSealsUseDistinctNumbers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::vector<E2eSealed>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread appends only to its
    // own out[t], and the outer vector is not resized, so the test needs no lock of its own. A
    // failed seal leaves that list short, which the size check catches after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto s = client_.seal(bytes(std::to_string(t) + ":" + std::to_string(i)));
        if (s) out[t].push_back(std::move(*s));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every record got its own number, 1 to 200 without a gap, and each opens.
  std::vector<E2eSealed*> all;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(out[t].size(), static_cast<size_t>(kEach));
    for (auto& s : out[t]) all.push_back(&s);
  }
  // Records are opened in number order because the window spans 128 numbers and there are 200
  // records. Opening number 200 early would move the start to 73 and shut out the lower ones. The
  // pointers stay valid because the lists no longer change.
  std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  for (size_t i = 0; i < all.size(); ++i) {
    // After sorting, this one comparison finds both duplicates and gaps: numbers 1, 2, 2, 4 would
    // fail at index 2, where 3 is expected.
    EXPECT_EQ(all[i]->seq, i + 1);
    auto o = server_.open(all[i]->record, all[i]->seq);
    ASSERT_TRUE(o) << o.error().message();
  }
}

TEST_F(E2eChannelTest, MovedChannelKeepsItsStateAndTheOldNameRefuses) {
  E2eChannel moved = std::move(client_);
  auto sealed = moved.seal(bytes("after move"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(server_.open(sealed->record, sealed->seq));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from object must fail cleanly
  EXPECT_EQ(client_.seal(bytes("x")).error().code, E2eErrc::not_established);
  EXPECT_FALSE(client_.established());
  EXPECT_EQ(client_.open(sealed->record, sealed->seq).error().code, E2eErrc::not_established);
  // A moved-from channel reports not_established here too, and not already_established, although
  // it had completed a handshake before the move.
  EXPECT_EQ(client_.handshake({}).error().code, E2eErrc::not_established);
}

TEST(E2eChannelState, RecordsBeforeHandshakeRefused) {
  auto cctx = client_ctx();
  auto client = channel(cctx.get(), E2eRole::client);
  EXPECT_EQ(client.seal(bytes("early")).error().code, E2eErrc::not_established);
  // 40 bytes is enough for a nonce and a tag, so the refusal comes from the channel's state and
  // not from the body's size.
  std::vector<uint8_t> body(40);
  EXPECT_EQ(client.open_body(body, 1).error().code, E2eErrc::not_established);
}

// ---------------------------------------------------------------------------------------------
// Sequence window

TEST(E2eSeqWindow, Cases) {
  // One number offered to the window. An empty error means that it must be accepted.
  struct Step {
    uint64_t n;
    std::optional<E2eErrc> error;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint64_t start_after;
  };
  // From a start of 1, numbers up to 1024 are accepted, 1025 to 65536 are above_window and larger
  // ones are window_failure. Accepting a number past the end slides the window so that it becomes
  // the last of 128: 200 gives a start of 200 - 127 = 73, and 1024 gives 897.
  const Case cases[] = {
      {"one, then one again", {{1, {}}, {1, E2eErrc::below_window}}, 2},
      {"three two one", {{3, {}}, {2, {}}, {1, {}}}, 4},
      {"two twice", {{2, {}}, {2, E2eErrc::already_processed}}, 1},
      {"zero", {{0, E2eErrc::below_window}}, 1},
      {"1024 slides", {{1024, {}}}, 897},
      {"1025 above", {{1025, E2eErrc::above_window}}, 1},
      {"65536 above", {{65536, E2eErrc::above_window}}, 1},
      {"65537 unhandled", {{65537, E2eErrc::window_failure}}, 1},
      {"200 drops 5", {{5, {}}, {200, {}}, {5, E2eErrc::below_window}}, 73},
      {"slide by 128", {{128, {}}, {256, {}}, {255, {}}}, 129},
      {"far beyond", {{std::numeric_limits<uint64_t>::max(), E2eErrc::window_failure}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    E2eSeqWindow w;
    for (const Step& s : c.steps) {
      // check must give the same verdict as accept without recording anything. If it marked the
      // number, the accept that follows would refuse it as a duplicate.
      const auto checked = w.check(s.n);
      const auto r = w.accept(s.n);
      ASSERT_EQ(checked.has_value(), r.has_value()) << s.n;
      if (s.error) {
        ASSERT_FALSE(r) << s.n;
        EXPECT_EQ(r.error(), *s.error) << s.n;
      } else {
        ASSERT_TRUE(r) << s.n << " " << e2e_errc_text(r.error());
        EXPECT_TRUE(w.seen(s.n));
      }
    }
    // Refused numbers must leave the start alone: after 1025 is turned away it is still 1.
    EXPECT_EQ(w.start(), c.start_after);
  }
}

TEST(E2eSeqWindow, MarksAfterSlide) {
  E2eSeqWindow w;
  ASSERT_TRUE(w.accept(1024));
  EXPECT_EQ(w.start(), 897u);
  EXPECT_TRUE(w.seen(1024));
  // The jump is longer than the window, so no old mark may survive in the reused space. A stale
  // mark would make a genuine record look like a replay.
  for (uint64_t n = 897; n < 1024; ++n) EXPECT_FALSE(w.seen(n)) << n;
  // The window never wraps: near the top, the last number is refused.
  E2eSeqWindow top(std::numeric_limits<uint64_t>::max() - 2);
  EXPECT_TRUE(top.accept(std::numeric_limits<uint64_t>::max() - 1));
  EXPECT_EQ(top.accept(std::numeric_limits<uint64_t>::max()).error(), E2eErrc::window_failure);
}

// ---------------------------------------------------------------------------------------------
// Framing and error texts

TEST(E2eFraming, InitMessage) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  E2eInitMsg{0x11223344, 1}.write(w);
  // The first field is written low byte first. The whole message is exactly 8 bytes, so the parser
  // refuses both 9 and 7 below.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x01, 0, 0, 0}));
  auto m = E2eInitMsg::parse(out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app_id, 0x11223344u);
  EXPECT_EQ(m->master, 1);
  out.push_back(0);
  EXPECT_FALSE(E2eInitMsg::parse(out));
  EXPECT_FALSE(E2eInitMsg::parse(std::span<const uint8_t>(out).first(7)));
}

TEST(E2eFraming, EncryptedRequestLayout) {
  std::vector<uint8_t> body(30, 0xAB);
  std::vector<uint8_t> out;
  WireWriter w(out);
  E2eEncRecord{0x0102030405060708, 9, 0x100 + 24, 0x20, body}.write(w);
  ASSERT_EQ(out.size(), 58u);
  // The two sequence numbers are big-endian and the three fields after them little-endian: 30 is
  // the body length, and 0x100 + 24 = 0x118 appears as 0x18, 1.
  const std::vector<uint8_t> prefix = {1, 2, 3,  4, 5, 6, 7,    8, 0, 0, 0,    0, 0, 0,
                                       0, 9, 30, 0, 0, 0, 0x18, 1, 0, 0, 0x20, 0, 0, 0};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out.begin()));
  auto lie = out;
  lie[16] = 31;  // length field says one byte more than present
  EXPECT_EQ(E2eEncRecord::parse(lie).error().code, E2eErrc::malformed_record);
  EXPECT_EQ(E2eEncRecord::parse(std::span<const uint8_t>(out).first(27)).error().code,
            E2eErrc::malformed_record);
  std::vector<uint8_t> tiny;
  WireWriter tw(tiny);
  // The writer accepts a 23-byte body, one less than nonce and tag need; it is the parser that
  // enforces the minimum.
  E2eEncRecord{1, 0, 24, 0, std::span<const uint8_t>(body).first(23)}.write(tw);
  EXPECT_EQ(E2eEncRecord::parse(tiny).error().code, E2eErrc::malformed_record);
}

TEST(E2eFraming, ReplyLayout) {
  std::vector<uint8_t> body(24, 0xCD);
  std::vector<uint8_t> out;
  WireWriter w(out);
  E2eReplyRecord{body, 0x1122334455667788}.write(w);
  ASSERT_EQ(out.size(), 32u);
  // The number follows the body, high byte first. There is no length field, so the parser takes
  // the last 8 bytes as the number and the rest as the body; 31 bytes would leave a body of 23,
  // which is too short.
  EXPECT_EQ(out[24], 0x11);
  EXPECT_EQ(out[31], 0x88);
  auto r = E2eReplyRecord::parse(out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 0x1122334455667788u);
  EXPECT_EQ(r->body.size(), 24u);
  EXPECT_EQ(E2eReplyRecord::parse(std::span<const uint8_t>(out).first(31)).error().code,
            E2eErrc::malformed_record);
  // Taking off the 8-byte number leaves a body one byte over the limit.
  std::vector<uint8_t> huge(kE2eMaxBody + 9);
  EXPECT_EQ(E2eReplyRecord::parse(huge).error().code, E2eErrc::record_too_large);
}

TEST(E2eErrors, EveryCodeHasItsOwnText) {
  // The error list macro expands the counting macro once for each code, so a newly listed code is
  // covered without editing this test. Two codes sharing a text would make the set smaller than
  // the count.
  std::set<std::string> texts;
  size_t count = 0;
#define ORV_E2E_COUNT(name, text)                 \
  ++count;                                        \
  EXPECT_STRNE(e2e_errc_text(E2eErrc::name), ""); \
  texts.insert(e2e_errc_text(E2eErrc::name));
  ORV_E2E_ERRORS(ORV_E2E_COUNT)
#undef ORV_E2E_COUNT
  EXPECT_EQ(texts.size(), count);
  EXPECT_EQ((E2eError{E2eErrc::bad_record_mac, "seq 3"}.message()),
            "record authentication failed: seq 3");
}

}  // namespace
}  // namespace orv
