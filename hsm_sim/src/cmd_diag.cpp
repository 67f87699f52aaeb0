// Diagnostics with synthetic contents: statistics and the diagnostic dump (command class 8,
// opcode 0: with a 36-byte input the statistics, without input one 4096-byte dump block), core
// dumps (7 fetch, 8 delete), the boot error log (309) and the diagnostic information (229).
#include <fmt/format.h>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

using namespace admin_op;

constexpr size_t kStatsRequest = 36;
constexpr size_t kDumpBlock = 4096;
constexpr uint32_t kDumpBlocks = 3;  // blocks of one diagnostic dump; the next fetch ends it
constexpr size_t kCoreDumpLen = 3000;
constexpr size_t kDiagInfoSize = 6152;
constexpr size_t kBootLogMax = 7168;

// Group lengths of the statistics layout this node reports.
uint32_t group_len(uint8_t group) {
  static constexpr uint32_t kLen[] = {280, 104, 24, 152, 7416, 2972};
  if ((kStatsVersionWord & 0xFF) < 2 || ((kStatsVersionWord >> 8) & 0xFF) < 6) return 0;
  return group < std::size(kLen) ? kLen[group] : 0;
}

// Request: buffer size at 20, version word at 24, group count at 28, group ids from 29.
// Reply: ResponseHeader, the size needed (u32 at 16), then per group its id (u16), its length
// (u16) and its counters. A buffer below the size needed is answered RET_RESULT_SIZE.
Reply statistics(NodeState& st, const Command& c) {
  orv::WireReader r(c.data);
  uint32_t capacity = 0;
  uint8_t count = 0;
  if (!r.skip(20) || !r.u32be(capacity) || !r.skip(4) || !r.u8(count) || count > 5) return status_only(rc::kInvalidInput);
  std::vector<uint8_t> groups(c.data.begin() + 29, c.data.begin() + 29 + count);
  uint32_t need = 0;
  for (uint8_t g : groups) {
    if (g > 5) return status_only(rc::kInvalidInput);
    need += group_len(g) + 4;
  }
  if (capacity < need || c.rlen < 20 + need) {
    std::vector<uint8_t> out = response_header(rc::kResultSize, 0, need, need);
    orv::WireWriter(out).u32be(need);
    return Reply{rc::kResultSize, std::move(out)};
  }
  std::vector<uint8_t> out = response_header(rc::kOk, 0, need, need);
  orv::WireWriter w(out);
  w.u32be(need);
  const uint32_t sessions = static_cast<uint32_t>(st.sessions.size());
  for (uint8_t g : groups) {
    const uint32_t len = group_len(g);
    w.u16be(g).u16be(static_cast<uint16_t>(len));
    // Counters: the session count first, then a running pattern.
    for (uint32_t i = 0; i < len / 4; ++i) w.u32be(i == 0 ? sessions : (g << 16) + i);
    w.zeros(len % 4);
  }
  return Reply{rc::kOk, std::move(out)};
}

Reply dump_block(NodeState& st, const Command& c) {
  AdminState& a = AdminState::of(st);
  if (a.dump_blocks_sent >= kDumpBlocks) {
    a.dump_blocks_sent = 0;
    return status_only(admin_rc::kLogEmpty);
  }
  const uint32_t block = a.dump_blocks_sent++;
  std::vector<uint8_t> out(std::min<size_t>(kDumpBlock, c.rlen));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(block * 31 + i);
  return Reply{rc::kOk, std::move(out)};
}

Reply class8(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  if (c.data.size() == kStatsRequest) return statistics(st, c);
  if (c.data.empty()) return dump_block(st, c);
  return status_only(rc::kInvalidInput);
}

// Reply: ResponseHeader, dump length (u32 at 16), the dump.
Reply core_dump(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  const bool present = AdminState::of(st).core_dump;
  const size_t n = present ? kCoreDumpLen : 0;
  std::vector<uint8_t> out = response_header(rc::kOk, 0, static_cast<uint32_t>(20 + n), static_cast<uint32_t>(n));
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(n));
  const std::string head = fmt::format("SIMCORE node {} selector {}\n", st.cfg.node_id, c.param2);
  for (size_t i = 0; i < n; ++i) w.u8(i < head.size() ? static_cast<uint8_t>(head[i]) : static_cast<uint8_t>(i * 7));
  return Reply{rc::kOk, std::move(out)};
}

Reply delete_core_dump(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  AdminState::of(st).core_dump = false;
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 20, 0);
  orv::WireWriter(out).u32be(0);
  return Reply{rc::kOk, std::move(out)};
}

// Reply: ResponseHeader, the log length (u32), the log (text lines of boot stages).
Reply boot_data(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  std::string log;
  for (uint32_t id : {2u, 10u, 11u, 19u, 21u, 29u, 33u, 3u, 0u}) log += fmt::format("boot stage {}\n", id);
  log.resize(std::min(log.size(), kBootLogMax));
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter(out).u32be(static_cast<uint32_t>(log.size())).raw(log.data(), log.size());
  return Reply{rc::kOk, std::move(out)};
}

Reply diag_info(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  orv::WireReader r(c.data);
  uint32_t flags = 0;
  if (!r.skip(16) || !r.u32be(flags)) return status_only(rc::kInvalidInput);
  std::vector<uint8_t> out = response_header(rc::kOk, 0, kDiagInfoSize, kDiagInfoSize);
  orv::WireWriter w(out);
  w.u32be(st.cfg.node_id).u32be(static_cast<uint32_t>(st.sessions.size()));
  w.u32be((flags & 0x4000) ? 0 : 40);  // temperature, not read when asked so
  for (size_t i = 12; i < kDiagInfoSize; ++i) w.u8(static_cast<uint8_t>(i));
  return Reply{rc::kOk, std::move(out)};
}

}  // namespace

void register_diag_commands(CommandTable& t) {
  t.add({0, "statistics or diagnostic dump", class8, true, kDiagClass});
  t.add({kGetCoreDump, "core dump", core_dump});
  t.add({kDeleteCoreDump, "delete core dump", delete_core_dump});
  t.add({kBootData, "boot data", boot_data});
  t.add({kDiagInfo, "diagnostic information", diag_info});
}

}  // namespace hsm_sim
