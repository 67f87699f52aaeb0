// Information commands: the HSM information (answered at the length the sender asks for) and the
// partition information.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

Reply token_info(NodeState& st, const Command& c, const Origin& /*o*/) {
  constexpr size_t kFull = 748, kShort = 420;
  // Below the short form the answer is the size error, itself cut to rlen so that it still fits
  // what the sender can take.
  if (c.rlen < kShort) {
    Reply small = status_only(rc::kResultSize);
    small.data.resize(std::min<size_t>(small.data.size(), c.rlen));
    return small;
  }
  // An rlen of 500 gives a 500-byte reply, and anything from 748 up gives the full record.
  const size_t n = std::min<size_t>(kFull, c.rlen);
  std::vector<uint8_t> out = response_header(rc::kOk, 0, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  orv::WireWriter w(out);
  // Counts the bytes after this field: the header and the field itself take 20, leaving 728 in the
  // full form and 400 in the shortest.
  w.u32be(static_cast<uint32_t>(n - 20));
  // HSMInfo
  put_text(w, st.cfg.label, 50);
  put_text(w, "SIM-HSM", 32);
  put_text(w, node_serial(st), 32);
  // The texts end at byte 134, and this padding brings the numbers that follow to 136, a multiple
  // of four.
  w.zeros(2);
  const uint32_t sessions = static_cast<uint32_t>(st.sessions.size());
  // The session count is given both as the total and as the read-write figure. A fips_state of
  // 0xFF is widened to 0xFFFFFFFF, while other values go out unchanged.
  w.u32be(0)                                           // uiFlags
      .u32be(1024).u32be(sessions)                     // sessions
      .u32be(1024).u32be(sessions)                     // read-write sessions
      .u32be(st.settings.max_password_length).u32be(st.settings.min_password_length)
      .u32be(0x40000000).u32be(0x30000000)             // RAM
      .u32be(0x10000000).u32be(0x0F000000)             // flash
      .u32be(st.settings.login_fail_limit).u32be(st.settings.login_fail_limit)
      .u32be(st.cfg.fips_state == 0xFF ? 0xFFFFFFFFu : st.cfg.fips_state)
      .u32be(100000).u32be(0)                          // user keys
      .u32be(1024).u32be(1024)                         // SSL contexts
      .u32be(0).u32be(0);                              // master/slave config
  w.u32be(0x1).u32be(0x2).u32be(0x3).u32be(0x4);       // manufacturer id
  w.u8(1).u8(0);                                       // hardware version
  w.u8(3).u8(4);                                       // firmware version
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Fourteen digits of date and time, a literal 00 and the terminator fill the 17 bytes exactly.
  // The text is written again further down.
  char utc[17] = {};
  std::strftime(utc, sizeof utc, "%Y%m%d%H%M%S00", &tm);
  w.raw(utc, 16);
  w.u32be(100000).u32be(0).u32be(0).u32be(0).u32be(0);  // session keys, cloning, kek, auth path
  w.u32be(40);                                          // temperature
  put_text(w, "sim-build-1", 16);
  put_text(w, fmt::format("{:<25}{}.{:02}.{:02}", "Simulated HSM firmware", 3, 4, 5), 64);
  // The 420-byte short form ends right after this field, so adding or resizing anything above
  // would change what short replies hold.
  put_text(w, "SIM-PART-0001", 64);
  w.zeros(8).zeros(8);                                  // key fingerprints
  w.zeros(16).zeros(16).u32be(0);                       // file system, queues, fds
  put_text(w, utc, 128);
  put_text(w, "sim-bootloader-1.0", 64);
  w.zeros(84);
  // The record is built in full and then cut, which keeps the fields at the same offsets for every
  // length.
  out.resize(n);
  return Reply{rc::kOk, std::move(out)};
}

Reply partition_info(NodeState& st, const Command& c, const Origin& /*o*/) {
  orv::WireReader r(c.data);
  uint32_t handle = 0;
  std::span<const uint8_t> name;
  // The fields read add up to 12 + 4 + 4 + 16 = 36 bytes.
  if (c.data.size() != 36 || !r.skip(12) || !r.u32be(handle) || !r.skip(4) || !r.bytes(16, name)) {
    return status_only(rc::kInvalidInput);
  }
  // Handle 0 asks without a session; any other value must match an open one after masking.
  if (handle != 0 && !st.sessions.contains(handle & kHandleMask)) {
    return status_only(rc::kSessionHandleInvalid);
  }
  // The configured partition or one created since.
  const Partition* p = AdminState::of(st).partition(text_field(name));
  if (p == nullptr) return status_only(rc::kInvalidPartition);
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 248, 248);
  orv::WireWriter w(out);
  put_partition_record(w, st, *p, 0);
  return Reply{rc::kOk, std::move(out)};
}

}  // namespace

void register_info_commands(CommandTable& t) {
  t.add({op::kTokenInfo, "token_info", token_info, /*sizes_own_reply=*/true});
  t.add({op::kPartitionInfo, "partition_info", partition_info});
}

}  // namespace hsm_sim
