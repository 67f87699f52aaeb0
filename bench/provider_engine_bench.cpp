// The operation engine's own cost. SHA-256 over 1 MiB fed in 16 KiB chunks through a session's
// create_digest stream (one loop-task round trip per chunk, as the Java digest context feeds it),
// next to one-shot EVP_Digest over the same bytes. After the runs the program prints each pair
// and its time ratio (stream / direct).
//
// The session here is the provider's own session object on a stand-in provider connection that
// only answers "a crypto user is logged in" (a digest never leaves the host). Further pairs (an
// operation through its stream next to the direct request) add a benchmark each and a row to
// kPairs.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvelant/cluster/provider_session.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/session/session.h"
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

// The pairs whose time ratio is reported: (through the engine, direct).
struct Pair {
  const char* label;
  const char* streamed;
  const char* direct;
};
constexpr Pair kPairs[] = {
    {"SHA-256, 1 MiB in 16 KiB chunks", "BM_Sha256StreamedThroughCreateDigest/real_time",
     "BM_Sha256OneShotEvpDigest/real_time"},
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
