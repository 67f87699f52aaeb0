// Fuzzes the provider's host encodings with what a caller or peer could hand them: the first byte
// picks the decoder, the second the curve (or digest), the rest is the input. What is accepted
// keeps the invariants the decoders promise (fixed-width r and s that re-encode to themselves,
// points whose encodings decode back to the same coordinates).
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "orvelant/crypto/ec_keys.h"
#include "orvelant/crypto/ec_point.h"
#include "orvelant/crypto/ecdsa_signature.h"
#include "orvelant/crypto/rsa_keys.h"
#include "orvelant/crypto/rsa_pss_padding.h"
#include "orvelant/util/log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace orvelant::crypto;

// Aborts explicitly, unlike assert, so the checks still run in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Round trip: decode, re-encode as DER, decode again. The comparison is on r and s, not on the DER
// bytes, so the input may use a different encoding from the one written back.
void ecdsa(CurveId curve, const Bytes& input) {
  auto decoded = EcdsaDecodedSignature::from_signature_and_curve_id(input, curve);
  if (!decoded) return;
  const size_t l = prime_length(curve);
  check(decoded->r().size() == l && decoded->s().size() == l);
  auto der = decoded->into_der_encoded_signature();
  check(der.has_value());
  auto again = EcdsaDecodedSignature::from_signature_and_curve_id(*der, curve);
  check(again && again->r() == decoded->r() && again->s() == decoded->s());
}

// Gives the same bytes to three decoders in turn. A refusal by either of the first two doesn't
// stop the next, while a refusal by the wrapper ends the function.
void point(CurveId curve, const Bytes& input) {
  if (auto der = DerEncodedEcPoint::create(curve, input)) {
    auto value = std::move(*der).into_value();
    // The difference is the DER header: a tag and one length byte for contents up to 127 bytes, or
    // a tag, 0x81 and a length byte above that. A 65-byte point comes from 67 input bytes, a
    // 133-byte point from 136. Trailing bytes would break the equality.
    check(value && (value->size() + 2 == input.size() || value->size() + 3 == input.size()));
  }
  if (auto strict = UnCompressedEcPoint::try_from_der_encoded_uncompressed_ec_point_bytes(curve, input)) {
    // Must come before the conversion below, which moves the point out. This decoder is held to
    // more than the others: its output must equal the input byte for byte.
    check(strict->check_public_key().has_value());
    auto again = std::move(*strict).try_into_der_encoded_ec_point();
    check(again && *again == input);
  }
  auto wrapper = EcPointWrapper::from_ec_public_key_encoded(curve, EcPublicKeyEncoded(input));
  if (!wrapper) return;
  // Encoded before into_ec_point consumes the wrapper; the result is parsed again further down to
  // confirm that the curve survives.
  auto spki = wrapper->public_key_to_openssl_der_encoded_bytes();
  check(spki.has_value());
  auto coordinates = std::move(*wrapper).into_ec_point();
  check(coordinates && coordinates->x.size() == prime_length(curve) &&
        coordinates->y.size() == prime_length(curve));
  auto key = ec::EcPublicKey::from_der_encoded_bytes(*spki);
  check(key && key->curve == curve);
  // Closes the loop: coordinates taken from an accepted point must be accepted as a point again.
  auto from_coordinates = EcPointWrapper::from_ec_public_key_encoded(curve, *coordinates);
  check(from_coordinates.has_value());
}

void coordinates(CurveId curve, const Bytes& input) {
  // An odd length gives y the extra byte: 65 input bytes split into 32 for x and 33 for y, so
  // unequal widths are tried too.
  const size_t half = input.size() / 2;
  const Bytes x(input.begin(), input.begin() + static_cast<long>(half)), y(input.begin() + static_cast<long>(half), input.end());
  auto p = UnCompressedEcPoint::try_from_coordinates(curve, x, y);
  if (!p) return;
  auto bytes = std::move(*p).into_bytes();
  check(bytes && bytes->size() == uncompressed_point_length(curve));
}

// The selector serves twice: its remainder by 3 picks the digest, and its upper six bits become
// the last argument, 0 to 63. A selector of 130 gives SHA-256 and 32.
void pss(uint8_t selector, const Bytes& input) {
  static constexpr orvelant::core::DigestMechanism kDigests[] = {
      orvelant::core::DigestMechanism::DigestSha1, orvelant::core::DigestMechanism::DigestSha256,
      orvelant::core::DigestMechanism::DigestSha512};
  const auto mechanism = kDigests[selector % 3];
  const size_t digest_length = orvelant::core::length_bytes(mechanism);
  // Leaves at least one byte for em after the digest; SHA-256 therefore needs 33 bytes or more.
  if (input.size() < digest_length + 1) return;
  const Bytes digest(input.begin(), input.begin() + static_cast<long>(digest_length));
  const Bytes em(input.begin() + static_cast<long>(digest_length), input.end());
  static_cast<void>(RsaPkcsPssPadding::verify_padding(em, digest, mechanism, em.size(), selector >> 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    orvelant::util::log::set_level(orvelant::util::log::Level::Off);
    return true;
  }();
  static_cast<void>(quiet);
  if (size < 2) return 0;
  const uint8_t which = data[0];
  const uint8_t selector = data[1];
  // The cast relies on the CurveId values running from zero in step with the entries of kCurves.
  const CurveId curve = static_cast<CurveId>(selector % std::size(kCurves));
  const Bytes input(data + 2, data + size);
  switch (which % 9) {
    case 0: ecdsa(curve, input); break;
    case 1: point(curve, input); break;
    case 2: coordinates(curve, input); break;
    case 3: pss(selector, input); break;
    case 4: static_cast<void>(rsa::RsaPrivateKey::from_pkcs8_encoded_bytes(input)); break;
    case 5: static_cast<void>(rsa::RsaPublicKey::from_x509_encoded_bytes(input)); break;
    case 6: static_cast<void>(rsa::RsaPublicKey::from_pem_key(std::string(input.begin(), input.end()))); break;
    case 7: static_cast<void>(ec::EcPrivateKey::from_pkcs8_encoded_bytes(input)); break;
    case 8:
      static_cast<void>(ec::EcPublicKey::from_der_encoded_bytes(input));
      static_cast<void>(ec::EcParameterWrapper::from_ec_param(input));
      break;
  }
  // Refused input can leave entries in OpenSSL's per-thread error queue; clearing it keeps one run
  // from affecting the next.
  ERR_clear_error();
  return 0;
}
