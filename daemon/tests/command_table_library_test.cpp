// The command table against the client library that builds the requests: every request the
// library builds (here through its recording transport, with recognisable key handles) is a row of
// the table, and a row the daemon passes on finds exactly the keys the caller named, in their
// roles, and nothing else; and every row the daemon passes on is a request some library function
// builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../client_api/src/vorlin_state.h"
#include "command_table.h"
#include "library_requests.h"
#include "orv/bytes.h"
#include "vorlin/testsend.hpp"
#include "vorlin/wire.hpp"

namespace {

using namespace library_requests;
namespace ts = vorlin::testsend;

uint16_t le16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string describe(const qyv_msg_fixed& h, uint16_t command_type) {
  char b[96];
  std::snprintf(b, sizeof b, "('%c' %u, class 0x%X, opcode 0x%X)", h.msg_type >= 32 && h.msg_type < 127 ? h.msg_type : '?',
                h.msg_type, command_type, h.opcode);
  return b;
}

struct Outcome {
  std::set<const command_row*> rows;
};

// Runs one build and checks every request it sent.
void check(const Build& b, Outcome& out) {
  ts::reset();
  // Empty successful answers, so that a function that asks twice (a size, then the value) sends
  // the second request too.
  for (int i = 0; i < 3; ++i) ts::queue_reply({});
  const uint32_t rc = b.call();
  const std::vector<ts::RecordedRequest> reqs = ts::recorded();
  int packed = 0;
  for (const ts::RecordedRequest& r : reqs) {
    if (!r.has_desc || r.pack_result != 0 || r.header.size() != QYV_MSG_FIXED_SIZE) continue;
    ++packed;
    qyv_msg_fixed packed_h{};
    ASSERT_TRUE(vorlin::wire::parse_header(r.header.data(), r.header.size(), packed_h)) << b.what;
    const uint16_t ct = body_command_type(r.body.data(), r.body.size());
    // The lengths agree: the data length is the input buffers' sizes together, which are the bytes
    // after the descriptors (the server takes the first dlen of them as the command).
    {
      ASSERT_GE(r.body.size(), 40u) << b.what;
      const size_t incnt = r.body[1], outcnt = r.body[2];
      const size_t data_at = 40 + 6 * (incnt + outcnt);
      ASSERT_GE(r.body.size(), data_at) << b.what << ": descriptors past the body";
      size_t inputs = 0;
      for (size_t i = 0; i < incnt; ++i) inputs += le16_at(r.body.data() + 40 + 6 * i + 4);
      EXPECT_EQ(le16_at(r.body.data() + 8), inputs) << b.what << ": " << describe(packed_h, ct) << " dlen";
      EXPECT_EQ(r.body.size() - data_at, inputs) << b.what << ": " << describe(packed_h, ct) << " input bytes";
      EXPECT_TRUE(request_sizes_consistent(r.body.data(), r.body.size())) << b.what << ": " << describe(packed_h, ct);
    }
    // As applications send it (the library's packing), and as the daemon's own build of the
    // library sends it (the same packing, another message type).
    qyv_msg_fixed daemon_h = packed_h;
    daemon_h.msg_type = (ct == 0 || ct == 2) ? 'V' : ct == 9 ? 'X' : 'W';
    for (const qyv_msg_fixed& h : {packed_h, daemon_h}) {
      const command_row* row = find_command(h.msg_type, ct, h.opcode);
      ASSERT_NE(row, nullptr) << b.what << ": " << describe(h, ct) << " is not in the table";
      out.rows.insert(row);
      if (row->handling == command_handling::refuse || row->handling == command_handling::daemon) continue;
      request_plan plan;
      const plan_status st = plan_request(h, r.body.data(), r.body.size(), &plan);
      ASSERT_EQ(st, plan_status::ok) << b.what << ": " << row->name << " " << describe(h, ct)
                                     << " does not parse as its row says";
      EXPECT_FALSE(plan.key_field_unread) << b.what << ": " << row->name << " " << describe(h, ct)
                                          << " names a key in the request buffer that the command does not";
      Want found;
      for (int i = 0; i < plan.keys.count; ++i)
        if (plan.keys.handle[i] != 0) found.insert({plan.keys.at[i].role, plan.keys.handle[i]});
      if (b.opcode == 0 || (h.opcode & ~0x80) == b.opcode) {
        // The request buffer's key field repeats a key of the command: no position of its own.
        Want want = b.keys;
        for (auto it = want.begin(); plan.rb.key_handle != 0 && it != want.end(); ++it) {
          if (it->second == plan.rb.key_handle && want.count(*it) > found.count(*it)) {
            want.erase(it);
            break;
          }
        }
        EXPECT_EQ(found, want) << b.what << ": " << row->name;
        EXPECT_EQ(plan.ctx_handle, b.context) << b.what << ": " << row->name << " names the wrong context";
      } else {
        for (const auto& [role, k] : found) EXPECT_TRUE(k == K1 || k == K2 || k == K3) << b.what << ": " << row->name;
      }
      // Nothing but the positions of the row carries one of the caller's keys.
      const Bytes& body = r.body;
      for (uint64_t k : {K1, K2, K3}) {
        size_t hits = 0;
        for (size_t at = plan.command_at; at + 4 <= body.size(); ++at)
          hits += orv::get_be32(body.data() + at) == static_cast<uint32_t>(k);
        size_t named = 0;
        for (int i = 0; i < plan.keys.count; ++i)
          named += plan.keys.handle[i] == k && plan.keys.at[i].offset != kRequestBufferKeyField;
        EXPECT_EQ(hits, named) << b.what << ": key 0x" << std::hex << k << " sits where the row has no key";
      }
    }
  }
  EXPECT_GT(packed, 0) << b.what << " sent nothing: 0x" << std::hex << rc;
}

TEST(CommandTableLibrary, EveryRequestTheLibraryBuildsIsARowWithItsKeys) {
  Outcome seen;
  for (const uint32_t dma : {0u, 1u}) {
    vorlin::detail::global_dma_mode.store(dma);
    for (const Build& b : builds()) {
      SCOPED_TRACE(dma ? "DMA form" : "plain form");
      check(b, seen);
    }
  }
  vorlin::detail::global_dma_mode.store(0);
  ts::reset();
  // Every row the daemon passes on is one some function of the library builds.
  for (const command_row& row : command_rows()) {
    if (row.handling == command_handling::refuse || row.handling == command_handling::daemon) continue;
    EXPECT_TRUE(seen.rows.contains(&row)) << "no library function builds " << row.name << " ('" << row.msg_type
                                         << "', class 0x" << std::hex << row.command_type << ", opcode 0x" << row.opcode << ")";
  }
}

}  // namespace

namespace {

// The refused commands are one list, by family, with the reasons: every refusing row belongs to
// exactly one family and every family's rows refuse; a row added as refused without a family, or
// a family that names a row that is gone or passed on, fails here.
TEST(CommandTableLibrary, EveryRefusedRowBelongsToOneFamilyWithItsReason) {
  std::map<std::string, int> named;
  for (const refused_family& f : refused_families()) {
    EXPECT_NE(std::string(f.reason), "") << f.family;
    EXPECT_TRUE(!f.rows.empty() || f.form != nullptr) << f.family << " names no command";
    for (const char* r : f.rows) ++named[r];
  }
  for (const command_row& row : command_rows()) {
    if (row.handling != command_handling::refuse) {
      EXPECT_FALSE(named.contains(row.name)) << row.name << " is passed on but listed as refused";
      continue;
    }
    EXPECT_EQ(named[row.name], 1) << row.name << " refused: listed " << named[row.name] << " times";
  }
  for (const auto& [name, n] : named) {
    bool found = false;
    for (const command_row& row : command_rows()) found = found || name == row.name;
    EXPECT_TRUE(found) << name << " is listed as refused but is no row";
  }
}

// The README's "Operations left out" names every refused family.
TEST(CommandTableLibrary, TheReadmeNamesEveryRefusedFamily) {
  const std::filesystem::path readme = std::filesystem::path(ORV_SOURCE_DIR) / "README.md";
  std::ifstream in(readme);
  ASSERT_TRUE(in.good()) << readme;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t from = text.find("**Operations left out.**");
  ASSERT_NE(from, std::string::npos) << "no \"Operations left out\" in " << readme;
  const size_t to = text.find("\n- **", from + 1);
  const std::string section = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
  // The section is wrapped text: compare with line breaks and runs of blanks made one blank.
  std::string flat;
  for (char c : section) {
    if (c == '\n') c = ' ';
    if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
    flat += c;
  }
  for (const refused_family& f : refused_families())
    EXPECT_NE(flat.find(f.family), std::string::npos) << "the README does not name the refused " << f.family;
}

}  // namespace
