// The operation engine's own cost. SHA-256 over 1 MiB fed in 16 KiB chunks through a session's
// create_digest stream (one loop-task round trip per chunk, as the Java digest context feeds it),
// next to one-shot EVP_Digest over the same bytes. After the runs the program prints each pair
// and its time ratio (stream / direct).
//
// The session here is the provider's own session object on a stand-in provider connection that
// only answers "a crypto user is logged in" (a digest never leaves the host). Further pairs (an
// operation through its stream next to the direct request) add a benchmark each and a row to
// kPairs.
//
// HMAC-SHA-256 of 4 KiB through a logged-in session's stream (one chunk, then the final request)
// next to one end-to-end HSM-information round trip on the same HSM connection: the ratio is what
// the stream adds above one request. These two start a three-node hsm_sim in a temporary
// directory on first use; the key is a session key (generic secret) imported on the first node,
// so both talk to that node.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/session/session.h"
#include "provider_bench_cluster.h"
#include "provider_connection_link.h"
#include "ratio_reporter_main.h"

namespace {

using namespace orvelant;

constexpr size_t kMessageBytes = 1 << 20;
constexpr size_t kChunkBytes = 16 << 10;

void ensure_runtime() {
  static bool ready = sdk::initialize_runtime().has_value();
  if (!ready) std::abort();
}

// A provider connection with a logged-in crypto user and nothing else.
class LoggedInConnection final : public cluster::SessionRegistry {
 public:
  asio::awaitable<void> remove_provider_session(const cluster::VorlinSession&) override { co_return; }
  asio::awaitable<std::vector<cluster::HsmConnectionPtr>> get_hsm_connections() override {
    co_return std::vector<cluster::HsmConnectionPtr>();
  }
  asio::awaitable<cluster::HsmConnectionPtr> get_hsm_connection(std::vector<cluster::HsmConnectionPtr>) override {
    co_return nullptr;
  }
  asio::awaitable<std::optional<core::Role>> logged_in_role() override { co_return core::Role::crypto_user(); }
};

std::shared_ptr<core::Session> digest_session(const std::shared_ptr<LoggedInConnection>& connection) {
  auto internal = std::make_unique<cluster::VorlinSessionInternal>(connection, cluster::ProviderSessionId{1});
  return session::make_vorlin_session(core::SessionType::ReadWrite, std::move(internal));
}

const core::Bytes& message() {
  static const core::Bytes m = [] {
    core::Bytes b(kMessageBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
  }();
  return m;
}

// One digest: open the stream, feed the chunks, end the input, take the digest.
asio::awaitable<core::Bytes> stream_digest(std::shared_ptr<core::Session> session) {
  auto streams = co_await session->create_digest(core::DigestMechanism::DigestSha256);
  if (!streams) std::abort();
  const auto& m = message();
  for (size_t at = 0; at < m.size(); at += kChunkBytes) {
    core::Bytes chunk(m.begin() + static_cast<ptrdiff_t>(at), m.begin() + static_cast<ptrdiff_t>(at + kChunkBytes));
    auto answer = co_await streams->exchange(std::move(chunk));
    if (!answer || !*answer) std::abort();
  }
  auto last = co_await streams->finish();
  if (!last || !*last || !**last) std::abort();
  co_return std::move(***last);
}

void BM_Sha256StreamedThroughCreateDigest(benchmark::State& state) {
  ensure_runtime();
  auto connection = std::make_shared<LoggedInConnection>();
  auto session = digest_session(connection);
  for (auto _ : state) {
    auto digest = sdk::block_on(stream_digest(session));
    if (!digest || digest->size() != 32) std::abort();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_Sha256StreamedThroughCreateDigest)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Sha256OneShotEvpDigest(benchmark::State& state) {
  const auto& m = message();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(m.data(), m.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_Sha256OneShotEvpDigest)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- HMAC through the stream against hsm_sim, next to one HSM-information round trip ----

constexpr size_t kHmacMessageBytes = 4096;
const std::string kBenchUser = "bench_cu";
const std::string kBenchPassword = "bench-cu-password";

// The cluster's start-up and shutdown are the benchmarks' shared ones (provider_bench_cluster.h).
struct SimSetup : orv_bench::LoggedInCluster {
  std::shared_ptr<connection::HsmConnection> node0;
  std::shared_ptr<keys::HsmKey> key;
  core::StreamBytes message = core::StreamBytes(kHmacMessageBytes, 0x5C);
  ~SimSetup() {
    node0.reset();
    stop();
  }
};

// The simulated cluster with a crypto user logged in and the key on its first node; null when it
// could not be set up (the reason is printed).
SimSetup* sim_setup() {
  static std::unique_ptr<SimSetup> setup = []() -> std::unique_ptr<SimSetup> {
    auto s = std::make_unique<SimSetup>();
    if (!s->start(kBenchUser, kBenchPassword)) return nullptr;
    const std::string first = fmt::format("127.0.0.1:{}", s->sim->ports[0]);
    for (const auto& h : s->pool.run(s->conn->get_hsm_connections())) {
      if (h->display() == first) s->node0 = h;
    }
    if (!s->node0) return nullptr;
    const auto session_handle = s->pool.run(s->node0->get_hsm_management_session_handle());
    if (!session_handle) return nullptr;
    zeph1::ConnectionLink link{&s->pool, s->node0, *session_handle};
    const std::vector<uint8_t> value(32, 0x0B);
    const uint64_t handle = zeph1::import_secret_key(link, *session_handle, value, core::KeyType::GenericSecret,
                                                     {core::Attribute::of<core::AttributeType::Sign>(true)});
    if (handle == 0) {
      std::fprintf(stderr, "the key could not be imported\n");
      return nullptr;
    }
    s->key = std::make_shared<keys::HsmKey>(keys::create_ephemeral_hsm_key(handle, s->node0, std::nullopt, false));
    return s;
  }();
  return setup.get();
}

asio::awaitable<bool> hmac_once(SimSetup* s) {
  core::Session& session = *s->session;
  auto streams = co_await session.hmac_sign(*s->key, core::HashAlgorithm::Sha256);
  if (!streams) co_return false;
  core::StreamBytes chunk = s->message;
  auto answered = co_await streams->exchange(std::move(chunk));
  if (!answered || !*answered) co_return false;
  auto last = co_await streams->finish();
  co_return last && *last && (*last)->is_complete();
}

asio::awaitable<bool> hsm_info_once(SimSetup* s) {
  auto info = co_await cluster::get_device_info_from(s->node0, std::nullopt);
  co_return static_cast<bool>(info);
}

void BM_HmacSha256Stream4KiB(benchmark::State& state) {
  SimSetup* s = sim_setup();
  if (s == nullptr) {
    state.SkipWithError("no simulated cluster");
    return;
  }
  for (auto _ : state) {
    if (!s->pool.run(hmac_once(s))) {
      state.SkipWithError("an HMAC failed");
      return;
    }
  }
}
BENCHMARK(BM_HmacSha256Stream4KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HsmInfoRoundTrip(benchmark::State& state) {
  SimSetup* s = sim_setup();
  if (s == nullptr) {
    state.SkipWithError("no simulated cluster");
    return;
  }
  for (auto _ : state) {
    if (!s->pool.run(hsm_info_once(s))) {
      state.SkipWithError("a round trip failed");
      return;
    }
  }
}
BENCHMARK(BM_HsmInfoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The pairs whose time ratio is reported: (through the engine, direct).
struct Pair {
  const char* label;
  const char* streamed;
  const char* direct;
};
constexpr Pair kPairs[] = {
    {"SHA-256, 1 MiB in 16 KiB chunks", "BM_Sha256StreamedThroughCreateDigest/real_time",
     "BM_Sha256OneShotEvpDigest/real_time"},
    {"HMAC-SHA-256 4 KiB vs HSM info", "BM_HmacSha256Stream4KiB/real_time", "BM_HsmInfoRoundTrip/real_time"},
};

class RatioReporter : public orv_bench::RealTimeReporter {
 public:
  void print_ratios() const {
    std::printf("\ntime per operation, and the ratio (through the engine / direct):\n");
    for (const auto& p : kPairs) {
      auto a = ns_.find(p.streamed);
      auto b = ns_.find(p.direct);
      if (a == ns_.end() || b == ns_.end() || a->second == 0 || b->second == 0) continue;
      std::printf("%-34s engine %10.1f us  direct %10.1f us  ratio %6.2f\n", p.label, a->second, b->second,
                  a->second / b->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return orv_bench::run_with_ratio_reporter<RatioReporter>(argc, argv); }
