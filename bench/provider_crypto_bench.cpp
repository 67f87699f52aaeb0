// The provider's AES-CBC and AES-GCM encryption commands for 16 B, 4 KiB and 32752 B chunks (the
// client API library's largest cipher input): build the request, serialise it as the connection
// sends it, and read a reply of the matching size; next to the least any such path does: one call
// of the client API's packing function with a reused output buffer, one copy of the packed request
// into a send buffer, the packet released, and one copy of the reply payload, the two copies wiped
// after use as a path that carries plaintext must.
//
//   BM_ProviderCbc / BM_ProviderGcm   the provider's builder, into_vec, processor
//   BM_DirectCbc / BM_DirectGcm       Vqx2EncryptAes2 / Vqx2EncryptAesGcm2, copies, release
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <vector>

#include "orvelant/util/log.h"
#include "orvelant/zeph1/aes.h"
#include "vorlin/vorlin_api.h"
#include "vorlin/vorlin_sym.h"

namespace {

using orvelant::util::ByteBuf;
using orvelant::zeph1::HsmResponse;
using orvelant::zeph1::qyv_msg_fixed;
namespace aes = orvelant::zeph1::aes_encrypt_decrypt;

constexpr uint64_t kKey = 0x0102030405060708;
constexpr uint32_t kSession = 0x4001;
const std::array<uint8_t, 16> kIv{};
const std::vector<uint8_t> kIv12(12, 7);

const bool quiet = [] {
  orvelant::util::log::set_level(orvelant::util::log::Level::Off);
  return true;
}();

HsmResponse reply_of(size_t n) { return HsmResponse(qyv_msg_fixed{}, ByteBuf::zeroed(n)); }

void BM_ProviderCbc(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto req = aes::aes_cbc::create_encrypt_aes_cbc_request(kKey, kSession, kIv, data, data.size());
    ByteBuf wire = std::move(*req).into_vec();
    benchmark::DoNotOptimize(wire.data());
    auto out = aes::aes_cbc::process_cbc_encrypt_response(reply_of(data.size()));
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ProviderGcm(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto req = aes::aes_gcm::create_encrypt_aes_gcm_request(kKey, kSession, kIv12, std::nullopt, data, 16);
    ByteBuf wire = std::move(*req).into_vec();
    benchmark::DoNotOptimize(wire.data());
    auto out = aes::aes_gcm::process_encrypt_response(reply_of(data.size() + 32), 16);
    benchmark::DoNotOptimize(out->output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The packed header and body copied into one send buffer, as a connection sends them.
void send_copy(const packet_info& info, std::vector<uint8_t>& wire) {
  wire.resize(56 + info.payload_len);
  std::memcpy(wire.data(), info.header_buf, 56);
  std::memcpy(wire.data() + 56, info.payload_buf, info.payload_len);
}

void BM_DirectCbc(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<uint8_t> out(data.size()), wire, result;
  const std::vector<uint8_t> reply(data.size());
  for (auto _ : state) {
    packet_info info{};
    uint64_t out_len = data.size();
    Vqx2EncryptAes2(kSession, 0, static_cast<uint16_t>(data.size()), data.data(), out.data(), &out_len, kIv.data(), kKey,
                    nullptr, &info);
    send_copy(info, wire);
    pzr_brennmoorvalex_cli_release_packet(&info);
    result.assign(reply.begin(), reply.end());
    benchmark::DoNotOptimize(result.data());
    OPENSSL_cleanse(wire.data(), wire.size());
    OPENSSL_cleanse(result.data(), result.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DirectGcm(benchmark::State& state) {
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<uint8_t> out(data.size() + 16), wire, result;
  std::array<uint8_t, 16> iv{}, tag{};
  const std::vector<uint8_t> reply(data.size() + 32);
  for (auto _ : state) {
    packet_info info{};
    uint64_t out_len = data.size();
    Vqx2EncryptAesGcm2(kSession, 0, iv.data(), kKey, 0, nullptr, static_cast<uint16_t>(data.size()), data.data(),
                       out.data(), &out_len, tag.data(), nullptr, &info);
    send_copy(info, wire);
    pzr_brennmoorvalex_cli_release_packet(&info);
    result.assign(reply.begin() + 16, reply.end());
    benchmark::DoNotOptimize(result.data());
    OPENSSL_cleanse(wire.data(), wire.size());
    OPENSSL_cleanse(result.data(), result.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ProviderCbc)->Arg(16)->Arg(4096)->Arg(32752);
BENCHMARK(BM_DirectCbc)->Arg(16)->Arg(4096)->Arg(32752);
BENCHMARK(BM_ProviderGcm)->Arg(16)->Arg(4096)->Arg(32752);
BENCHMARK(BM_DirectGcm)->Arg(16)->Arg(4096)->Arg(32752);

}  // namespace
