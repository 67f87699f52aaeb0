// The provider's host encodings next to the bare libcrypto calls they wrap.
//
//   BM_PssAddPadding / BM_PssVerifyPadding        RsaPkcsPssPadding for 2048- and 4096-bit
//                                                 moduli (SHA-256, salt 32): each call builds its
//                                                 placeholder key
//   BM_PssAddPaddingCachedKey / ...VerifyCached   the same OpenSSL padding calls over one key
//                                                 built once (the ratio shows the per-call key)
//   BM_EcdsaDecodeDer / BM_D2iEcdsaSig            a P-256 DER signature to padded r and s (with
//                                                 the strict-DER re-encoding and the order check)
//                                                 next to d2i_ECDSA_SIG and two BN_bn2binpad
//   BM_EcdsaEncodeDer / BM_I2dEcdsaSig            r and s to DER next to BN_bin2bn, ECDSA_SIG_set0
//                                                 and i2d_ECDSA_SIG
//
// The cached-key baselines call the padding functions OpenSSL 3 deprecates (the provider calls
// them in rsa_pss_padding.cpp only).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "orvelant/crypto/ecdsa_signature.h"
#include "orvelant/crypto/ossl.h"
#include "orvelant/crypto/rsa_pss_padding.h"
#include "orvelant/util/log.h"

namespace {

using orvelant::core::DigestMechanism;
using orvelant::crypto::CurveId;
using orvelant::crypto::EcdsaDecodedSignature;
using orvelant::crypto::RsaPkcsPssPadding;
using RsaPtr = std::unique_ptr<RSA, orvelant::crypto::OsslDeleter<RSA_free>>;

const std::vector<uint8_t> kDigest(32, 0x5A);

// A key whose modulus has exactly 8k bits (as the provider's placeholder).
RsaPtr placeholder(size_t k) {
  RsaPtr rsa(RSA_new());
  BIGNUM* n = BN_new();
  BN_set_bit(n, 1);
  BN_set_bit(n, static_cast<int>(8 * k - 1));
  RSA_set0_key(rsa.get(), n, BN_new(), BN_new());
  return rsa;
}

void BM_PssAddPadding(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0)) / 8;
  for (auto _ : state) {
    auto em = RsaPkcsPssPadding::add_padding(kDigest, DigestMechanism::DigestSha256, k, 32);
    benchmark::DoNotOptimize(em);
  }
}
BENCHMARK(BM_PssAddPadding)->Arg(2048)->Arg(4096);

void BM_PssAddPaddingCachedKey(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0)) / 8;
  RsaPtr rsa = placeholder(k);
  std::vector<uint8_t> em(k);
  for (auto _ : state) {
    benchmark::DoNotOptimize(RSA_padding_add_PKCS1_PSS_mgf1(rsa.get(), em.data(), kDigest.data(),
                                                            EVP_sha256(), EVP_sha256(), 32));
  }
}
BENCHMARK(BM_PssAddPaddingCachedKey)->Arg(2048)->Arg(4096);

void BM_PssVerifyPadding(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0)) / 8;
  const auto em = RsaPkcsPssPadding::add_padding(kDigest, DigestMechanism::DigestSha256, k, 32).value();
  for (auto _ : state) {
    auto ok = RsaPkcsPssPadding::verify_padding(em, kDigest, DigestMechanism::DigestSha256, k, 32);
    if (!ok) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_PssVerifyPadding)->Arg(2048)->Arg(4096);

void BM_PssVerifyPaddingCachedKey(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0)) / 8;
  RsaPtr rsa = placeholder(k);
  const auto em = RsaPkcsPssPadding::add_padding(kDigest, DigestMechanism::DigestSha256, k, 32).value();
  for (auto _ : state) {
    if (RSA_verify_PKCS1_PSS_mgf1(rsa.get(), kDigest.data(), EVP_sha256(), EVP_sha256(), em.data(),
                                  32) != 1) {
      state.SkipWithError("verify failed");
    }
  }
}
BENCHMARK(BM_PssVerifyPaddingCachedKey)->Arg(2048)->Arg(4096);

// A P-256 signature: r and s just below 2^255.
const std::vector<uint8_t> kR(32, 0x7E), kS(32, 0x6D);

std::vector<uint8_t> der_signature() {
  return EcdsaDecodedSignature::from_r_and_s(kR, kS).into_der_encoded_signature().value();
}

void BM_EcdsaDecodeDer(benchmark::State& state) {
  const std::vector<uint8_t> der = der_signature();
  for (auto _ : state) {
    auto sig = EcdsaDecodedSignature::from_signature_and_curve_id(der, CurveId::Prime256v1);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_EcdsaDecodeDer);

void BM_D2iEcdsaSig(benchmark::State& state) {
  const std::vector<uint8_t> der = der_signature();
  std::vector<uint8_t> r(32), s(32);
  for (auto _ : state) {
    const unsigned char* p = der.data();
    orvelant::crypto::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    const BIGNUM *br = nullptr, *bs = nullptr;
    ECDSA_SIG_get0(sig.get(), &br, &bs);
    BN_bn2binpad(br, r.data(), 32);
    BN_bn2binpad(bs, s.data(), 32);
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_D2iEcdsaSig);

void BM_EcdsaEncodeDer(benchmark::State& state) {
  for (auto _ : state) {
    auto der = EcdsaDecodedSignature::from_r_and_s(kR, kS).into_der_encoded_signature();
    benchmark::DoNotOptimize(der);
  }
}
BENCHMARK(BM_EcdsaEncodeDer);

void BM_I2dEcdsaSig(benchmark::State& state) {
  std::vector<uint8_t> out(80);
  for (auto _ : state) {
    orvelant::crypto::EcdsaSigPtr sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(kR.data(), 32, nullptr), BN_bin2bn(kS.data(), 32, nullptr));
    unsigned char* p = out.data();
    benchmark::DoNotOptimize(i2d_ECDSA_SIG(sig.get(), &p));
  }
}
BENCHMARK(BM_I2dEcdsaSig);

const bool kQuiet = [] {
  orvelant::util::log::set_level(orvelant::util::log::Level::Off);
  return true;
}();

}  // namespace
