// The provider's road speed: what an application pays per operation over the HSM's own work. Three
// operations (AES-GCM encryption of 4 KiB with an HSM-chosen IV and a 16-byte tag; ECDSA P-256
// and RSA-2048 PKCS#1 v1.5 signatures with SHA-256 over 1 KiB), each on four roads, all in one
// process against one three-node hsm_sim:
//   Bare     the request the operation's final step sends, built and sent by one coroutine per
//            caller over the HSM connection to the node that holds the key (send_to_management_e2e);
//   Session  the provider session's streaming calls driven from one coroutine per caller;
//   Native   the same calls from one native thread per caller, each step as the Java natives take
//            it (block_on to start, sdk::receive_output_result for every answer);
//   Java     OperationContext from one Java thread per caller (BenchLoops.RoadCallers) through
//            orvelant_jce;
// at 1, 8 and 64 callers, each provider road with validate_key_at_init off and on (two provider
// connections of the process, one per setting). Every caller has a session of its own.
//
// Each cell (operation, callers, key check; named "GCM-4KiB/callers:8/check:off") is one benchmark
// whose iteration runs one round of calls per caller on each of the four roads, back to back in an
// order shuffled afresh; run it with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true so that the cells are shuffled too. A road is thus
// always compared with rounds of the others that ran within the same few seconds: the host's
// speed may drift by much more than the differences measured over the minutes of a run. The native
// and Java callers are threads started once that serve every round (the coroutine roads' callers
// cost no start-up either). A round's time runs from the moment the callers are set going to the
// end of the last one; the process's CPU time and context switches over the round are counted per
// operation.
// Before the rounds, a census runs each road on each operation from one caller and counts the
// messages the simulator's trace recorded per operation, by opcode. After the rounds the program
// prints, per operation and caller count, the medians over the repetitions of: each road's time
// per operation over the bare request's, that ratio per message sent (the census), Java's time
// over the native threads', and CPU per operation and its ratio to the bare request's, every ratio
// taken within one repetition. Any failed operation is reported.
// The JVM's heap is touched before the rounds (jni_bench_jvm.h), so the Java rounds measure a JVM
// in its steady state rather than the kernel's first touch of the young generation's pages.
//
// --gcm_token_key=1 seeds the AES key on every node and has the provider roads use it as a token
// key known on all of them (the set-up then resolves its handle and chooses among the pool's
// connections, as for any token key) instead of a key of the HSM connection to node 0.
// --ecdsa_bare_probe=1 has the bare road send, before each signature, the sign probe the session's
// signature sends first (the provider's own probe call, awaited), so that the ECDSA baseline is the
// very requests the session sends; the ratios then divide by the bare road's own census.
// --roads=Bare,Session (any of the four, comma-separated) runs only those roads in each cell; the
// ratios need the bare road. --road_calls=N sets the operations per round (default 2048, split
// over the callers, at least 4 each: a round long enough that a scheduling hiccup does not decide
// it; seven repetitions of every cell take about five minutes). --soak_ops=N adds, after the
// rounds, N operations per operation on the Java and session roads at 64 and 256 callers (key
// check on) and reports the failures; a filter that matches one small cell keeps the rounds short
// (--benchmark_filter='GCM-4KiB/callers:1/check:off').
//
// Keys: the AES key is seeded on node 0, the EC and RSA keys imported there (token keys); both
// provider connections use them as keys of their HSM connection to node 0.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_rates.h"
#include "jni_bench_sim.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/values.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/ops/validate_key.h"
#include "orvelant/sdk/buffer_utils.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/rsa.h"
#include "provider_key_import.h"

namespace {

using nlohmann::json;
using namespace orvelant;

enum class Op { Gcm, Ecdsa, Rsa };
enum class Road { Bare, Session, Native, Java };
constexpr Op kOps[] = {Op::Gcm, Op::Ecdsa, Op::Rsa};
constexpr Road kRoads[] = {Road::Bare, Road::Session, Road::Native, Road::Java};
constexpr int kCallers[] = {1, 8, 64};
constexpr const char* kOpNames[] = {"GCM-4KiB", "ECDSA-P256", "RSA2048-PKCS1"};
constexpr const char* kRoadNames[] = {"Bare", "Session", "Native", "Java"};
constexpr jint kJavaOps[] = {0, 1, 2};  // BenchLoops.GCM_ENCRYPT, ECDSA_SIGN, RSA_PKCS_SIGN
constexpr size_t kGcmBytes = 4096;
constexpr size_t kSignedBytes = 1024;
constexpr uint32_t kAesKeyType = 0x1F;

const char* name_of(Op op) { return kOpNames[static_cast<int>(op)]; }
const char* name_of(Road road) { return kRoadNames[static_cast<int>(road)]; }
std::string counter_name(Road road, const char* what) { return fmt::format("{}_{}", name_of(road), what); }

class NativeCallers;

// One provider connection of the process (one per key-check setting) with what the roads use.
struct Provider {
  bool key_check = false;
  jobject connection = nullptr;  // global reference
  std::shared_ptr<cluster::VorlinConnection> vorlin;
  cluster::HsmConnectionPtr node0;  // the HSM connection to the node that holds the keys
  uint32_t session_handle = 0;
  std::vector<std::shared_ptr<core::Session>> sessions;  // one per C++ caller
  std::optional<keys::HsmKey> keys[3];
  jobject java_keys[3] = {};  // CoreKey global references
  std::unique_ptr<NativeCallers> native_callers;  // one thread per caller, on `sessions`
  jobject java_callers = nullptr;                 // BenchLoops.RoadCallers (global reference)
};

struct Bench {
  orv_bench::JniSimBench sim;  // the simulator, the JVM and the first connection
  Provider providers[2];       // validate_key_at_init off, on
  uint64_t handles[3] = {};
  std::vector<uint8_t> data[3];  // the plain text or the message of each operation
  std::vector<uint8_t> digest;   // SHA-256 of the message (the bare ECDSA request)
  std::vector<uint8_t> digest_info;  // its DER DigestInfo (the bare RSA request)
  jbyteArray java_data[3] = {};
  int calls_per_round = 2048;
  bool gcm_token_key = false;  // the AES key on every node, used as a token key
  bool ecdsa_bare_probe = false;  // the bare ECDSA road sends the sign probe before the signature
  std::mt19937 shuffle{std::random_device{}()};  // the order of the roads in each iteration
  std::vector<Road> roads{std::begin(kRoads), std::end(kRoads)};  // the roads each cell runs
};
Bench* g = nullptr;

// ---- one operation per road ----

util::SecureBytes secure(const std::vector<uint8_t>& v) { return util::secure_copy(std::span<const uint8_t>(v)); }

std::expected<zeph1::HsmRequest, std::string> bare_request(Op op, uint32_t session_handle) {
  auto lift = [](auto r) -> std::expected<zeph1::HsmRequest, std::string> {
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
  };
  const uint64_t handle = g->handles[static_cast<int>(op)];
  switch (op) {
    case Op::Gcm: {
      const std::vector<uint8_t> iv(12, 0);
      return lift(zeph1::aes_encrypt_decrypt::aes_gcm::create_encrypt_aes_gcm_request(
          handle, session_handle, iv, std::nullopt, g->data[0], 16));
    }
    case Op::Ecdsa:
      return lift(zeph1::ecdsa::sign_verify::EcdsaSign::create_request(session_handle, handle, g->digest, 32));
    case Op::Rsa:
      return lift(zeph1::rsa::rsa_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(session_handle, handle,
                                                                                   g->digest_info, 256));
  }
  return std::unexpected(std::string("no such operation"));
}

bool bare_answer(Op op, zeph1::HsmResponse response) {
  switch (op) {
    case Op::Gcm: {
      auto out = zeph1::aes_encrypt_decrypt::aes_gcm::process_encrypt_response(std::move(response), 16);
      return out && out->output.size() == kGcmBytes + 16;
    }
    case Op::Ecdsa: return static_cast<bool>(zeph1::ecdsa::sign_verify::EcdsaSign::process_response(std::move(response)));
    case Op::Rsa: {
      auto out = zeph1::rsa::rsa_pkcs::PrivateKeyRsaPkcsSign::process_response(std::move(response));
      return out && out->span().size() == 256;
    }
  }
  return false;
}

asio::awaitable<bool> bare_op(Op op) {
  const Provider& p = g->providers[0];
  if (op == Op::Ecdsa && g->ecdsa_bare_probe) {
    auto prime = co_await ops::validate_ec_key_for_sign_and_get_prime_length(
        p.node0, g->handles[static_cast<int>(Op::Ecdsa)], p.session_handle);
    if (!prime) co_return false;
  }
  auto request = bare_request(op, p.session_handle);
  if (!request) co_return false;
  auto response = co_await p.node0->send_to_management_e2e(std::move(*request), p.session_handle);
  if (!response) co_return false;
  co_return bare_answer(op, std::move(*response));
}

// One signature's exchange and final step on its streams.
template <typename Streams>
asio::awaitable<bool> sign_through(Streams streams, const std::vector<uint8_t>& data) {
  auto chunk = secure(data);
  auto part = co_await streams.exchange(std::move(chunk));
  if (!part || !*part) co_return false;
  auto last = co_await streams.finish();
  co_return last && *last && (*last)->is_complete();
}

asio::awaitable<bool> gcm_session_op(std::shared_ptr<core::Session> s, const keys::HsmKey* key) {
  std::optional<core::Bytes> iv;
  core::Bytes aad;
  std::optional<uint64_t> tag = 128;
  auto streams = co_await s->encrypt_aes_gcm(*key, std::move(iv), std::move(aad), tag);
  if (!streams) co_return false;
  auto chunk = secure(g->data[static_cast<int>(Op::Gcm)]);
  auto part = co_await streams->exchange(std::move(chunk));
  if (!part || !*part) co_return false;
  auto last = co_await streams->finish();
  if (!last || !*last || !(*last)->first) co_return false;
  co_return (*last)->first->size() == kGcmBytes + 16;
}

asio::awaitable<bool> ecdsa_session_op(std::shared_ptr<core::Session> s, const keys::HsmKey* key) {
  auto streams = co_await s->ecdsa_sign_with_digest(*key, core::HashAlgorithm::Sha256);
  if (!streams) co_return false;
  co_return co_await sign_through(std::move(*streams), g->data[static_cast<int>(Op::Ecdsa)]);
}

asio::awaitable<bool> rsa_session_op(std::shared_ptr<core::Session> s, const keys::HsmKey* key) {
  std::optional<core::HashAlgorithm> hash = core::HashAlgorithm::Sha256;
  auto streams = co_await s->rsa_pkcs_sign(*key, hash);
  if (!streams) co_return false;
  co_return co_await sign_through(std::move(*streams), g->data[static_cast<int>(Op::Rsa)]);
}

// One coroutine per operation rather than one for all three: the bare road's caller awaits a
// small frame, and so does this one (a frame above the runtime's frame cache is a heap
// allocation of the benchmark's own on every operation).
asio::awaitable<bool> session_op(std::shared_ptr<core::Session> s, Op op, const keys::HsmKey* key) {
  switch (op) {
    case Op::Gcm: return gcm_session_op(std::move(s), key);
    case Op::Ecdsa: return ecdsa_session_op(std::move(s), key);
    case Op::Rsa: return rsa_session_op(std::move(s), key);
  }
  return []() -> asio::awaitable<bool> { co_return false; }();
}

// As the natives do: block_on to start, then a send and sdk::receive_output_result per step (an
// answer that is there already needs no wait).
bool native_op(const std::shared_ptr<core::Session>& s, Op op, const keys::HsmKey& key) {
  const auto& data = g->data[static_cast<int>(op)];
  auto exchange_and_finish = [&](auto& streams, auto&& complete) {
    if (!streams.send(secure(data))) return false;
    auto part = sdk::receive_output_result(streams);
    if (!part) return false;
    streams.close_input();
    auto last = sdk::receive_output_result(streams);
    return last && complete(*last);
  };
  switch (op) {
    case Op::Gcm: {
      std::optional<core::Bytes> iv;
      core::Bytes aad;
      std::optional<uint64_t> tag = 128;
      auto started = sdk::block_on(s->encrypt_aes_gcm(key, std::move(iv), std::move(aad), tag));
      if (!started || !*started) return false;
      return exchange_and_finish(**started, [](auto& last) { return last.first && last.first->size() == kGcmBytes + 16; });
    }
    case Op::Ecdsa: {
      auto started = sdk::block_on(s->ecdsa_sign_with_digest(key, core::HashAlgorithm::Sha256));
      if (!started || !*started) return false;
      return exchange_and_finish(**started, [](auto& last) { return last.is_complete(); });
    }
    case Op::Rsa: {
      std::optional<core::HashAlgorithm> hash = core::HashAlgorithm::Sha256;
      auto started = sdk::block_on(s->rsa_pkcs_sign(key, hash));
      if (!started || !*started) return false;
      return exchange_and_finish(**started, [](auto& last) { return last.is_complete(); });
    }
  }
  return false;
}

// ---- rounds ----

struct RoundResult {
  double seconds = 0;  // from every caller ready to the last one done
  int failed = 0;
};

struct Tally {
  std::atomic<int> failed{0};
  std::latch done;
  explicit Tally(int callers) : done(callers) {}
};

asio::awaitable<void> coroutine_caller(Road road, Op op, Provider* p, int caller, int calls, Tally* tally) {
  for (int i = 0; i < calls; ++i) {
    bool ok = false;
    try {
      if (road == Road::Bare) {
        ok = co_await bare_op(op);
      } else {
        ok = co_await session_op(p->sessions[static_cast<size_t>(caller)], op, &*p->keys[static_cast<int>(op)]);
      }
    } catch (...) {
    }
    if (!ok) tally->failed.fetch_add(1);
  }
  tally->done.count_down();
}

using Clock = std::chrono::steady_clock;

RoundResult coroutine_round(Road road, Op op, Provider& p, int callers, int calls) {
  Tally tally(callers);
  const auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    if (!sdk::spawn(coroutine_caller(road, op, &p, c, calls, &tally))) {
      tally.failed.fetch_add(calls);
      tally.done.count_down();
    }
  }
  tally.done.wait();
  return {std::chrono::duration<double>(Clock::now() - start).count(), tally.failed.load()};
}

// A caller's start signal: a thread parks on it until it is released, as a Java caller parks on
// its semaphore. (std::binary_semaphore of libstdc++ 12 calls sched_yield a dozen times before it
// sleeps, so a native caller that has finished its share would steal the CPU from the callers
// still at work, inside the measured round.)
class Gate {
 public:
  void release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_one();
  }
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Long-lived native callers of one provider: threads started once, each on a session of its own,
// that run rounds when told, as the coroutine roads' callers need no start-up either.
class NativeCallers {
 public:
  NativeCallers(Provider& p, int threads) : p_(p) {
    for (int t = 0; t < threads; ++t) go_.push_back(std::make_unique<Gate>());
    for (int t = 0; t < threads; ++t) workers_.emplace_back([this, t] { serve(t); });
  }
  ~NativeCallers() {
    closing_ = true;
    for (auto& go : go_) go->release();
    for (auto& w : workers_) w.join();
  }
  NativeCallers(const NativeCallers&) = delete;
  NativeCallers& operator=(const NativeCallers&) = delete;

  // The first `callers` threads each run `calls` operations; the time runs from their release.
  RoundResult round(Op op, int callers, int calls) {
    op_ = op;
    calls_ = calls;
    failed_ = 0;
    std::latch done(callers);
    done_ = &done;
    const auto start = Clock::now();
    for (int t = 0; t < callers; ++t) go_[static_cast<size_t>(t)]->release();
    done.wait();
    return {std::chrono::duration<double>(Clock::now() - start).count(), failed_.load()};
  }

 private:
  void serve(int t) {
    const auto& session = p_.sessions[static_cast<size_t>(t)];
    for (;;) {
      go_[static_cast<size_t>(t)]->acquire();
      if (closing_) return;
      for (int i = 0; i < calls_; ++i) {
        if (!native_op(session, op_, *p_.keys[static_cast<int>(op_)])) failed_.fetch_add(1);
      }
      done_->count_down();
    }
  }

  Provider& p_;
  std::vector<std::unique_ptr<Gate>> go_;
  std::vector<std::thread> workers_;
  // The round's work; written before the callers are released (the gates publish it).
  Op op_ = Op::Gcm;
  int calls_ = 0;
  std::latch* done_ = nullptr;
  bool closing_ = false;
  std::atomic<int> failed_{0};
};

RoundResult java_round(Op op, Provider& p, int callers, int calls) {
  JNIEnv* env = g->sim.jvm.env;
  static jmethodID m = env->GetMethodID(env->GetObjectClass(p.java_callers), "round",
                                        "(ILcom/quendozxo/orvelant/jce/jni/CoreKey;II[B)J");
  const int i = static_cast<int>(op);
  const jlong r = env->CallLongMethod(p.java_callers, m, kJavaOps[i], p.java_keys[i], jint{callers}, jint{calls},
                                      g->java_data[i]);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return {0, callers * calls};
  }
  if (r <= 0) return {0, static_cast<int>(-r)};
  return {static_cast<double>(r) / 1e9, 0};
}

RoundResult run_round(Road road, Op op, Provider& p, int callers, int calls) {
  switch (road) {
    case Road::Bare:
    case Road::Session: return coroutine_round(road, op, p, callers, calls);
    case Road::Native: return p.native_callers->round(op, callers, calls);
    case Road::Java: return java_round(op, p, callers, calls);
  }
  return {};
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

int calls_per_caller(int callers) { return std::max(4, g->calls_per_round / callers); }

// What one road's rounds of one cell cost.
struct RoadTally {
  double cpu = 0, seconds = 0, switches = 0;
  int failed = 0;
};

// One cell (operation, callers, key check): each iteration runs one round of every road, back to
// back in an order shuffled afresh, so that each road's figures of one iteration come from the
// same few seconds of the host. The counters carry each road's rate, CPU and context switches.
void BM_Cell(benchmark::State& state, Op op, int callers, int check) {
  Provider& p = g->providers[check];
  const int calls = calls_per_caller(callers);
  const double ops = static_cast<double>(callers) * calls;
  std::vector<Road> order = g->roads;
  std::array<RoadTally, std::size(kRoads)> tally{};
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), g->shuffle);
    double seconds = 0;
    for (Road road : order) {
      RoadTally& t = tally[static_cast<size_t>(road)];
      const double cpu0 = process_cpu_seconds();
      const long csw0 = context_switches();
      const RoundResult r = run_round(road, op, p, callers, calls);
      t.cpu += process_cpu_seconds() - cpu0;
      t.switches += static_cast<double>(context_switches() - csw0);
      t.failed += r.failed;
      t.seconds += r.seconds;
      seconds += r.seconds;
    }
    state.SetIterationTime(std::max(seconds, 1e-9));
  }
  const double all = ops * static_cast<double>(state.iterations());
  int failed = 0;
  for (Road road : g->roads) {
    const RoadTally& t = tally[static_cast<size_t>(road)];
    state.counters[counter_name(road, "per_s")] = t.seconds > 0 ? all / t.seconds : 0;
    state.counters[counter_name(road, "cpu_us")] = t.cpu * 1e6 / all;
    state.counters[counter_name(road, "csw")] = t.switches / all;
    failed += t.failed;
  }
  if (failed > 0) state.SkipWithError(fmt::format("{} operations failed", failed).c_str());
}

// ---- the census ----

// The `next` sequence number of every node's trace.
std::vector<uint64_t> trace_marks() {
  std::vector<uint64_t> marks;
  for (size_t node = 0; node < g->sim.sim->nodes.size(); ++node) {
    json r = orv_bench::sim_control(*g->sim.sim, {{"cmd", "trace"}, {"node", node}, {"count", true}, {"event", "message"}});
    marks.push_back(r.value("next", uint64_t{0}));
  }
  return marks;
}

// Messages per operation since `marks` on every node, by opcode.
std::map<uint64_t, double> messages_since(const std::vector<uint64_t>& marks, int operations) {
  std::map<uint64_t, double> by_opcode;
  for (size_t node = 0; node < marks.size(); ++node) {
    json r = orv_bench::sim_control(*g->sim.sim,
        {{"cmd", "trace"}, {"node", node}, {"since", marks[node]}, {"event", "message"}, {"data", false}});
    for (const auto& e : r["trace"]) by_opcode[e.value("opcode", uint64_t{0})] += 1.0 / operations;
  }
  return by_opcode;
}

std::map<std::string, double> g_census;  // messages per operation by case ("GCM-4KiB/Java/on")

std::string census_key(Op op, Road road, int check) {
  return fmt::format("{}/{}/{}", name_of(op), name_of(road), road == Road::Bare ? "-" : (check ? "on" : "off"));
}

// Runs every road on every operation from one caller (which also warms them up) and records the
// messages each sent per operation; false when one failed.
bool census() {
  constexpr int kOperations = 20;
  std::printf("Messages per operation (the simulator's trace over %d operations from one caller):\n", kOperations);
  for (Op op : kOps) {
    for (Road road : kRoads) {
      for (int check : {0, 1}) {
        if (road == Road::Bare && check == 1) continue;
        const auto marks = trace_marks();
        const RoundResult r = run_round(road, op, g->providers[check], 1, kOperations);
        if (r.failed > 0) {
          std::fprintf(stderr, "census: %s on %s failed %d times\n", name_of(op), name_of(road), r.failed);
          return false;
        }
        const auto by_opcode = messages_since(marks, kOperations);
        double all = 0;
        std::string detail;
        for (const auto& [opcode, n] : by_opcode) {
          all += n;
          detail += fmt::format(" {:#06x}:{:.2f}", opcode, n);
        }
        g_census[census_key(op, road, check)] = all;
        std::printf("  %-36s %.2f  (by opcode:%s)\n", census_key(op, road, check).c_str(), all, detail.c_str());
      }
    }
  }
  std::fflush(stdout);
  return true;
}

// ---- the report ----

// One road's figures in one repetition of a cell.
struct RoadFigures {
  double per_s = 0, cpu_us = 0, csw = 0;
};
using CellRun = std::array<RoadFigures, std::size(kRoads)>;

class RoadReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto counter = [&](Road road, const char* what) {
        auto it = r.counters.find(counter_name(road, what));
        return it == r.counters.end() ? 0.0 : it->second.value;
      };
      CellRun run{};
      for (Road road : kRoads) {
        run[static_cast<size_t>(road)] = {counter(road, "per_s"), counter(road, "cpu_us"), counter(road, "csw")};
      }
      // A ratio needs the bare road's round of the same repetition.
      if (run[static_cast<size_t>(Road::Bare)].per_s <= 0) continue;
      runs_[r.run_name.function_name].push_back(run);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("\nLoad at the end (/proc/loadavg): %s\n", load.c_str());
    std::printf("\nMedians over the repetitions; every ratio is taken within one repetition, whose rounds of\n"
                "the roads ran back to back, and its median printed. time: the road's time per\n"
                "operation over the bare road's; per msg: the same per message of each road's census;\n"
                "Java/Native: Java's time over the native threads'; CPU: process CPU per operation (us) and\n"
                "its ratio to the bare road's CPU per message times the messages sent; csw: context switches\n"
                "per operation.\n");
    for (Op op : kOps) {
      for (int callers : kCallers) {
        std::vector<double> bare_per_s, bare_cpu, bare_csw;
        for (int check : {0, 1}) {
          for (const CellRun& run : cell_runs(op, callers, check)) {
            const RoadFigures& bare = run[static_cast<size_t>(Road::Bare)];
            bare_per_s.push_back(bare.per_s);
            bare_cpu.push_back(bare.cpu_us);
            bare_csw.push_back(bare.csw);
          }
        }
        if (bare_per_s.empty()) continue;
        const double bare_msgs = std::max(1.0, census_of(op, Road::Bare, 0));
        std::printf("%s, %d caller(s): bare %.0f ops/s, CPU %.0f us, csw %.1f\n", name_of(op), callers,
                    orv_bench::median(bare_per_s), orv_bench::median(bare_cpu), orv_bench::median(bare_csw));
        for (int check : {0, 1}) {
          const auto& runs = cell_runs(op, callers, check);
          if (runs.empty()) continue;
          for (Road road : {Road::Session, Road::Native, Road::Java}) {
            if (runs.front()[static_cast<size_t>(road)].per_s <= 0) continue;  // not run
            const bool native_ran = runs.front()[static_cast<size_t>(Road::Native)].per_s > 0;
            const double msgs = std::max(1.0, census_of(op, road, check)) / bare_msgs;
            const auto of = [&](auto&& f) {
              std::vector<double> v;
              for (const CellRun& run : runs) v.push_back(f(run[static_cast<size_t>(Road::Bare)],
                                                            run[static_cast<size_t>(road)],
                                                            run[static_cast<size_t>(Road::Native)]));
              return orv_bench::median(std::move(v));
            };
            const double per_s = of([](auto&, auto& m, auto&) { return m.per_s; });
            const double time = of([](auto& b, auto& m, auto&) { return b.per_s / m.per_s; });
            std::printf("  key check %-3s %-8s %7.0f ops/s  time %5.2f  per msg %5.2f", check ? "on" : "off",
                        name_of(road), per_s, time, time / msgs);
            if (road == Road::Java && native_ran) {
              std::printf("  Java/Native %5.2f", of([](auto&, auto& m, auto& n) { return n.per_s / m.per_s; }));
            }
            std::printf("  CPU %5.0f us (%.2f)  csw %5.1f\n", of([](auto&, auto& m, auto&) { return m.cpu_us; }),
                        of([&](auto& b, auto& m, auto&) { return m.cpu_us / (b.cpu_us * msgs); }),
                        of([](auto&, auto& m, auto&) { return m.csw; }));
          }
        }
      }
    }
    // Out before the simulator stops: its and the provider's closing lines go to standard error
    // and would otherwise land inside the table when both streams go to one file.
    std::fflush(stdout);
  }

  static std::string case_name(Op op, int callers, int check) {
    return fmt::format("{}/callers:{}/check:{}", name_of(op), callers, check ? "on" : "off");
  }

 private:
  const std::vector<CellRun>& cell_runs(Op op, int callers, int check) const {
    static const std::vector<CellRun> kNone;
    auto it = runs_.find(case_name(op, callers, check));
    return it == runs_.end() ? kNone : it->second;
  }
  static double census_of(Op op, Road road, int check) {
    auto it = g_census.find(census_key(op, road, check));
    return it == g_census.end() ? 1.0 : it->second;
  }

  std::map<std::string, std::vector<CellRun>> runs_;
};

// ---- the soak ----

// `total` operations on the Java and session roads at 64 and 256 callers with the key check on;
// the failures of each.
void soak(int total) {
  std::printf("\nSoak: %d operations per case, key check on\n", total);
  Provider& p = g->providers[1];
  for (Op op : kOps) {
    for (Road road : {Road::Java, Road::Session}) {
      for (int callers : {64, 256}) {
        const int calls = std::max(1, total / callers / 8);
        int done = 0, failed = 0;
        double seconds = 0;
        while (done < total) {
          const RoundResult r = run_round(road, op, p, callers, calls);
          done += callers * calls;
          failed += r.failed;
          seconds += r.seconds;
        }
        std::printf("  %-14s %-8s %3d callers: %d operations, %d failed, %.0f ops/s\n", name_of(op), name_of(road),
                    callers, done, failed, seconds > 0 ? done / seconds : 0.0);
        std::fflush(stdout);
      }
    }
  }
}

// ---- set-up ----

std::vector<uint8_t> pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  const int n = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, nullptr) : 0;
  std::vector<uint8_t> der(static_cast<size_t>(std::max(n, 0)));
  unsigned char* out = der.data();
  if (n > 0) i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return der;
}

// The connection's HSM connection to node 0 (the first simulator node, 127.0.0.1).
cluster::HsmConnectionPtr node0_of(const std::shared_ptr<cluster::VorlinConnection>& vorlin, size_t sessions) {
  for (int i = 0; i < 600; ++i) {
    auto all = sdk::block_on(vorlin->get_hsm_connections());
    if (all && all->size() >= sessions) {
      for (auto& c : *all) {
        auto id = sdk::block_on(c->get_node_id());
        if (id && *id && **id == 0) return c;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

struct NodeLink {
  cluster::HsmConnectionPtr connection;
  uint32_t session;
  std::optional<zeph1::HsmResponse> call(zeph1::HsmRequest req) {
    auto r = sdk::block_on(connection->send_to_management_e2e(std::move(req), session));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
};

// The JavaConnection behind a Connection (open for the whole program, so the object is too).
jni::JavaConnection* java_connection_of(JNIEnv* env, jobject connection) {
  jclass cls = env->GetObjectClass(connection);
  auto held = jni::from_handle<jni::JavaConnection>(env->GetLongField(connection, env->GetFieldID(cls, "mNativeObj", "J")));
  env->DeleteLocalRef(cls);
  return held ? &**held : nullptr;
}

bool start_provider(Bench& b, int check, int max_callers) {
  Provider& p = b.providers[check];
  p.key_check = check == 1;
  JNIEnv* env = b.sim.jvm.env;
  if (check == 0) {
    p.connection = b.sim.connection;
  } else {
    // A second configuration file beside the first, with the key check on.
    const std::string path = orv_bench::write_jce_config(*b.sim.dir, "orvelant-jce-check.cfg",
                                                         b.sim.sim->nodes[0].port, {{"validate_key_at_init", true}});
    jmethodID connect = env->GetStaticMethodID(b.sim.jvm.loops, "connect",
                                               "(Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/Connection;");
    jobject c = env->CallStaticObjectMethod(b.sim.jvm.loops, connect, env->NewStringUTF(path.c_str()));
    if (env->ExceptionCheck() || c == nullptr) return b.sim.fail("no second connection");
    p.connection = env->NewGlobalRef(c);
  }
  // The first connection logged in when it started; the second logs in through a context of its own.
  jmethodID logged_in = env->GetStaticMethodID(
      b.sim.jvm.loops, "loggedIn",
      "(Lcom/quendozxo/orvelant/jce/jni/Connection;Ljava/lang/String;)Lcom/quendozxo/orvelant/jce/jni/OperationContext;");
  if (check == 1) {
    jobject ctx = env->CallStaticObjectMethod(b.sim.jvm.loops, logged_in, p.connection,
                                              env->NewStringUTF(orv_bench::JniSimBench::kPin));
    if (env->ExceptionCheck() || ctx == nullptr) return b.sim.fail("no login");
  }
  jni::JavaConnection* java = java_connection_of(env, p.connection);
  if (java == nullptr) return b.sim.fail("no JavaConnection");
  p.vorlin = std::dynamic_pointer_cast<cluster::VorlinConnection>(java->connection());
  if (!p.vorlin) return b.sim.fail("not a cluster connection");
  p.node0 = node0_of(p.vorlin, b.sim.sim->nodes.size());
  if (!p.node0) return b.sim.fail("no HSM connection to node 0");
  auto handle = sdk::block_on(p.node0->get_hsm_management_session_handle());
  if (!handle || !*handle) return b.sim.fail("no management session handle");
  p.session_handle = **handle;
  for (int i = 0; i < max_callers; ++i) {
    auto s = java->get_session_from_pool();
    if (!s) return b.sim.fail("no session");
    p.sessions.push_back(*s);
  }
  jclass key_class = env->FindClass("com/quendozxo/orvelant/jce/jni/CoreKey");
  jmethodID make = env->GetMethodID(key_class, "<init>", "(J)V");
  for (int i = 0; i < 3; ++i) {
    if (i == 0 && b.gcm_token_key) {
      std::vector<uint32_t> nodes(b.sim.sim->nodes.size());
      std::iota(nodes.begin(), nodes.end(), 0u);
      p.keys[i] = keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(b.handles[i], std::move(nodes)));
    } else {
      p.keys[i] = keys::create_ephemeral_hsm_key(b.handles[i], p.node0, std::nullopt, false);
    }
    const jlong native = jni::into_handle(jni::JavaKey{std::make_shared<keys::HsmKey>(*p.keys[i])}).value();
    jobject key = env->NewObject(key_class, make, native);
    if (env->ExceptionCheck() || key == nullptr) return b.sim.fail("no CoreKey");
    p.java_keys[i] = env->NewGlobalRef(key);
  }
  p.native_callers = std::make_unique<NativeCallers>(p, max_callers);
  jclass callers_class = env->FindClass("com/quendozxo/orvelant/jce/jni/BenchLoops$RoadCallers");
  jmethodID callers_init =
      callers_class ? env->GetMethodID(callers_class, "<init>", "(Lcom/quendozxo/orvelant/jce/jni/Connection;I)V") : nullptr;
  jobject callers = callers_init ? env->NewObject(callers_class, callers_init, p.connection, jint{max_callers}) : nullptr;
  if (env->ExceptionCheck() || callers == nullptr) return b.sim.fail("no Java callers");
  p.java_callers = env->NewGlobalRef(callers);
  return true;
}

bool start(Bench& b, int max_callers) {
  const json options = {{"validate_key_at_init", false}};
  if (!b.sim.start({{"log_level", "error"}}, options)) return false;
  if (b.sim.logged_in_context() == nullptr) return false;
  // Keys on node 0 (the AES key on every node with --gcm_token_key): the AES key seeded, the EC and
  // RSA keys imported through the first connection's HSM connection to it.
  json seed_nodes = json::array({0});
  if (b.gcm_token_key) {
    seed_nodes = json::array();
    for (size_t n = 0; n < b.sim.sim->nodes.size(); ++n) seed_nodes.push_back(n);
  }
  const json seeded = orv_bench::sim_control(*b.sim.sim, {{"cmd", "seed_keys"},
                                                          {"nodes", seed_nodes},
                                                          {"value", std::string(64, 'a')},
                                                          {"key_type", kAesKeyType}});
  if (!seeded.value("ok", false)) return b.sim.fail("the AES key was not seeded");
  b.handles[0] = seeded["handles"][0].get<uint64_t>();
  JNIEnv* env = b.sim.jvm.env;
  jni::JavaConnection* java = b.sim.java_connection();
  if (java == nullptr) return b.sim.fail("no JavaConnection");
  auto vorlin = std::dynamic_pointer_cast<cluster::VorlinConnection>(java->connection());
  auto node0 = vorlin ? node0_of(vorlin, b.sim.sim->nodes.size()) : nullptr;
  if (!node0) return b.sim.fail("no HSM connection to node 0");
  auto session = sdk::block_on(node0->get_hsm_management_session_handle());
  if (!session || !*session) return b.sim.fail("no management session handle");
  NodeLink link{node0, **session};
  using AT = core::AttributeType;
  const core::AttributeTemplate token = {core::Attribute::of<AT::Token>(true)};
  b.handles[1] = zeph1::import_private_key(link, **session, pkcs8_of(EVP_EC_gen("P-256")), core::KeyType::Ec, true, token);
  b.handles[2] = zeph1::import_private_key(link, **session, pkcs8_of(EVP_RSA_gen(2048)), core::KeyType::Rsa, true, token);
  if (b.handles[1] == 0 || b.handles[2] == 0) return b.sim.fail("the EC or RSA key was not imported");

  b.data[0].resize(kGcmBytes);
  b.data[1].resize(kSignedBytes);
  RAND_bytes(b.data[0].data(), static_cast<int>(kGcmBytes));
  RAND_bytes(b.data[1].data(), static_cast<int>(kSignedBytes));
  b.data[2] = b.data[1];
  b.digest.resize(SHA256_DIGEST_LENGTH);
  SHA256(b.data[1].data(), b.data[1].size(), b.digest.data());
  static constexpr uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  b.digest_info.assign(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo));
  b.digest_info.insert(b.digest_info.end(), b.digest.begin(), b.digest.end());
  for (int i = 0; i < 3; ++i) {
    jbyteArray a = env->NewByteArray(static_cast<jsize>(b.data[i].size()));
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(b.data[i].size()), reinterpret_cast<const jbyte*>(b.data[i].data()));
    b.java_data[i] = static_cast<jbyteArray>(env->NewGlobalRef(a));
  }
  return start_provider(b, 0, max_callers) && start_provider(b, 1, max_callers);
}

// Takes --name=value off the command line; its value, or `fallback`.
int take_flag(int& argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    const int value = std::atoi(argv[i] + prefix.size());
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return value;
  }
  return fallback;
}

// Takes --roads=Bare,Session,... off the command line: the roads each cell runs (all four when
// absent); an empty list when a name is unknown.
std::vector<Road> take_roads(int& argc, char** argv) {
  const std::string prefix = "--roads=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    std::string list(argv[i] + prefix.size());
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    std::vector<Road> roads;
    size_t at = 0;
    while (at <= list.size()) {
      const size_t end = std::min(list.find(',', at), list.size());
      const std::string name = list.substr(at, end - at);
      const auto* it = std::find_if(std::begin(kRoads), std::end(kRoads), [&](Road r) { return name == name_of(r); });
      if (it == std::end(kRoads)) return {};
      if (std::find(roads.begin(), roads.end(), *it) == roads.end()) roads.push_back(*it);
      at = end + 1;
    }
    return roads;
  }
  return {std::begin(kRoads), std::end(kRoads)};
}

}  // namespace

int main(int argc, char** argv) {
  const int soak_ops = take_flag(argc, argv, "soak_ops", 0);
  const int road_calls = take_flag(argc, argv, "road_calls", 2048);
  const bool gcm_token_key = take_flag(argc, argv, "gcm_token_key", 0) != 0;
  const bool ecdsa_bare_probe = take_flag(argc, argv, "ecdsa_bare_probe", 0) != 0;
  const std::vector<Road> roads = take_roads(argc, argv);
  if (roads.empty()) {
    std::fprintf(stderr, "--roads: a comma-separated list of Bare, Session, Native and Java\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Bench bench;
  g = &bench;
  bench.calls_per_round = road_calls;
  bench.gcm_token_key = gcm_token_key;
  bench.ecdsa_bare_probe = ecdsa_bare_probe;
  bench.roads = roads;
  if (!start(bench, soak_ops > 0 ? 256 : 64) || !census()) {
    orv_bench::finish_jni_bench(bench.sim, 1);
  }
  for (Op op : kOps) {
    for (int callers : kCallers) {
      for (int check : {0, 1}) {
        benchmark::RegisterBenchmark(RoadReporter::case_name(op, callers, check).c_str(), BM_Cell, op, callers, check)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  RoadReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  if (soak_ops > 0) soak(soak_ops);
  benchmark::Shutdown();
  JNIEnv* env = bench.sim.jvm.env;
  for (auto& p : bench.providers) {
    env->CallVoidMethod(p.java_callers, env->GetMethodID(env->GetObjectClass(p.java_callers), "close", "()V"));
    p.native_callers.reset();
    p.sessions.clear();
  }
  orv_bench::finish_jni_bench(bench.sim);
}
