// Every error family's table: one row per kind, each with its own name and a text.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/objects.h"
#include "orvelant/util/slice.h"
#include "orvelant/zeph1/bridge.h"
#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant {
namespace {

// Checks the kind tables of the error families: names are present and unique within a table, texts
// are present, and the `{inner}` placeholder agrees with the forwarding rules. The template takes
// the families as a pack and runs the same lambda on each in turn. Row checks use EXPECT, so one
// run reports all the bad rows instead of stopping at the first.
template <typename... Families>
void check_tables() {
  std::set<std::string> type_names;
  (
      [&] {
        using F = Families;
        SCOPED_TRACE(std::string(F::kTypeName));
        // A fresh set for each family: two families may share a kind name, and only a repeat
        // inside one table fails.
        std::set<std::string_view> names;
        for (const core::KindRow& row : F::kVariants) {
          EXPECT_FALSE(row.name.empty());
          EXPECT_FALSE(row.text.empty()) << row.name;
          EXPECT_TRUE(names.insert(row.name).second) << "name used twice: " << row.name;
          // A kind that forwards its cause or retry flag must have something to forward to.
          const bool forwards = row.cause == core::CauseRule::Inner || row.retry == core::RetryRule::Inner;
          // Compared as an equality, so both mismatches fail: a row that forwards without the
          // placeholder, and a placeholder in a row that forwards nothing. A row that forwards
          // only its retry flag still needs `{inner}` in its text.
          EXPECT_EQ(forwards, row.text.find("{inner}") != std::string_view::npos) << row.name;
        }
        type_names.insert(std::string(F::kTypeName));
      }(),
      ...);
}

TEST(ErrorTables, EveryFamilyIsWellFormed) {
  // Families do not register themselves; a new one is checked once it is added to this list.
  check_tables<core::CommonProviderErrorKinds, core::CommonSessionErrorKinds,
               core::CommonDeviceErrorKinds, core::CommonKeyUsageErrorKinds,
               core::CommonAttributeErrorKinds, core::CommonAuthenticationErrorKinds,
               core::CommonDataErrorKinds, core::CommonMechanismUsageErrorKinds,
               core::CommonSignatureVerificationErrorKinds, core::CommonKeyCreationErrorKinds,
               core::ConvertToU32ErrorKinds, util::ExtractionErrorKinds,
               util::ByteBufferExtractionErrorKinds, util::ConversionErrorKinds,
               util::MemoryFreeErrorKinds, zeph1::UserConversionErrorKinds,
               zeph1::HashTypeConversionErrorKinds, zeph1::HsmHeaderProcessingErrorKinds,
               zeph1::WrapperInitializationErrorKinds, zeph1::KeyTypeIdErrorKinds,
               zeph1::ObjectClassIdErrorKinds, zeph1::HsmResponseProcessingErrorKinds,
               zeph1::RequestPayloadLengthCalculationErrorKinds,
               zeph1::RequestUpdateLengthErrorKinds, zeph1::ExtendedHeaderErrorKinds,
               zeph1::HsmRequestCreationErrorKinds, zeph1::RequestVerificationErrorKinds,
               zeph1::ReadValueFromArrayErrorKinds, zeph1::EcParamsAttributeHandlingErrorKinds,
               zeph1::FirmwareErrorKinds, zeph1::ResponseCodeToFirmwareErrorConversionErrorKinds,
               zeph1::OpenSessionRequestErrorKinds, zeph1::HsmRequestFfiErrorKinds>();
}

TEST(ErrorTables, FirmwareTextsAreDistinct) {
  std::set<std::string_view> texts;
  for (const core::KindRow& row : zeph1::FirmwareErrorKinds::kVariants) {
    // check_tables lets two kinds share a text; for the firmware family a repeat fails here.
    EXPECT_TRUE(texts.insert(row.text).second) << row.name;
  }
}

}  // namespace
}  // namespace orvelant
