// KW_AE and KWP_AE on 32 B and 4 KiB next to OpenSSL's EVP wrap ciphers, and the PSS encoding of a
// SHA-256 hash for a 2048-bit modulus next to OpenSSL's RSA_padding_add_PKCS1_PSS_mgf1.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "orvtools/openssl_util.h"

namespace {

const std::vector<uint8_t> kKey(32, 0x42);

void BM_KwAe(benchmark::State& state) {
  const std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<uint8_t> out(in.size() + 8);
  for (auto _ : state) benchmark::DoNotOptimize(KW_AE(kKey.data(), 32, nullptr, in.data(), in.size(), out.data(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_KwpAe(benchmark::State& state) {
  const std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<uint8_t> out(in.size() + 16);
  for (auto _ : state) benchmark::DoNotOptimize(KWP_AE(kKey.data(), 32, nullptr, in.data(), in.size(), out.data(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL's own wrap cipher (a context set up per wrap, as a one-shot caller does).
void evp_wrap(benchmark::State& state, const EVP_CIPHER* cipher) {
  const std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<uint8_t> out(in.size() + 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  for (auto _ : state) {
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kKey.data(), nullptr);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_EvpWrap(benchmark::State& state) { evp_wrap(state, EVP_aes_256_wrap()); }
void BM_EvpWrapPad(benchmark::State& state) { evp_wrap(state, EVP_aes_256_wrap_pad()); }

void BM_PssAdd(benchmark::State& state) {
  std::vector<uint8_t> em(256), hash(32, 0x11);
  for (auto _ : state) benchmark::DoNotOptimize(ls_add_rsa_pss_padding(em.data(), hash.data(), 3, 256, 32));
}

// OpenSSL's padding with an RSA object made once (the helper above builds its own per call).
void BM_OpensslPssAdd(benchmark::State& state) {
  std::unique_ptr<RSA, decltype(&RSA_free)> rsa(RSA_new(), RSA_free);
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  BN_set_bit(n, 1);
  BN_set_bit(n, 2047);
  BN_set_word(e, 65537);
  RSA_set0_key(rsa.get(), n, e, nullptr);
  std::vector<uint8_t> em(256), hash(32, 0x11);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        RSA_padding_add_PKCS1_PSS_mgf1(rsa.get(), em.data(), hash.data(), EVP_sha256(), EVP_sha256(), 32));
}

}  // namespace

BENCHMARK(BM_KwAe)->Arg(32)->Arg(4096);
BENCHMARK(BM_EvpWrap)->Arg(32)->Arg(4096);
BENCHMARK(BM_KwpAe)->Arg(32)->Arg(4096);
BENCHMARK(BM_EvpWrapPad)->Arg(32)->Arg(4096);
BENCHMARK(BM_PssAdd);
BENCHMARK(BM_OpensslPssAdd);
