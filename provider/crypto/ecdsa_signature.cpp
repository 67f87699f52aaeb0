/*
 * Decodes an ECDSA signature, given either as DER or as r and s joined at equal width, into two
 * byte strings padded to the curve's prime length, and encodes such a pair back to DER. Decoding
 * tries the strict DER parse first and splits the bytes in half only when that yields nothing.
 * Both paths meet in one range check, so a decoded signature is returned only when r and s each
 * lie in [1, order). The orders come from a table that all calls share and the first call builds.
 */
#include "orvelant/crypto/ecdsa_signature.h"

#include <openssl/ec.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "crypto/internal.h"
#include "orvelant/util/log.h"

namespace orvelant::crypto {

namespace {
constexpr std::string_view kTarget = "openssl_sys_binding::ec::ecdsa_signature_decoding";

using CreationError = EcdsaDecodedSignatureCreationError;
using ValidationError = EcdsaSignatureValidationError;

CreationError invalid_length(std::string reason) {
  return CreationError(CreationError::Kind::InvalidLength, {core::Arg(std::move(reason))});
}

// r and s of a DER signature, when the bytes are exactly one ECDSA-Sig-Value in DER: libcrypto
// parses a leading structure and ignores what follows it, and reads some non-DER forms, so a
// signature is taken as DER only when it was consumed whole and re-encodes to the same bytes.
EcdsaSigPtr parse_strict_der(std::span<const uint8_t> signature) {
  // The upper bound keeps the casts to int below exact, since i2d_ECDSA_SIG reports its length as
  // an int.
  if (signature.empty() || signature.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  // d2i_ECDSA_SIG moves p past what it consumed, so p ends at the end of the signature only when
  // no bytes trail the structure.
  const unsigned char* p = signature.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
  if (!sig || p != signature.data() + signature.size()) return nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  // A failed encoding gives a negative length, which cannot equal the size either, so the buffer
  // below is sized only from a proven length.
  if (length != static_cast<int>(signature.size())) return nullptr;
  std::vector<uint8_t> again(static_cast<size_t>(length));
  unsigned char* q = again.data();
  if (i2d_ECDSA_SIG(sig.get(), &q) != length || !std::ranges::equal(again, signature)) return nullptr;
  return sig;
}

// The order of the curve's group, read from a new group.
std::expected<BignumPtr, ValidationError> load_order(CurveId curve) {
  using K = ValidationError::Kind;
  EcGroupPtr group(EC_GROUP_new_by_curve_name(curve_nid(curve)));
  if (!group) {
    return std::unexpected(
        ValidationError(K::EcKeyCurveToEcGroup, {nid_arg(curve_nid(curve)), OpenSslErrors::capture()}));
  }
  BignumPtr order(BN_new());
  if (!order) return std::unexpected(ValidationError(K::BigNumberInitialization, {OpenSslErrors::capture()}));
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) {
    return std::unexpected(ValidationError(K::BigNumberContextInitialization, {OpenSslErrors::capture()}));
  }
  if (EC_GROUP_get_order(group.get(), order.get(), ctx.get()) != 1) {
    return std::unexpected(ValidationError(K::GetOrderFromEcGroup, {OpenSslErrors::capture()}));
  }
  return order;
}

// The orders of the six curves, read once: building a group costs some 20 us, the rest of a
// decoding well under one. Read-only once built; a curve whose order could not be read then is
// read again per call (and its failure reported).
const BIGNUM* cached_order(CurveId curve) {
  // A function-local static is built once even when several threads arrive together; the others
  // wait. Slots are indexed by the curve's enum value, so the ids in kCurves must stay below the
  // number of rows.
  static const std::array<BignumPtr, std::size(kCurves)> orders = [] {
    std::array<BignumPtr, std::size(kCurves)> out;
    for (const CurveRow& row : kCurves) {
      auto order = load_order(row.id);
      if (order) out[static_cast<size_t>(row.id)] = std::move(*order);
    }
    // Nothing queued while the table was built may stay behind, or a later capture() on this
    // thread would report it as its own.
    detail::clear_openssl_errors();
    return out;
  }();
  return orders[static_cast<size_t>(curve)].get();
}

// Checks r and s (unsigned) against the curve order.
std::expected<void, ValidationError> validate(CurveId curve, const std::vector<uint8_t>& r,
                                              const std::vector<uint8_t>& s) {
  using K = ValidationError::Kind;
  // Owns the order only when the table has none. It is declared out here because `order` borrows
  // from it until the last comparison.
  BignumPtr loaded;
  const BIGNUM* order = cached_order(curve);
  if (order == nullptr) {
    auto fresh = load_order(curve);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    loaded = std::move(*fresh);
    order = loaded.get();
  }
  BignumPtr r_number = detail::bn_from_bytes(r);
  if (!r_number) return std::unexpected(ValidationError(K::RToBigNumber, {OpenSslErrors::capture()}));
  // The bytes are read as unsigned, so zero is the one value that can fail to be positive. r is
  // checked completely before s, so when both are bad the error names r.
  if (BN_is_zero(r_number.get())) return std::unexpected(ValidationError(K::RIsNotPositive));
  if (BN_cmp(r_number.get(), order) >= 0) {
    return std::unexpected(ValidationError(K::InvalidRComparingToOrder));
  }
  BignumPtr s_number = detail::bn_from_bytes(s);
  if (!s_number) return std::unexpected(ValidationError(K::SToBigNumber, {OpenSslErrors::capture()}));
  if (BN_is_zero(s_number.get())) return std::unexpected(ValidationError(K::SIsNotPositive));
  if (BN_cmp(s_number.get(), order) >= 0) {
    return std::unexpected(ValidationError(K::InvalidSComparingToOrder));
  }
  return {};
}

// Requires bytes.size() <= length, or the subtraction wraps around; both callers check this first.
// For example, 01 02 padded to length 4 becomes 00 00 01 02.
std::vector<uint8_t> left_padded(std::span<const uint8_t> bytes, size_t length) {
  std::vector<uint8_t> out(length - bytes.size(), 0);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

}  // namespace

// With a prime length of 32, a raw signature of 64 bytes splits into 32 and 32, and one of 60
// bytes into 30 and 30, each half then gaining two leading zero bytes. Bytes that happen to form
// strict DER are read as DER, whatever their length.
std::expected<EcdsaDecodedSignature, EcdsaDecodedSignatureCreationError>
EcdsaDecodedSignature::from_signature_and_curve_id(std::vector<uint8_t> signature, CurveId curve) {
  const size_t length = prime_length(curve);
  std::vector<uint8_t> r, s;
  if (EcdsaSigPtr der = parse_strict_der(signature)) {
    const BIGNUM* numbers[2] = {nullptr, nullptr};
    // The two numbers stay owned by `der`, so they are usable only inside this branch.
    ECDSA_SIG_get0(der.get(), &numbers[0], &numbers[1]);
    for (int i = 0; i < 2; ++i) {
      // A DER integer whose top bit is set carries an extra zero byte, 33 bytes for a 32-byte
      // number. Counting from the number leaves that byte out, so such values still fit.
      const size_t minimal = static_cast<size_t>(BN_num_bytes(numbers[i]));
      if (minimal > length) {
        ORV_ERROR(kTarget, "Failed to convert `{}` from big number to padded vector", i == 0 ? "r" : "s");
        return std::unexpected(invalid_length(fmt::format(
            "The length of `r` or `s` {} is larger than the prime length {}", minimal, length)));
      }
      (i == 0 ? r : s) = left_padded(detail::bn_to_bytes(numbers[i]), length);
    }
  } else {
    // The DER attempt may have queued reasons that say nothing about a raw signature; they must
    // not appear in a later error.
    detail::clear_openssl_errors();
    const size_t n = signature.size();
    if (n % 2 != 0) return std::unexpected(invalid_length("Signature length must be even"));
    // This bound gives n / 2 <= length, which left_padded needs. An empty signature passes both
    // length checks, becomes two all-zero numbers and is refused by validate with RIsNotPositive.
    if (n > 2 * length) {
      return std::unexpected(invalid_length(fmt::format(
          "The total signature length {} is larger than double of prime length {}", n, 2 * length)));
    }
    const std::span<const uint8_t> all(signature);
    r = left_padded(all.first(n / 2), length);
    s = left_padded(all.subspan(n / 2), length);
  }
  if (auto ok = validate(curve, r, s); !ok) {
    return std::unexpected(CreationError(CreationError::Kind::Validation, {}, std::move(ok.error())));
  }
  return EcdsaDecodedSignature(std::move(r), std::move(s));
}

std::expected<std::vector<uint8_t>, EcdsaEncodedSignatureCreationError>
EcdsaDecodedSignature::into_der_encoded_signature() const {
  using E = EcdsaEncodedSignatureCreationError;
  BignumPtr r = detail::bn_from_bytes(r_);
  if (!r) return std::unexpected(E(E::Kind::RToBigNumber, {OpenSslErrors::capture()}));
  BignumPtr s = detail::bn_from_bytes(s_);
  if (!s) return std::unexpected(E(E::Kind::SToBigNumber, {OpenSslErrors::capture()}));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes the numbers over only when it returns 1. Until then r and s must keep
  // them, so that the error path still frees them.
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return std::unexpected(E(E::Kind::EcdsaSigCreation, {OpenSslErrors::capture()}));
  }
  // The signature owns both numbers now.
  static_cast<void>(r.release());
  static_cast<void>(s.release());
  // The call with a null target only measures. The second call writes and advances p, which is why
  // it gets a copy of the pointer.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::unexpected(E(E::Kind::DerEncoding, {OpenSslErrors::capture()}));
  std::vector<uint8_t> out(static_cast<size_t>(length));
  unsigned char* p = out.data();
  if (i2d_ECDSA_SIG(sig.get(), &p) != length) {
    return std::unexpected(E(E::Kind::DerEncoding, {OpenSslErrors::capture()}));
  }
  return out;
}

}  // namespace orvelant::crypto
