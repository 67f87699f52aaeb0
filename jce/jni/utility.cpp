// The encoding utilities behind JniUtility.
#include "orvelant/jni/utility.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "orvelant/crypto/ec_point.h"
#include "orvelant/crypto/private_key_info.h"

namespace orvelant::jni::utility {
namespace {

constexpr std::string_view kKeyRequired = "Encoded key is required and cannot be null";

// A CurveId can name a curve outside kSupportedCurves, so callers check the value they are given,
// and also the curve of a key that has already decoded.
bool is_supported(crypto::CurveId curve) {
  return std::find(std::begin(kSupportedCurves), std::end(kSupportedCurves), curve) !=
         std::end(kSupportedCurves);
}

// Builds the exception without throwing it; callers wrap it in std::unexpected. It serves curves
// passed as an id, an OID or explicit parameters, while curves found inside an encoded key get the
// text below.
ThrowJavaException unsupported_curve() {
  return exc::InvalidEcParameterException::UNSUPPORTED_EC_PARAMETER(kSupportedCurves);
}

// Names the offending curve, because the caller passed only encoded bytes and may not know which
// curve they hold.
std::string unsupported_key_curve_text(crypto::CurveId curve) {
  return fmt::format("Curve {} of the provided key is not supported. Supported curves are {}",
                     crypto::to_string(curve), curve_list_text(kSupportedCurves));
}

// A big-endian unsigned integer without its leading zero bytes.
std::vector<uint8_t> trimmed(std::span<const uint8_t> bytes) {
  // For example 00 00 1B becomes 1B. Input that is empty or all zeros gives an empty vector, so
  // zero has a single form whatever its width.
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
  return {first, bytes.end()};
}

// Derives the parameters from the curve's encoded OID. A failure is reported as an internal error
// because callers pass only curves from kSupportedCurves, so the input is not to blame.
JniResult<core::EcParameter> curve_parameters(crypto::CurveId curve) {
  auto wrapper = crypto::ec::EcParameterWrapper::from_ec_param(crypto::get_der_encoded_oid(curve));
  if (!wrapper) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(wrapper.error().display()));
  return std::move(*wrapper).into_inner();
}

}  // namespace

// The placeholder PKCS#8 key is encoded with the RSA structure's own DER encoder, which OpenSSL 3
// deprecates: its encoders write through a buffer of their own that they free unwiped.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The modulus 0x7F FF .. FF (1024 bytes), the given private exponent and 0 for every other number.
// The private exponent is copied three times, each into memory that is wiped before it is freed:
// the number (a secure BIGNUM, cleared when the RSA structure goes), the RSAPrivateKey DER (one
// block, which the PrivateKeyInfo takes over and wipes when it goes) and the result, written by the
// PrivateKeyInfo's encoder straight into wiping storage.
JniResult<util::SecretVec> dummy_rsa_private_key_pkcs8_encoding_for_key_store(
    std::span<const uint8_t> private_exponent) {
  const auto failed = [] {
    return std::unexpected(
        exc::InternalException::UNEXPECTED_ERROR(std::string("Failed to encode the placeholder RSA private key")));
  };
  // 1024 bytes are 8192 bits; the leading 7F clears the top one, which leaves an 8191-bit number
  // that DER can store as a positive INTEGER without an extra zero byte in front.
  std::vector<uint8_t> modulus(1024, 0xFF);
  modulus[0] = 0x7F;
  const std::unique_ptr<RSA, decltype(&RSA_free)> rsa(RSA_new(), RSA_free);
  if (!rsa) return failed();
  using Number = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
  // BN_new yields a number whose value is already 0, so nothing needs to be set; only a failed
  // allocation has to be checked.
  const auto zero = [] { return Number(BN_new(), BN_clear_free); };
  Number n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), BN_clear_free);
  Number e = zero();
  Number d(BN_secure_new(), BN_clear_free);
  // BN_bin2bn fills the existing secure number instead of allocating an ordinary one. An empty
  // exponent is accepted and gives 0.
  if (!n || !e || !d ||
      BN_bin2bn(private_exponent.data(), static_cast<int>(private_exponent.size()), d.get()) == nullptr) {
    return failed();
  }
  // The set0 calls take ownership only when they succeed. Until then the smart pointers must keep
  // the numbers so that an early return frees them; after success they must release them, or each
  // number would be freed twice. The two set0 calls below follow the same pattern.
  if (RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1) return failed();
  (void)n.release(), (void)e.release(), (void)d.release();  // the RSA structure owns them now
  Number p = zero(), q = zero(), dmp1 = zero(), dmq1 = zero(), iqmp = zero();
  if (!p || !q || RSA_set0_factors(rsa.get(), p.get(), q.get()) != 1) return failed();
  (void)p.release(), (void)q.release();
  if (!dmp1 || !dmq1 || !iqmp || RSA_set0_crt_params(rsa.get(), dmp1.get(), dmq1.get(), iqmp.get()) != 1) {
    return failed();
  }
  (void)dmp1.release(), (void)dmq1.release(), (void)iqmp.release();

  // A null pointer makes the encoder allocate the buffer itself. That buffer has no owning
  // wrapper, so every path from here must either hand it over or clear it.
  unsigned char* key = nullptr;
  const int key_length = i2d_RSAPrivateKey(rsa.get(), &key);
  if (key_length <= 0) return failed();
  const std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(PKCS8_PRIV_KEY_INFO_new(),
                                                                                    PKCS8_PRIV_KEY_INFO_free);
  // On success info owns key and frees it. If info could not be allocated or the call fails,
  // ownership stays here, hence the explicit clearing free.
  if (!info || PKCS8_pkey_set0(info.get(), OBJ_nid2obj(NID_rsaEncryption), 0, V_ASN1_NULL, nullptr, key,
                               key_length) != 1) {
    OPENSSL_clear_free(key, static_cast<size_t>(key_length));
    return failed();
  }
  // With a null output the encoder only measures, which lets the buffer be allocated at its exact
  // size.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return failed();
  util::SecureBytes der(static_cast<size_t>(length));
  // The encoder advances the pointer it is given past the written bytes, so it gets a copy and der
  // keeps its start. A length differing from the measured one counts as failure.
  unsigned char* out = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != length) return failed();
  return util::SecretVec::from(std::span<const uint8_t>(der));
}

#pragma GCC diagnostic pop

JniResult<CurveAndOid> ec_parameter_to_curve_id_and_oid(Bytes seed, Bytes p, Bytes a, Bytes b,
                                                        Bytes order, Bytes x, Bytes y,
                                                        int32_t cofactor) {
  // The order decides which field is reported when several are missing: without p and y, the error
  // names p. The seed is not listed because it is optional.
  const std::pair<const Bytes*, const char*> required[] = {
      {&p, "Prime (p)"},  {&a, "First coefficient (a)"}, {&b, "Second coefficient (b)"},
      {&order, "Order"}, {&x, "Affine x-coordinate"},   {&y, "Affine y-coordinate"}};
  for (const auto& [field, name] : required) {
    if (!field->has_value()) {
      return std::unexpected(exc::InvalidEcParameterException::MISSING_REQUIRED_FIELD(name));
    }
  }
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, which exceeds
  // 255. Values 0 to 255 pass and fit the uint8_t cast below.
  if (static_cast<uint32_t>(cofactor) > 255) {
    return std::unexpected(exc::InvalidEcParameterException::INVALID_COFACTOR(cofactor));
  }
  core::EcParameter given;
  // Trimming makes the comparison independent of padding, such as the zero sign byte that Java's
  // BigInteger.toByteArray may put in front. An absent seed leaves the field at its default.
  if (seed) given.seed = trimmed(*seed);
  given.p = trimmed(*p);
  given.a = trimmed(*a);
  given.b = trimmed(*b);
  given.order = trimmed(*order);
  given.cofactor = static_cast<uint8_t>(cofactor);
  given.ec_point = {trimmed(*x), trimmed(*y)};
  // The curve is identified by its numbers alone, by comparing the given set with that of each
  // supported curve until one matches. Failing to load a known set ends the search with an
  // internal error rather than skipping that curve.
  for (crypto::CurveId curve : kSupportedCurves) {
    auto known = curve_parameters(curve);
    if (!known) return std::unexpected(std::move(known.error()));
    if (given == *known) {
      const auto oid = crypto::get_der_encoded_oid(curve);
      return CurveAndOid{curve, {oid.begin(), oid.end()}};
    }
  }
  return std::unexpected(unsupported_curve());
}

JniResult<std::vector<uint8_t>> ec_point_and_curve_id_to_bytes(crypto::CurveId curve, Bytes x,
                                                               Bytes y) {
  // Missing coordinates are reported before an unsupported curve, x ahead of y.
  if (!x) {
    return std::unexpected(
        exc::InvalidEcPointException::INVALID_X_COORDINATE("X coordinate of EC Point is required"));
  }
  if (!y) {
    return std::unexpected(
        exc::InvalidEcPointException::INVALID_Y_COORDINATE("Y coordinate of EC Point is required"));
  }
  if (!is_supported(curve)) return std::unexpected(unsupported_curve());
  auto point = crypto::UnCompressedEcPoint::try_from_coordinates(crypto::EcKeyCurve(curve), *x, *y);
  if (!point) {
    using K = crypto::UnCompressedEcPointInitFromCoordinatesError::Kind;
    // Only this kind is put down to the coordinates and reported as an invalid point; other kinds
    // become internal errors.
    if (point.error().kind() == K::EcPublicKey) {
      return std::unexpected(
          exc::InvalidEcPointException::EC_PUBLIC_KEY_CREATION(point.error().display()));
    }
    return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(point.error().display()));
  }
  // Conversion consumes the point, so it must not be used afterwards.
  auto bytes = std::move(*point).into_bytes();
  if (!bytes) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(bytes.error().display()));
  return std::move(*bytes);
}

JniResult<core::EcParameter> ec_curve_id_to_ec_parameter(crypto::CurveId curve) {
  // Checked first so that an unsupported curve is reported as an invalid parameter and not as the
  // internal error curve_parameters would give.
  if (!is_supported(curve)) return std::unexpected(unsupported_curve());
  return curve_parameters(curve);
}

JniResult<crypto::CurveId> ec_parameter_oid_to_curve_id(Bytes oid) {
  if (!oid) return std::unexpected(exc::InvalidEcParameterException::NULL_EC_PARAMETER());
  for (crypto::CurveId curve : kSupportedCurves) {
    const auto known = crypto::get_der_encoded_oid(curve);
    // The whole encoding must match byte for byte, with no trimming. An empty but present array
    // therefore matches no non-empty OID and ends as an unsupported curve, unlike an absent one.
    if (std::ranges::equal(known, *oid)) return curve;
  }
  return std::unexpected(unsupported_curve());
}

JniResult<crypto::ec::EcPublicKey> ec_public_key_from_x509_encoded_bytes(Bytes der) {
  using E = exc::InvalidX509EncodedKeyException;
  if (!der) return std::unexpected(E::INVALID_ENCODED_KEY(std::string(kKeyRequired)));
  auto key = crypto::ec::EcPublicKey::from_der_encoded_bytes(*der);
  if (!key) {
    using K = crypto::ec::EcPublicKeyFromDerEncodedBytesError::Kind;
    const K kind = key.error().kind();
    // Big-number failures are treated as faults of the library's own work; the remaining kinds are
    // blamed on the encoding.
    if (kind == K::BigNum || kind == K::BigNumContext) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(key.error().display()));
    }
    return std::unexpected(E::INVALID_ENCODED_KEY(key.error().display()));
  }
  // Decoding can succeed for a curve outside the supported list, so the key is filtered before it
  // is handed out.
  if (!is_supported(key->curve)) {
    return std::unexpected(E::INVALID_ENCODED_KEY(unsupported_key_curve_text(key->curve)));
  }
  return std::move(*key);
}

JniResult<crypto::ec::EcPrivateKey> ec_private_key_from_pkcs8_encoded_bytes(Bytes der) {
  using E = exc::InvalidPkcs8EncodedKeyException;
  if (!der) return std::unexpected(E::INVALID_ENCODED_KEY(std::string(kKeyRequired)));
  auto key = crypto::ec::EcPrivateKey::from_pkcs8_encoded_bytes(*der);
  if (!key) {
    using K = crypto::ec::EcPrivateKeyFromPkcs8EncodedBytesError::Kind;
    // Here Parameters is the one kind reported as internal; other decoding errors mean a bad key.
    if (key.error().kind() == K::Parameters) {
      return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(key.error().display()));
    }
    return std::unexpected(E::INVALID_ENCODED_KEY(key.error().display()));
  }
  // Same filter as for public keys, so both halves of a key pair are held to one list.
  if (!is_supported(key->curve)) {
    return std::unexpected(E::INVALID_ENCODED_KEY(unsupported_key_curve_text(key->curve)));
  }
  return std::move(*key);
}

JniResult<crypto::rsa::RsaPrivateKey> rsa_private_key_from_pkcs8_encoded_bytes(Bytes der) {
  using E = exc::InvalidPkcs8EncodedKeyException;
  if (!der) return std::unexpected(E::INVALID_ENCODED_KEY(std::string(kKeyRequired)));
  auto key = crypto::rsa::RsaPrivateKey::from_pkcs8_encoded_bytes(*der);
  // Unlike the EC decoders, no error kind is singled out: any decoding failure is reported as an
  // invalid key.
  if (!key) return std::unexpected(E::INVALID_ENCODED_KEY(key.error().display()));
  return std::move(*key);
}

JniResult<crypto::rsa::RsaPublicKey> rsa_public_key_from_x509_encoded_bytes(Bytes der) {
  using E = exc::InvalidX509EncodedKeyException;
  // An absent array is told apart from an empty one, which goes on to the decoder.
  if (!der) return std::unexpected(E::INVALID_ENCODED_KEY(std::string(kKeyRequired)));
  auto key = crypto::rsa::RsaPublicKey::from_x509_encoded_bytes(*der);
  if (!key) return std::unexpected(E::INVALID_ENCODED_KEY(key.error().display()));
  return std::move(*key);
}

}  // namespace orvelant::jni::utility
