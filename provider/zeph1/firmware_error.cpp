/*
 * Maps the 32-bit result codes reported by the HSM to FirmwareError values, using a table expanded
 * at compile time from result_codes.def. A binary search over that table serves the name, class
 * and error lookups, and from_u32_to_firmware_error is the step that decides between success and
 * failure. A reply holds two such codes, one in the packet header and one in the response header
 * at the start of the payload. The second is read only once the first has mapped to success and
 * the payload size has been checked. The table is constant, so nothing here keeps state between
 * calls.
 */
#include "orvelant/zeph1/firmware_error.h"

#include <algorithm>

#include "orvelant/util/log.h"
#include "vorlin/vorlin_result.h"

namespace orvelant::zeph1 {

namespace {

constexpr std::string_view kFirmwareTarget = "zeph1_marshaling::common::firmware_error";

#define ORV_OK \
  ResultCodeOutcome { true, FirmwareError::Kind::UnMappedErrorCode }
#define ORV_ERR(k) \
  ResultCodeOutcome { false, FirmwareError::Kind::k }
// Each line of the .def file becomes one row: the constant, its spelling as text, its class and
// its outcome. For ORV_OK rows the kind is only a filler, because from_u32_to_firmware_error reads
// it only when success is false.
constexpr ResultCodeInfo kResultCodes[] = {
#define ORV_RESULT_CODE(name, cls, outcome) {::name, #name, ResultCodeClass::cls, outcome},
#include "orvelant/zeph1/result_codes.def"
#undef ORV_RESULT_CODE
};
#undef ORV_OK
#undef ORV_ERR

// The test is >=, so a repeated code fails it just as a misplaced one does. find_result_code
// searches by halves and would miss rows in an unsorted table; this turns such a mistake into a
// build error.
constexpr bool sorted_and_unique() {
  for (size_t i = 1; i < std::size(kResultCodes); ++i) {
    if (kResultCodes[i - 1].code >= kResultCodes[i].code) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "result codes are listed once, in ascending order");

std::string outcome_debug(const std::expected<void, FirmwareError>& r) {
  return r ? std::string("Ok(())") : "Err(" + r.error().debug() + ")";
}

}  // namespace

std::span<const ResultCodeInfo> result_code_table() { return kResultCodes; }

const ResultCodeInfo* find_result_code(uint32_t code) {
  auto it = std::lower_bound(std::begin(kResultCodes), std::end(kResultCodes), code,
                             [](const ResultCodeInfo& i, uint32_t c) { return i.code < c; });
  // lower_bound stops at the first code not less than the one asked for, so equality still has to
  // be tested. With rows 5 and 9, a search for 7 lands on 9 and must give nullptr.
  if (it == std::end(kResultCodes) || it->code != code) return nullptr;
  return &*it;
}

std::optional<std::string_view> result_code_name(uint32_t code) {
  const ResultCodeInfo* info = find_result_code(code);
  if (!info) return std::nullopt;
  return info->name;
}

std::optional<ResultCodeClass> result_code_class(uint32_t code) {
  const ResultCodeInfo* info = find_result_code(code);
  if (!info) return std::nullopt;
  return info->cls;
}

// The code is kept as the first argument for kinds that carry one, which is where
// firmware_error_code looks for it. For other kinds it is dropped.
FirmwareError make_firmware_error(FirmwareError::Kind k, uint32_t code) {
  if (FirmwareErrorKinds::carries_code(k)) return FirmwareError(k, {code});
  return FirmwareError(k);
}

std::optional<uint32_t> firmware_error_code(const FirmwareError& e) {
  if (!FirmwareErrorKinds::carries_code(e.kind()) || e.args().empty()) return std::nullopt;
  auto v = e.args()[0].as_u64();
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Zero is success without a table lookup. A nonzero code also succeeds if its row says so, and a
// code with no row becomes UnMappedErrorCode.
std::expected<void, FirmwareError> from_u32_to_firmware_error(uint32_t code) {
  if (code == 0) return {};
  if (util::log::enabled(util::log::Level::Trace)) {
    ORV_TRACE(kFirmwareTarget, "Mapped error {} received from HSM to FirmwareError {}", code,
              result_text(code));
  }
  const ResultCodeInfo* info = find_result_code(code);
  if (!info) {
    ORV_ERROR(kFirmwareTarget, "Failed to map return value {} to any known error enum.", code);
    return std::unexpected(make_firmware_error(FirmwareError::Kind::UnMappedErrorCode, code));
  }
  // A default-constructed expected<void> already means success, so only failing rows overwrite it.
  std::expected<void, FirmwareError> outcome;
  if (!info->outcome.success) {
    outcome = std::unexpected(make_firmware_error(info->outcome.kind, code));
  }
  if (util::log::enabled(util::log::Level::Trace)) {
    ORV_TRACE(kFirmwareTarget, "Mapped {} to {}", info->name, outcome_debug(outcome));
  }
  return outcome;
}

// The sense is inverted here: a code that means success cannot become a FirmwareError, so it is
// returned as the conversion error, with the code attached.
std::expected<FirmwareError, ResponseCodeToFirmwareErrorConversionError> firmware_error_try_from(
    uint32_t code) {
  auto r = from_u32_to_firmware_error(code);
  if (r) {
    return std::unexpected(ResponseCodeToFirmwareErrorConversionError(
        ResponseCodeToFirmwareErrorConversionError::Kind::ResponseCodeToFirmwareErrorConversionError,
        {code}));
  }
  return std::move(r.error());
}

// The details of the conversion error go to the log only; the caller receives a plain
// HsmResponseProcessing.
FirmwareError firmware_error_from(const util::ConversionError& e) {
  ORV_ERROR(kFirmwareTarget, "Error in deserialization of data: {}", e.display());
  return FirmwareError(FirmwareError::Kind::HsmResponseProcessing);
}

std::expected<void, FirmwareError> verify_l3_header(const ResponseHeader& header,
                                                    std::string_view operation) {
  auto r = from_u32_to_firmware_error(header.ulResponseCode);
  if (r) {
    ORV_TRACE(kFirmwareTarget, "Operation: {} was successful.", operation);
    return {};
  }
  ORV_ERROR(kFirmwareTarget, "Received failure for {}. Response Code: {}.", operation,
            header.ulResponseCode);
  return r;
}

std::expected<void, FirmwareError> verify_response_headers(HsmResponse response,
                                                           std::string_view operation) {
  // The status has to be read before into_payload, which moves out of the response.
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) return status;
  ORV_TRACE(kFirmwareTarget, "HSM returned RET_OK response code for {}.", operation);
  const ByteBuf payload = std::move(response).into_payload();
  if (auto ok = util::check_element(payload.span(), ResponseHeader::kSize); !ok) {
    ORV_ERROR(kFirmwareTarget, "Failed to process response of {}. Error: {}", operation,
              ok.error().display());
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  ORV_TRACE(kFirmwareTarget, "Successfully processed response of {}.", operation);
  orv::WireReader r(payload.span());
  auto header = ResponseHeader::read(r);
  if (!header) return std::unexpected(firmware_error_from(header.error()));
  return verify_l3_header(*header, operation);
}

}  // namespace orvelant::zeph1
