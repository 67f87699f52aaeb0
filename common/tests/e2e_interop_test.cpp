// The end-to-end channel against peers that are not ours: a stock OpenSSL TLS 1.2 endpoint over
// memory BIOs (our records go through its own record layer), a key block and record format
// computed independently in Python, and Python's ssl module driven as a separate process. Each
// peer states its whole offer (e2e_peer.py through an OpenSSL configuration of its own), so that
// the configuration the test runs under changes nothing on the peer's side.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "e2e_test_util.h"
#include "orv/child_process.h"
#include "orv/e2e.h"
#include "orv/test_tls_offer.h"

namespace orv {
namespace {

using e2e_test::bytes;

// Holds firmware.crt and firmware.key, which the server end presents, and owner.crt, against which
// the client end verifies them.
const std::string kPki = ORV_TEST_PKI_DIR;

// The stock peer's offer: the channel's AES-128-GCM suite for the firmware's RSA key.
const testing::TlsOffer kStockOffer{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", "RSA-PSS+SHA256", ""};

// A plain OpenSSL endpoint over two memory BIOs, built without any of our code.
class StockPeer {
 public:
  explicit StockPeer(bool server) {
    ctx_.reset(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    EXPECT_EQ(testing::apply_offer(ctx_.get(), kStockOffer), "");
    if (server) {
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_.get(), (kPki + "/firmware.crt").c_str()),
                1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), (kPki + "/firmware.key").c_str(),
                                            SSL_FILETYPE_PEM),
                1);
      // Without a session ticket the server's last flight is only ChangeCipherSpec (5 + 1 bytes)
      // and Finished (5 header, 8 explicit nonce, 16 message, 16 tag): 6 + 45 = 51 bytes, which
      // OurClientWithStockOpenSslServer checks.
      SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
    } else {
      EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_.get(), (kPki + "/owner.crt").c_str(), nullptr),
                1);
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    }
    ssl_.reset(SSL_new(ctx_.get()));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty memory BIO must look like a socket with nothing to read yet: -1 makes OpenSSL
    // report SSL_ERROR_WANT_READ, which step and read rely on, where 0 would be taken as end of
    // file.
    BIO_set_mem_eof_return(rbio_, -1);
    // ssl_ takes ownership of both BIOs here, so rbio_ and wbio_ are only borrowed from now on,
    // live as long as ssl_ and must not be freed.
    SSL_set_bio(ssl_.get(), rbio_, wbio_);
    if (server) {
      SSL_set_accept_state(ssl_.get());
    } else {
      SSL_set_connect_state(ssl_.get());
    }
  }

  // Feeds one flight of the other end and returns the answer; an empty input makes a client
  // produce its ClientHello.
  std::vector<uint8_t> step(const std::vector<uint8_t>& in) {
    feed(in);
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc != 1) {
      const int e = SSL_get_error(ssl_.get(), rc);
      EXPECT_TRUE(e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) << e;
    }
    return drain();
  }
  bool done() const { return SSL_is_init_finished(ssl_.get()) == 1; }
  std::string cipher() const {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_.get());
    return c != nullptr ? SSL_CIPHER_get_name(c) : "none";
  }

  std::vector<uint8_t> write(const std::vector<uint8_t>& plain) {
    size_t written = 0;
    EXPECT_EQ(SSL_write_ex(ssl_.get(), plain.data(), plain.size(), &written), 1);
    EXPECT_EQ(written, plain.size());
    return drain();
  }
  // Reads everything the fed records hold; false when OpenSSL refuses a record.
  bool read(const std::vector<uint8_t>& records, std::vector<uint8_t>& plain) {
    feed(records);
    // A call returns the data of one record at most, which fits because a plaintext has no more
    // than 16384 bytes. WANT_READ means that the BIO has been emptied; a record that fails its
    // check gives another error.
    for (int i = 0; i < 1000; ++i) {
      uint8_t buf[20000];
      size_t got = 0;
      if (SSL_read_ex(ssl_.get(), buf, sizeof buf, &got) != 1) {
        return SSL_get_error(ssl_.get(), 0) == SSL_ERROR_WANT_READ;
      }
      plain.insert(plain.end(), buf, buf + got);
    }
    return false;
  }

 private:
  void feed(const std::vector<uint8_t>& in) {
    if (!in.empty()) {
      ASSERT_EQ(BIO_write(rbio_, in.data(), static_cast<int>(in.size())),
                static_cast<int>(in.size()));
    }
  }
  std::vector<uint8_t> drain() {
    std::vector<uint8_t> out(BIO_ctrl_pending(wbio_));
    if (!out.empty()) {
      EXPECT_EQ(BIO_read(wbio_, out.data(), static_cast<int>(out.size())),
                static_cast<int>(out.size()));
    }
    return out;
  }

  SslCtxPtr ctx_;
  e2e_test::SslPtr ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// Splits concatenated records into single records.
std::vector<std::vector<uint8_t>> split_records(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (at + kTlsHeaderSize <= stream.size()) {
    // The fragment length is the big-endian pair at offsets 3 and 4. For 200 plaintext bytes it is
    // 8 + 200 + 16 = 224, so 00 e0, and the whole record takes 229 bytes.
    const size_t len = (size_t{stream[at + 3]} << 8) | stream[at + 4];
    if (at + kTlsHeaderSize + len > stream.size()) break;
    out.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at),
                     stream.begin() + static_cast<ptrdiff_t>(at + kTlsHeaderSize + len));
    at += kTlsHeaderSize + len;
  }
  EXPECT_EQ(at, stream.size());
  return out;
}

// Checks both directions between our channel and an established stock peer.
void exchange_with_stock(E2eChannel& ours, StockPeer& stock) {
  EXPECT_EQ(stock.cipher(), kStockOffer.suites);
  EXPECT_EQ(ours.cipher_name(), kStockOffer.suites);
  // Ours -> stock, in order, several sizes in one stream.
  std::vector<uint8_t> stream;
  std::vector<uint8_t> expected;
  // The empty record adds nothing to expected but still uses up a sequence number, so the 5000
  // bytes after it open only if both ends count it.
  for (size_t n : {size_t{1}, size_t{100}, size_t{16384}, size_t{0}, size_t{5000}}) {
    auto plain = pattern(n, static_cast<uint8_t>(n));
    auto sealed = ours.seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    stream.insert(stream.end(), sealed->record.begin(), sealed->record.end());
    expected.insert(expected.end(), plain.begin(), plain.end());
  }
  std::vector<uint8_t> got;
  ASSERT_TRUE(stock.read(stream, got));
  EXPECT_EQ(got, expected);

  // Stock -> ours: three records, opened out of order by their sequence numbers 1, 2, 3.
  std::vector<std::vector<uint8_t>> recs;
  for (int i = 0; i < 3; ++i) {
    auto r = split_records(stock.write(pattern(200 + i, static_cast<uint8_t>(i))));
    ASSERT_EQ(r.size(), 1u);
    recs.push_back(r[0]);
  }
  // The caller supplies the sequence number, so the order of opening is free. Data starts at 1
  // because the Finished message was number 0 under the same keys; recs[2] therefore opens as 3.
  for (int i : {2, 0, 1}) {
    auto o = ours.open(recs[i], static_cast<uint64_t>(i + 1));
    ASSERT_TRUE(o) << i << ": " << o.error().message();
    EXPECT_EQ(o->plaintext, pattern(200 + i, static_cast<uint8_t>(i)));
  }
  // A record the stock peer wrote is bound to its sequence number.
  auto r4 = split_records(stock.write(bytes("four")));
  ASSERT_EQ(r4.size(), 1u);
  // The sequence number is authenticated with the record, so 5 fails here. The refused attempt
  // must spoil nothing: the same record then opens under 4.
  EXPECT_EQ(ours.open(r4[0], 5).error().code, E2eErrc::bad_record_mac);
  EXPECT_TRUE(ours.open(r4[0], 4));

  // A tampered record of ours is refused by the stock peer as well.
  auto sealed = ours.seal(bytes("tampered"));
  ASSERT_TRUE(sealed);
  // Flips one bit of the last byte, part of the authentication tag. This check stays last, since
  // OpenSSL gives up the connection after such a record.
  sealed->record.back() ^= 0x80;
  std::vector<uint8_t> ignored;
  EXPECT_FALSE(stock.read(sealed->record, ignored));
}

// The client speaks first: hello, the server's flight d, our key exchange and Finished in e, the
// closing flight g. The server is done once it has sent g, our client only after reading it.
TEST(E2eInterop, OurClientWithStockOpenSslServer) {
  auto cctx = e2e_client_context(kPki + "/owner.crt");
  ASSERT_TRUE(cctx);
  auto ch = E2eChannel::create(cctx->get(), E2eRole::client);
  ASSERT_TRUE(ch);
  StockPeer server(true);
  auto hello = ch->handshake({});
  ASSERT_TRUE(hello);
  auto d = server.step(*hello);
  auto e = ch->handshake(d);
  ASSERT_TRUE(e);
  auto g = server.step(*e);
  EXPECT_TRUE(server.done());
  EXPECT_EQ(g.size(), 51u);
  auto rest = ch->handshake(g);
  ASSERT_TRUE(rest) << rest.error().message();
  ASSERT_TRUE(ch->established());
  exchange_with_stock(*ch, server);
}

// The mirrored order: our server sends the closing flight g, so it is established before the
// client has read it, and the client has nothing left to answer.
TEST(E2eInterop, StockOpenSslClientWithOurServer) {
  auto sctx = e2e_server_context(kPki + "/firmware.crt", kPki + "/firmware.key");
  ASSERT_TRUE(sctx);
  auto ch = E2eChannel::create(sctx->get(), E2eRole::server);
  ASSERT_TRUE(ch);
  StockPeer client(false);
  auto hello = client.step({});
  auto d = ch->handshake(hello);
  ASSERT_TRUE(d);
  auto e = client.step(*d);
  auto g = ch->handshake(e);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE(ch->established());
  EXPECT_EQ(g->size(), 51u);
  auto rest = client.step(*g);
  EXPECT_TRUE(rest.empty());
  ASSERT_TRUE(client.done());
  exchange_with_stock(*ch, client);
}

// ---------------------------------------------------------------------------------------------
// An independent implementation of the key block and the record format (Python with
// python3-cryptography): it decrypts a record we sealed and seals one we open.

std::string g_keylog;

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  // Takes whole pairs only, so a lone last digit is dropped: 0aff1 gives 0a and ff.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A handshake between two channels of ours yields the secrets; the oracle must derive the same
// keys from the master secret and both randoms. After that the server channel is idle: the oracle
// seals the reply in its place.
TEST(E2eInterop, RecordsMatchIndependentOracle) {
  auto cctx = e2e_client_context(kPki + "/owner.crt");
  auto sctx = e2e_server_context(kPki + "/firmware.crt", kPki + "/firmware.key");
  ASSERT_TRUE(cctx && sctx);
  g_keylog.clear();
  // OpenSSL takes a plain function pointer, so the lambda cannot capture anything and leaves the
  // line in g_keylog. It has to be set before the handshake.
  SSL_CTX_set_keylog_callback(cctx->get(), [](const SSL*, const char* line) { g_keylog = line; });
  auto client = E2eChannel::create(cctx->get(), E2eRole::client);
  auto server = E2eChannel::create(sctx->get(), E2eRole::server);
  ASSERT_TRUE(client && server);
  auto c = client->handshake({});
  ASSERT_TRUE(c);
  auto d = server->handshake(*c);
  ASSERT_TRUE(d);
  // The first record of the server's flight is the ServerHello: record header (5), handshake
  // header (4), version (2), then the server random (32).
  ASSERT_GT(d->size(), 43u);
  ASSERT_EQ((*d)[0], 22);
  ASSERT_EQ((*d)[5], 2);
  const std::string server_random = hex(std::span<const uint8_t>(*d).subspan(11, 32));
  auto e = client->handshake(*d);
  ASSERT_TRUE(e);
  auto g = server->handshake(*e);
  ASSERT_TRUE(g);
  ASSERT_TRUE(client->handshake(*g));
  ASSERT_TRUE(client->established());

  // "CLIENT_RANDOM <client random> <master secret>"
  char label[32] = {};
  char crand[65] = {};
  char master[97] = {};
  // The widths leave room for the terminating zero: 32 bytes of random are 64 hex digits, 48 bytes
  // of master secret are 96.
  ASSERT_EQ(std::sscanf(g_keylog.c_str(), "%31s %64s %96s", label, crand, master), 3) << g_keylog;
  ASSERT_STREQ(label, "CLIENT_RANDOM");

  const auto plain = bytes("checked by an independent implementation");
  auto sealed = client->seal(plain);
  ASSERT_TRUE(sealed);
  const auto reply = bytes("sealed by the oracle");
  const std::string cmd =
      fmt::format("/usr/bin/python3 {} {} {} {} {} {} {} {}", ORV_E2E_ORACLE_PY, master, crand,
                  server_random, hex(sealed->record), sealed->seq, hex(reply), 1);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ASSERT_EQ(pclose(p), 0) << out;
  // The first line of the output is the plaintext the oracle decrypted, the second the record it
  // sealed, both in hex.
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(out.substr(0, nl), hex(plain));
  std::string second = out.substr(nl + 1);
  if (!second.empty() && second.back() == '\n') second.pop_back();
  auto opened = client->open(unhex(second), 1);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->plaintext, reply);
}

// ---------------------------------------------------------------------------------------------
// Python's ssl module as a separate process

class PythonPeer {
 public:
  explicit PythonPeer(const std::vector<std::string>& args) {
    // Writing to a peer that has ended then returns an error, which send turns into an exception,
    // where the signal would kill the whole test program.
    signal(SIGPIPE, SIG_IGN);
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC leaves the child only the copies on its descriptors 0 and 1; holding a stray write
    // end of its own input, it would never see that input end.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> argv{"/usr/bin/python3", ORV_E2E_PEER_PY};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = orv::testing::spawn(argv, {orv::testing::io_dup(0, to_child[0]), orv::testing::io_dup(1, from_child[1])});
    // The parent drops the child's ends: while it held the write end of from_child, read_exact
    // would not see end of file when the child dies.
    close(to_child[0]);
    close(from_child[1]);
    out_ = to_child[1];
    in_ = from_child[0];
  }
  ~PythonPeer() {
    if (out_ >= 0) {
      send('Q', {});
      close(out_);
    }
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      // Give it a moment to leave on its own, then stop it.
      for (int i = 0; i < 100; ++i) {
        // waitpid gives 0 while the child runs; 100 tries 10 ms apart allow it about a second.
        // After SIGKILL the blocking wait reaps it.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(10000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(char kind, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame;
    WireWriter w(frame);
    // A frame is the kind, the payload length as four big-endian bytes and the payload: 'D' with
    // three bytes is 44 00 00 00 03 and then those three.
    w.u8(static_cast<uint8_t>(kind)).u32be(static_cast<uint32_t>(data.size())).bytes(data);
    size_t at = 0;
    while (at < frame.size()) {
      const ssize_t n = ::write(out_, frame.data() + at, frame.size() - at);
      if (n <= 0) throw std::runtime_error("peer closed its input");
      at += static_cast<size_t>(n);
    }
  }
  std::vector<uint8_t> recv(char kind) {
    uint8_t head[5];
    read_exact(head, sizeof head);
    WireReader r(head, sizeof head);
    uint8_t k = 0;
    uint32_t len = 0;
    // Frames are expected in a fixed order, so another kind is an error and is not skipped. The
    // length is limited to 1 MiB before memory is allocated for it.
    if (!r.u8(k) || !r.u32be(len) || k != static_cast<uint8_t>(kind) || len > (1u << 20)) {
      throw std::runtime_error("unexpected frame from peer");
    }
    std::vector<uint8_t> data(len);
    read_exact(data.data(), len);
    return data;
  }

 private:
  void read_exact(uint8_t* p, size_t n) {
    // The deadline covers one whole call, however many pieces the bytes come in. recv calls this
    // twice, so header and payload may take up to 20 seconds each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t at = 0;
    while (at < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("peer timed out");
      pollfd pfd{in_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t got = ::read(in_, p + at, n - at);
      if (got <= 0) throw std::runtime_error("peer ended");
      at += static_cast<size_t>(got);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

// One round trip through the Python peer after the handshake: we seal, it reads and answers.
void exchange_with_python(E2eChannel& ours, PythonPeer& py) {
  for (int i = 0; i < 3; ++i) {
    const auto msg = bytes("ping " + std::to_string(i));
    auto sealed = ours.seal(msg);
    ASSERT_TRUE(sealed);
    py.send('D', sealed->record);
    // 'P' brings back the plaintext the peer read, 'R' the record it sealed as its answer; they
    // have to be taken in this order.
    EXPECT_EQ(py.recv('P'), msg);
    auto answer = py.recv('R');
    auto opened = ours.open(answer, static_cast<uint64_t>(i + 1));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->plaintext, bytes("echo:ping " + std::to_string(i)));
  }
}

TEST(E2eInterop, PythonServerWithOurClient) {
  PythonPeer py({"server", kPki + "/firmware.crt", kPki + "/firmware.key"});
  auto cctx = e2e_client_context(kPki + "/owner.crt");
  ASSERT_TRUE(cctx);
  auto ch = E2eChannel::create(cctx->get(), E2eRole::client);
  ASSERT_TRUE(ch);
  std::vector<uint8_t> to_peer = *ch->handshake({});
  // Two rounds make a full handshake: the hello brings the server's flight, our key exchange its
  // Finished. Four is only a bound for one that gets nowhere.
  for (int round = 0; round < 4 && !ch->established(); ++round) {
    py.send('H', to_peer);
    auto answer = py.recv('H');
    ASSERT_FALSE(answer.empty());
    // The first byte of an 'H' answer is the peer's state, 1 when its handshake is done; the
    // handshake bytes follow it.
    auto next = ch->handshake(std::span<const uint8_t>(answer).subspan(1));
    ASSERT_TRUE(next) << next.error().message();
    to_peer = *next;
  }
  ASSERT_TRUE(ch->established());
  exchange_with_python(*ch, py);
}

TEST(E2eInterop, PythonClientWithOurServer) {
  PythonPeer py({"client", kPki + "/owner.crt"});
  auto sctx = e2e_server_context(kPki + "/firmware.crt", kPki + "/firmware.key");
  ASSERT_TRUE(sctx);
  auto ch = E2eChannel::create(sctx->get(), E2eRole::server);
  ASSERT_TRUE(ch);
  std::vector<uint8_t> to_peer;
  bool peer_done = false;
  // The peer speaks first here, so round 0 sends an empty flight to obtain its hello. Round 1
  // carries our certificate flight and round 2 our Finished, upon which the peer reports 1.
  for (int round = 0; round < 4 && !peer_done; ++round) {
    py.send('H', to_peer);
    auto answer = py.recv('H');
    ASSERT_FALSE(answer.empty());
    peer_done = answer[0] == 1;
    if (peer_done) break;
    auto next = ch->handshake(std::span<const uint8_t>(answer).subspan(1));
    ASSERT_TRUE(next) << next.error().message();
    to_peer = *next;
  }
  ASSERT_TRUE(peer_done);
  ASSERT_TRUE(ch->established());
  exchange_with_python(*ch, py);
}

}  // namespace
}  // namespace orv
