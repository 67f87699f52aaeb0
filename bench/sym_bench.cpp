// Symmetric work on a simulated HSM node through the client API (the simulator transport, one
// TLS connection per benchmark thread): AES-256-GCM encryption (node-drawn IV) and SHA-256 of
// 16 B, 1 KiB and 16 KiB at 1 and 8 threads, next to the same work with OpenSSL EVP in this
// process. After the runs it prints node/local throughput ratios and the node's 8-thread scaling.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "hsm_sim/config.h"
#include "hsm_sim/sim.h"
#include "orv/bytes.h"
#include "sim_node.h"
#include "sim_transport.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_sym.h"
#include "vorlin/vorlin_wrap.h"

namespace {

namespace ss = vorlin::simsend;
using Bytes = std::vector<uint8_t>;

const std::string kPki = ORV_TEST_PKI_DIR;
std::unique_ptr<hsm_sim::Simulator> g_sim;
// Filled once by start() and then only read, so the benchmark threads can open their own
// connections from it.
ss::Endpoint g_ep;
// Opened and logged in once over the connection made in start(); the benchmark threads all send
// under this one session, each over its own connection.
uint32_t g_session = 0;
uint64_t g_key = 0;
// The same AES-256 key that g_key names on the node, kept here in the clear so that the local
// benchmark encrypts with equal key material.
Bytes g_local_key(32);

// Builds one attribute record: type and length as big-endian 32-bit numbers, then the value. For
// the value "31" that is 10 bytes: 4 of type, 00 00 00 02, and the two characters.
std::string rec(uint32_t type, const std::string& v) {
  std::string out(8, '\0');
  orv::put_be32(reinterpret_cast<uint8_t*>(out.data()), type);
  orv::put_be32(reinterpret_cast<uint8_t*>(out.data()) + 4, static_cast<uint32_t>(v.size()));
  return out + v;
}

// Sets up the state the benchmarks share: node, connection, session and key. The steps depend on
// each other in this order, and the first failure gives false.
bool start() {
  hsm_sim::Config cfg;
  cfg.log_level = "quiet";
  // This name and password must match the ones used for the login below.
  cfg.settings.users.push_back({"bench", "bench-pass-1", 1, ""});
  hsm_sim::NodeConfig n;
  n.tls = {kPki + "/ca.crt", kPki + "/server.crt", kPki + "/server.key"};
  n.firmware = {kPki + "/owner.crt", kPki + "/firmware.crt", kPki + "/firmware.key"};
  cfg.nodes.push_back(n);
  g_sim = std::make_unique<hsm_sim::Simulator>(std::move(cfg));
  if (g_sim->start()) return false;
  const auto node = g_sim->addresses().at(0);
  g_ep = {node.address, node.port, kPki + "/ca.crt", kPki + "/client.crt", kPki + "/client.key", 30000};
  std::string why;
  if (!ss::connect(g_ep, &why)) return false;

  // The password key (server information, message 244), an application, a login.
  Bytes msg;
  orv::WireWriter w(msg);
  // The request is written by hand, field by field: 24 bytes on this line, then 24, 8 and 48 on
  // the next, 104 in all.
  w.u32le(0).u32le(0x7E000001u).u32le(0).u32le(0).u16le(48).u16le(0).u16le(0).u16le(0);
  w.u64le(0).u64le(0).u64le(0).u8(244).u8(0).u8(0).u8(0).u8(0).u8(1).u16le(0).zeros(48);
  uint32_t rc = 0;
  auto rep = ss::exchange(msg, &rc);
  // The size check keeps the slice below in range: the password key is the 32 bytes from offset 24
  // up to 56, and at least 64 must be present.
  if (!rep || rep->payload.size() < 64) return false;
  const Bytes pek(rep->payload.begin() + 24, rep->payload.begin() + 56);
  uint32_t app = 0;
  uint8_t nonce[4] = {};
  // Initialize6 gives the application id that the session is opened with, and || keeps that order.
  // It also gives the nonce used for the password below; a non-zero result means failure.
  if (Vqx2Initialize6(0, 0, "PARTITION_1", &app, nonce) || Vqx2OpenSession2(app, &g_session)) return false;
  // The encrypted password depends on the session id and the nonce, so it can only be made after
  // both calls above and fits this login alone.
  const Bytes block = vorlin::simtest::encrypt_password(pek, "bench-pass-1", g_session, orv::get_be32(nonce));
  if (Vqx2LoginHSM(g_session, QD_CRYPTO_USER, "bench", 5, block.data(), static_cast<uint32_t>(block.size())))
    return false;

  // An AES-256 key that may encrypt, imported under the node's import key.
  RAND_bytes(g_local_key.data(), 32);
  // Key wrap with padding turns 32 bytes into 40, so 48 leaves room. The length variable is passed
  // by address and then tells the unwrap call how much to read.
  Bytes wrapped(48);
  uint32_t len = 48;
  if (Vqx2AesWrapUnwrapBufferCommon(g_session, VORLIN_IMPORT_KEY_HANDLE, g_local_key.data(), 32, 0, wrapped.data(),
                                    &len, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr))
    return false;
  // Three records with their values as decimal text, 9 + 10 + 9 = 28 bytes. The count 3 passed
  // below must follow any record added or removed here.
  const std::string t = rec(OBJ_ATTR_CLASS, "4") + rec(OBJ_ATTR_KEY_TYPE, "31") + rec(OBJ_ATTR_ENCRYPT, "1");
  return Vqx2UnwrapWithTemplateCommon(g_session, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr, 0, wrapped.data(), len,
                                      reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()), 3,
                                      VORLIN_IMPORT_KEY_HANDLE, &g_key, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                                      nullptr) == 0;
}

// Each benchmark thread sends over a connection of its own.
bool thread_connection() {
  // The benchmark library may call a function several times on one thread while it looks for an
  // iteration count; the flag keeps the first connection. A failed attempt leaves it false, so the
  // next call tries again.
  thread_local bool open = false;
  std::string why;
  if (!open) open = ss::connect_thread(g_ep, &why);
  return open;
}

// One request per iteration. The connection is made before the loop, so its TLS handshake is not
// timed.
void BM_NodeGcm(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes pt(n, 0x11), ct(n), iv(16), tag(16);
  if (!thread_connection()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    // The length travels as 16 bits: the largest registered size, 16384, fits, but an argument
    // above 65535 would be cut.
    if (Vqx2EncryptAesGcm(g_session, 0, iv.data(), g_key, 0, nullptr, static_cast<uint16_t>(n), pt.data(), ct.data(),
                          tag.data(), nullptr) != 0) {
      state.SkipWithError("encryption refused");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations());
}

// Built like BM_NodeGcm, with the same 16-bit limit on the length. The digest buffer holds the 32
// bytes of a SHA-256 result.
void BM_NodeSha256(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes data(n, 0x22), md(32);
  if (!thread_connection()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    if (Vqx2Hash(g_session, 0, SHA256_TYPE, static_cast<uint16_t>(n), data.data(), md.data(), nullptr) != 0) {
      state.SkipWithError("hash refused");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations());
}

// The context is allocated once, but each iteration sets the key again and draws a new IV, so
// every operation stands alone as a node request does.
void BM_LocalGcm(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes pt(n, 0x11), ct(n + 16), iv(12), tag(16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    RAND_bytes(iv.data(), 12);
    int a = 0, b = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, g_local_key.data(), iv.data());
    EVP_EncryptUpdate(c, ct.data(), &a, pt.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, ct.data() + a, &b);
    // The tag exists only after EncryptFinal, so this call has to stay last.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(tag.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations());
}

// The one-shot digest call includes its own setup and finish, so an iteration is a complete hash,
// as on the node.
void BM_LocalSha256(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes data(n, 0x22), md(32);
  for (auto _ : state) {
    unsigned len = 0;
    EVP_Digest(data.data(), n, md.data(), &len, EVP_sha256(), nullptr);
    // Keeps the compiler from treating the result as unused.
    benchmark::DoNotOptimize(md.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations());
}

// Gives six cases per function, three sizes by two thread counts, with names such as
// "BM_NodeGcm/16/min_time:0.500/real_time/threads:1". PrintRatios spells these names out, so the
// sizes, thread counts, minimum time and option set must change in both places.
#define SYM_BENCH(fn) \
  BENCHMARK(fn)->Arg(16)->Arg(1024)->Arg(16384)->Threads(1)->Threads(8)->MinTime(0.5)->UseRealTime()
SYM_BENCH(BM_NodeGcm);
SYM_BENCH(BM_NodeSha256);
SYM_BENCH(BM_LocalGcm);
SYM_BENCH(BM_LocalSha256);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows and failed runs are left out; a failed case then reads as 0 in the table.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      // The full name is the key here, because size and thread count tell the cases apart.
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Looks up each node case and its local twin by rebuilding their names. A case that did not run
  // shows 0 rather than stopping the table.
  void PrintRatios() const {
    auto rate = [&](const std::string& n) {
      auto it = rates_.find(n);
      return it == rates_.end() ? 0.0 : it->second;
    };
    std::printf("\n%-8s %6s %8s %14s %14s %10s\n", "work", "bytes", "threads", "node ops/s", "local ops/s",
                "node/local");
    for (const char* work : {"Gcm", "Sha256"}) {
      for (const char* size : {"16", "1024", "16384"}) {
        for (const char* threads : {"1", "8"}) {
          const std::string suffix = std::string("/") + size + "/min_time:0.500/real_time/threads:" + threads;
          const double node = rate(std::string("BM_Node") + work + suffix);
          const double local = rate(std::string("BM_Local") + work + suffix);
          // The guard avoids dividing by a missing local rate. A node at 5000 ops/s against
          // 1000000 locally prints 0.00500.
          std::printf("%-8s %6s %8s %14.0f %14.0f %10.5f\n", work, size, threads, node, local,
                      local > 0 ? node / local : 0.0);
        }
        const std::string base = std::string("BM_Node") + work + "/" + size + "/min_time:0.500/real_time/threads:";
        const double one = rate(base + "1");
        // The rates are totals over all threads, so perfect scaling would be 8.00: 2000 ops/s on
        // one thread and 12000 on eight print 6.00.
        if (one > 0) std::printf("%-8s %6s node scaling 1 -> 8 threads: %.2f\n", work, size, rate(base + "8") / one);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // A send on a closed connection then returns an error, which a benchmark can report, instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    std::fprintf(stderr, "sym_bench: the simulated node, the login or the key did not come up\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  // The client side closes before the node it talks to is stopped.
  ss::disconnect();
  g_sim->stop();
  return 0;
}
