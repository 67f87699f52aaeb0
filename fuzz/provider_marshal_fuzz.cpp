// Fuzzes the provider's reply processors with what an HSM could send: the first byte picks the
// processor, the next ones the header's status, message type, opcode and e2e flag, the rest is the
// payload, which an odd status stretches or cuts to the size the processor reads (so that fixed
// records are reached). Replies that are accepted keep the invariants their processors promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "orv/wire.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/e2e_records.h"
#include "orvelant/zeph1/info.h"
#include "orvelant/zeph1/login.h"
#include "orvelant/zeph1/startup.h"
#include "orvelant/zeph1/users.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant::zeph1;
  using orvelant::util::ByteBuf;
  static const bool quiet = [] {
    orvelant::util::log::set_level(orvelant::util::log::Level::Off);
    return true;
  }();
  (void)quiet;
  orv::WireReader r(data, size);
  uint8_t which = 0, msg_type = 0, e2e = 0;
  uint16_t opcode = 0;
  uint32_t status = 0;
  if (!r.u8(which) || !r.u32le(status) || !r.u8(msg_type) || !r.u16le(opcode) || !r.u8(e2e)) return 0;
  static constexpr size_t kRecordSize[12] = {2, 64, 20, 16, 4360, 264, 748, 16, 24 + 44 * 3, 0, 0, 0};
  std::vector<uint8_t> bytes(r.rest().begin(), r.rest().end());
  if ((status & 1) != 0 && kRecordSize[which % 12] != 0) bytes.resize(kRecordSize[which % 12], 0);
  const std::span<const uint8_t> payload = bytes;
  if (payload.size() > 0xFFFF) return 0;
  orvelant::zeph1::qyv_msg_fixed h;
  h.status = status % 4 < 2 ? 0 : status;  // mostly successful replies, so payloads are read
  h.msg_type = msg_type;
  h.opcode = opcode;
  h.e2e_msg = e2e;
  h.in_len = static_cast<uint16_t>(payload.size());
  HsmResponse response(h, ByteBuf::copy_of(payload));

  switch (which % 12) {
    case 0: {
      auto v = process_component_version_response(std::move(response));
      if (v) check(payload.size() == 2);
      break;
    }
    case 1: {
      auto d = ManagementConnectionServerInfo::process_response(std::move(response));
      if (d) check(d->bytes().size() == kServerDetailsSize);
      break;
    }
    case 2:
      (void)InitializationProps::from_hsm_response(std::move(response));
      break;
    case 3:
      (void)AuthorizeSessionCommandBuilder::process_authorize_response(std::move(response));
      break;
    case 4: {
      auto nodes = process_cluster_response(std::move(response));
      if (nodes) check(nodes->size() <= kMaxClusterNodes && payload.size() == kClusterInfoReplySize);
      break;
    }
    case 5: {
      auto p = process_get_partition_info_response(std::move(response));
      if (p) (void)verify_partition_info(*p);
      break;
    }
    case 6:
      (void)verify_get_hsm_info_response(response);
      (void)extract_hsm_info_from_response(std::move(response));
      break;
    case 7:
      (void)login::process_response(std::move(response));
      break;
    case 8: {
      auto list = list_users::process_response(std::move(response));
      if (list) check(24 + list->users.size() * list_users::UserInfo::kSize <= payload.size());
      break;
    }
    case 9: {
      auto seq = prepare_e2e_response_for_decrypt(response);
      if (seq) check(response.payload().size() + 3 == payload.size() && response.payload()[0] == 23);
      break;
    }
    case 10: {
      auto ok = create_e2e_decrypt_record(response);
      if (ok) check(response.header().out_len == response.payload().size() && response.payload().size() <= payload.size());
      break;
    }
    case 11:
      (void)is_keepalive_response_valid(response);
      break;
  }
  return 0;
}
