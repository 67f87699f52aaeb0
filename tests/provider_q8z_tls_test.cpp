// The q8z wrapper against OpenSSL servers on loopback (the same library as openssl s_server,
// run in process so that each case scripts the server's side): certificate names, unknown CAs,
// alerts, transport errors, end of stream, 64 KiB both ways, the close_notify of a closed or dropped
// stream, blinding delays and the reaper. The server states its whole offer (the q8z client's
// policy "20150306" has neither RSA-PSS nor TLS 1.3), so that the configuration the test runs
// under cannot change what either connector negotiates with it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "async_test_util.h"
#include "log_capture.h"
#include "no_system_trust_store.h"
#include "openssl_connector.h"
#include "orvelant/connection/server_connection.h"
#include "orv/test_tls_offer.h"
#include "orvelant/tls/q8z.h"
#include "q8z/error.h"

namespace orvelant::tls {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using connection::IoError;
using connection::IoKind;
using util::async::testing::Pool;

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv_q8z_tls_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kMaterial = ORV_PROVIDER_TLS_MATERIAL;
// A connect time-out that only guards against a hang (the runtime's own bound is as long).
constexpr auto kHangGuard = 60s;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A certificate for `name` signed by the test PKI's CA, in `dir` (name.crt, name.key).
void make_leaf(const TempDir& dir, const std::string& name) {
  const std::string base = dir.file(name);
  const std::string cmd =
      "openssl req -new -newkey rsa:2048 -nodes -keyout " + base + ".key -subj /CN=" + name + " -out " + base +
      ".csr 2>/dev/null && printf 'subjectAltName=DNS:" + name + "\\n' > " + base + ".ext && openssl x509 -req -in " +
      base + ".csr -CA " + kPki + "/ca.crt -CAkey " + kPki + "/ca.key -set_serial 7 -days 30 -extfile " + base +
      ".ext -out " + base + ".crt 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

enum class Mode { Echo, CloseNotify, Reset, Garbage, Hold, AwaitEnd, EndWithoutCloseNotify };

// The servers' offer: every certificate of these cases has an RSA key.
const orv::testing::TlsOffer kServerOffer{TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", "RSA+SHA256", ""};

// One TLS 1.2 server connection on loopback: requires a client certificate from the test CA.
struct Server {
  asio::ip::tcp::acceptor acceptor;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  uint16_t port;
  Server(Pool& pool, const std::string& cert, const std::string& key)
      : acceptor(pool.ctx(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    EXPECT_EQ(orv::testing::apply_offer(ctx.native_handle(), kServerOffer), "");
    ctx.use_certificate_chain_file(cert);
    ctx.use_private_key_file(key, asio::ssl::context::pem);
    ctx.load_verify_file(kPki + "/ca.crt");
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }
  // Serves one connection in `mode`; completes with the bytes it echoed (AwaitEnd: 1 when the
  // client ended with close_notify, 0 when its stream just stopped).
  static asio::awaitable<size_t> serve(Server& s, Mode mode) {
    auto sock = co_await s.acceptor.async_accept(asio::use_awaitable);
    asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(sock), s.ctx);
    std::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
    if (mode == Mode::AwaitEnd) {
      std::vector<uint8_t> buf(4096);
      while (!ec) {
        co_await tls.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      }
      // asio reports a close_notify as eof, an end without one as stream_truncated.
      co_return ec == asio::error::eof ? 1 : 0;
    }
    size_t echoed = 0;
    if (mode == Mode::Echo) {
      std::vector<uint8_t> buf(70000);
      while (echoed < 65536) {
        const size_t n = co_await tls.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        co_await asio::async_write(tls, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        echoed += n;
      }
    }
    if (mode == Mode::CloseNotify || mode == Mode::Echo) {
      co_await tls.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    } else if (mode == Mode::Reset) {
      tls.next_layer().set_option(asio::socket_base::linger(true, 0));
      tls.next_layer().close();
    } else if (mode == Mode::EndWithoutCloseNotify) {
      const uint8_t line[] = {'l', 'a', 's', 't'};
      co_await asio::async_write(tls, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
      tls.next_layer().shutdown(asio::socket_base::shutdown_both, ec);
      tls.next_layer().close();
      echoed = sizeof(line);
    } else if (mode == Mode::Garbage) {
      const uint8_t junk[] = {23, 3, 3, 0, 40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                              21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41};
      co_await asio::async_write(tls.next_layer(), asio::buffer(junk), asio::redirect_error(asio::use_awaitable, ec));
      // Open until the client closes its end (a killed connection closes once its delay passed).
      std::vector<uint8_t> sink(4096);
      while (!ec) {
        co_await tls.next_layer().async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    co_return echoed;
  }
};

cluster::AuthenticationData pki_auth() {
  return cluster::AuthenticationData::create(kPki + "/cadir", kPki + "/ca.crt", read_file(kPki + "/client.crt"),
                                             util::SecretString(read_file(kPki + "/client.key")));
}

// `send_buffer`: the TCP socket's send buffer size, when set.
asio::awaitable<std::expected<std::unique_ptr<TlsStream>, Error>> q8z_connect(
    uint16_t port, std::string domain, cluster::AuthenticationData auth,
    std::optional<util::async::TaskTracker> tasks, std::optional<int> send_buffer = std::nullopt) {
  auto b = ConfigBuilder::create();
  EXPECT_TRUE(b);
  auto key = *auth.client_private_key;
  EXPECT_TRUE(b->add_cert_chain_and_key(*auth.client_certificate, key));
  EXPECT_TRUE(b->set_verification_ca_location(std::nullopt, *auth.ca_cert_path));
  EXPECT_TRUE(b->set_client_auth_type(ClientAuthType::Optional));
  EXPECT_TRUE(b->set_cipher_preferences("20150306"));
  EXPECT_TRUE(b->set_status_request_type(0));
  TlsConnector c(std::move(*b).build(), std::move(tasks));
  auto sock = co_await connection::tcp_connect("127.0.0.1", port);
  EXPECT_TRUE(sock);
  if (send_buffer) sock->set_option(asio::socket_base::send_buffer_size(*send_buffer));
  co_return co_await c.connect(std::move(domain), std::make_unique<connection::BufferedStream>(
                                                       std::make_unique<connection::TcpStream>(std::move(*sock))));
}
asio::awaitable<std::expected<std::unique_ptr<TlsStream>, Error>> q8z_connect(uint16_t port, std::string domain,
                                                                             cluster::AuthenticationData auth) {
  std::optional<util::async::TaskTracker> none;
  co_return co_await q8z_connect(port, std::move(domain), std::move(auth), std::move(none));
}

struct BlindingCap {
  explicit BlindingCap(std::chrono::milliseconds d) { set_blinding_wait_cap(d); }
  ~BlindingCap() { set_blinding_wait_cap(std::nullopt); }
};

TEST(Q8zWrapper, ErrorClassesAndTexts) {
  const int proto = Q8Z_ERR_BAD_MESSAGE;
  struct Row {
    int code;
    int os;
    Error::Kind kind;
    std::string text;
  };
  const std::vector<Row> rows = {
      {Q8Z_ERR_T_IO << Q8Z_ERR_TYPE_SHIFT, EAGAIN, Error::Kind::Blocked, "i/o would block"},
      {Q8Z_ERR_T_IO << Q8Z_ERR_TYPE_SHIFT, ECONNRESET, Error::Kind::IoError, "i/o error: Connection reset by peer (os error 104)"},
      {Q8Z_ERR_T_CLOSED << Q8Z_ERR_TYPE_SHIFT, 0, Error::Kind::Closed, "file closed"},
      {Q8Z_ERR_T_BLOCKED << Q8Z_ERR_TYPE_SHIFT, 0, Error::Kind::Blocked, "i/o would block"},
      {Q8Z_ERR_T_ALERT << Q8Z_ERR_TYPE_SHIFT, 0, Error::Kind::Alert, "incoming alert: 0"},
      {proto, 0, Error::Kind::Protocol, std::string("protocol error: ") + q8z_strerror(proto, "EN")},
      {Q8Z_ERR_T_INTERNAL << Q8Z_ERR_TYPE_SHIFT, 0, Error::Kind::Internal, ""},
      {Q8Z_ERR_T_USAGE << Q8Z_ERR_TYPE_SHIFT, 0, Error::Kind::Usage, ""},
  };
  for (const auto& r : rows) {
    auto e = Error::from_code(r.code, r.os);
    ASSERT_TRUE(e) << r.code;
    EXPECT_EQ(e->kind(), r.kind) << r.code;
    if (!r.text.empty()) {
      EXPECT_EQ(e->display(), r.text);
    }
  }
  EXPECT_FALSE(Error::from_code(0, 0));
  EXPECT_EQ(Error::from_code(9 << Q8Z_ERR_TYPE_SHIFT, 0)->display(), "internal error: unknown q8z error: 9");
  EXPECT_EQ(Error::missing_no("Return -1 from q8z_config_set_verification_ca_location").display(),
            "error without errno: Return -1 from q8z_config_set_verification_ca_location");
  EXPECT_EQ(Error::alert(0).debug(), "Alert { code: 0 }");
  EXPECT_EQ(Error::protocol("x").debug(), "Protocol { desc: \"x\" }");
  // Into I/O errors: blocked is would-block, the rest the catch-all kind carrying the error.
  EXPECT_EQ(Error::blocked().into_io_error().kind(), IoKind::WouldBlock);
  const IoError alert = Error::alert(0).into_io_error();
  EXPECT_EQ(alert.kind(), IoKind::Other);
  EXPECT_EQ(alert.display(), "incoming alert: 0");
  EXPECT_NE(alert.debug().find("ErrorWrapper(Alert { code: 0 })"), std::string::npos);
  EXPECT_EQ(Error::io(IoError::from_errno(EPIPE)).into_io_error().raw_os_error(), EPIPE);
}

TEST(Q8zWrapper, ReadAndWriteResults) {
  struct Row {
    long result;
    int blocked;
    std::optional<Error> error;
    IoStep::Kind kind;
    size_t n;
  };
  const std::vector<Row> rows = {
      {5, 0, std::nullopt, IoStep::Kind::Done, 5},
      {5, 1, std::nullopt, IoStep::Kind::Done, 5},
      {0, 0, std::nullopt, IoStep::Kind::Done, 0},  // end of stream
      {0, 1, std::nullopt, IoStep::Kind::NotReady, 0},  // not end of stream
      {-1, 1, Error::blocked(), IoStep::Kind::NotReady, 0},
      {-1, 1, Error::io(IoError::from_errno(EAGAIN)), IoStep::Kind::NotReady, 0},
      {-1, 0, Error::io(IoError::from_errno(ECONNRESET)), IoStep::Kind::Failed, 0},
      {-1, 0, Error::closed(), IoStep::Kind::Failed, 0},
  };
  for (const auto& r : rows) {
    auto s = translate_io_result(r.result, r.blocked, r.error);
    EXPECT_EQ(s.kind, r.kind) << r.result << "/" << r.blocked;
    EXPECT_EQ(s.n, r.n);
  }
}

TEST(Q8zWrapper, InitializeTwiceRunsTheLibraryStartOnceAndKeepsAPresetMlockSetting) {
  setenv("Q8Z_DONT_MLOCK", "0", 1);
  const int before = q8z_init_calls();
  ASSERT_TRUE(initialize());
  ASSERT_TRUE(initialize());
  EXPECT_LE(q8z_init_calls() - before, 1);
  EXPECT_EQ(q8z_init_calls(), 1);
  EXPECT_STREQ(std::getenv("Q8Z_DONT_MLOCK"), "0");
  auto b = ConfigBuilder::create();
  ASSERT_TRUE(b);
  // A text with a zero byte is refused without reaching the library.
  auto z = b->add_cert_chain_and_key(std::string("a\0b", 3), util::SecretString("k"));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), Error::Kind::Usage);
  EXPECT_FALSE(b->set_cipher_preferences("no-such-policy"));
}

TEST(Q8zWrapper, SixtyFourKiBBothWaysThenEndOfStream) {
  Pool pool(2);
  Server server(pool, kPki + "/server.crt", kPki + "/server.key");
  auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::Echo), asio::use_future);
  auto got = pool.run([](uint16_t port) -> asio::awaitable<std::string> {
    auto s = co_await q8z_connect(port, "Orvelant", pki_auth());
    if (!s) co_return "connect: " + s.error().display();
    std::vector<uint8_t> out(65536), in(65536);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
    if (!co_await connection::write_all(**s, out)) co_return "write failed";
    if (auto r = co_await connection::read_exact(**s, in); !r) co_return "read: " + r.error().display();
    if (in != out) co_return "echo differs";
    std::vector<uint8_t> one(1);
    auto end = co_await (*s)->read_some(one);
    if (!end) co_return "end: " + end.error().display();
    co_return *end == 0 ? "ok" : "more bytes";
  }(server.port));
  EXPECT_EQ(got, "ok");
  Pool::wait_or_die(served);
  EXPECT_EQ(served.get(), 65536u);
}

// A server whose stream ends without its close_notify: the stream's reader sees the end of the
// stream after the last bytes, as after a close_notify (the library tells the two apart; the
// messages on this connection carry their own lengths).
TEST(Q8zWrapper, AServerThatEndsWithoutCloseNotifyEndsTheStream) {
  Pool pool(2);
  Server server(pool, kPki + "/server.crt", kPki + "/server.key");
  auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::EndWithoutCloseNotify), asio::use_future);
  auto got = pool.run([](uint16_t port) -> asio::awaitable<std::string> {
    auto s = co_await q8z_connect(port, "Orvelant", pki_auth());
    if (!s) co_return "connect: " + s.error().display();
    std::vector<uint8_t> in(4);
    if (auto r = co_await connection::read_exact(**s, in); !r) co_return "read: " + r.error().display();
    if (in != std::vector<uint8_t>{'l', 'a', 's', 't'}) co_return "other bytes";
    std::vector<uint8_t> one(1);
    auto end = co_await (*s)->read_some(one);
    if (!end) co_return "end: " + end.error().display();
    co_return *end == 0 ? "ok" : "more bytes";
  }(server.port));
  EXPECT_EQ(got, "ok");
  Pool::wait_or_die(served);
  EXPECT_EQ(served.get(), 4u);
}

// A write on the calling thread (write_now) seals all it is given even when the transport takes
// only part of the records at once (a 4 KiB send buffer here): the rest follows in a task of the
// stream's executor, and a later write comes after it on the wire. A write_now that finds records
// still on their way takes nothing; write_all then writes the same bytes.
TEST(Q8zWrapper, WriteNowSealsEverythingAndTheRestFollowsInOrder) {
  Pool pool(2);
  Server server(pool, kPki + "/server.crt", kPki + "/server.key");
  auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::Echo), asio::use_future);
  auto got = pool.run([](uint16_t port) -> asio::awaitable<std::string> {
    auto s = co_await q8z_connect(port, "Orvelant", pki_auth(), std::nullopt, 4096);
    if (!s) co_return "connect: " + s.error().display();
    std::vector<uint8_t> out(65536), in(65536);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const std::span<const uint8_t> first = std::span<const uint8_t>(out).first(32768);
    const std::span<const uint8_t> second = std::span<const uint8_t>(out).subspan(32768);
    auto taken = (*s)->write_now(first);
    if (!taken || !*taken || **taken != first.size()) co_return "the first write_now did not take its bytes";
    auto next = (*s)->write_now(second);
    if (next && !*next) co_return "second write_now: " + next->error().display();
    if (!next || **next != second.size()) {
      if (next) co_return "the second write_now took part of its bytes";
      if (!co_await connection::write_all(**s, second)) co_return "write_all failed";
    }
    if (auto r = co_await connection::read_exact(**s, in); !r) co_return "read: " + r.error().display();
    co_return in == out ? "ok" : "echo differs";
  }(server.port));
  EXPECT_EQ(got, "ok");
  Pool::wait_or_die(served);
  EXPECT_EQ(served.get(), 65536u);
}

// The connector's tracker counts the stream until its close_notify has been written.
TEST(Q8zWrapper, ClosedOrDroppedStreamsEndWithCloseNotify) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    Pool pool(2);
    util::async::TaskTracker tasks;
    Server server(pool, kPki + "/server.crt", kPki + "/server.key");
    auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::AwaitEnd), asio::use_future);
    auto got = pool.run([](uint16_t port, bool drop_it, util::async::TaskTracker t) -> asio::awaitable<std::string> {
      std::optional<util::async::TaskTracker> counted = t;
      auto s = co_await q8z_connect(port, "Orvelant", pki_auth(), std::move(counted));
      if (!s) co_return "connect: " + s.error().display();
      if (t.running() != 1) co_return "the stream is not counted";
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      if (!co_await connection::write_all(**s, ping)) co_return "write failed";
      if (drop_it) {
        s->reset();
      } else {
        (*s)->close();
      }
      co_return "ok";
    }(server.port, drop, tasks));
    EXPECT_EQ(got, "ok");
    pool.run(tasks.wait_idle());
    Pool::wait_or_die(served);
    EXPECT_EQ(served.get(), 1u);
  }
}

TEST(Q8zWrapper, TransportErrorsAreTheTransportsOwn) {
  Pool pool(2);
  Server server(pool, kPki + "/server.crt", kPki + "/server.key");
  auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::Reset), asio::use_future);
  auto got = pool.run([](uint16_t port) -> asio::awaitable<std::string> {
    auto s = co_await q8z_connect(port, "Orvelant", pki_auth());
    if (!s) co_return "connect: " + s.error().display();
    std::vector<uint8_t> buf(10);
    auto r = co_await (*s)->read_some(buf);
    if (r) co_return "read " + std::to_string(*r);
    co_return r.error().display() + "|" + std::to_string(r.error().raw_os_error());
  }(server.port));
  EXPECT_EQ(got, "Connection reset by peer (os error 104)|104");
  Pool::wait_or_die(served);

  // During the handshake: the peer's end of a pipe fails the first read.
  auto hs = pool.run([]() -> asio::awaitable<std::string> {
    auto [ours, peer] = connection::duplex_pipe();
    peer->inject_read_error_for_peer(IoError::from_errno(ECONNRESET));
    auto b = ConfigBuilder::create();
    TlsConnector c(std::move(*b).build());
    auto s = co_await c.connect("Orvelant", std::move(ours));
    if (s) co_return "connected";
    co_return s.error().display() + "|" + std::to_string(s.error().io_error() ? s.error().io_error()->raw_os_error() : -1);
  }());
  EXPECT_EQ(hs, "i/o error: Connection reset by peer (os error 104)|104");
}

// Refusals through the server connection with either connector: wrong letter case, unknown CA,
// and the server's alert for a client certificate it does not trust.
TEST(Q8zWrapper, RefusalsWithBothConnectors) {
  BlindingCap cap(20ms);
  TempDir dir;
  make_leaf(dir, "orvelant");
  const connection::testing::OpenSslServerConnection openssl;
  const connection::Q8zServerConnection q8z;
  struct Row {
    std::string cert, key;
    cluster::AuthenticationData auth;
    std::string why;
  };
  auto other_client = cluster::AuthenticationData::create(kPki + "/cadir", "x", read_file(kMaterial + "/client.crt"),
                                                          util::SecretString(read_file(kMaterial + "/client.key")));
  std::vector<Row> rows;
  rows.push_back({dir.file("orvelant.crt"), dir.file("orvelant.key"), pki_auth(), "name in lower case"});
  rows.push_back({kMaterial + "/server.crt", kMaterial + "/server.key", pki_auth(), "unknown CA"});
  rows.push_back({kPki + "/server.crt", kPki + "/server.key", other_client, "client refused by the server (alert)"});
  for (const auto* connector : std::vector<const connection::ConnectToServer*>{&q8z, &openssl}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.why);
      Pool pool(2);
      orvelant::testing::LogCapture logs(util::log::Level::Error);
      Server server(pool, r.cert, r.key);
      auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::CloseNotify), asio::use_future);
      cluster::HsmInfo hsm("127.0.0.1", server.port, std::nullopt, std::nullopt, true);
      auto res = pool.run(connection::tls_connect_with_timeout(*connector, r.auth,
                                                               cluster::NetworkData::create(cluster::AddressTranslation::Passthrough),
                                                               hsm, kHangGuard));
      if (r.why.find("alert") != std::string::npos && res) {
        // A TLS 1.2 client finishes before the server's verdict; the alert ends the first read.
        std::vector<uint8_t> b(1);
        auto rd = pool.run((*res)->read_some(b));
        EXPECT_TRUE(!rd || *rd == 0);
      } else {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().display(), "Tls connection to the server failed to establish.");
      }
      if (connector == &q8z && r.why.find("alert") != std::string::npos && !res) {
        EXPECT_NE(logs.all().find("Alert { code: 0 }"), std::string::npos) << logs.all();
      }
      server.acceptor.close();
      Pool::wait_or_die(served);
    }
  }
}

// The attempt's time-out bounds the TCP connect and the handshake, not the blinding wait of a
// refused handshake: with a (capped) delay longer than the time-out, the attempt still reports
// the TLS failure and logs its cause, and the killed connection was freed by the attempt itself
// once its delay had passed, not handed to the reaper by a time-out cutting the wait short.
TEST(Q8zWrapper, TheAttemptTimeOutDoesNotCutTheBlindingWaitShort) {
  constexpr auto kAttemptTimeout = 5s;  // a loopback handshake's refusal comes long before, under any load
  BlindingCap cap(kAttemptTimeout + 500ms);
  Pool pool(2);
  orvelant::testing::LogCapture logs(util::log::Level::Error);
  Server server(pool, kMaterial + "/server.crt", kMaterial + "/server.key");  // a CA the client does not know
  auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::CloseNotify), asio::use_future);
  const connection::Q8zServerConnection q8z;
  cluster::HsmInfo hsm("127.0.0.1", server.port, std::nullopt, std::nullopt, true);
  auto res = pool.run(connection::tls_connect_with_timeout(
      q8z, pki_auth(), cluster::NetworkData::create(cluster::AddressTranslation::Passthrough), hsm, kAttemptTimeout));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), connection::ConnectionError::Kind::TlsServerConnection) << res.error().display();
  const auto errors = logs.messages(util::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u) << logs.all();
  EXPECT_TRUE(errors[0].starts_with("Failed to negotiate TLS connection with the server. Error: Protocol { desc: "))
      << errors[0];
  EXPECT_EQ(reaper_pending(), 0u);
  Pool::wait_or_die(served);
}

TEST(Q8zWrapper, ADroppedKilledConnectionGoesToTheReaper) {
  BlindingCap cap(100ms);
  Pool pool(2);
  Server server(pool, kPki + "/server.crt", kPki + "/server.key");
  auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::Garbage), asio::use_future);
  auto delay = pool.run([](uint16_t port) -> asio::awaitable<int64_t> {
    auto s = co_await q8z_connect(port, "Orvelant", pki_auth());
    if (!s) co_return -1;
    std::vector<uint8_t> buf(10);
    auto r = co_await (*s)->read_some(buf);
    EXPECT_FALSE(r);
    co_return (*s)->blinding_delay().count();
  }(server.port));
  EXPECT_GE(delay, std::chrono::nanoseconds(9s).count());
  // The stream is gone; its connection waits in the reaper until the (capped) delay has passed.
  EXPECT_EQ(reaper_pending(), 1u);
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (reaper_pending() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reaper_pending(), 0u);
  Pool::wait_or_die(served);
}

// The full blinding delay of a failed handshake, on a runtime with one thread: the failed connect
// completes only after it, and the thread keeps serving other work meanwhile. The one case that
// waits the library's real delay (10 to 30 s); the others cap it.
TEST(Q8zWrapper, FailedHandshakeWaitsItsDelayOnATimerNotOnTheThread) {
  Pool pool(1);
  TempDir dir;
  make_leaf(dir, "orvelant");
  Server server(pool, dir.file("orvelant.crt"), dir.file("orvelant.key"));
  auto served = asio::co_spawn(pool.strand(), Server::serve(server, Mode::CloseNotify), asio::use_future);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(pool.ctx(),
                 [](auto t, auto s) -> asio::awaitable<void> {
                   asio::steady_timer timer(co_await asio::this_coro::executor);
                   while (!s->load()) {
                     timer.expires_after(100ms);
                     co_await timer.async_wait(asio::use_awaitable);
                     ++*t;
                   }
                 }(ticks, stop),
                 asio::detached);
  const auto start = std::chrono::steady_clock::now();
  auto r = pool.run(q8z_connect(server.port, "Orvelant", pki_auth()));
  const auto took = std::chrono::steady_clock::now() - start;
  stop->store(true);
  ASSERT_FALSE(r);
  // The delay (10 to 30 s) really passes; a loaded machine only adds to it, so no upper bound.
  EXPECT_GE(took, 10s);
  // The 100 ms ticks went on through the wait: at least one a second (a thread that slept the
  // delay away would give none; a loaded machine only makes each tick later).
  EXPECT_GE(*ticks, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  Pool::wait_or_die(served);
}

}  // namespace
}  // namespace orvelant::tls
