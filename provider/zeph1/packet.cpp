/*
 * Defines the frames exchanged with the HSM and converts them to and from bytes. A request is a
 * fixed little-endian header, an optional extended header and a payload, and in_len in the fixed
 * header must equal the size of the last two together. HsmRequest keeps that rule when built
 * through create or given an extended header, and verify_request tests it; into_vec then flattens
 * the parts. HsmResponse goes the other way, splitting received bytes into header and payload.
 * Inside payloads, ResponseHeader and the length-prefixed values are big-endian.
 */
#include "orvelant/zeph1/packet.h"

#include <fmt/format.h>

#include <cstring>

#include "orvelant/util/log.h"

namespace orvelant::zeph1 {

namespace {
constexpr std::string_view kCommonTarget = "zeph1_marshaling::common";
constexpr std::string_view kHeaderTarget = "zeph1_api_sys::packet_header";
constexpr uint64_t kMaxInLen = 0xFFFF;

// Adds the two part sizes and makes sure the sum fits the 16-bit in_len: 16 + 65519 = 65535
// passes, one byte more fails. The first test runs before the addition, because an unsigned sum
// that wrapped around could look small enough.
std::expected<uint16_t, RequestPayloadLengthCalculationError> total_in_len(uint64_t ext,
                                                                           uint64_t payload) {
  using K = RequestPayloadLengthCalculationError::Kind;
  if (ext > UINT64_MAX - payload) {
    return std::unexpected(
        RequestPayloadLengthCalculationError(K::PayloadLengthCalculation, {ext, payload}));
  }
  const uint64_t total = ext + payload;
  if (total > kMaxInLen) {
    return std::unexpected(RequestPayloadLengthCalculationError(K::PayloadLengthConversion, {total}));
  }
  return static_cast<uint16_t>(total);
}
}  // namespace

// --- qyv_msg_fixed ---------------------------------------------------------------------------

bool qyv_msg_fixed::parse(orv::WireReader& r) {
  // The read order is the wire layout: 16 + 8 + 24 + 6 + 2 = 56 bytes. A failed read stops the
  // chain and leaves later fields at their old values, so callers discard the header on false.
  return r.u32le(status) && r.u32le(req_id) && r.u32le(sess_handle) && r.u32le(app_sess_handle) &&
       r.u16le(in_len) && r.u16le(out_len) && r.u16le(opcode) && r.u16le(serv_pending_req) &&
       r.u64le(pending_req) && r.u64le(inconnid) && r.u64le(op_ctx) && r.u8(msg_type) &&
       r.u8(operation) && r.u8(serveridx) && r.u8(req_type) && r.u8(e2e_msg) && r.u8(srv_flag) &&
       r.u16le(out_len2);
}

// Must mirror parse field by field; a change to order or width in one has to be made in the other.
void qyv_msg_fixed::write(orv::WireWriter& w) const {
  w.u32le(status).u32le(req_id).u32le(sess_handle).u32le(app_sess_handle);
  w.u16le(in_len).u16le(out_len).u16le(opcode).u16le(serv_pending_req);
  w.u64le(pending_req).u64le(inconnid).u64le(op_ctx);
  w.u8(msg_type).u8(operation).u8(serveridx).u8(req_type).u8(e2e_msg).u8(srv_flag);
  w.u16le(out_len2);
}

std::array<uint8_t, qyv_msg_fixed::kSize> qyv_msg_fixed::to_bytes() const {
  std::array<uint8_t, kSize> out{};
  orv::WireWriter w{std::span<uint8_t>(out)};
  write(w);
  return out;
}

std::expected<qyv_msg_fixed, HsmHeaderProcessingError> qyv_msg_fixed::from_slice(
    std::span<const uint8_t> bytes) {
  // Longer input is fine: only the first kSize bytes are read, which lets HsmResponse::from_slice
  // pass a whole frame.
  if (bytes.size() < kSize) {
    return std::unexpected(HsmHeaderProcessingError(
        HsmHeaderProcessingError::Kind::ProcessingFailed,
        {fmt::format("Invalid response size: {}. Minimum expected: {}.", bytes.size(), kSize)}));
  }
  orv::WireReader r(bytes.first(kSize));
  qyv_msg_fixed h;
  // done() demands that the fields use up exactly kSize bytes, so a field added to parse without
  // adjusting kSize fails here.
  if (!h.parse(r) || !r.done()) {
    return std::unexpected(HsmHeaderProcessingError(HsmHeaderProcessingError::Kind::ProcessingFailed,
                                                    {"Failed to read the header fields"}));
  }
  ORV_TRACE(kHeaderTarget, "Successfully converted the header slice bytes to structure.");
  return h;
}

// Only null is detected. The caller must guarantee kSize readable bytes at the address, since no
// length comes with it.
std::expected<qyv_msg_fixed, HsmHeaderProcessingError> qyv_msg_fixed::try_from_fixed_ptr(
    const void* address) {
  if (!address) {
    ORV_DEBUG("orvelant_utils::slice", "Null pointer but length is {}.", kSize);
    return std::unexpected(HsmHeaderProcessingError(
        HsmHeaderProcessingError::Kind::ProcessingFailed,
        {fmt::format("Length for null pointer is expected to be 0. Found `{}`", kSize)}));
  }
  // Copying first means the address needs no particular alignment, and the parse works on bytes
  // that no longer change.
  std::array<uint8_t, kSize> copy;
  std::memcpy(copy.data(), address, kSize);
  orv::WireReader r{std::span<const uint8_t>(copy)};
  qyv_msg_fixed h;
  if (!h.parse(r) || !r.done()) {
    return std::unexpected(HsmHeaderProcessingError(HsmHeaderProcessingError::Kind::ProcessingFailed,
                                                    {"Failed to read the header fields"}));
  }
  ORV_TRACE(kHeaderTarget, "Successfully converted request header pointer to a structure.");
  return h;
}

std::string qyv_msg_fixed::debug() const {
  const auto name = mgmt_opcode_name(opcode);
  // An opcode without a known name is printed as its number.
  const std::string op = name ? std::string(*name) : fmt::format("{}", opcode);
  return fmt::format(
      "qyv_msg_fixed {{ req_id: {}, inconnid: {}, session_handle: \"0x{:x}\", in_len: {}, "
      "out_len: {}, operation: {}, opcode: \"{}\", msg_type: {}, status: {}, e2e_msg: {}, "
      "srv_flag: {} }}",
      req_id, inconnid, sess_handle, in_len, out_len, operation, op, msg_type,
      core::Arg(std::string(result_text(status))).debug(), e2e_msg, srv_flag);
}

// --- ResponseHeader --------------------------------------------------------------------------

std::expected<ResponseHeader, util::ConversionError> ResponseHeader::read(orv::WireReader& r) {
  // Cuts a sub-reader of kSize bytes, so that on success `r` stands just after the header and the
  // caller can go on reading, as the get-attribute reply does for its length word.
  orv::WireReader sub;
  if (!r.sub(kSize, sub)) {
    return std::unexpected(util::ConversionError(util::ConversionError::Kind::UndersizedSlice));
  }
  ResponseHeader h;
  if (!(sub.u32be(h.ulResponseCode) && sub.u32be(h.ulFlags) && sub.u32be(h.ulTotalSize) &&
        sub.u32be(h.ulBufferSize) && sub.done())) {
    return std::unexpected(util::ConversionError(util::ConversionError::Kind::UndersizedSlice));
  }
  return h;
}

void ResponseHeader::write(orv::WireWriter& w) const {
  w.u32be(ulResponseCode).u32be(ulFlags).u32be(ulTotalSize).u32be(ulBufferSize);
}

// --- HsmRequest ------------------------------------------------------------------------------

std::expected<void, RequestUpdateLengthError> HsmRequest::update_in_len() {
  // On failure in_len keeps its previous value, because it is assigned only after the sum has
  // passed.
  auto total = total_in_len(extended_header_.size(), payload_.size());
  if (!total) {
    return std::unexpected(
        RequestUpdateLengthError(RequestUpdateLengthError::Kind::Internal, std::move(total.error())));
  }
  header_.in_len = *total;
  ORV_TRACE(kCommonTarget, "Updated request header with payload length: {}", header_.in_len);
  return {};
}

// Whatever in_len the caller put in the header is replaced by the computed one.
std::expected<HsmRequest, RequestUpdateLengthError> HsmRequest::create(qyv_msg_fixed header,
                                                                       ByteBuf extended_header,
                                                                       ByteBuf payload) {
  HsmRequest req(header, std::move(extended_header), std::move(payload));
  if (auto ok = req.update_in_len(); !ok) return std::unexpected(std::move(ok.error()));
  return req;
}

// Unlike create, this does not touch the header, so the caller must have set in_len;
// verify_request reports a mismatch.
HsmRequest HsmRequest::from_header_and_payload(qyv_msg_fixed header, ByteBuf payload) {
  return HsmRequest(header, ByteBuf(), std::move(payload));
}

// Writes header, extended header and payload in wire order into one buffer of exactly their total
// size. Both parts are emptied afterwards, so the request must not be used again.
ByteBuf HsmRequest::into_vec() && {
  ByteBuf out = ByteBuf::zeroed(qyv_msg_fixed::kSize + extended_header_.size() + payload_.size());
  orv::WireWriter w(out.mutable_span());
  header_.write(w);
  w.bytes(extended_header_.span()).bytes(payload_.span());
  extended_header_ = ByteBuf();
  payload_ = ByteBuf();
  return out;
}

std::expected<void, ExtendedHeaderError> HsmRequest::set_extended_header_from_key_handle(
    uint64_t key_handle) {
  // The extended header has to be in place before update_in_len, which counts its size. A second
  // call replaces the first header instead of appending.
  extended_header_ = ByteBuf::take(extended_msg_from_key_handle(key_handle));
  // OR-ing the bit in preserves the other flags already set.
  header_.srv_flag |= qyv_msg_fixed::kSrvFlagExtendedHeader;
  if (auto ok = update_in_len(); !ok) {
    return std::unexpected(ExtendedHeaderError(
        ExtendedHeaderError::Kind::HeaderUpdateWithPayloadLengthFailed, std::move(ok.error())));
  }
  return {};
}

// Recomputes the length without changing the request, so it also catches a header whose in_len was
// filled in by hand.
std::expected<void, RequestVerificationError> HsmRequest::verify_request() const {
  using K = RequestVerificationError::Kind;
  auto total = total_in_len(extended_header_.size(), payload_.size());
  if (!total) {
    return std::unexpected(RequestVerificationError(K::PayloadLengthCalculation, std::move(total.error())));
  }
  if (header_.in_len != *total) {
    return std::unexpected(RequestVerificationError(K::InputLengthMismatch, {header_.in_len, *total}));
  }
  return {};
}

std::string HsmRequest::debug() const {
  return fmt::format(
      "HsmRequest {{ header: {}, extended_header_slice: <{} bytes>, payload: <{} bytes> }}",
      header_.debug(), extended_header_.size(), payload_.size());
}

// --- HsmResponse -----------------------------------------------------------------------------

std::expected<HsmResponse, HsmResponseProcessingError> HsmResponse::from_slice(
    std::span<const uint8_t> bytes) {
  using K = HsmResponseProcessingError::Kind;
  auto header = qyv_msg_fixed::from_slice(bytes);
  if (!header) {
    // Only the error (which names the lengths) is logged, never the bytes.
    ORV_ERROR(kCommonTarget, "Failed to process the header. Error: {}", header.error().debug());
    return std::unexpected(HsmResponseProcessingError(K::HeaderProcessingFailed));
  }
  const auto payload = bytes.subspan(qyv_msg_fixed::kSize);
  // A payload may match either length field. With 20 bytes after the header, in_len 0 and out_len
  // 20 is accepted; if neither is 20, the response is refused.
  if (payload.size() != header->in_len && payload.size() != header->out_len) {
    ORV_ERROR(kCommonTarget,
              "Invalid response received from the HSM. Response payload length: {}. Response "
              "header: {}",
              payload.size(), header->debug());
    return std::unexpected(HsmResponseProcessingError(K::InvalidResponsePayloadReceived));
  }
  return HsmResponse(*header, ByteBuf::copy_of(payload));
}

std::string HsmResponse::debug() const {
  return fmt::format("HsmResponse {{ header: {}, payload: <{} bytes> }}", header_.debug(),
                     payload_.size());
}

// --- Length-value arrays ---------------------------------------------------------------------

std::expected<ByteBuf, ReadValueFromArrayError> get_value_from_length_value_array(ByteBuf payload) {
  using K = ReadValueFromArrayError::Kind;
  // The value follows a 2-byte big-endian length: 00 03 AA BB CC DD gives AA BB CC, and the
  // trailing DD is ignored. A length of 0 gives an empty buffer.
  orv::WireReader r(payload.span());
  uint16_t len = 0;
  if (!r.u16be(len)) {
    return std::unexpected(ReadValueFromArrayError(K::PayloadLength, {payload.size(), uint64_t{2}}));
  }
  ORV_TRACE(kCommonTarget, "Successfully parsed length of inner payload: {}", len);
  std::span<const uint8_t> value;
  if (!r.bytes(len, value)) {
    return std::unexpected(ReadValueFromArrayError(K::PayloadLength, {r.remaining(), uint64_t{len}}));
  }
  ORV_TRACE(kCommonTarget, "Successfully received response of length {} from HSM.", len);
  // `value` points into the local payload, so the result needs its own copy.
  return ByteBuf::copy_of(value);
}

}  // namespace orvelant::zeph1
