// The host-side steps of the derivations: the product of a point multiplication cut to the
// curve, the ECDH key material cut to the new key, the option that enables both, and the
// conversions of SP 800-108, point multiplication and the import behind ECDH. The expected rows
// are written out here; the code's tables are not read.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fake_session_registry.h"
#include "key_creation_error_support.h"
#include "log_capture.h"
#include "orvelant/session/key_management/derive.h"

// Named: the test shares a unity file with the other key-creation tests.
namespace key_derive_test {

using namespace orvelant;
using namespace orvelant::session::key_management;
using namespace orvelant::session::key_management::derive;
using FK = zeph1::FirmwareError::Kind;
using key_creation_test::check_every_firmware_kind;
using key_creation_test::firmware;
using Level = util::log::Level;
using AT = core::AttributeType;

// "Variant(inner variant)"; the variant alone for a kind that carries an error of its own.
template <typename E>
std::string shape(const E& e) {
  // For the variants named here the helper returns the name alone, so the rows below can expect
  // plain "InvalidSp800_108Data" whatever error it carries.
  return key_creation_test::shape(e, {"InvalidSp800_108Data", "EcPointDerDecoding"});
}

// Returns n consecutive byte values starting at `first`, so bytes(3, 100) is 100, 101, 102. Since
// each value tells its position, a cut at the wrong end shows up in a comparison. Values wrap past
// 255, which the sizes used here do not reach.
util::SecureBytes bytes(size_t n, uint8_t first = 1) {
  util::SecureBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Each half must arrive at the curve's prime length rounded up to a multiple of 8 bytes, and is
// then cut to the prime length. Any other length is refused and logged.
TEST(KeyDerivation, ProductIsCutToThePrimeLength) {
  struct Row {
    crypto::CurveId curve;
    size_t sent;  // each half as the HSM sends it
    size_t kept;  // 0: refused
  };
  // Only Secp224r1 (28 padded to 32) and Secp521r1 (66 padded to 72) lose bytes; the other
  // accepted lengths are already multiples of 8. The last three rows are refusals: two halves that
  // arrive already cut, and one twice the right size.
  const Row rows[] = {
      {crypto::CurveId::Prime192v1, 24, 24}, {crypto::CurveId::Secp224r1, 32, 28}, {crypto::CurveId::Prime256v1, 32, 32},
      {crypto::CurveId::Secp256k1, 32, 32},  {crypto::CurveId::Secp384r1, 48, 48}, {crypto::CurveId::Secp521r1, 72, 66},
      {crypto::CurveId::Secp224r1, 28, 0},   {crypto::CurveId::Secp521r1, 66, 0},  {crypto::CurveId::Prime256v1, 64, 0},
  };
  for (const Row& r : rows) {
    orvelant::testing::LogCapture log(Level::Error);
    // The halves start at 1 and 100, so swapping x and y would fail the comparisons below.
    auto fitted = fit_point_to_prime({bytes(r.sent, 1), bytes(r.sent, 100)}, r.curve);
    const std::string what = std::string(crypto::to_string(r.curve)) + " " + std::to_string(r.sent);
    if (r.kept == 0) {
      ASSERT_FALSE(fitted) << what;
      EXPECT_EQ(shape(fitted.error()), "Provider(FunctionFailed)") << what;
      // Integer division rounds up to the next multiple of 8: for Secp521r1, (66 + 7) / 8 * 8 = 9
      // * 8 = 72, and for Prime256v1, (32 + 7) / 8 * 8 = 32. The logged message must give this
      // padded length, not the prime length.
      const size_t padded = (crypto::prime_length(r.curve) + 7) / 8 * 8;
      EXPECT_EQ(log.messages(Level::Error),
                std::vector<std::string>{fmt::format("Expected the resulting coordinates to be of length {}, found: ({}, {}).",
                                                     padded, r.sent, r.sent)})
          << what;
      // A refused row has no point to compare, so it must not reach the checks on the value below.
      continue;
    }
    ASSERT_TRUE(fitted) << what;
    // The leading bytes of each half.
    EXPECT_EQ(fitted->x, bytes(r.kept, 1)) << what;
    EXPECT_EQ(fitted->y, bytes(r.kept, 100)) << what;
  }
  // Halves of different lengths.
  EXPECT_FALSE(fit_point_to_prime({bytes(32), bytes(24)}, crypto::CurveId::Prime256v1));
}

// The function edits both arguments in place: it shortens the material to the key's length and may
// take Size out of the attributes. The rows therefore check what is left in each, on refusal as
// well as on success.
TEST(KeyDerivation, KeyMaterialIsCutToTheNewKey) {
  struct Row {
    std::string name;
    core::KeyType type;
    std::optional<uint64_t> size;
    size_t material;
    std::string want;       // "" or the error's shape
    size_t kept;            // bytes of material kept
    bool size_stays;        // the Size attribute is still in the template
    std::string error_log;  // the one error line, if any
  };
  // AES and generic secrets take their length from Size, counted in bytes, so 40 keeps the first
  // 40 of 48. Triple-DES needs 24 bytes with or without a Size, and leaves a given Size in the
  // template. Material exactly as long as the key is accepted.
  const Row rows[] = {
      {"AES-128 from P-256", core::KeyType::Aes, 16, 32, "", 16, false, ""},
      {"AES-256 from P-256", core::KeyType::Aes, 32, 32, "", 32, false, ""},
      {"generic secret with shared data", core::KeyType::GenericSecret, 40, 48, "", 40, false, ""},
      {"triple-DES from P-224", core::KeyType::Des3, std::nullopt, 28, "", 24, false, ""},
      {"triple-DES keeps its Size", core::KeyType::Des3, 24, 24, "", 24, true, ""},
      {"AES-384 from P-256", core::KeyType::Aes, 48, 32, "Attribute(InvalidAttributeValue)", 32, false,
       "The key data is not large enough to create a key of size 48"},
      {"triple-DES from too little", core::KeyType::Des3, std::nullopt, 20, "Attribute(InvalidAttributeValue)", 20,
       false, "The key data is not large enough to create a key of size 24"},
      {"AES without Size", core::KeyType::Aes, std::nullopt, 32, "Attribute(IncompleteTemplate)", 32, false,
       "Size attribute not found during key derivation."},
  };
  for (const Row& r : rows) {
    // Template and material are built anew for each row because the call changes them; sharing
    // them would let one row affect the next.
    AttributeMap attributes;
    attributes.emplace(AT::KeyType, core::Attribute::of<AT::KeyType>(r.type));
    if (r.size) attributes.emplace(AT::Size, core::Attribute::of<AT::Size>(*r.size));
    util::SecureBytes material = bytes(r.material);
    orvelant::testing::LogCapture log(Level::Error);
    auto fitted = fit_key_data_to_expected_length(material, attributes);
    EXPECT_EQ(fitted ? "" : shape(fitted.error()), r.want) << r.name;
    // A refusal must leave the material whole: in the error rows `kept` equals `material`. On
    // success the leading bytes are the ones that stay.
    EXPECT_EQ(material, bytes(r.kept)) << r.name;
    // For AES, Size is gone even when the material then proves too short, as the AES-384 row
    // shows. A caller cannot count on finding it after a refusal.
    EXPECT_EQ(attributes.contains(AT::Size), r.size_stays) << r.name;
    EXPECT_EQ(log.messages(Level::Error),
              r.error_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.error_log})
        << r.name;
    // The message names Size even for triple-DES, where the template had no such attribute.
    if (!fitted && r.want == "Attribute(InvalidAttributeValue)") {
      EXPECT_EQ(fitted.error().display(), "Attribute Value for (Size) is invalid") << r.name;
    }
  }
  // An empty template lacks both the key type and Size. The expected line names the key type, so
  // that is the absence that must be reported first.
  AttributeMap untyped;
  util::SecureBytes material = bytes(32);
  orvelant::testing::LogCapture log(Level::Error);
  auto fitted = fit_key_data_to_expected_length(material, untyped);
  ASSERT_FALSE(fitted);
  EXPECT_EQ(shape(fitted.error()), "Attribute(IncompleteTemplate)");
  EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{"Key type attribute not found during key derivation."});
}

// A provider connection with the option set or not.
struct OptionConnection : cluster::testing::FakeConnection {
  // The test flips this flag while a session already uses the connection; key_options reads it
  // afresh on each call.
  bool ecdh_without_kdf = false;
  cluster::KeyOptions key_options() const override {
    cluster::KeyOptions o;
    o.ecdh_without_kdf = ecdh_without_kdf;
    return o;
  }
};

TEST(KeyDerivation, RawEcdhNeedsTheClusterOption) {
  auto connection = std::make_shared<OptionConnection>();
  cluster::VorlinSessionInternal session(connection, cluster::ProviderSessionId{1});
  auto off = validate_ecdh_kdf_flag(session);
  ASSERT_FALSE(off);
  EXPECT_EQ(shape(off.error()), "Provider(OperationNotImplemented)");
  EXPECT_EQ(off.error().display(),
            "The following operation is not implemented: ecdh_without_derivation option not configured, check "
            "Orvelant client configuration.");
  // The session is the same one as before, so the check has to read the option at the time of the
  // call and not remember the earlier answer.
  connection->ecdh_without_kdf = true;
  EXPECT_TRUE(validate_ecdh_kdf_flag(session));
  // This drops the test's reference to the connection. The session must not keep it alive, and the
  // check must then report a lost device rather than a missing option.
  connection.reset();
  auto gone = validate_ecdh_kdf_flag(session);
  ASSERT_FALSE(gone);
  EXPECT_EQ(shape(gone.error()), "Device(Disconnected)");
}

// Each listed refusal must log exactly one error line, equal to the firmware error's own display
// text; the kinds without a row log nothing. Unlike point multiplication below, this conversion
// has rows for the attribute refusals, and also one for KeyNotPermitted.
TEST(KeyDerivation, FirmwareRefusalsOfSp800_108) {
  check_every_firmware_kind<core::Sp800_108DeriveKeyError>(
      [](const zeph1::FirmwareError& f) { return from_firmware_error_to_sp800_108_key_derivation_error(f); },
      {{FK::FunctionFailed, {"Provider(FunctionFailed)", true}},
       {FK::KeyNotPermitted, {"KeyUsage(KeyFunctionNotPermitted)", true}},
       {FK::DeviceFailure, {"Device(DeviceError)", true}},
       {FK::UserNotLoggedIn, {"Authentication(UserNotLoggedIn)", true}},
       {FK::InvalidObject, {"KeyUsage(KeyHandleInvalid)", true}},
       {FK::InvalidKey, {"KeyUsage(KeyHandleInvalid)", true}},
       {FK::KeyNotFound, {"KeyUsage(KeyHandleInvalid)", true}},
       {FK::KeyTypeInconsistent, {"KeyUsage(KeyTypeInconsistent)", true}},
       {FK::AttributeValueInvalid, {"Attribute(InvalidAttributeValue)", true}},
       {FK::AttributeTypeInvalid, {"Attribute(InvalidAttribute)", true}},
       {FK::AttributeReadOnly, {"Attribute(AttributeReadOnly)", true}},
       {FK::TemplateInconsistent, {"Attribute(InvalidTemplate)", true}}},
      /*exact_line=*/true);
}

// Attribute refusals and KeyNotPermitted have no rows here, so they must end as
// Provider(InternalError) without a log line.
TEST(KeyDerivation, FirmwareRefusalsOfPointMultiplication) {
  using R = zeph1::derive::ProcessEcPointMultiplicationResponseError;
  check_every_firmware_kind<core::EcPointMultiplicationError>(
      [](const zeph1::FirmwareError& f) {
        // The firmware error arrives wrapped in a response error, and the conversion has to look
        // inside. Both the logged line and the source of unlisted kinds are compared with the
        // firmware error's text.
        return from_process_ec_point_multi_response_error_to_ec_point_multiplication_error(
            R(R::Kind::Firmware, core::Error(f)));
      },
      {{FK::FunctionFailed, {"Provider(FunctionFailed)", true}},
       {FK::DeviceFailure, {"Device(DeviceError)", true}},
       {FK::UserNotLoggedIn, {"Authentication(UserNotLoggedIn)", true}},
       {FK::InvalidObject, {"KeyUsage(KeyHandleInvalid)", true}},
       {FK::InvalidKey, {"KeyUsage(KeyHandleInvalid)", true}},
       {FK::KeyNotFound, {"KeyUsage(KeyHandleInvalid)", true}},
       {FK::KeyTypeInconsistent, {"KeyUsage(KeyTypeInconsistent)", true}}},
      /*exact_line=*/true);
  // A payload of odd length: the response error itself, inside.
  const R odd(R::Kind::PayloadProcessing, {"Expected payload length to be divisible by 2."});
  // With no firmware error to unwrap, the result is an internal error whose source shows the
  // payload message, so the cause is not lost.
  const auto e = from_process_ec_point_multi_response_error_to_ec_point_multiplication_error(odd);
  EXPECT_EQ(shape(e), "Provider(InternalError)");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->display(), "Expected payload length to be divisible by 2.");
}

TEST(KeyDerivation, RequestErrorsOfSp800_108) {
  using RE = zeph1::derive::CreateZeph1Sp800_108KeyDerivationRequestError;
  using K = RE::Kind;
  // The reason is IncompleteTemplate, a variant that no row expects. If a conversion forwarded the
  // reason instead of choosing by kind, the shape would differ.
  const core::Error reason{core::CommonAttributeError(core::CommonAttributeError::Kind::IncompleteTemplate)};
  struct Row {
    RE error;
    std::string shape;
    std::string log;  // "" for none
  };
  // Three kinds log. InvalidAttribute and InvalidSubTemplate log the text of the reason they
  // carry; UnsupportedAttribute has no reason, so its line is built from the attribute name. Both
  // DeriveSymKeyArgsCreation and InvalidSp800_108Data end as InvalidSp800_108Data, and the
  // remaining kinds as Internal.
  const Row rows[] = {
      {RE(K::TypeConversionToU32, {"label"}), "Internal", ""},
      {RE(K::DeriveSymKeyArgsCreation, {}, core::Error(reason)), "InvalidSp800_108Data", ""},
      {RE(K::InvalidAttribute, {core::Arg::name("Label")}, core::Error(reason)), "Attribute(InvalidAttribute)",
       reason.display()},
      {RE(K::UnsupportedAttribute, {core::Arg::name("Modulus")}), "Attribute(InvalidAttribute)",
       "Attribute Modulus is not supported for SP800-108 key derivation"},
      {RE(K::InvalidSubTemplate, {core::Arg::name("WrapTemplate")}, core::Error(reason)),
       "Attribute(InvalidSubTemplate)", reason.display()},
      {RE(K::Internal, {}, core::Error(reason)), "Internal", ""},
      {RE(K::FfiUnhandledRc, {uint64_t{7}}), "Internal", ""},
      {RE(K::InvalidSp800_108Data, {uint64_t{7}}), "InvalidSp800_108Data", ""},
  };
  for (const Row& r : rows) {
    orvelant::testing::LogCapture log(Level::Error);
    const auto e = from_create_zeph1_sp800_108_key_derivation_request_error_to_sp800_108_key_derivation_error(r.error);
    EXPECT_EQ(shape(e), r.shape) << r.error.debug();
    EXPECT_EQ(log.messages(Level::Error), r.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.log})
        << r.error.debug();
    // The first argument of these request errors is the attribute name, such as Label or Modulus,
    // and it must appear in the final message.
    if (r.shape == "Attribute(InvalidAttribute)") {
      EXPECT_NE(e.display().find(r.error.args()[0].display()), std::string::npos);
    }
  }
}

// ECDH imports its derived material as a key, so import errors must be turned into ECDH errors.
// Those wrapping a common error keep their group and variant; Internal and ReadOnlyConnection
// become Provider(InternalError) with the cause as source.
TEST(KeyDerivation, ImportErrorsBehindEcdh) {
  using K = core::KeyImportError::Kind;
  using P = core::CommonProviderError;
  // Although this is a device error, the Internal row must not surface as Device(DeviceError):
  // inside Internal it stays a source only.
  const core::Error inner{core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError)};
  struct Row {
    core::KeyImportError error;
    std::string shape;
    std::string source;  // display of what the result carries ("" for nothing checked)
  };
  // The last two rows differ in what travels inside. Internal hands on the error it was carrying,
  // while ReadOnlyConnection has none and so becomes the source itself.
  const Row rows[] = {
      {core::KeyImportError(core::CommonAttributeError(core::CommonAttributeError::Kind::InvalidTemplate)),
       "Attribute(InvalidTemplate)", ""},
      {core::KeyImportError(core::CommonAuthenticationError(core::CommonAuthenticationError::Kind::UserNotLoggedIn)),
       "Authentication(UserNotLoggedIn)", ""},
      {core::KeyImportError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)),
       "Device(Disconnected)", ""},
      {core::KeyImportError(P(P::Kind::FunctionFailed)), "Provider(FunctionFailed)", ""},
      {core::KeyImportError(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly)),
       "Session(SessionReadOnly)", ""},
      {core::KeyImportError(core::key_creation_error("k", 2)), "KeyCreation(KeyCreationFailed)", ""},
      {core::KeyImportError(K::Internal, core::Error(inner)), "Provider(InternalError)", inner.display()},
      {core::KeyImportError(K::ReadOnlyConnection), "Provider(InternalError)",
       core::KeyImportError(K::ReadOnlyConnection).display()},
  };
  for (const Row& r : rows) {
    const auto e = from_key_import_error_to_ecdh_derive_key_error(r.error);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test. For
    // key creation only the outer variant name is compared.
    if (r.shape.rfind("KeyCreation", 0) == 0) {
      EXPECT_EQ(std::string(e.variant_name()), "KeyCreation");
    } else {
      EXPECT_EQ(shape(e), r.shape) << r.error.debug();
    }
    // An empty string means that the row makes no claim about a source; the check is skipped, and
    // a source may or may not be there.
    if (!r.source.empty()) {
      ASSERT_NE(e.source(), nullptr) << r.error.debug();
      EXPECT_EQ(e.source()->display(), r.source);
    }
  }
}

}  // namespace key_derive_test
