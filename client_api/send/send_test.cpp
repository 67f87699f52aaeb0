// Send path of the test build: records requests and answers them from scripted replies.
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "../src/internal.h"
#include "../src/send_new.h"
#include "vorlin/testsend.hpp"

namespace vorlin::testsend {
namespace {

// Guards both the reply queue and the record. It isn't recursive, so code already holding it, such
// as handle, must not call queue_reply, recorded or reset.
std::mutex g_lock;
std::deque<ScriptedReply> g_replies;
std::vector<RecordedRequest> g_recorded;

uint8_t* addr(uint64_t a) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a)); }

// Fills r with a snapshot of the descriptor, its input bytes and the packed form. It reads
// r.operation and r.req_type for packing, so callers set those first. It touches no shared state
// and runs before the lock is taken.
void copy_descriptor(RecordedRequest& r, const api_request_desc& d) {
  r.has_desc = true;
  r.desc = d;
  const unsigned n = std::min<unsigned>(d.incnt, VORLIN_MAX_BUFFERS);
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t* p = addr(d.inptr[i]);
    // As the packer does: bytes past a declared used length are zeros, never read.
    const uint32_t size = d.insize[i], used = d.in_used[i];
    // With insize 64 and in_used 10, 10 bytes are copied and the other 54 stay zero. An in_used of
    // 0, or of 64 and up, copies all 64.
    const uint32_t copy = (used > 0 && used < size) ? used : size;
    // A null input pointer still adds an empty vector, which keeps r.inputs[i] in step with
    // d.inptr[i].
    std::vector<uint8_t> bytes(p ? size : 0, 0);
    if (p && copy) std::memcpy(bytes.data(), p, copy);
    r.inputs.push_back(std::move(bytes));
  }
  packet_info pkt{};
  r.pack_result = detail::pack_request(&d, r.operation, r.req_type, &pkt, true, &r.op_flags);
  if (r.pack_result == 0) {
    // Header and payload are copied into vectors because the packet is released just below. When
    // packing fails, both stay empty and only pack_result tells why.
    r.header.assign(pkt.header_buf, pkt.header_buf + QYV_MSG_FIXED_SIZE);
    r.body.assign(pkt.payload_buf, pkt.payload_buf + pkt.payload_len);
    pzr_brennmoorvalex_cli_release_packet(&pkt);
  }
}

void write_outputs(api_request_desc& d, const ScriptedReply& rep) {
  const unsigned n = std::min<unsigned>(d.outcnt, VORLIN_MAX_BUFFERS);
  for (unsigned j = 0; j < n; ++j) {
    const size_t given = j < rep.outputs.size() ? rep.outputs[j].size() : 0;
    // Clips the reply to the caller's buffer: 48 scripted bytes into an outsize of 32 write 32,
    // while 16 write 16 and leave the rest untouched. An output with no script counts as 0 bytes.
    const size_t len = std::min<size_t>(given, d.outsize[j]);
    uint8_t* p = addr(d.outptr[j]);
    if (p && len) std::memcpy(p, rep.outputs[j].data(), len);
    // Must follow the clipping above, which needs the original outsize. Without shorten, the
    // caller's size is left as it was even if fewer bytes were written.
    if (rep.shorten) d.outsize[j] = static_cast<uint32_t>(len);
  }
  d.status = rep.status;
  if (rep.req_id) d.req_id = *rep.req_id;
}

// Records the request, then answers it from the oldest queued reply, all under one lock so that
// concurrent senders each take a different reply.
uint32_t handle(RecordedRequest r, void* desc) {
  std::lock_guard<std::mutex> g(g_lock);
  // Read before r is moved into the record below.
  const bool is_desc = r.has_desc;
  const uint32_t pack_result = r.pack_result;
  g_recorded.push_back(std::move(r));
  // A request that failed to pack is already recorded, but it returns its pack error without using
  // up a reply.
  if (is_desc && pack_result != 0) return pack_result;
  // With nothing scripted, the caller sees a receive timeout and its descriptor is unchanged.
  if (g_replies.empty()) return BRENNMOORVALEX_SOCKET_RCV_TIMEOUT;
  ScriptedReply rep = std::move(g_replies.front());
  g_replies.pop_front();
  if (is_desc) {
    write_outputs(*static_cast<api_request_desc*>(desc), rep);
  } else if (desc && !rep.record.empty()) {
    std::memcpy(desc, rep.record.data(), rep.record.size());
  }
  return rep.result;
}

}  // namespace

void queue_reply(ScriptedReply reply) {
  std::lock_guard<std::mutex> g(g_lock);
  g_replies.push_back(std::move(reply));
}

// Returns a copy, so the caller can inspect it without the lock while further requests arrive.
std::vector<RecordedRequest> recorded() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_recorded;
}

size_t recorded_count() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_recorded.size();
}

size_t pending_replies() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_replies.size();
}

void reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_replies.clear();
  g_recorded.clear();
}

}  // namespace vorlin::testsend

using vorlin::testsend::RecordedRequest;

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon1(void* desc, uint32_t operation,
                                                       uint32_t req_type, void* /*out*/) {
  RecordedRequest r;
  r.operation = operation;
  r.req_type = req_type;
  // Only these two operations have desc read as an api_request_desc; for others it stays opaque
  // and no inputs or packet are captured.
  if ((operation == HSM_VQX1_OPERATION || operation == HSM_VQX1_TRANSLATE_PARTITION_INFO)) {
    // Returns before handle, so a null descriptor is neither recorded nor answered from the queue.
    if (!desc) return BRENNMOORVALEX_INVALID_MSG;
    vorlin::testsend::copy_descriptor(r, *static_cast<const api_request_desc*>(desc));
  }
  return vorlin::testsend::handle(std::move(r), desc);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon(void* desc, uint32_t operation,
                                                      uint32_t req_type, uint8_t serveridx,
                                                      void* /*out*/) {
  RecordedRequest r;
  r.operation = operation;
  r.req_type = req_type;
  r.serveridx = serveridx;
  if ((operation == HSM_VQX1_OPERATION || operation == HSM_VQX1_TRANSLATE_PARTITION_INFO)) {
    if (!desc) return BRENNMOORVALEX_INVALID_MSG;
    vorlin::testsend::copy_descriptor(r, *static_cast<const api_request_desc*>(desc));
  }
  return vorlin::testsend::handle(std::move(r), desc);
}

extern "C" uint32_t pzr_brennmoorvalex_cli_send_daemon_new(api_request_desc* desc, uint8_t serveridx) {
  if (!desc) return BRENNMOORVALEX_INVALID_MSG;
  // Oversized counts are refused here, unrecorded, whereas the other two entry points go on to
  // copy_descriptor, which clamps incnt.
  if (desc->incnt > VORLIN_MAX_BUFFERS || desc->outcnt > VORLIN_MAX_BUFFERS) return BRENNMOORVALEX_INVALID_MSG;
  RecordedRequest r;
  r.second_entry = true;
  r.req_type = desc->req_type;
  r.serveridx = serveridx;
  vorlin::testsend::copy_descriptor(r, *desc);
  return vorlin::testsend::handle(std::move(r), desc);
}
