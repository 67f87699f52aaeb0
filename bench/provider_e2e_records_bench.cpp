// The provider's four end-to-end record conversions for 16 B, 1 KiB, 8 KiB and 16 KiB payloads,
// record sealing and opening excluded, next to a bare command-packet build plus one copy of the
// record bytes (the least any such path does). The largest command input is 16296 bytes (two
// fragments in one 16 KiB record), so "16 KiB" runs with that.
//
//   BM_PacketRequest      request -> packet request (the conversion that allocates the packet
//                         buffer once and hands it over without a copy)
//   BM_BarePacketAndCopy  the shared prepare_packet_data into a reused buffer plus one memcpy of
//                         the packet, with the same request set-up
//   BM_FourConversions    packet request, encrypted request, reply record, inner reply
// Each iteration also makes its input request (one copy of the body); both of the first two pay
// for it alike, so their ratio shows what the conversion adds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "orv/bytes.h"
#include "orv/e2e_packet.h"
#include "orv/wire.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/e2e_records.h"

namespace {

using orvelant::util::ByteBuf;
using orvelant::zeph1::EncryptedRecordWithSequenceNumber;
using orvelant::zeph1::HsmRequest;
using orvelant::zeph1::HsmResponse;
using orvelant::zeph1::create_e2e_decrypt_record;
using orvelant::zeph1::create_e2e_encrypt_record;
using orvelant::zeph1::prepare_e2e_response_for_decrypt;
using orvelant::zeph1::prepare_packet_data_wrapper;

uint32_t command_size(int64_t n) { return static_cast<uint32_t>(n > 16296 ? 16296 : n); }

// A request body with one input of `dlen` bytes and a 16-byte reply.
std::vector<uint8_t> request_body(uint32_t dlen) {
  std::vector<uint8_t> b;
  orv::WireWriter w(b);
  w.u8(0).u8(1).u8(1).u8(0).u16le(0).u16le(0).u16le(static_cast<uint16_t>(dlen)).u16le(16);
  w.u16le(4).u16le(0).u32le(0).u32le(10).u64le(0).u64le(0);
  w.u8(0).u8(0).u16le(0).u16le(static_cast<uint16_t>(dlen));
  w.u8(1).u8(0).u16le(0).u16le(16);
  b.resize(b.size() + dlen, 0x5A);
  return b;
}

HsmRequest make_request(const std::vector<uint8_t>& body, uint32_t dlen) {
  orvelant::zeph1::qyv_msg_fixed h;
  h.msg_type = dlen > orv::kE2eFragmentMaxData ? orv::kE2eLongMessageType : 0x56;
  h.opcode = 0x1F;
  h.in_len = static_cast<uint16_t>(body.size());
  return HsmRequest::from_header_and_payload(h, ByteBuf::copy_of(body));
}

// A stand-in for a sealed record of `plain` bytes: header and a body 24 bytes longer.
std::vector<uint8_t> fake_record(size_t plain) {
  std::vector<uint8_t> r(5 + plain + 24, 0x33);
  r[0] = 23;
  r[1] = 3;
  r[2] = 3;
  orv::put_be16(r.data() + 3, static_cast<uint16_t>(plain + 24));
  return r;
}

// A reply packet with a 16-byte inner reply.
std::vector<uint8_t> reply_packet() {
  std::vector<uint8_t> p(56 + 16, 0x44);
  std::memset(p.data(), 0, 56);
  orv::put_be16(p.data() + 22, 16);
  return p;
}

void BM_PacketRequest(benchmark::State& state) {
  const uint32_t n = command_size(state.range(0));
  const auto body = request_body(n);
  for (auto _ : state) {
    auto packet = prepare_packet_data_wrapper(make_request(body, n), 0x4001);
    benchmark::DoNotOptimize(packet);
    if (!packet) state.SkipWithError("packet request failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_BarePacketAndCopy(benchmark::State& state) {
  const uint32_t n = command_size(state.range(0));
  const auto body = request_body(n);
  std::vector<uint8_t> packet(orv::kE2eMaxPacket), copy(orv::kE2eMaxPacket);
  for (auto _ : state) {
    HsmRequest req = make_request(body, n);
    auto [header, ext, payload] = std::move(req).into_parts();
    orv::E2ePacketSizes sizes;
    if (orv::prepare_packet_data(payload.mutable_span(), header.msg_type, header.opcode, packet, 0x4001,
                                 sizes) != 0) {
      state.SkipWithError("packet failed");
    }
    std::memcpy(copy.data(), packet.data(), sizes.total_len);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_FourConversions(benchmark::State& state) {
  const uint32_t n = command_size(state.range(0));
  const auto body = request_body(n);
  const size_t packet_len = 56 + n + (n > orv::kE2eFragmentMaxData ? 32 : 0);
  const auto record = EncryptedRecordWithSequenceNumber::create(fake_record(packet_len), 7);
  std::vector<uint8_t> reply_payload(record.record.begin() + 5, record.record.end());
  orv::WireWriter(reply_payload).u64be(9);
  const auto inner = reply_packet();
  for (auto _ : state) {
    auto packet = prepare_packet_data_wrapper(make_request(body, n), 0x4001);
    if (!packet) {
      state.SkipWithError("packet request failed");
      break;
    }
    auto sent = create_e2e_encrypt_record(std::move(packet->request), packet->frag0_rlen, packet->frag1_rlen, record);
    benchmark::DoNotOptimize(sent);
    orvelant::zeph1::qyv_msg_fixed h;
    h.e2e_msg = 2;
    h.in_len = static_cast<uint16_t>(reply_payload.size());
    HsmResponse reply(h, ByteBuf::copy_of(reply_payload));
    auto seq = prepare_e2e_response_for_decrypt(reply);
    benchmark::DoNotOptimize(seq);
    reply.set_payload(ByteBuf::copy_of(inner));  // what opening the record would give
    if (!create_e2e_decrypt_record(reply)) state.SkipWithError("inner reply failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void sizes(benchmark::internal::Benchmark* b) {
  orvelant::util::log::set_level(orvelant::util::log::Level::Error);
  for (int64_t n : {16, 1024, 8192, 16384}) b->Arg(n);
}

BENCHMARK(BM_PacketRequest)->Apply(sizes);
BENCHMARK(BM_BarePacketAndCopy)->Apply(sizes);
BENCHMARK(BM_FourConversions)->Apply(sizes);

}  // namespace
