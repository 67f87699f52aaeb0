// RSA-2048 through the provider against one hsm_sim node, in one run, from 1 and 8 concurrent
// operations:
//   sign     PKCS#1 v1.5 with SHA-256 over a 256-byte message: the session's stream (set-up with
//            its key check, one chunk, the end of input), the engine's sign step alone on the loop
//            (the DigestInfo of a host SHA-256 digest), the bare sign request built with the
//            marshaler and sent with send_to_management_e2e on the same connection, and OpenSSL
//            EVP in this process;
//   decrypt  OAEP with SHA-256: the session's stream, the bare decryption request, and EVP.
// The program prints the rates and the ratios provider/direct (the frame's cost), step/direct and
// provider/EVP, from the medians when run with --benchmark_repetitions=N.
#include <asio/this_coro.hpp>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvelant/connection/hsm_connection.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/ops/rsa/steps.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/zeph1/rsa.h"
#include "provider_bench_one_node.h"

namespace {

using namespace orvelant;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Chooses how an operation is carried out. The value goes from a BM_ function through run to one,
// which picks the coroutine, and case_of derives it again from the benchmark's name so that main
// can look up the rate.
enum class Path { Provider, Step, Direct, Evp };
enum class Op { Sign, Decrypt };

// The provider side connects to the one node that main() starts (the helper's own cluster is not
// started).
struct Setup : orv_bench::OneNodeBench {
  // Zero until main has imported the key. main treats zero as a failed import, so no benchmark
  // starts without a handle.
  uint64_t handle = 0;
  // Made and freed by main. The EVP paths use it directly, and the node gets a copy in PKCS#8
  // form, so all paths work with the same key.
  EVP_PKEY* pkey = nullptr;
  Bytes message = Bytes(256, 0x3C);
  Bytes digest_info;  // of SHA-256(message)
  Bytes ciphertext;   // OAEP SHA-256 of 32 bytes
};
// Benchmark functions receive nothing but their State, so the shared data is reached through this
// pointer. main sets it before the runs, and it points to a local of main.
Setup* g = nullptr;

keys::HsmKey key() { return keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(g->handle, std::vector<uint32_t>{0})); }

// Opens a new stream for each operation, so the measured time includes the set-up as well as the
// chunk and the end of input. A failure at any stage ends the operation with false.
asio::awaitable<bool> provider_sign() {
  const auto k = key();
  auto streams = co_await g->session->rsa_pkcs_sign(k, core::HashAlgorithm::Sha256);
  if (!streams) co_return false;
  // The chunk is a copy, because concurrent operations all read the same g->message.
  auto a = co_await streams->exchange(core::StreamBytes(g->message.begin(), g->message.end()));
  if (!a || !*a) co_return false;
  auto last = co_await streams->finish();
  // Each layer is tested before the next is opened: the result, the item in it, then the optional
  // signature. An RSA-2048 signature is as long as the modulus, 2048 / 8 = 256 bytes.
  co_return last && *last && (*last)->signature && (*last)->signature->size() == 256;
}

// Builds by hand the loop that runs the sign step: one channel carries chunks in, another carries
// items out, and both callbacks work on one shared state. The input is the DigestInfo that main
// prepared, so no hashing is part of this time.
asio::awaitable<bool> step_sign() {
  auto s = std::make_shared<ops::rsa::PkcsSignNoDigestState>();
  s->target = {g->hsm, g->handle, g->session_handle};
  s->modulus_size = 256;
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus leaves 256 - 11 = 245 for
  // the input. The 51-byte DigestInfo fits.
  s->limit = 245;
  auto [in_tx, in_rx] = util::async::unbounded_channel<core::StreamBytes>();
  auto [out_tx, out_rx] = util::async::unbounded_channel<ops::rsa::PkcsSignItem>();
  // The loop task is started on the executor that runs this coroutine.
  auto executor = co_await asio::this_coro::executor;
  // The loop takes the receiving end of the input and the sending end of the output. Both
  // callbacks hold the state by shared pointer, so it lives as long as either of them does.
  ops::engine::set_up_async_loop_task(
      executor, std::move(in_rx), std::move(out_tx),
      [s](core::StreamBytes c) { return ops::rsa::rsa_pkcs_sign_no_digest_update(s, std::move(c)); },
      [s]() { return ops::rsa::rsa_pkcs_sign_no_digest_final(s); });
  // The caller's side holds the two opposite ends, so exchange and finish talk to the loop just
  // started.
  core::StreamEnds<core::StreamBytes, ops::rsa::PkcsSignItem> ends(std::move(in_tx), std::move(out_rx));
  auto a = co_await ends.exchange(core::StreamBytes(g->digest_info.begin(), g->digest_info.end()));
  if (!a || !*a) co_return false;
  auto last = co_await ends.finish();
  co_return last && *last && (*last)->signature && (*last)->signature->size() == 256;
}

// Sends a single request without any stream, which makes it the base that the provider and the
// step are divided by. Like step_sign it starts from the ready DigestInfo. The session handle
// comes before the key handle here, while direct_decrypt passes them the other way round.
asio::awaitable<bool> direct_sign() {
  auto request = zeph1::rsa::rsa_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(g->session_handle, g->handle,
                                                                                   g->digest_info, 256);
  if (!request) co_return false;
  auto response = co_await g->hsm->send_to_management_e2e(std::move(*request), g->session_handle);
  if (!response) co_return false;
  auto sig = zeph1::rsa::rsa_pkcs::PrivateKeyRsaPkcsSign::process_response(std::move(*response));
  co_return sig && sig->span().size() == 256;
}

// Follows the same stages as provider_sign, with the cipher text as the one chunk. The hashes must
// match those main used to encrypt, or the padding check fails.
asio::awaitable<bool> provider_decrypt() {
  const auto k = key();
  auto streams = co_await g->session->rsa_pkcs_oaep_decrypt(
      k, core::RsaPkcsOaepParams::create(core::HashAlgorithm::Sha256, core::HashAlgorithm::Sha256));
  if (!streams) co_return false;
  auto a = co_await streams->exchange(core::StreamBytes(g->ciphertext.begin(), g->ciphertext.end()));
  if (!a || !*a) co_return false;
  auto last = co_await streams->finish();
  // The plain text is taken from the last item, and its size must be that of the 32-byte secret
  // main encrypted.
  co_return last && *last && **last && (**last)->size() == 32;
}

asio::awaitable<bool> direct_decrypt() {
  auto request = zeph1::rsa::rsa_pkcs_oaep::create_rsa_pkcs_oaep_decryption_request(
      g->handle, g->session_handle, g->ciphertext, core::HashAlgorithm::Sha256);
  if (!request) co_return false;
  auto response = co_await g->hsm->send_to_management_e2e(std::move(*request), g->session_handle);
  if (!response) co_return false;
  auto plain = zeph1::rsa::rsa_pkcs_oaep::process_rsa_pkcs_oaep_decryption_response(std::move(*response));
  co_return plain && plain->span().size() == 32;
}

// The same operations with the key in this process.
bool evp_sign() {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(256);
  // Holds the buffer's capacity on the way in and the signature's length on the way out.
  size_t len = sig.size();
  return ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, g->pkey) == 1 &&
         EVP_DigestSign(ctx.get(), sig.data(), &len, g->message.data(), g->message.size()) == 1 && len == 256;
}
// The padding mode is set before the two digests, since OpenSSL accepts the OAEP digest only in
// OAEP mode. Both digests repeat the choice made for encryption in main.
bool evp_decrypt() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(g->pkey, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // A buffer of modulus size is ample: OAEP with SHA-256 carries at most 256 - 2 * 32 - 2 = 190
  // bytes.
  Bytes out(256);
  size_t len = out.size();
  return ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_decrypt(ctx.get(), out.data(), &len, g->ciphertext.data(), g->ciphertext.size()) == 1 && len == 32;
}

// Runs one operation and reports whether it succeeded. The EVP calls contain no suspension point,
// so they occupy the thread they run on until they are done, while the other paths suspend as they
// wait.
asio::awaitable<bool> one(Op op, Path path) {
  bool ok = false;
  if (path == Path::Evp) {
    ok = op == Op::Sign ? evp_sign() : evp_decrypt();
  } else if (path == Path::Step) {
    // The operation is not looked at here: Step means signing, and no benchmark pairs it with
    // Decrypt.
    ok = co_await step_sign();
  } else if (op == Op::Sign) {
    if (path == Path::Provider) {
      ok = co_await provider_sign();
    } else {
      ok = co_await direct_sign();
    }
  } else if (path == Path::Provider) {
    ok = co_await provider_decrypt();
  } else {
    ok = co_await direct_decrypt();
  }
  co_return ok;
}

void run(benchmark::State& state, Op op, Path path) {
  // The lambda captures by value, and one takes its arguments by value too, so a started coroutine
  // holds its own copies.
  orv_bench::run_rounds(state, g->pool, [op, path] { return one(op, path); });
}

void BM_SignProvider(benchmark::State& s) { run(s, Op::Sign, Path::Provider); }
void BM_SignStep(benchmark::State& s) { run(s, Op::Sign, Path::Step); }
void BM_SignDirect(benchmark::State& s) { run(s, Op::Sign, Path::Direct); }
void BM_SignEvp(benchmark::State& s) { run(s, Op::Sign, Path::Evp); }
void BM_DecryptProvider(benchmark::State& s) { run(s, Op::Decrypt, Path::Provider); }
void BM_DecryptDirect(benchmark::State& s) { run(s, Op::Decrypt, Path::Direct); }
void BM_DecryptEvp(benchmark::State& s) { run(s, Op::Decrypt, Path::Evp); }
// The argument is the number of concurrent operations. main asks for the rates of the same two
// counts, so a change here needs one there. Real time is used because the operations are handed to
// the pool, where waiting for the node would not show as CPU time.
void counts(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(8)->UseRealTime(); }
BENCHMARK(BM_SignProvider)->Apply(counts);
BENCHMARK(BM_SignStep)->Apply(counts);
BENCHMARK(BM_SignDirect)->Apply(counts);
BENCHMARK(BM_SignEvp)->Apply(counts);
BENCHMARK(BM_DecryptProvider)->Apply(counts);
BENCHMARK(BM_DecryptDirect)->Apply(counts);
BENCHMARK(BM_DecryptEvp)->Apply(counts);

using Case = std::pair<Op, Path>;

// Maps a benchmark's name to its case by substring: "BM_SignStep/8/real_time" gives Sign and Step.
// Decrypt and Evp are the fallbacks, so a new benchmark whose name has none of the searched words
// would be counted under them.
Case case_of(const std::string& f) {
  const Op op = f.find("Sign") != std::string::npos ? Op::Sign : Op::Decrypt;
  const Path path = f.find("Provider") != std::string::npos ? Path::Provider
                    : f.find("Step") != std::string::npos   ? Path::Step
                    : f.find("Direct") != std::string::npos ? Path::Direct
                                                            : Path::Evp;
  return {op, path};
}

// Returns the private key as PKCS#8 DER, or an empty vector when a conversion fails.
Bytes pkcs8_of(EVP_PKEY* pkey) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(pkey),
                                                                              PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return {};
  // A null pointer makes OpenSSL allocate the output buffer, which this function must then free.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return {};
  Bytes out(der, der + n);
  // The buffer holds the private key, so it is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g = &setup;
  setup.pkey = EVP_RSA_gen(2048);
  if (setup.pkey == nullptr) return 1;
  {  // The DigestInfo of SHA-256(message) and an OAEP cipher text of 32 bytes.
    const Bytes prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes digest(32);
    unsigned len = 0;
    EVP_Digest(setup.message.data(), setup.message.size(), digest.data(), &len, EVP_sha256(), nullptr);
    setup.digest_info = prefix;
    // 19 prefix bytes and 32 digest bytes give the 51-byte DigestInfo that the step and direct
    // paths send.
    setup.digest_info.insert(setup.digest_info.end(), digest.begin(), digest.end());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(setup.pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    const Bytes secret(32, 0x42);
    setup.ciphertext.resize(256);
    // The capacity given to the encryption, equal to the 256-byte cipher text RSA-2048 produces.
    size_t n = 256;
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), setup.ciphertext.data(), &n, secret.data(), secret.size()) != 1) {
      return 1;
    }
  }
  // The node must be running before the import below, which goes over its link and session.
  if (!setup.start_node()) return 1;
  // The same key as a token key on the node.
  setup.handle = zeph1::import_private_key(
      *setup.link, setup.started.session, pkcs8_of(setup.pkey), core::KeyType::Rsa, true,
      {core::Attribute::of<core::AttributeType::Token>(true), core::Attribute::of<core::AttributeType::Decrypt>(true)});
  if (setup.handle == 0) {
    std::fprintf(stderr, "key import failed\n");
    return 1;
  }
  // Every provider operation runs its key check at set-up (the default).
  if (!setup.connect_to_node({{"disable_key_availability_check", true}})) return 1;

  orv_bench::RateReporter<Case> reporter(case_of);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int ops : {1, 8}) {
    // Looks up the rate of one case at the current number of operations.
    auto rate = [&](Op op, Path p) { return reporter.rate({op, p}, ops); };
    const double sp = rate(Op::Sign, Path::Provider), ss = rate(Op::Sign, Path::Step),
                 sd = rate(Op::Sign, Path::Direct), se = rate(Op::Sign, Path::Evp);
    const double dp = rate(Op::Decrypt, Path::Provider), dd = rate(Op::Decrypt, Path::Direct),
                 de = rate(Op::Decrypt, Path::Evp);
    // A line is printed only when all its rates are positive, which also keeps zero out of the
    // divisions.
    if (sp > 0 && ss > 0 && sd > 0 && se > 0) {
      // Time per operation is the inverse of the rate, so provider/direct time is sd / sp. With
      // 500/s direct and 400/s through the provider it is 1.25, a quarter more time.
      std::printf("sign, %d operation(s): provider %.0f/s, step %.0f/s, direct %.0f/s, EVP %.0f/s; "
                  "provider/direct time %.3f, step/direct time %.3f, provider/EVP time %.3f\n",
                  ops, sp, ss, sd, se, sd / sp, sd / ss, se / sp);
    }
    if (dp > 0 && dd > 0 && de > 0) {
      std::printf("OAEP decrypt, %d operation(s): provider %.0f/s, direct %.0f/s, EVP %.0f/s; "
                  "provider/direct time %.3f, provider/EVP time %.3f\n",
                  ops, dp, dd, de, dd / dp, de / dp);
    }
  }
  setup.stop_all();
  EVP_PKEY_free(setup.pkey);
  benchmark::Shutdown();
  return 0;
}
