// The conversions of key creation: every firmware refusal and request error of the generation
// and persist requests, and the shared steps' failures in the error types of several kinds.
// The expected rows are written out here; the code's tables are not read.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "key_creation_error_support.h"
#include "log_capture.h"
#include "orvelant/session/key_management/generation.h"
#include "orvelant/session/key_management/persist_key.h"

namespace {

using namespace orvelant;
using namespace orvelant::session::key_management;
using FK = zeph1::FirmwareError::Kind;
using key_creation_test::check_every_firmware_kind;
using key_creation_test::Expect;
using key_creation_test::firmware;
using key_creation_test::shape;
using Level = util::log::Level;

// A kind without a row must come back as Provider(InternalError), carry the firmware error as its
// source and log nothing. FunctionFailed has no row here, so it takes that path. The helper runs
// without its exact-line mode, so for rows marked true it checks only that some error line was
// logged, not its wording.
TEST(KeyCreationErrors, FirmwareRefusalsOfTheGenerationOfOneKey) {
  check_every_firmware_kind<core::GenerateKeyError>(
      [](const zeph1::FirmwareError& f) { return from_firmware_error_to_generate_key_error(f); },
      {{FK::DeviceFailure, {"Device(DeviceError)", true}},
       {FK::UserNotLoggedIn, {"Authentication(UserNotLoggedIn)", false}},
       {FK::AttributeValueInvalid, {"Attribute(InvalidAttributeValue)", true}},
       {FK::AttributeTypeInvalid, {"Attribute(InvalidAttribute)", true}},
       {FK::AttributeReadOnly, {"Attribute(AttributeReadOnly)", true}},
       {FK::TemplateInconsistent, {"Attribute(InvalidTemplate)", true}}});
  // The firmware error does not say which attribute it refused, so the message has "Unknown" where
  // the name would stand.
  EXPECT_EQ(from_firmware_error_to_generate_key_error(firmware(FK::AttributeValueInvalid)).display(),
            "Attribute Value for (Unknown) is invalid");
}

// Unlike the generation of one key, FunctionFailed has a row of its own here. The test loops by
// itself instead of calling the shared helper and compares shapes only, so neither log lines nor
// the carried source are looked at.
TEST(KeyCreationErrors, FirmwareRefusalsOfTheGenerationOfAKeyPair) {
  auto convert = [](const zeph1::FirmwareError& f) { return map_firmware_error_to_generate_key_pair_error(f); };
  std::map<FK, Expect> rows = {{FK::FunctionFailed, {"Provider(FunctionFailed)", false}},
                               {FK::DeviceFailure, {"Device(DeviceError)", false}},
                               {FK::UserNotLoggedIn, {"Authentication(UserNotLoggedIn)", false}},
                               {FK::AttributeValueInvalid, {"Attribute(InvalidAttributeValue)", false}},
                               {FK::AttributeTypeInvalid, {"Attribute(InvalidAttribute)", false}},
                               {FK::AttributeReadOnly, {"Attribute(AttributeReadOnly)", false}},
                               {FK::TemplateInconsistent, {"Attribute(InvalidTemplate)", false}}};
  // The bound is inclusive because kLast is itself a kind. A firmware kind added below kLast is
  // tried automatically and must give Provider(InternalError) until a row says otherwise.
  for (size_t i = 0; i <= static_cast<size_t>(zeph1::FirmwareErrorKinds::kLast); ++i) {
    const auto k = static_cast<FK>(i);
    const core::GenerateKeyPairError e = convert(firmware(k));
    auto row = rows.find(k);
    EXPECT_EQ(shape(e), row == rows.end() ? "Provider(InternalError)" : row->second.shape)
        << zeph1::FirmwareErrorKinds::kVariants[i].name;
  }
  // The same answer to one key is an internal error.
  EXPECT_EQ(shape(from_firmware_error_to_generate_key_error(firmware(FK::FunctionFailed))), "Provider(InternalError)");
}

// Three different refusals (InvalidObject, InvalidKey, KeyNotFound) collapse into one answer, an
// invalid key handle. The attribute refusals have no rows, so persisting must report them as
// Provider(InternalError) with the firmware error inside. No kind may log an error line.
TEST(KeyCreationErrors, FirmwareRefusalsOfPersisting) {
  check_every_firmware_kind<core::PersistKeyError>(
      [](const zeph1::FirmwareError& f) { return persist_key_error_from(f); },
      {{FK::KeyNotPermitted, {"KeyUsage(KeyFunctionNotPermitted)", false}},
       {FK::InvalidObject, {"KeyUsage(KeyHandleInvalid)", false}},
       {FK::InvalidKey, {"KeyUsage(KeyHandleInvalid)", false}},
       {FK::KeyNotFound, {"KeyUsage(KeyHandleInvalid)", false}},
       {FK::FunctionFailed, {"Provider(FunctionFailed)", false}},
       {FK::DeviceFailure, {"Device(DeviceError)", false}},
       {FK::UserNotLoggedIn, {"Authentication(UserNotLoggedIn)", false}}});
}

TEST(KeyCreationErrors, ConnectionErrors) {
  using HK = connection::HsmConnectionError::Kind;
  for (size_t i = 0; i <= static_cast<size_t>(connection::HsmConnectionErrorKinds::kLast); ++i) {
    const auto k = static_cast<HK>(i);
    // These three kinds count as a lost connection, and each conversion below must answer them
    // with Device(Disconnected).
    const bool lost = k == HK::ConnectingInProgress || k == HK::Disconnected || k == HK::Login;
    const std::string name(connection::HsmConnectionErrorKinds::kVariants[i].name);
    // Every kind with a payload for each of its placeholders.
    const std::string_view text = connection::HsmConnectionErrorKinds::kVariants[i].text;
    size_t holes = 0;
    // Searching again from p + 1 starts on the closing brace, so the same placeholder is not
    // counted twice. A text with two "{}" gives holes = 2, and the error is then built with two
    // "x" arguments.
    for (size_t p = text.find("{}"); p != std::string_view::npos; p = text.find("{}", p + 1)) ++holes;
    // The inner error is DeviceError for every kind, not Disconnected. A conversion that merely
    // forwarded it would give Device(DeviceError) and fail, so the expected Device(Disconnected)
    // has to come from the kind itself.
    const connection::HsmConnectionError e(k, std::vector<core::Arg>(holes, core::Arg("x")),
                                           core::Error(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError)));
    EXPECT_EQ(shape(from_connection_error<core::GenerateKeyError>(e)), lost ? "Device(Disconnected)" : "Provider(InternalError)") << name;
    // The two generation types part ways only on the remaining kinds: one key wraps them as
    // Provider(InternalError), a key pair reports its own Internal.
    EXPECT_EQ(shape(from_connection_error<core::GenerateKeyPairError>(e)), lost ? "Device(Disconnected)" : "Internal") << name;
    // The capture opens after the two generation conversions, so the count below covers only what
    // persisting logs.
    orvelant::testing::LogCapture log(Level::Error);
    // A persist refused because its session key's HSM session ended names an invalid handle.
    const char* persisted = k == HK::HsmSessionEnded ? "KeyUsage(KeyHandleInvalid)"
                            : lost                   ? "Device(Disconnected)"
                                                     : "Provider(InternalError)";
    EXPECT_EQ(shape(persist_key_error_from(e)), persisted) << name;
    // Exactly one line for a lost connection and none otherwise. An ended HSM session changes the
    // shape but stays silent.
    EXPECT_EQ(log.messages(Level::Error).size(), lost ? 1u : 0u) << name;
  }
}

TEST(KeyCreationErrors, RequestErrorsOfTheGenerationOfOneKey) {
  using RE = zeph1::symmetric_key_generation::CreateSymmetricKeyPkcsRequestError;
  using K = RE::Kind;
  // The kinds about key type and size all become an invalid attribute value, while a bad or
  // unsupported attribute becomes an invalid attribute. Kinds left out must give
  // Provider(InternalError).
  const std::map<K, Expect> rows = {
      {K::KeyTypeNotSpecified, {"Attribute(InvalidAttributeValue)", true}},
      {K::KeyTypeConversion, {"Attribute(InvalidAttributeValue)", true}},
      {K::KeySizeNotSpecified, {"Attribute(InvalidAttributeValue)", true}},
      {K::KeySizeConversion, {"Attribute(InvalidAttributeValue)", true}},
      {K::InvalidKeyType, {"Attribute(InvalidAttributeValue)", true}},
      {K::InvalidAttribute, {"Attribute(InvalidAttribute)", true}},
      {K::UnsupportedAttribute, {"Attribute(InvalidAttribute)", true}},
      {K::InvalidSubTemplate, {"Attribute(InvalidSubTemplate)", true}},
  };
  // The loop ends at Internal, so a kind declared after it would need this bound moved to be
  // covered.
  for (size_t i = 0; i <= static_cast<size_t>(K::Internal); ++i) {
    const auto k = static_cast<K>(i);
    const std::string_view text = zeph1::symmetric_key_generation::CreateSymmetricKeyPkcsRequestErrorKinds::kVariants[i].text;
    // The kind's message text decides how the error is built. A text with an "{inner" slot gets an
    // inner error, plus the name "Label" for the two kinds that also name an attribute; a text
    // without that slot gets the name alone. The inner error is FunctionFailed, so forwarding it
    // by mistake would show as Provider(FunctionFailed).
    RE e = text.find("{inner") != std::string_view::npos
               ? RE(k, k == K::InvalidAttribute || k == K::InvalidSubTemplate ? std::vector<core::Arg>{core::Arg::name("Label")}
                                                                               : std::vector<core::Arg>{},
                    core::Error(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed)))
               : RE(k, {core::Arg::name("Label")});
    orvelant::testing::LogCapture log(Level::Error);
    const core::GenerateKeyError g = from_create_symmetric_key_request_error_to_generate_key_error(e);
    auto row = rows.find(k);
    EXPECT_EQ(shape(g), row == rows.end() ? "Provider(InternalError)" : row->second.shape) << i;
    // Having a row is what decides logging here: listed kinds must log, the others must stay
    // silent.
    EXPECT_EQ(!log.messages(Level::Error).empty(), row != rows.end()) << i;
    // For these two kinds the attribute name given to the request error must survive into the
    // message shown to the caller.
    if (k == K::InvalidAttribute || k == K::UnsupportedAttribute) {
      EXPECT_EQ(g.display(), "Attribute (Label) is invalid");
    }
  }
}

// The shared steps' failures as three kinds report them: the rows differ only where the kinds
// say so (a lost key connection; where internal failures go).
TEST(KeyCreationErrors, SharedStepsInThreeKinds) {
  // The inner error says Disconnected, yet import and ECDH must answer DeviceError. This shows
  // that the answer depends on the target type and is not copied from the inner error.
  const keys::HsmKeyBuilderError lost(keys::HsmKeyBuilderError::Kind::HsmConnectionDisconnected,
                                      core::Error(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected)));
  const keys::HsmKeyBuilderError no_handle(keys::HsmKeyBuilderError::Kind::KeyHandleRequired);
  EXPECT_EQ(shape(from_hsm_key_builder_error<core::GenerateKeyError>(lost)), "Device(Disconnected)");
  EXPECT_EQ(shape(from_hsm_key_builder_error<core::KeyImportError>(lost)), "Device(DeviceError)");
  EXPECT_EQ(shape(from_hsm_key_builder_error<core::EcdhDeriveKeyError>(lost)), "Device(DeviceError)");
  // Generation of one key and ECDH put internal failures under Provider(InternalError), while
  // import and SP 800-108 report them as Internal.
  EXPECT_EQ(shape(from_hsm_key_builder_error<core::GenerateKeyError>(no_handle)), "Provider(InternalError)");
  EXPECT_EQ(shape(from_hsm_key_builder_error<core::KeyImportError>(no_handle)), "Internal");
  EXPECT_EQ(shape(from_hsm_key_builder_error<core::Sp800_108DeriveKeyError>(no_handle)), "Internal");
  EXPECT_EQ(shape(from_hsm_key_builder_error<core::EcdhDeriveKeyError>(no_handle)), "Provider(InternalError)");

  orvelant::testing::LogCapture log(Level::Error);
  EXPECT_EQ(shape(from_attribute_set_validation_error<core::GenerateKeyError>(AttributeSetValidationError(core::AttributeType::Size))),
            "Attribute(IncompleteTemplate)");
  // The log is read before the cases below run, because the same capture stays open to the end of
  // the test and could pick up their lines as well.
  EXPECT_EQ(log.messages(Level::Error), std::vector<std::string>{"Attribute Size is missing for this operation."});

  using AK = core::AddAttributeError::Kind;
  // Rows built from this attribute must name Token in their message. The UnsupportedAttribute row
  // is built without one and must say "Unknown".
  const core::Attribute token = core::Attribute::of<core::AttributeType::Token>(true);
  struct Row {
    core::AddAttributeError refusal;
    std::string want;
    std::string display;
  } rows[] = {
      {core::attribute_read_only_error(token), "Attribute(AttributeReadOnly)", "Read only attribute (Token) cannot be set"},
      {core::AddAttributeError(AK::UnsupportedAttribute), "Attribute(InvalidAttribute)", "Attribute (Unknown) is invalid"},
      {core::AddAttributeError(AK::DuplicateAttribute), "Attribute(InvalidTemplate)", "Invalid template"},
      {core::invalid_attribute_value_error(token, "no"), "Attribute(InvalidAttributeValue)", "Attribute Value for (Token) is invalid"},
      {core::AddAttributeError(AK::Internal, core::Error(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError))),
       "Provider(InternalError)", "A problem has occurred with the device."},
  };
  // Shape and message are both compared because they can come from different places: the Internal
  // row has the shape Provider(InternalError) but shows the text of the device error it carries.
  for (const auto& r : rows) {
    const auto e = EnsureDefaultAttributesError::add_attribute_failed(r.refusal);
    const core::GenerateKeyError g = from_ensure_default_attributes_error<core::GenerateKeyError>(e);
    EXPECT_EQ(shape(g), r.want);
    EXPECT_EQ(g.display(), r.display);
  }
  const auto missing = EnsureDefaultAttributesError::missing_attribute(core::ErrorAttribute(core::AttributeType::Modulus));
  EXPECT_EQ(shape(from_ensure_default_attributes_error<core::KeyImportError>(missing)), "Attribute(IncompleteTemplate)");
  // This is the same refusal as the last row above, converted for import instead: there it is
  // Internal rather than Provider(InternalError).
  const auto internal = EnsureDefaultAttributesError::add_attribute_failed(
      core::AddAttributeError(AK::Internal, core::Error(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError))));
  EXPECT_EQ(shape(from_ensure_default_attributes_error<core::KeyImportError>(internal)), "Internal");
}

// A handle is shown in decimal, then as eight uppercase hex digits padded with zeros. 262154 is 4
// * 65536 + 10, hence 0x0004000A.
TEST(KeyCreationErrors, HandleRendering) {
  EXPECT_EQ(handle_text(262154), "262154(0x0004000A)");
  EXPECT_EQ(handle_text(5), "5(0x00000005)");
}

}  // namespace
