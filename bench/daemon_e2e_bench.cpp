// The daemon's end-to-end path for 16 B, 1 KiB, 8 KiB and 16 KiB payloads: building the command
// packet, encrypting it into a framed record, and decrypting and unpacking a reply. The largest
// command input is 16296 bytes (two fragments within one 16 KiB record), so "16 KiB" runs with
// that; replies of that size are unpacked from two fragments.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon_e2e.h"
#include "orv/e2e.h"
#include "orv/wire.h"
#include "qyvd/daemon_conf.h"
#include "qyvd/daemon_log.h"
#include "vorlin/wire.hpp"

namespace {

// Both benchmarks start from a Pair, which runs a full in-memory handshake between the daemon's
// encryption context and a firmware-side channel, so the timed loops work on an established
// session. The send loop takes a body from request_body through packet building, encryption and
// framing. The reply loop seals reply_packet output on the firmware side outside the timing, then
// times the daemon's decryption and unpacking. Setup sits before each loop and is not timed.
const std::string kPki = ORV_TEST_PKI_DIR;

// Caps only the largest argument: 16384 becomes 16296, while 16, 1024 and 8192 pass unchanged. The
// result therefore always fits the 16-bit length fields filled from it.
uint32_t command_size(int64_t n) { return static_cast<uint32_t>(n > 16296 ? 16296 : n); }

struct Pair {
  // Declared before fw so that it is destroyed after the channel created from it.
  orv::SslCtxPtr ctx;
  std::optional<orv::E2eChannel> fw;
  e2e_encryption* daemon = nullptr;
  Pair() {
    log_level = QYV_LOG_ERR;  // the path's debug lines are not what is measured
    snprintf(conf.c_gen.owner_cert_path, sizeof conf.c_gen.owner_cert_path, "%s/owner.crt", kPki.c_str());
    auto c = orv::e2e_server_context(kPki + "/firmware.crt", kPki + "/firmware.key");
    if (!c) throw std::runtime_error(c.error().message());
    ctx = std::move(*c);
    fw.emplace(std::move(*orv::E2eChannel::create(ctx.get(), orv::E2eRole::server)));
    daemon = setup_e2e_encryption(1);
    std::vector<uint8_t> hello, e;
    // The daemon speaks first, so its first call has no input. Each later call consumes the peer's
    // last output: hello goes to fw, d to the daemon, e to fw, and g completes the daemon's side.
    // The order cannot change.
    client_handshake(daemon, nullptr, 0, hello);
    auto d = *fw->handshake(hello);
    client_handshake(daemon, d.data(), d.size(), e);
    auto g = *fw->handshake(e);
    if (e2e_server_finish_msg(daemon, g.data(), g.size()) != 0) throw std::runtime_error("handshake");
  }
  ~Pair() { e2e_encryption_cleanup_resources(daemon); }
};

// Lays out the request header, one descriptor for the input (dlen bytes), one for the output (16
// bytes), then the input bytes themselves. The descriptor count must match incnt plus outcnt.
std::vector<uint8_t> request_body(uint32_t dlen) {
  std::vector<uint8_t> b;
  orv::WireWriter w(b);
  hsm_request_buffer rb{};
  rb.incnt = 1;
  rb.outcnt = 1;
  rb.dlen = static_cast<uint16_t>(dlen);
  rb.rlen = 16;
  vorlin::wire::write(w, rb);
  vorlin::wire::write(w, hsm_req_data{0, 0, 0, static_cast<uint16_t>(dlen)});
  vorlin::wire::write(w, hsm_req_data{1, 0, 0, 16});
  b.resize(b.size() + dlen, 0x5A);
  return b;
}

void BM_DaemonSendPath(benchmark::State& state) {
  Pair p;
  const uint32_t dlen = command_size(state.range(0));
  auto body = request_body(dlen);
  std::vector<uint8_t> packet(E2E_MAX_PACKET);
  std::vector<uint8_t> framed;
  for (auto _ : state) {
    // The header starts from zero in each pass, because the loop body fills it in again.
    qyv_msg_fixed h{};
    h.msg_type = 87;
    uint32_t total = 0, rf0 = 0, rf1 = 0;
    if (prepare_packet_data(body.data(), static_cast<uint32_t>(body.size()), &h, packet.data(), &total, &rf0, &rf1,
                            7) != 0) {
      state.SkipWithError("packet");
      break;
    }
    uint8_t* rec = nullptr;
    uint32_t rec_len = 0;
    if (e2e_encrypt_record_from_buffer(p.daemon, packet.data(), total, &rec, &rec_len, rf0, rf1) != 0) {
      state.SkipWithError("encrypt");
      break;
    }
    // The record length is known only after encryption, so the header is serialized after this
    // point, into the space reserved ahead of the record.
    h.in_len = static_cast<uint16_t>(rec_len);
    h.e2e_msg = 2;
    framed.resize(QYV_MSG_FIXED_SIZE + rec_len);
    orv::WireWriter w(std::span<uint8_t>(framed.data(), QYV_MSG_FIXED_SIZE));
    vorlin::wire::write(w, h);
    std::memcpy(framed.data() + QYV_MSG_FIXED_SIZE, rec, rec_len);
    free(rec);
    benchmark::DoNotOptimize(framed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * dlen);
}

// A reply packet of n response bytes (one or two fragments) as the firmware seals it.
std::vector<uint8_t> reply_packet(uint32_t n) {
  const uint32_t f0 = n > E2E_FRAG_MAX_DATA ? E2E_FRAG_MAX_DATA : n;
  const uint32_t f1 = n - f0;
  std::vector<uint8_t> p(E2E_PACKET_HDR_SIZE + f0 + (f1 ? E2E_FRAG_HDR_SIZE + f1 : 0), 0x33);
  std::memset(p.data(), 0, E2E_PACKET_HDR_SIZE);
  // The length is big-endian: n = 1024 gives 0x04 in byte 22 and 0x00 in byte 23.
  p[22] = static_cast<uint8_t>(f0 >> 8);
  p[23] = static_cast<uint8_t>(f0);
  // A second fragment exists only when the first is full, which is why it can sit at a fixed
  // offset.
  if (f1) {
    std::memset(p.data() + E2E_FRAG1_OFFSET, 0, E2E_FRAG_HDR_SIZE);
    p[E2E_FRAG1_OFFSET + 22] = static_cast<uint8_t>(f1 >> 8);
    p[E2E_FRAG1_OFFSET + 23] = static_cast<uint8_t>(f1);
  }
  return p;
}

void BM_DaemonReplyPath(benchmark::State& state) {
  Pair p;
  const uint32_t n = command_size(state.range(0));
  const auto plain = reply_packet(n);
  std::vector<std::vector<uint8_t>> batch;
  size_t next = 0;
  for (auto _ : state) {
    // Also true on the first pass, when both are 0, so the batch is filled before anything is
    // read.
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; ++i) {
        auto sealed = *p.fw->seal(plain);
        std::vector<uint8_t> msg(sealed.body().begin(), sealed.body().end());
        // Appends the sequence number as 8 big-endian bytes behind the sealed body; the daemon
        // receives both as one buffer.
        orv::WireWriter(msg).u64be(sealed.seq);
        batch.push_back(std::move(msg));
      }
      next = 0;
      state.ResumeTiming();
    }
    const auto& rec = batch[next++];
    uint8_t* pt = nullptr;
    uint32_t pt_len = 0;
    if (e2e_decrypt_record_from_buffer(p.daemon, rec.data(), static_cast<uint32_t>(rec.size()), &pt, &pt_len) != 0) {
      state.SkipWithError("decrypt");
      break;
    }
    uint8_t* data = nullptr;
    uint32_t data_len = 0, code = 0;
    // The length check makes a reply that lost a fragment fail instead of counting as a fast pass.
    if (get_response_buffer(pt, pt_len, &data, &data_len, &code) != 0 || data_len != n) {
      state.SkipWithError("unpack");
      break;
    }
    // Plaintext and unpacked data are separate allocations owned by the caller, released in every
    // pass.
    free(pt);
    free(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The last run is still reported under 16384, though its throughput counts 16296 bytes per
// iteration.
BENCHMARK(BM_DaemonSendPath)->Arg(16)->Arg(1024)->Arg(8192)->Arg(16384);
BENCHMARK(BM_DaemonReplyPath)->Arg(16)->Arg(1024)->Arg(8192)->Arg(16384);

}  // namespace
