/*
 * Wraps HSM requests for an end-to-end encrypted channel and unwraps the replies.
 * prepare_packet_data_wrapper turns a request into a packet; an encrypted request is then made
 * either from a finished TLS record, by create_e2e_encrypt_record, or as the zeroed frame of
 * create_e2e_encrypt_frame, whose body and prefix are filled separately. On the way back, the
 * reply is cut to a TLS record or a bare body, with its sequence number returned, and after
 * decryption create_e2e_decrypt_record replaces the payload with the inner data and the status
 * with the inner code.
 */
#include "orvelant/zeph1/e2e_records.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "orv/bytes.h"
#include "orv/e2e.h"
#include "orv/e2e_packet.h"
#include "orv/wire.h"
#include "orvelant/util/log.h"
#include "orvelant/util/secure_bytes.h"

namespace orvelant::zeph1 {

namespace {

constexpr std::string_view kTarget = "zeph1_marshaling::e2e_channel";
constexpr size_t kSeqSize = 8;
// Largest length that fits the record header and the reply's out_len, both written as uint16_t.
constexpr size_t kMaxMessageLength = 0xFFFF;

// The calling thread's block for building a packet, allocated on its first request.
uint8_t* packet_scratch() {
  thread_local const std::unique_ptr<uint8_t, decltype(&std::free)> block(
      static_cast<uint8_t*>(std::malloc(orv::kE2eMaxPacket)), &std::free);
  if (!block) {
    std::fputs("Allocation Error: out of memory\n", stderr);
    std::abort();
  }
  return block.get();
}

}  // namespace

// Consumes the request. A payload shorter than header.in_len is let through; only a longer one is
// refused, before the shared block is touched.
std::expected<PacketRequest, PreparePacketDataError> prepare_packet_data_wrapper(
    HsmRequest request, uint32_t session_handle) {
  using K = PreparePacketDataError::Kind;
  auto [header, extended_header, payload] = std::move(request).into_parts();
  if (payload.size() > header.in_len) {
    ORV_ERROR(kTarget, "Payload length {} is larger than the input length in header {}.",
              payload.size(), header.in_len);
    return std::unexpected(PreparePacketDataError(K::InconsistentRequest));
  }
  // The packet is built in a block of the largest packet's size kept by the calling thread, then
  // copied out at its own length and wiped there. A fresh block of that size per request costs
  // far more than the copy where requests are built on many threads at once, and most packets
  // are a few hundred bytes.
  uint8_t* block = packet_scratch();
  orv::E2ePacketSizes sizes;
  const uint32_t rc = orv::prepare_packet_data(payload.mutable_span(), header.msg_type,
                                               header.opcode,
                                               std::span<uint8_t>(block, orv::kE2eMaxPacket),
                                               session_handle, sizes);
  // total_len may report more than the block holds. The clamp keeps the copy and the wipe inside
  // the block until the check further down turns that case into SliceGenerationFailed; on a failed
  // rc nothing is copied.
  const size_t written = rc == 0 ? std::min<size_t>(sizes.total_len, orv::kE2eMaxPacket) : 0;
  ByteBuf packet = ByteBuf::copy_of(std::span<const uint8_t>(block, written));
  // A refused body leaves at most the packet header written.
  util::cleanse(block, rc == 0 ? written : orv::kE2ePacketHeaderSize);
  // Failures are reported only after the wipe, so that an early return cannot skip it.
  if (rc != 0) {
    ORV_ERROR(kTarget, "prepare_packet_data failed to format HSM request, rc: {}.", rc);
    if (rc == orv::kE2ePacketTooBig) return std::unexpected(PreparePacketDataError(K::RequestMaxLengthExceeded));
    return std::unexpected(PreparePacketDataError(K::UnexpectedCApiFailed, {static_cast<int32_t>(rc)}));
  }
  if (sizes.total_len > orv::kE2eMaxPacket) {
    ORV_ERROR("orvelant_utils::slice", "vector capacity {} is less than length {}",
              orv::kE2eMaxPacket, sizes.total_len);
    return std::unexpected(PreparePacketDataError(K::SliceGenerationFailed));
  }
  header.req_type = 1;
  auto packet_request = HsmRequest::create(header, std::move(extended_header), std::move(packet));
  if (!packet_request) {
    return std::unexpected(PreparePacketDataError(K::RequestCreationFailed, std::move(packet_request.error())));
  }
  return PacketRequest{std::move(*packet_request), static_cast<int32_t>(sizes.reply_frag0_len),
                       static_cast<int32_t>(sizes.reply_frag1_len)};
}

// The size must match exactly, so a payload with spare room is refused just like a short one. The
// returned span points into payload and is valid only as long as that memory is.
std::expected<std::span<uint8_t>, PrepareEncryptRecordError> e2e_encrypt_record_body(std::span<uint8_t> payload,
                                                                                 size_t body_size) {
  using K = PrepareEncryptRecordError::Kind;
  if (payload.size() != orv::E2eEncRecord::kPrefixSize + body_size) {
    ORV_ERROR(kTarget, "Failed to prepare encrypt record. Error: {}", "the record does not fit");
    return std::unexpected(PrepareEncryptRecordError(K::RequestMaxLengthExceeded));
  }
  return payload.subspan(orv::E2eEncRecord::kPrefixSize);
}

// Writes the prefix and leaves the body bytes to its callers. payload must hold at least
// kPrefixSize bytes, since first and subspan do not report a shorter one.
void write_e2e_encrypt_prefix(std::span<uint8_t> payload, int32_t frag0_rlen, int32_t frag1_rlen,
                              uint64_t sequence_number) {
  // Added as unsigned values, so large lengths cannot overflow a signed int. Fragments of 100 and
  // 40 bytes give 164.
  const uint32_t rlength = static_cast<uint32_t>(frag0_rlen) + static_cast<uint32_t>(frag1_rlen) + 24;
  ORV_TRACE(kTarget, "Preparing e2e packet with frag0_len: {}, frag1_len: {}, rlength: {}",
            frag0_rlen, frag1_rlen, rlength);
  orv::E2eEncRecord enc;
  enc.write_seq = sequence_number;
  enc.read_seq = 0;
  enc.rlength = rlength;
  enc.frag1_rlen = static_cast<uint32_t>(frag1_rlen);
  enc.body = payload.subspan(orv::E2eEncRecord::kPrefixSize);
  orv::WireWriter w(payload.first(orv::E2eEncRecord::kPrefixSize));
  enc.write_prefix(w);
}

// All checks run before the first write, so a refused record leaves payload unchanged. The 5-byte
// TLS header serves the checks and is then dropped: a 37-byte record starting 17 03 03 00 20
// states 32 bytes, has 32, and only those 32 go after the prefix.
std::expected<void, PrepareEncryptRecordError> write_e2e_encrypt_record(
    std::span<uint8_t> payload, int32_t frag0_rlen, int32_t frag1_rlen,
    const EncryptedRecordWithSequenceNumber& record) {
  using K = PrepareEncryptRecordError::Kind;
  const std::span<const uint8_t> rec = record.record;
  // Guards the reads of byte 0 and of bytes 3 and 4 below.
  if (rec.size() < orv::kTlsHeaderSize) {
    return std::unexpected(
        PrepareEncryptRecordError(K::EncryptedPacketLengthTooSmall, {rec.size(), orv::kTlsHeaderSize}));
  }
  if (rec[0] != orv::kTlsApplicationData) {
    return std::unexpected(PrepareEncryptRecordError(K::InvalidTlsRecordType, {rec[0]}));
  }
  const uint16_t stated = orv::get_be16(rec.data() + 3);
  const auto body = rec.subspan(orv::kTlsHeaderSize);
  // A bare header stating length 0 would match its empty body in the next check, so it is refused
  // here.
  if (stated == 0) return std::unexpected(PrepareEncryptRecordError(K::TlsRecordLengthIsZero));
  if (stated != body.size()) {
    return std::unexpected(PrepareEncryptRecordError(K::InvalidTlsRecordLength, {stated, body.size()}));
  }
  auto room = e2e_encrypt_record_body(payload, body.size());
  if (!room) return std::unexpected(std::move(room.error()));
  std::memcpy(room->data(), body.data(), body.size());
  write_e2e_encrypt_prefix(payload, frag0_rlen, frag1_rlen, record.sequence_number);
  return {};
}

std::expected<HsmRequest, PrepareEncryptRecordError> create_e2e_encrypt_record(
    HsmRequest request, int32_t frag0_rlen, int32_t frag1_rlen,
    const EncryptedRecordWithSequenceNumber& record) {
  using K = PrepareEncryptRecordError::Kind;
  auto [header, extended_header, packet] = std::move(request).into_parts();
  // A record shorter than its header must not wrap the unsigned subtraction; it counts as an empty
  // body, and write_e2e_encrypt_record then refuses it with EncryptedPacketLengthTooSmall.
  const size_t body = record.record.size() < orv::kTlsHeaderSize ? 0 : record.record.size() - orv::kTlsHeaderSize;
  ByteBuf payload = ByteBuf::zeroed(orv::E2eEncRecord::kPrefixSize + body);
  if (auto w = write_e2e_encrypt_record(payload.mutable_span(), frag0_rlen, frag1_rlen, record); !w) {
    return std::unexpected(std::move(w.error()));
  }
  header.e2e_msg = kE2eEncryptedMessage;
  auto out = HsmRequest::create(header, std::move(extended_header), std::move(payload));
  if (!out) return std::unexpected(PrepareEncryptRecordError(K::RequestCreationFailed, std::move(out.error())));
  return std::move(*out);
}

// Prefix and body stay zero here. The body area is kE2eOverhead plus the plaintext's length, which
// is the body_size that e2e_encrypt_record_body needs to accept this payload. The plaintext is
// handed back beside the frame.
std::expected<E2eEncryptFrame, PrepareEncryptRecordError> create_e2e_encrypt_frame(HsmRequest request) {
  using K = PrepareEncryptRecordError::Kind;
  auto [header, extended_header, plaintext] = std::move(request).into_parts();
  ByteBuf payload = ByteBuf::zeroed(orv::E2eEncRecord::kPrefixSize + orv::kE2eOverhead + plaintext.size());
  header.e2e_msg = kE2eEncryptedMessage;
  auto out = HsmRequest::create(header, std::move(extended_header), std::move(payload));
  if (!out) return std::unexpected(PrepareEncryptRecordError(K::RequestCreationFailed, std::move(out.error())));
  return E2eEncryptFrame{std::move(*out), std::move(plaintext)};
}

namespace {

// The record body's length and sequence number of a reply's payload (the body, then the number
// in 8 big-endian bytes), taken into `payload` once the reply passed every check of an encrypted
// reply; on failure the payload stays in the reply.
std::expected<std::pair<size_t, uint64_t>, PrepareE2eResponseError> split_e2e_reply(HsmResponse& response,
                                                                                    ByteBuf& payload) {
  using K = PrepareE2eResponseError::Kind;
  const qyv_msg_fixed& h = response.header();
  if (h.status != 0) return std::unexpected(PrepareE2eResponseError(K::ErrorResponseCode, {h.status}));
  if (h.e2e_msg != kE2eEncryptedMessage) {
    ORV_ERROR(kTarget, "Received a non-e2e encrypted message. e2e_msg: {}", h.e2e_msg);
    return std::unexpected(PrepareE2eResponseError(K::InvalidResponseBuffer));
  }
  // From here the payload is out of the reply, so each later failure puts it back with
  // set_payload.
  payload = std::move(response).into_payload();
  if (payload.size() < kSeqSize) {
    ORV_ERROR(kTarget,
              "Payload is too small for e2e response. Payload length: {}, Minimum length expected: {}",
              payload.size(), kSeqSize);
    response.set_payload(std::move(payload));
    return std::unexpected(PrepareE2eResponseError(K::InvalidResponseBuffer));
  }
  const size_t n = payload.size() - kSeqSize;
  if (n > kMaxMessageLength) {
    response.set_payload(std::move(payload));
    return std::unexpected(PrepareE2eResponseError(K::InvalidResponseSize, {n}));
  }
  return std::pair{n, orv::get_be64(payload.data() + n)};
}

}  // namespace

std::expected<uint64_t, PrepareE2eResponseError> prepare_e2e_response_for_decrypt(
    HsmResponse& response) {
  ByteBuf payload;
  auto split = split_e2e_reply(response, payload);
  if (!split) return std::unexpected(std::move(split.error()));
  // The number has been decoded by now, which matters because shifting the body overwrites its
  // first bytes.
  const auto [n, seq] = *split;
  uint8_t* p = payload.data();
  // In place: the record header (type 23, version 3.3, length) takes 5 of the 8 bytes the
  // sequence number leaves free.
  std::memmove(p + orv::kTlsHeaderSize, p, n);
  p[0] = orv::kTlsApplicationData;
  p[1] = 3;
  p[2] = 3;
  orv::put_be16(p + 3, static_cast<uint16_t>(n));
  // The body moved up by 5 bytes and the number took 8, so 3 leftover bytes are cut: a 108-byte
  // payload with a 100-byte body becomes a 105-byte record.
  payload.truncate(orv::kTlsHeaderSize + n);
  response.set_payload(std::move(payload));
  return seq;
}

// Gives the bare body, without the TLS header that prepare_e2e_response_for_decrypt adds, so
// nothing has to move and cutting off the number is enough.
std::expected<uint64_t, PrepareE2eResponseError> take_e2e_response_body(HsmResponse& response) {
  ByteBuf payload;
  auto split = split_e2e_reply(response, payload);
  if (!split) return std::unexpected(std::move(split.error()));
  payload.truncate(split->first);
  response.set_payload(std::move(payload));
  return split->second;
}

// packet is taken before the buffer is handed over and is used afterwards, so moving a ByteBuf
// must leave its bytes at the same address.
std::expected<void, PrepareE2eResponseError> create_e2e_decrypt_record(HsmResponse& response) {
  ByteBuf payload = std::move(response).into_payload();
  const std::span<uint8_t> packet = payload.mutable_span();
  return create_e2e_decrypt_record(response, std::move(payload), packet);
}

// block owns the memory and packet is what gets parsed. On each failure block goes back into the
// reply and the header stays as it was; the header changes only once all checks have passed.
std::expected<void, PrepareE2eResponseError> create_e2e_decrypt_record(HsmResponse& response, ByteBuf block,
                                                                      std::span<uint8_t> packet) {
  using K = PrepareE2eResponseError::Kind;
  std::span<uint8_t> data;
  uint32_t code = 0;
  if (packet.size() > static_cast<size_t>(INT32_MAX)) {
    response.set_payload(std::move(block));
    return std::unexpected(PrepareE2eResponseError(K::InvalidResponseBuffer));
  }
  if (const int rc = orv::take_response_in_place(packet, data, &code); rc != 0) {
    ORV_ERROR(kTarget, "brennmoor_api failed to process response. Error: {}.", rc);
    response.set_payload(std::move(block));
    return std::unexpected(PrepareE2eResponseError(K::InvalidResponseBuffer));
  }
  if (data.size() > kMaxMessageLength) {
    response.set_payload(std::move(block));
    return std::unexpected(PrepareE2eResponseError(K::InvalidResponseSize, {data.size()}));
  }
  // The inner data moves to the front of the block; the rest of the block is wiped.
  const size_t n = data.size();
  // Source and target can overlap, hence memmove. It is skipped for no data because data may then
  // hold a null pointer, which memmove does not accept.
  if (n > 0) std::memmove(block.data(), data.data(), n);
  block.truncate(n);
  // The inner result code replaces the outer status, so a refusal by the HSM still returns success
  // here and shows up when the command's own reader maps header().status.
  response.header().status = code;
  response.header().out_len = static_cast<uint16_t>(n);
  response.set_payload(std::move(block));
  return {};
}

}  // namespace orvelant::zeph1
