// The errors of the key operations: the lookup of one handle on one HSM and the conversions of
// what an HSM or a connection answered into it and into the deletion's error.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "orvelant/keys/key_errors.h"

namespace orvelant::keys {
namespace {

using connection::HsmConnectionError;
using core::ErrorCause;
using zeph1::FirmwareError;
using HK = HsmConnectionError::Kind;
using FK = FirmwareError::Kind;

constexpr auto kLostDevice = "Communication with the device was lost during the execution of the function.";

struct Want {
  std::string text;
  ErrorCause cause;
  bool retryable;
};
void expect(const core::OrvelantInnerError& e, const Want& w) {
  EXPECT_EQ(e.display(), w.text) << e.debug();
  EXPECT_EQ(e.error_cause(), w.cause) << e.debug();
  EXPECT_EQ(e.retryable(), w.retryable) << e.debug();
}

// Texts, causes and retry flags; an HSM that says it has no such object is a caller error that
// may be retried (the key may not have reached that HSM yet).
TEST(FindSingleKeyError, TextsCausesAndRetryFlags) {
  using K = FindSingleKeyError::Kind;
  const core::Error retryable_inner = make_firmware_error(FK::FunctionFailed, 0x1F);
  const core::Error caller_inner = FirmwareError(FK::AttributeTypeInvalid);
  const struct {
    FindSingleKeyError error;
    Want want;
  } cases[] = {
      {FindSingleKeyError(K::Disconnected), {"Underlying connection to provider was lost", ErrorCause::SystemError, false}},
      {FindSingleKeyError(K::KeyNotFound), {"Key not found", ErrorCause::CallerError, true}},
      {FindSingleKeyError(K::Internal, retryable_inner),
       {retryable_inner.display(), ErrorCause::SystemError, true}},
      {FindSingleKeyError(K::TooManyKeysFound, {size_t{3}}),
       {"UX000: Expected to find utmost 1 key. Found 3 keys", ErrorCause::SystemError, false}},
      {FindSingleKeyError(K::UnsupportedAttribute, {core::Arg::name("KeyReference")}),
       {"Unsupported attribute provided to FindObjects. Attribute: KeyReference.", ErrorCause::CallerError, false}},
      {FindSingleKeyError(K::InvalidAttribute, {core::Arg::name("Label")}, caller_inner),
       {"Invalid attribute for Zeph1. Attribute: Label, Error: " + caller_inner.display(), ErrorCause::CallerError,
        false}},
      {FindSingleKeyError(K::InvalidSubTemplate, {core::Arg::name("WrapTemplate")}, retryable_inner),
       {"Invalid sub template WrapTemplate for Zeph1. Error: " + retryable_inner.display(), ErrorCause::SystemError,
        true}},
  };
  for (const auto& c : cases) expect(c.error, c.want);
  // Internal is transparent: its source is the inner error's own; the attribute kinds name the
  // inner error as their source.
  EXPECT_EQ(FindSingleKeyError(K::Internal, retryable_inner).source(), nullptr);
  EXPECT_NE(FindSingleKeyError(K::InvalidAttribute, {core::Arg::name("Label")}, caller_inner).source(), nullptr);
}

// Every connection error: a lost or unready HSM (connecting, disconnected, a login the fleet
// refused) is Disconnected for a lookup and the device's Disconnected for a deletion; a deletion
// refused because its session key's HSM session ended names an invalid handle; every other kind
// is an internal error that holds the connection error unchanged.
TEST(KeyErrorTables, ConnectionErrors) {
  for (int k = 0; k <= static_cast<int>(connection::HsmConnectionErrorKinds::kLast); ++k) {
    const auto kind = static_cast<HK>(k);
    const HsmConnectionError error(kind);
    SCOPED_TRACE(error.debug());
    const FindSingleKeyError found = find_single_key_error_from(error);
    const core::DeleteObjectError deleted = delete_object_error_from(error);
    if (kind == HK::ConnectingInProgress || kind == HK::Disconnected || kind == HK::Login) {
      EXPECT_EQ(found.kind(), FindSingleKeyError::Kind::Disconnected);
      EXPECT_EQ(deleted.kind(), core::DeleteObjectError::Kind::Device);
      EXPECT_EQ(deleted.display(), kLostDevice);
      EXPECT_EQ(deleted.error_cause(), ErrorCause::SystemError);
    } else if (kind == HK::HsmSessionEnded) {
      EXPECT_EQ(found.kind(), FindSingleKeyError::Kind::Internal);
      EXPECT_EQ(deleted.display(), "The specified key handle is not valid.");
    } else {
      EXPECT_EQ(found.kind(), FindSingleKeyError::Kind::Internal);
      EXPECT_EQ(found.display(), error.display());
      EXPECT_EQ(found.error_cause(), error.error_cause());
      EXPECT_EQ(found.retryable(), error.retryable());
      EXPECT_EQ(deleted.kind(), core::DeleteObjectError::Kind::Provider);
      ASSERT_NE(deleted.inner(), nullptr);
      EXPECT_EQ(deleted.inner()->debug(), core::CommonProviderError(core::CommonProviderError::Kind::InternalError,
                                                                    core::Error(error))
                                              .debug());
      EXPECT_EQ(deleted.display(), error.display());
    }
  }
}

// Every firmware error of a probe: no such object (InvalidObject, InvalidKey, KeyNotFound) is
// KeyNotFound; any other is Internal with the firmware error's text, cause and retry flag.
TEST(KeyErrorTables, FirmwareErrorsOfAProbe) {
  for (int k = 0; k <= static_cast<int>(zeph1::FirmwareErrorKinds::kLast); ++k) {
    const auto kind = static_cast<FK>(k);
    const FirmwareError error = make_firmware_error(kind, 0xC3);
    SCOPED_TRACE(error.debug());
    const FindSingleKeyError found = find_single_key_error_from(error);
    if (kind == FK::InvalidObject || kind == FK::InvalidKey || kind == FK::KeyNotFound) {
      expect(found, {"Key not found", ErrorCause::CallerError, true});
    } else {
      EXPECT_EQ(found.kind(), FindSingleKeyError::Kind::Internal);
      expect(found, {error.display(), error.error_cause(), error.retryable()});
    }
  }
}

// Every firmware error of a deletion or tombstone.
TEST(KeyErrorTables, FirmwareErrorsOfADeletion) {
  using DK = core::DeleteObjectError::Kind;
  const std::map<FK, std::pair<DK, std::string>> mapped = {
      {FK::FunctionFailed, {DK::Provider, "The requested function could not be performed."}},
      {FK::KeyNotPermitted,
       {DK::KeyUsage, "An attempt has been made to use a key for a cryptographic purpose that the key's attributes "
                      "are not set to allow it to do."}},
      {FK::DeviceFailure, {DK::Device, "A problem has occurred with the device."}},
      {FK::UserNotLoggedIn,
       {DK::Authentication,
        "The desired action cannot be performed because an appropriate user is not logged in."}},
      {FK::InvalidObject, {DK::KeyUsage, "The specified key handle is not valid."}},
      {FK::InvalidKey, {DK::KeyUsage, "The specified key handle is not valid."}},
      {FK::KeyNotFound, {DK::KeyUsage, "The specified key handle is not valid."}},
      {FK::TokenNotPresent, {DK::Device, kLostDevice}},
  };
  for (int k = 0; k <= static_cast<int>(zeph1::FirmwareErrorKinds::kLast); ++k) {
    const auto kind = static_cast<FK>(k);
    const FirmwareError error = make_firmware_error(kind, 0x1D);
    SCOPED_TRACE(error.debug());
    const core::DeleteObjectError deleted = map_firmware_error_to_delete_object_error(error);
    if (auto it = mapped.find(kind); it != mapped.end()) {
      EXPECT_EQ(deleted.kind(), it->second.first);
      EXPECT_EQ(deleted.display(), it->second.second);
    } else {
      EXPECT_EQ(deleted.kind(), DK::Provider);
      EXPECT_EQ(deleted.display(), error.display());
      EXPECT_EQ(deleted.error_cause(), error.error_cause());
      ASSERT_NE(deleted.inner(), nullptr);
      EXPECT_EQ(deleted.inner()->display(), error.display());
      EXPECT_NE(deleted.debug().find("InternalError"), std::string::npos) << deleted.debug();
    }
  }
}

// A find request that cannot be built: the attribute kinds keep their kind and payload, every
// other kind is Internal holding the request error.
TEST(KeyErrorTables, FindRequestErrors) {
  using RE = zeph1::find_objects::CreateFindObjectsRequestError;
  using RK = RE::Kind;
  const core::Error inner = FirmwareError(FK::AttributeValueInvalid);
  const struct {
    RE error;
    FindSingleKeyError::Kind want;
  } cases[] = {
      {RE(RK::FfiUnhandledRc, {uint32_t{0x40000188}}), FindSingleKeyError::Kind::Internal},
      {RE(RK::UnsupportedAttribute, {core::Arg::name("KeyReference")}), FindSingleKeyError::Kind::UnsupportedAttribute},
      {RE(RK::InvalidAttribute, {core::Arg::name("Label")}, inner), FindSingleKeyError::Kind::InvalidAttribute},
      {RE(RK::InvalidSubTemplate, {core::Arg::name("UnwrapTemplate")}, inner),
       FindSingleKeyError::Kind::InvalidSubTemplate},
      {RE(RK::InternalError, inner), FindSingleKeyError::Kind::Internal},
      {RE(RK::TypeConversionTou32, {uint64_t{1} << 40}), FindSingleKeyError::Kind::Internal},
      {RE(RK::TypeConversionTousize, {uint64_t{7}}), FindSingleKeyError::Kind::Internal},
  };
  static_assert(std::size(cases) == static_cast<size_t>(zeph1::find_objects::CreateFindObjectsRequestErrorKinds::kLast) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const FindSingleKeyError found = find_single_key_error_from(c.error);
    EXPECT_EQ(found.kind(), c.want);
    EXPECT_EQ(found.display(), c.error.display());
    if (c.want == FindSingleKeyError::Kind::Internal) {
      EXPECT_EQ(found.inner()->debug(), c.error.debug());
    }
  }
}

}  // namespace
}  // namespace orvelant::keys
