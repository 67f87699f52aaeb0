// Server connections to simulated HSM nodes over real TLS on loopback: many concurrent requests
// answered out of order, unique ids, out-of-band pushes, the connectors' certificate rules, the
// retry and its texts. Each connector runs the same cases.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "async_test_util.h"
#include "log_capture.h"
#include "no_system_trust_store.h"
#include "openssl_connector.h"
#include "orvelant/connection/default_tls_material.h"
#include "orvelant/connection/server_connection.h"
#include "orvelant/tls/q8z.h"
#include "orvelant/util/retry.h"
#include "orvelant/zeph1/startup.h"
#include "process_support.h"

namespace orvelant::connection {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using cluster::AuthenticationData;
using cluster::HsmInfo;
using cluster::NetworkData;
using hsm_sim::test::SimProcess;
using hsm_sim::test::TempDir;
using nlohmann::json;
using util::ByteBuf;
using util::async::testing::Pool;
using zeph1::HsmRequest;
using zeph1::HsmResponse;
using zeph1::qyv_msg_fixed;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kPki = ORV_TEST_PKI_DIR;
const std::string kMaterial = ORV_PROVIDER_TLS_MATERIAL;
// What a passing test never comes near: the bound of a wait for an event.
constexpr auto kHangGuard = 60s;

AuthenticationData test_pki_auth() {
  return AuthenticationData::create(kPki + "/cadir", kPki + "/ca.crt", read_file(kPki + "/client.crt"),
                                    util::SecretString(read_file(kPki + "/client.key")));
}

HsmRequest version_request(uint32_t tag) {
  qyv_msg_fixed h;
  h.msg_type = 10;
  h.req_id = tag;
  h.in_len = 2;
  return HsmRequest::from_header_and_payload(h, ByteBuf::copy_of(std::vector<uint8_t>{2, 8}));
}

struct Connectors {
  const char* name;
  const ConnectToServer* connector;
};
const testing::OpenSslServerConnection kOpenSsl;
const Q8zServerConnection kQ8z;

class ServerConnectionSim : public ::testing::TestWithParam<Connectors> {
 protected:
  ServerConnectionOptions options() const {
    ServerConnectionOptions o;
    o.connector = GetParam().connector;
    return o;
  }
  std::expected<std::unique_ptr<ServerConnection>, CreationError> connect(const AuthenticationData& auth,
                                                                          const HsmInfo& hsm,
                                                                          ServerConnectionOptions o) {
    auto [tx, rx] = out_of_band_queue();
    oob_.emplace(std::move(rx));
    return pool_.run(ServerConnection::create(auth, NetworkData::create(cluster::AddressTranslation::Passthrough),
                                              hsm, std::move(tx), o));
  }
  std::optional<HsmResponse> next_oob(std::chrono::milliseconds within = kHangGuard) {
    return pool_.run([](OutOfBandReceiver& rx, std::chrono::milliseconds w) -> asio::awaitable<std::optional<HsmResponse>> {
      asio::steady_timer t(co_await asio::this_coro::executor, w);
      auto r = co_await (rx.async_receive(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(r));
    }(*oob_, within));
  }
  Pool pool_{4};
  std::optional<OutOfBandReceiver> oob_;
};

TEST_P(ServerConnectionSim, ConcurrentRequestsOutOfOrderIdsAndThePushAfterServerInformation) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_FALSE(sim.nodes.empty());
  HsmInfo hsm(sim.nodes[0].address, sim.nodes[0].port, std::nullopt, std::nullopt, true);
  auto conn = connect(test_pki_auth(), hsm, options());
  ASSERT_TRUE(conn) << conn.error().display();
  ServerConnection& c = **conn;

  // inconnid 1, 2, 3 on a fresh connection.
  for (uint64_t want = 1; want <= 3; ++want) {
    auto r = pool_.run(c.send(version_request(0), cluster::OperationConfiguration::zeph1_default()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->header().inconnid, want);
    EXPECT_EQ(r->header().msg_type, 10);
    EXPECT_EQ(r->payload().size(), 2u);
  }

  // 64 at once; the simulator holds back the first eight, so the replies come out of order (the
  // others would have to wait a whole second on either side to come after them).
  ASSERT_TRUE(sim.control({{"cmd", "fault"}, {"node", 0}, {"msg_type", 10}, {"action", "delay"},
                           {"delay_ms", 1000}, {"count", 8}})["ok"].get<bool>());
  constexpr uint32_t kCalls = 64;
  auto order = std::make_shared<std::vector<uint32_t>>();
  auto mu = std::make_shared<std::mutex>();
  std::vector<std::future<std::pair<uint32_t, uint32_t>>> calls;
  for (uint32_t i = 0; i < kCalls; ++i) {
    auto p = std::make_shared<std::promise<std::pair<uint32_t, uint32_t>>>();
    calls.push_back(p->get_future());
    asio::co_spawn(pool_.strand(),
                   [](ServerConnection& sc, uint32_t n, auto done, auto seen, auto lock) -> asio::awaitable<void> {
                     auto r = co_await sc.send(version_request(1000 + n), cluster::OperationConfiguration::zeph1_default());
                     {
                       std::lock_guard l(*lock);
                       seen->push_back(n);
                     }
                     done->set_value({n, r ? r->header().req_id : 0});
                   }(c, i, p, order, mu),
                   asio::detached);
  }
  for (auto& f : calls) {
    Pool::wait_or_die(f);
    auto [i, tag] = f.get();
    EXPECT_EQ(tag, 1000 + i);
  }
  ASSERT_EQ(order->size(), kCalls);
  EXPECT_FALSE(std::is_sorted(order->begin(), order->end()));
  EXPECT_EQ(c.dispatcher().pending(), 0u);

  // Server information (244); the simulator pushes the cluster's membership (85) after it.
  auto info = pool_.run(c.send(zeph1::ManagementConnectionServerInfo::create_request(),
                               cluster::OperationConfiguration::zeph1_default()));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->header().msg_type, 244);
  auto push = next_oob();
  ASSERT_TRUE(push);
  EXPECT_EQ(push->header().msg_type, 85);
  auto ci = cluster::ClusterInfo::from_payload(push->payload(), hsm);
  ASSERT_TRUE(ci) << ci.error().display();
  ASSERT_EQ(ci->hsm_infos.size(), 3u);
  EXPECT_EQ(ci->hsm_infos[0], hsm);
  EXPECT_EQ(ci->hsm_infos[1].hostname(), "127.0.0.2");
  EXPECT_EQ(ci->hsm_infos[1].node_id(), 1u);
  EXPECT_EQ(ci->hsm_infos[2].zone_id(), 2u);
  EXPECT_TRUE(c.is_healthy());
}

TEST_P(ServerConnectionSim, BuiltInMaterialAndTheTemporaryCaDirectory) {
  TempDir dir;
  SimProcess sim(dir, json{{"tls", {{"ca", kMaterial + "/ca1.crt"}, {"cert", kMaterial + "/server.crt"},
                                    {"key", kMaterial + "/server.key"}}}});
  ASSERT_FALSE(sim.nodes.empty());
  HsmInfo hsm(sim.nodes[0].address, sim.nodes[0].port, std::nullopt, std::nullopt, true);
  // Nothing configured: built-in client certificate and built-in CAs.
  auto none = AuthenticationData::create(std::nullopt, "unused", std::nullopt, std::nullopt);
  auto conn = connect(none, hsm, options());
  ASSERT_TRUE(conn) << conn.error().display();
  auto r = pool_.run((*conn)->send(version_request(7), cluster::OperationConfiguration::zeph1_default()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->header().req_id, 7u);
  // The CA directory of the material holds the same files under the same names.
  for (auto name : default_tls_material().ca_file_names) {
    EXPECT_TRUE(std::filesystem::exists(kMaterial + "/cadir/" + std::string(name))) << name;
  }
  // A built-in CA directory with a configured client certificate from another CA is refused by
  // the server (its CA is the built-in one).
  auto other = AuthenticationData::create(std::nullopt, "unused", read_file(kPki + "/client.crt"),
                                          util::SecretString(read_file(kPki + "/client.key")));
  auto o = options();
  o.retries = 0;
  tls::set_blinding_wait_cap(std::chrono::milliseconds(20));  // a refused handshake waits no 10-30 s here
  auto refused = connect(other, hsm, o);
  tls::set_blinding_wait_cap(std::nullopt);
  ASSERT_FALSE(refused);
}

TEST_P(ServerConnectionSim, MissingCaDirectoryIsOneAttemptWithoutWarning) {
  orvelant::testing::LogCapture logs;
  auto auth = AuthenticationData::create("/nonexistent/ca-dir", "unused", std::nullopt, std::nullopt);
  HsmInfo hsm("127.0.0.1", 1, std::nullopt, std::nullopt, true);
  auto r = connect(auth, hsm, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Failed to establish connection with the server. Invalid CA Certificate location provided for server "
            "connection: /nonexistent/ca-dir.");
  EXPECT_FALSE(r.error().retryable());
  EXPECT_TRUE(logs.messages(util::log::Level::Warn).empty());
  EXPECT_EQ(logs.messages(util::log::Level::Error),
            std::vector<std::string>{"Received non-retryable error: " + r.error().display() + "."});
}

// A listener that accepts TCP and never answers.
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    listen(fd, 8);
  }
  ~SilentListener() { close(fd); }
};

// The names of the files in the directories under `dir`.
std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    for (const auto& g : std::filesystem::directory_iterator(e.path(), ec)) out.push_back(g.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The attempt runs against a listener that never answers, so it ends by its time-out. A watcher
// on the same single-thread runtime looks at the directory every millisecond: its timers expire
// long before the attempt's, and on one thread expired timers complete in the order of their
// expiry, so it sees the directory the attempt made before the time-out can end the attempt,
// however late the thread runs.
TEST_P(ServerConnectionSim, TemporaryCaDirectoryLivesOnlyDuringItsAttempt) {
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  SilentListener silent;
  HsmInfo hsm("127.0.0.1", silent.port, std::nullopt, std::nullopt, true);
  auto o = options();
  o.retries = 0;
  o.attempt_timeout = 500ms;
  auto auth = AuthenticationData::create(std::nullopt, "unused", std::nullopt, std::nullopt);
  std::vector<std::string> want(default_tls_material().ca_file_names.begin(), default_tls_material().ca_file_names.end());
  std::sort(want.begin(), want.end());
  Pool one(1);
  const std::filesystem::path tmp_path = tmp.path();
  const size_t file_count = want.size();
  auto attempt_over = std::make_shared<std::atomic<bool>>(false);
  auto watched = asio::co_spawn(
      one.strand(),
      [](std::filesystem::path dir, size_t files, std::shared_ptr<std::atomic<bool>> over)
          -> asio::awaitable<std::vector<std::string>> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        std::vector<std::string> seen;
        while (seen.size() < files && !over->load()) {
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
          seen = files_below(dir);
        }
        co_return seen;
      }(tmp_path, file_count, attempt_over),
      asio::use_future);
  auto [tx, rx] = out_of_band_queue();
  auto f = asio::co_spawn(one.strand(),
                          [](AuthenticationData a, HsmInfo h, OutOfBandSender sender, ServerConnectionOptions opts,
                             std::shared_ptr<std::atomic<bool>> over) -> asio::awaitable<std::string> {
                            auto r = co_await ServerConnection::create(
                                a, NetworkData::create(cluster::AddressTranslation::Passthrough), h, std::move(sender), opts);
                            over->store(true);
                            co_return r ? std::string("connected") : r.error().display();
                          }(std::move(auth), hsm, std::move(tx), o, attempt_over),
                          asio::use_future);
  Pool::wait_or_die(f);
  Pool::wait_or_die(watched);
  EXPECT_EQ(f.get(),
            "Failed to establish connection with the server. Timeout trying to establish connection with the server.");
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(watched.get(), want);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(Connectors, ServerConnectionSim, ::testing::Values(Connectors{"q8z", &kQ8z}, Connectors{"openssl", &kOpenSsl}),
                         [](const auto& p) { return std::string(p.param.name); });

// The product's back-off (3 retries, 1, 2 and 4 s apart) is the default; this run waits 100, 200
// and 400 ms.
TEST(ServerConnectionRetry, UnreachableServerWarnsThreeTimesWithGrowingWaits) {
  EXPECT_EQ(ServerConnectionOptions{}.retries, 3u);
  EXPECT_EQ(ServerConnectionOptions{}.base_delay, 1s);
  EXPECT_EQ(ServerConnectionOptions{}.max_delay, 8s);
  EXPECT_EQ(ServerConnectionOptions{}.attempt_timeout, 20s);
  Pool pool(2);
  orvelant::testing::LogCapture logs(util::log::Level::Warn);
  uint16_t port;
  {
    SilentListener l;  // a port that was free a moment ago and is closed now
    port = l.port;
  }
  HsmInfo hsm("127.0.0.1", port, std::nullopt, std::nullopt, true);
  auto auth = test_pki_auth();
  ServerConnectionOptions o;  // the product's connector
  o.base_delay = 100ms;
  auto [tx, rx] = out_of_band_queue();
  const auto start = std::chrono::steady_clock::now();
  auto r = pool.run(ServerConnection::create(auth, NetworkData::create(cluster::AddressTranslation::Passthrough), hsm,
                                             std::move(tx), o));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  const std::string text = "Failed to establish connection with the server. Failed to establish Tcp connection to "
                           "server. HSM { IP: \"127.0.0.1\", Port: " + std::to_string(port) +
                           " } with Error Connection refused (os error 111)";
  EXPECT_EQ(r.error().display(), text);
  EXPECT_EQ(logs.messages(util::log::Level::Warn),
            std::vector<std::string>(3, "Receive error: " + text + ". Going to retry."));
  EXPECT_EQ(logs.messages(util::log::Level::Error),
            std::vector<std::string>{"Operation failed after 3 retries with error: " + text});
  // The waits between the attempts really pass, each twice the one before (no upper bound: a
  // loaded machine only adds time): each warning comes after the wait that followed the one
  // before it, the final error after the third wait.
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 4u);
  const std::chrono::milliseconds waits[] = {100ms, 200ms, 400ms};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(records[i + 1].at - records[i].at, waits[i]) << i;
  }
  EXPECT_GE(took, 700ms);
}

TEST(ServerConnectionRetry, BackOffTable) {
  using util::retry::exponential_duration_generator;
  using std::chrono::nanoseconds;
  struct Row {
    uint32_t n;
    nanoseconds base, max, want;
  };
  const nanoseconds big = nanoseconds(std::numeric_limits<int64_t>::max());
  const std::vector<Row> rows = {
      {0, 1s, 8s, 1s}, {1, 1s, 8s, 2s}, {2, 1s, 8s, 4s}, {3, 1s, 8s, 8s}, {31, 1s, 8s, 8s}, {32, 1s, 8s, 8s},
      {40, 1s, 8s, 8s}, {31, 1ns, big, nanoseconds(2147483648)}, {32, 1ns, big, nanoseconds(4294967295)},
      {40, 1ns, big, nanoseconds(4294967295)}, {40, 1000000000s, 7s, 7s}, {40, nanoseconds(big.count() / 2), big, big},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(exponential_duration_generator(r.n, r.base, r.max), r.want) << r.n;
  }
}

}  // namespace
}  // namespace orvelant::connection
