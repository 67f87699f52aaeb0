// Firmware, bootloader and secure-machine updates (150 begin, 5 chunk, 151 end), secure-machine
// application updates (289-291) and deletions (294, 305), the firmware-update permission (308)
// and the firmware signing key (257). Updates are sessions whose sizes and order are checked;
// their contents are not looked at. A finished firmware or bootloader update answers RET_ZEROIZE
// and zeroises the node (a secure-machine image update answers success).
#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

using namespace admin_op;

// Bits of the flags word at offset 8 of a firmware command. kBootloader may differ between the
// begin request and what follows it, kTrailer2 announces a second trailer in the end command, and
// kSecureMachine picks the ending that does not zeroise.
constexpr uint32_t kBootloader = 2, kTrailer2 = 4, kSecureMachine = 8;
// The first two are the fixed parts that come before any payload. kMaxRequest bounds the whole
// command, so one chunk carries at most 8192 - 32 = 8160 bytes of firmware or 8192 - 68 = 8124
// bytes of application.
constexpr size_t kUpdateRequest = 32, kSmAppRequest = 68, kMaxRequest = 8192;

// Chunks and the end carry the begin request's flags without the bootloader bit.
bool same_update(const Update& u, uint32_t flags) { return (u.flags & ~kBootloader) == (flags & ~kBootloader); }

// Errors and successes get the same 24-byte body, zero-filled after the header, so the length of
// the reply does not depend on the code.
Reply smapp_reply(uint32_t code) {
  std::vector<uint8_t> out = response_header(code);
  out.resize(24, 0);
  return Reply{code, std::move(out)};
}

Reply fw_begin(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  if (c.data.size() != kUpdateRequest) return status_only(rc::kInvalidInput);
  Update& u = AdminState::of(st).fw;
  // Replaces whatever session was there, so a second begin restarts the count at 0. The word at 24
  // is the total that the chunks must add up to before fw_end accepts.
  u = Update{true, be32_at(c.data, 8), be32_at(c.data, 24), 0};
  return status_only(rc::kOk);
}

Reply fw_chunk(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  Update& u = AdminState::of(st).fw;
  // A command of impossible size is refused before the session is touched, and the update can go
  // on. The mismatches tested below end it.
  if (c.data.size() < kUpdateRequest || c.data.size() > kMaxRequest) return status_only(rc::kInvalidInput);
  const uint32_t len = be32_at(c.data, 24);
  // The stated length must equal the bytes after the fixed part: a 1056-byte command must say
  // 1024. With a total of 1500 and 1024 already received, another 1024 would overshoot, and the
  // session is dropped, so the sender has to begin again.
  if (!u.active || !same_update(u, be32_at(c.data, 8)) || len != c.data.size() - kUpdateRequest ||
      u.received + len > u.size) {
    u = Update{};
    return status_only(rc::kInvalidInput);
  }
  u.received += len;
  return status_only(rc::kOk);
}

Reply fw_end(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  AdminState& a = AdminState::of(st);
  // The session is copied out and cleared before the checks, so a refused end closes it too. A
  // caller turned away by officer_of above leaves it open.
  Update u = a.fw;
  a.fw = Update{};
  if (c.data.size() < kUpdateRequest) return status_only(rc::kInvalidInput);
  const uint32_t flags = be32_at(c.data, 8), t1 = be32_at(c.data, 20), t2 = be32_at(c.data, 24);
  const bool second = (flags & kTrailer2) != 0;
  // Without kTrailer2 the second length is ignored. Trailers of 256 and 512 bytes with the flag
  // set need a command of exactly 32 + 768 = 800 bytes.
  if (!u.active || !same_update(u, flags) || u.received != u.size || t1 == 0 || t1 > 1024 ||
      (second && (t2 == 0 || t2 > 1024)) || uint64_t{t1} + (second ? t2 : 0) != c.data.size() - kUpdateRequest) {
    return status_only(rc::kInvalidInput);
  }
  if (u.flags & kSecureMachine) return status_only(rc::kOk);
  a.zeroise(st);
  return status_only(admin_rc::kZeroize);
}

Reply smapp_begin(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return smapp_reply(caller.error());
  if (c.data.size() != kSmAppRequest) return smapp_reply(rc::kInvalidInput);
  // Application updates have their own slot, separate from fw, so the two kinds can be in progress
  // together. They carry no flags, hence the 0.
  AdminState::of(st).smapp = Update{true, 0, be32_at(c.data, 24), 0};
  return smapp_reply(rc::kOk);
}

Reply smapp_chunk(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return smapp_reply(caller.error());
  Update& u = AdminState::of(st).smapp;
  if (c.data.size() < kSmAppRequest || c.data.size() > kMaxRequest) return smapp_reply(rc::kInvalidInput);
  const uint32_t len = be32_at(c.data, 24);
  if (!u.active || len != c.data.size() - kSmAppRequest || u.received + len > u.size) {
    u = Update{};
    return smapp_reply(rc::kInvalidInput);
  }
  u.received += len;
  return smapp_reply(rc::kOk);
}

Reply smapp_end(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return smapp_reply(caller.error());
  AdminState& a = AdminState::of(st);
  const Update u = a.smapp;
  // Cleared before the checks, as in fw_end: one attempt at the end uses up the session.
  a.smapp = Update{};
  if (c.data.size() < kSmAppRequest) return smapp_reply(rc::kInvalidInput);
  const uint32_t header_len = be32_at(c.data, 28);
  // The end command carries a header in place of a chunk. Its length is at 28, may be 0, and may
  // not exceed 512.
  if (!u.active || u.received != u.size || header_len > 512 || header_len != c.data.size() - kSmAppRequest)
    return smapp_reply(rc::kInvalidInput);
  return smapp_reply(rc::kOk);
}

Reply sm_image_delete(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  // The data is not read, so an officer gets success whatever the command names.
  return status_only(caller ? rc::kOk : caller.error());
}

Reply smapp_delete(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  return bare(caller ? rc::kOk : caller.error());
}

// Two lengths at 20 and 24 after a record of `head` bytes; the data must be exactly their sum.
Reply two_part(NodeState& st, const Command& c, size_t head, uint32_t max_a, uint32_t max_b) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  if (c.data.size() < head) return status_only(rc::kInvalidInput);
  // These reads reach byte 27, so head must be at least 28 for the size check above to cover them.
  const uint32_t a = be32_at(c.data, 20), b = be32_at(c.data, 24);
  // With a head of 32, lengths of 256 and 64 need exactly 352 bytes. The sum is taken in 64 bits
  // so that it cannot wrap, whatever limits are passed in.
  if (a > max_a || b > max_b || uint64_t{a} + b != c.data.size() - head) return status_only(rc::kInvalidInput);
  return status_only(rc::kOk);
}

Reply allow_fw_update(NodeState& st, const Command& c, const Origin&) { return two_part(st, c, 32, 4096, 512); }
Reply store_fw_signing_key(NodeState& st, const Command& c, const Origin&) {
  return two_part(st, c, 28, 4096, 512);
}

}  // namespace

void register_firmware_commands(CommandTable& t) {
  t.add({kFwUpdateBegin, "firmware update begin", fw_begin});
  t.add({kFwUpdate, "firmware update chunk", fw_chunk});
  t.add({kFwUpdateEnd, "firmware update end", fw_end});
  t.add({kSmAppBegin, "secure-machine application update begin", smapp_begin});
  t.add({kSmAppChunk, "secure-machine application update chunk", smapp_chunk});
  t.add({kSmAppEnd, "secure-machine application update end", smapp_end});
  t.add({kSmAppDelete, "secure-machine application delete", smapp_delete});
  t.add({kSmImageDelete, "secure-machine image delete", sm_image_delete});
  t.add({kAllowFwUpdate, "allow firmware update", allow_fw_update});
  t.add({kStoreFwSigningKey, "store firmware signing key", store_fw_signing_key});
}

}  // namespace hsm_sim
