// RSA-2048 private-key operations (Vqx2ModExpWithKeyOnHSM with a private key) and ECDSA P-256
// signatures of a digest (Vqx2ECDSASign, the node draws k) through the client API, the test send
// path and one simulated node running in this process, at 1 and 8 threads, next to the same
// operations with OpenSSL in this process. After the runs it prints node/local ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "hsm_sim/config.h"
#include "hsm_sim/sim.h"
#include "orv/bytes.h"
#include "sim_node.h"
#include "sim_transport.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_rsa.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_wrap.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kPki = ORV_TEST_PKI_DIR;
std::unique_ptr<hsm_sim::Simulator> g_sim;
// start() fills this and the globals below before any benchmark thread exists. The benchmark
// bodies only read them, so eight threads share one session and one pair of keys without a lock.
uint32_t g_session = 0;
EVP_PKEY* g_rsa = nullptr;
EVP_PKEY* g_ec = nullptr;
uint64_t g_rsa_handle = 0, g_ec_handle = 0;

// Asks the node for the 32-byte key that start() uses to encrypt the login password, so it needs
// the connection made first. The request is laid out by hand, and every field width matters: 24 +
// 24 + 8 + 48 = 104 bytes. A missing reply or one with a payload under 64 bytes gives an empty
// result, which start() treats as failure.
Bytes password_key() {
  Bytes msg;
  orv::WireWriter w(msg);
  w.u32le(0).u32le(0x7E000001u).u32le(0).u32le(0).u16le(48).u16le(0).u16le(0).u16le(0);
  w.u64le(0).u64le(0).u64le(0).u8(244).u8(0).u8(0).u8(0).u8(0).u8(1).u16le(0).zeros(48);
  uint32_t rc = 0;
  auto rep = vorlin::simsend::exchange(msg, &rc);
  if (!rep || rep->payload.size() < 64) return {};
  // Bytes 24 to 55 of the payload are the key; the size check above keeps this range inside the
  // buffer.
  return Bytes(rep->payload.begin() + 24, rep->payload.begin() + 56);
}

// Puts a private key (PKCS#8) on the node: wrapped under the built-in import key, then unwrapped.
uint64_t import_private(EVP_PKEY* k, uint32_t key_type) {
  // A null pointer makes i2d allocate the DER buffer itself, so it must be released with
  // OPENSSL_clear_free, which also wipes the private key.
  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return 0;
  Bytes value(der, der + n);
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  // AES key wrap with padding rounds the input up to a multiple of 8 and adds 8 bytes, so it grows
  // by at most 15. For example, 1217 bytes become 1224 + 8 = 1232, which fits in 1217 + 16 = 1233.
  Bytes wrapped(value.size() + 16);
  // Goes in as the capacity of the buffer and is then passed to the unwrap call as the length of
  // the wrapped key.
  uint32_t len = static_cast<uint32_t>(wrapped.size());
  if (Vqx2AesWrapUnwrapBufferCommon(g_session, VORLIN_IMPORT_KEY_HANDLE, value.data(),
                                    static_cast<uint32_t>(value.size()), 0, wrapped.data(), &len, 1,
                                    VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr) != 0)
    return 0;
  OPENSSL_cleanse(value.data(), value.size());
  Bytes tmpl;
  orv::WireWriter t(tmpl);
  // Appends one attribute: type and length as big-endian 32-bit numbers, then the value as text
  // without a terminator. The value "1" therefore takes 4 + 4 + 1 = 9 bytes.
  auto rec = [&](uint32_t type, const std::string& v) {
    t.u32be(type).u32be(static_cast<uint32_t>(v.size())).raw(v.data(), v.size());
  };
  rec(OBJ_ATTR_CLASS, "3");
  rec(OBJ_ATTR_KEY_TYPE, std::to_string(key_type));
  rec(OBJ_ATTR_TOKEN, "1");
  rec(OBJ_ATTR_SIGN, "1");
  rec(OBJ_ATTR_DECRYPT, "1");
  uint64_t h = 0;
  // The literal 5 after the template size is the number of rec() calls above; adding or removing
  // an attribute means changing both.
  if (Vqx2UnwrapWithTemplateCommon(g_session, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr, 0, wrapped.data(), len,
                                   tmpl.data(), static_cast<uint32_t>(tmpl.size()), 5, VORLIN_IMPORT_KEY_HANDLE, &h,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr) != 0)
    return 0;
  return h;
}

// Each step depends on the one before it: the simulator must listen before the client connects,
// the password key is fetched over that connection, and the imports need the logged-in session.
// False from any step makes main() stop before a benchmark runs.
bool start() {
  hsm_sim::Config cfg;
  cfg.log_level = "quiet";
  hsm_sim::NodeConfig n;
  n.tls = {kPki + "/ca.crt", kPki + "/server.crt", kPki + "/server.key"};
  n.firmware = {kPki + "/owner.crt", kPki + "/firmware.crt", kPki + "/firmware.key"};
  cfg.nodes.push_back(n);
  cfg.settings.users.push_back({"bench", "bench-pass-1", 1, ""});
  g_sim = std::make_unique<hsm_sim::Simulator>(std::move(cfg));
  if (g_sim->start()) return false;
  const auto node = g_sim->addresses().at(0);
  std::string why;
  if (!vorlin::simsend::connect({node.address, node.port, kPki + "/ca.crt", kPki + "/client.crt",
                                 kPki + "/client.key", 5000},
                                &why))
    return false;
  const Bytes pek = password_key();
  uint32_t app = 0;
  uint8_t nonce[4] = {};
  if (pek.empty() || Vqx2Initialize6(0, 0, "PARTITION_1", &app, nonce) != 0 ||
      Vqx2OpenSession2(app, &g_session) != 0)
    return false;
  // The encrypted password is bound to both the session handle and the nonce, so it can be built
  // only after Vqx2Initialize6 and Vqx2OpenSession2 have filled them in. Name and password must
  // match the user added to the simulator's settings above.
  const Bytes block = vorlin::simtest::encrypt_password(pek, "bench-pass-1", g_session, orv::get_be32(nonce));
  if (Vqx2LoginHSM(g_session, QD_CRYPTO_USER, "bench", 5, block.data(), static_cast<uint32_t>(block.size())) != 0)
    return false;
  g_rsa = EVP_RSA_gen(2048);
  g_ec = EVP_EC_gen("P-256");
  // The same key objects stay in this process for the local benchmarks, so both sides of a ratio
  // work with the same key.
  g_rsa_handle = import_private(g_rsa, KEY_TYPE_RSA);
  g_ec_handle = import_private(g_ec, KEY_TYPE_EC);
  return g_rsa && g_ec && g_rsa_handle && g_ec_handle;
}

void BM_RsaPrivateNode(benchmark::State& state) {
  Bytes in(256, 0x17), out(256);
  // The unpadded operation needs an input below the modulus. A zero first byte keeps the 256-byte
  // number under 2^2040, while a 2048-bit modulus is at least 2^2047.
  in[0] = 0;
  for (auto _ : state) {
    if (Vqx2ModExpWithKeyOnHSM(g_session, 0, g_rsa_handle, 0, 256, in.data(), 256, out.data(), nullptr, nullptr)) {
      state.SkipWithError("node request failed");
      break;
    }
  }
  // This produces the items_per_second counter that RatioReporter reads; without it the pair has
  // no ratio.
  state.SetItemsProcessed(state.iterations());
}

void BM_RsaPrivateLocal(benchmark::State& state) {
  Bytes in(256, 0x17), out(256);
  in[0] = 0;
  // Each benchmark thread makes its own context, since a context must not be used by several
  // threads at once; only the key is shared.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, g_rsa, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  // Without padding, decryption is the bare private-key exponentiation, the counterpart of the
  // node's operation. The padding can be set only after the init call.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  for (auto _ : state) {
    size_t n = out.size();
    if (EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) != 1) {
      state.SkipWithError("local operation failed");
      break;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

void BM_EcdsaSignNode(benchmark::State& state) {
  Bytes k(32, 0), digest(32, 0x42), r(32), s(32);
  for (auto _ : state) {
    if (Vqx2ECDSASign(g_session, 0, 2, g_ec_handle, k.data(), 32, digest.data(), 32, r.data(), s.data(), nullptr)) {
      state.SkipWithError("node request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EcdsaSignLocal(benchmark::State& state) {
  // A DER-encoded P-256 signature takes at most 2 + 2 * (2 + 33) = 72 bytes, so 80 is enough.
  Bytes digest(32, 0x42), sig(80);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, g_ec, nullptr);
  EVP_PKEY_sign_init(ctx);
  for (auto _ : state) {
    // The call overwrites n with the actual signature length, which varies, so the full capacity
    // is restored before each signature.
    size_t n = sig.size();
    if (EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size()) != 1) {
      state.SkipWithError("local operation failed");
      break;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

// MinTime and UseRealTime become part of the reported name, and PrintRatios() looks results up by
// that name. Changing the time, the thread counts or the clock here means changing the suffix
// there.
BENCHMARK(BM_RsaPrivateNode)->Threads(1)->Threads(8)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_RsaPrivateLocal)->Threads(1)->Threads(8)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_EcdsaSignNode)->Threads(1)->Threads(8)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_EcdsaSignLocal)->Threads(1)->Threads(8)->MinTime(1.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregates such as means and failed runs are left out. With repetitions, a later run of
      // the same name replaces the earlier rate.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* op : {"RsaPrivate", "EcdsaSign"}) {
      for (const char* threads : {"1", "8"}) {
        const std::string suffix = std::string("/min_time:1.000/real_time/threads:") + threads;
        auto node = rates_.find(std::string("BM_") + op + "Node" + suffix);
        auto local = rates_.find(std::string("BM_") + op + "Local" + suffix);
        // A pair is skipped when a filter or an error left one side without a rate, and a zero
        // local rate would divide by zero.
        if (node == rates_.end() || local == rates_.end() || local->second == 0) continue;
        // Below 1 the node is slower: 500/s against 2000/s prints 0.250.
        std::printf("%s, %s thread(s): node %.0f/s, local %.0f/s, node/local %.3f\n", op, threads, node->second,
                    local->second, node->second / local->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    std::fprintf(stderr, "pk_bench: the simulated node could not be set up\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  // The client disconnects while the simulator still exists, and the keys are freed only after all
  // runs have ended.
  vorlin::simsend::disconnect();
  g_sim.reset();
  EVP_PKEY_free(g_rsa);
  EVP_PKEY_free(g_ec);
  return 0;
}
