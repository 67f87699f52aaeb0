// How the command table reads an application's request: the keys of every family of commands
// where the server reads them, over the bytes the server receives (the request buffer's key field,
// which the packet does not carry, only where the row reads no key in the command), the commands it
// refuses, and requests that do not parse as their rows say or whose lengths disagree.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orv/bytes.h"
#include "command_table.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Request {
  uint8_t msg_type = 86;
  uint16_t opcode = 0;
  uint16_t command_type = 0;
  uint16_t param1 = 0;
  uint16_t param2 = 0;
  uint64_t buffer_key = 0;  // the request buffer's key field
  uint8_t descriptors = 1;  // one input descriptor before the command
  Bytes cmd;
  uint64_t ctx = 0;  // the request buffer's context field
};

Bytes body_of(const Request& r) {
  Bytes b(HSM_REQUEST_BUFFER_SIZE + HSM_REQ_DATA_SIZE * r.descriptors, 0);
  b[1] = r.descriptors;
  // The command in the first input (its size declared), the other inputs empty.
  if (r.descriptors > 0) orv::put_le16(b.data() + HSM_REQUEST_BUFFER_SIZE + 4, static_cast<uint16_t>(r.cmd.size()));
  orv::put_le16(b.data() + 8, static_cast<uint16_t>(r.cmd.size()));
  orv::put_le16(b.data() + 4, r.param1);
  orv::put_le16(b.data() + 6, r.param2);
  orv::put_le16(b.data() + 12, r.command_type);
  orv::put_le64(b.data() + 24, r.ctx);
  orv::put_le64(b.data() + 32, r.buffer_key);
  b.insert(b.end(), r.cmd.begin(), r.cmd.end());
  return b;
}

// A command of `len` bytes with big-endian handles at the given offsets.
Bytes cmd_with(size_t len, std::initializer_list<std::pair<size_t, uint64_t>> keys) {
  Bytes c(len, 0xEE);
  for (const auto& [at, k] : keys) orv::put_be64(c.data() + at, k);
  return c;
}

// The non-empty handles the table finds in a request, in its order.
std::vector<uint64_t> keys_of(const Request& r, plan_status* result = nullptr, request_plan* planned = nullptr) {
  qyv_msg_fixed h{};
  h.msg_type = r.msg_type;
  h.opcode = r.opcode;
  const Bytes body = body_of(r);
  request_plan plan;
  const plan_status st = plan_request(h, body.data(), body.size(), &plan);
  if (result != nullptr) *result = st;
  if (planned != nullptr) *planned = plan;
  std::vector<uint64_t> out;
  for (int i = 0; i < plan.keys.count; ++i)
    if (plan.keys.handle[i] != 0) out.push_back(plan.keys.handle[i]);
  return out;
}

TEST(CommandTable, CommandsNameTheirKeysWhereTheServerReadsThem) {
  constexpr uint64_t A = 0x8020011, B = 0x8020012;
  struct Row {
    const char* what;
    Request r;
    std::vector<uint64_t> want;
  };
  const Row rows[] = {
      {"attribute read", {86, 19, 0, 0, 0, 0, 1, cmd_with(40, {{24, A}})}, {A}},
      {"object information", {86, 16, 0, 0, 0, 0, 1, cmd_with(32, {{24, A}})}, {A}},
      {"export public key", {86, 31, 0, 0, 0, 0, 1, cmd_with(32, {{24, A}})}, {A}},
      {"extract masked object", {86, 240, 0, 0, 0, 0, 1, cmd_with(32, {{24, A}})}, {A}},
      {"derive: base key", {86, 69, 0, 0, 0, 0, 1, cmd_with(48, {{24, A}})}, {A}},
      {"split: base key", {86, 24, 0, 0, 0, 0, 1, cmd_with(448, {{28, A}})}, {A}},
      {"wrap: wrapping key, key to wrap", {86, 225, 0, 0, 0, 0, 1, cmd_with(40, {{24, A}, {32, B}})}, {A, B}},
      {"unwrap: unwrapping key", {86, 226, 0, 0, 0, 0, 1, cmd_with(48, {{24, A}})}, {A}},
      {"AES-CBC: after the IV", {87, 0x060E, 4, 0, 0, 0, 1, cmd_with(48, {{16, A}})}, {A}},
      {"AES-CBC with the DMA bit", {87, 0x068E, 4, 0, 0, 0, 1, cmd_with(48, {{16, A}})}, {A}},
      {"3DES-CBC: after its 8-byte IV", {87, 0x040E, 4, 0, 0, 0, 1, cmd_with(40, {{8, A}})}, {A}},
      {"AES-ECB: first", {87, 0x070E, 4, 16, 0, 0, 1, cmd_with(24, {{0, A}})}, {A}},
      {"AES-CCM: after B0 and the counter", {87, 0x060E, 4, 32, 0, 0, 1, cmd_with(48, {{32, A}})}, {A}},
      {"AES-CTR", {87, 0x0018, 4, 0, 0, 0, 1, cmd_with(40, {{16, A}})}, {A}},
      {"AES-GCM: after the AAD length block and the IV field",
       {87, 0x080E, 4, 0, 0, 0, 1, [A] { Bytes c = cmd_with(48, {{24, A}}); c[0] = 0, c[1] = 16; return c; }()}, {A}},
      {"CMAC verify in one call", {87, 0x0607, 4, 9, 7, 0, 1, cmd_with(40, {{24, A}})}, {A}},
      {"RSA", {87, 0x0302, 4, 0, 0, 0, 1, cmd_with(24, {{0, A}})}, {A}},
      {"RSA-PSS with a salt length first", {87, 0x0004, 4, 0x8000, 0x8003, 0, 1, cmd_with(24, {{8, A}})}, {A}},
      {"ECDSA P-256 signature: after k", {87, 0x601E, 4, 32 << 8, 0, 0, 1, cmd_with(56, {{40, A}})}, {A}},
      {"ECDSA verification with a key", {87, 0x701E, 4, 32 << 8, 0, 0, 1, cmd_with(80, {{72, A}})}, {A}},
      {"EC multiplication by a key", {87, 0x201E, 4, 0, 0, 0, 1, cmd_with(3 * 32 + 8, {{64, A}})}, {A}},
      // The request buffer's field, which the packet does not carry, repeats the command's key: no
      // position of its own.
      {"buffer field repeating the key", {87, 0x0018, 4, 0, 0, A, 1, cmd_with(40, {{16, A}})}, {A}},
      {"a hash names no key", {87, 0x0606, 1, 0, 0, 0, 1, cmd_with(32, {{0, A}})}, {}},
      {"ECDSA P-256 signature with the DMA bit", {87, 0x609E, 4, 32 << 8, 0, 0, 1, cmd_with(56, {{40, A}})}, {A}},
  };
  for (const Row& row : rows) {
    plan_status rr{};
    request_plan plan;
    EXPECT_EQ(keys_of(row.r, &rr, &plan), row.want) << row.what;
    EXPECT_EQ(rr, plan_status::ok) << row.what;
    EXPECT_FALSE(plan.key_field_unread) << row.what;
  }
  // A key in the field that the command does not read is marked for refusal, and judged nowhere.
  for (const Request& r : {Request{87, 0x0018, 4, 0, 0, B, 1, cmd_with(40, {{16, A}})},
                           Request{87, 0x201E, 4, 0, 0, B, 1, cmd_with(3 * 32 + 8, {{64, A}})},
                           Request{86, 19, 0, 0, 0, B, 1, cmd_with(40, {{24, A}})}}) {
    plan_status rr{};
    request_plan plan;
    EXPECT_EQ(keys_of(r, &rr, &plan), std::vector<uint64_t>{A}) << "opcode 0x" << std::hex << r.opcode;
    EXPECT_EQ(rr, plan_status::ok);
    EXPECT_TRUE(plan.key_field_unread) << "opcode 0x" << std::hex << r.opcode;
  }
}

// A command is read over the bytes the server receives: the first dlen input bytes. A request
// whose data length, input sizes and bytes disagree is no request: EC multiplication by a key with
// dlen 3T + 8 and 60 bytes more (over which the key would lie at 104, not at 2T), with dlen
// lowered by 1, by 8 or to the fixed part, or with an input descriptor that claims more or less.
TEST(CommandTable, CommandsAreReadOverTheirDataLengthAndItsSizesMustAgree) {
  constexpr uint64_t A = 0x8020011;
  const Request ecmul{87, 0x201E, 4, 0, 0, 0, 1, cmd_with(3 * 32 + 8, {{64, A}})};
  qyv_msg_fixed h{};
  h.msg_type = ecmul.msg_type;
  h.opcode = ecmul.opcode;
  const Bytes good = body_of(ecmul);
  request_plan plan;
  ASSERT_EQ(plan_request(h, good.data(), good.size(), &plan), plan_status::ok);
  ASSERT_EQ(plan.keys.count, 1);
  EXPECT_EQ(plan.keys.at[0].offset, 64u);
  EXPECT_TRUE(request_sizes_consistent(good.data(), good.size()));
  constexpr size_t kSize = HSM_REQUEST_BUFFER_SIZE + 4, kDlen = 8;
  const auto dlen_of = [](Bytes b, uint16_t v) {
    orv::put_le16(b.data() + kDlen, v);
    return b;
  };
  const auto grown = [](Bytes b, size_t n, bool declared) {
    b.resize(b.size() + n, 0);
    if (declared) orv::put_le16(b.data() + kSize, static_cast<uint16_t>(b[kSize] + (b[kSize + 1] << 8) + n));
    return b;
  };
  const struct {
    const char* what;
    Bytes body;
  } bad[] = {
      {"60 input bytes after dlen", grown(good, 60, true)},
      {"dlen lowered by 1", dlen_of(good, 3 * 32 + 7)},
      {"dlen lowered by 8", dlen_of(good, 3 * 32)},
      {"dlen the fixed part only", dlen_of(good, 8)},
      {"dlen above the input", dlen_of(good, 3 * 32 + 9)},
      {"bytes the descriptors do not declare", grown(good, 8, false)},
      {"a descriptor claiming more than came", [&] {
         Bytes b = good;
         orv::put_le16(b.data() + kSize, 3 * 32 + 16);
         return b;
       }()},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(request_sizes_consistent(c.body.data(), c.body.size())) << c.what;
    EXPECT_EQ(plan_request(h, c.body.data(), c.body.size(), &plan), plan_status::malformed) << c.what;
  }
}

// Commands the daemon never passes on, whatever keys they name: those of the table it refuses
// (they work in HSM contexts, name or make the daemon's own sessions, or hide their keys), and
// every triple the table does not have (a command type or message type the library does not give
// the command; an opcode of nothing).
TEST(CommandTable, RefusedAndUnknownCommandsAreNeverPlanned) {
  constexpr uint64_t A = 0x8020011, B = 0x8020012;
  struct Row {
    const char* what;
    Request r;
    plan_status want;
  };
  const Row rows[] = {
      {"share", {86, 18, 0, 0, 0, 0, 1, cmd_with(48, {{24, A}})}, plan_status::refused},
      {"sign", {86, 49, 0, 0, 0, 0, 1, cmd_with(48, {{32, A}})}, plan_status::refused},
      {"RSA into a context", {87, 0x0102, 7, 0, 0, 0, 1, cmd_with(16, {{0, A}}), 0x10}, plan_status::refused},
      {"pre-master secret into a context", {89, 4, 2, 0, 0, 0, 1, cmd_with(24, {}), 0x10}, plan_status::refused},
      {"context allocation as a management command", {86, 1, 2, 0, 0, B, 0, {}}, plan_status::refused},
      {"ECDH into a context", {86, 51, 0, 0, 0, A, 1, cmd_with(40, {{28, A}}), 0x10}, plan_status::refused},
      {"session authorisation", {86, 221, 0, 0, 0, 0, 1, cmd_with(24, {})}, plan_status::refused},
      {"restore of a sealed key", {86, 188, 0, 0, 0, 0, 1, cmd_with(64, {})}, plan_status::refused},
      {"attribute read as a cryptographic message", {87, 19, 0, 0, 0, 0, 1, cmd_with(40, {{24, A}})}, plan_status::not_in_table},
      {"attribute read of command type 3", {86, 19, 3, 0, 0, 0, 1, cmd_with(40, {{24, A}})}, plan_status::not_in_table},
      {"record offload with a management opcode", {87, 17, 0xEEE0, 0, 0, 0, 1, cmd_with(32, {{24, A}})}, plan_status::not_in_table},
      {"a context of the management numbering", {89, 19, 2, 0, 0, 0, 1, cmd_with(40, {{24, A}})}, plan_status::not_in_table},
      {"wrap of the old numbering", {86, 26, 0, 0, 0, 0, 1, cmd_with(40, {{24, A}, {32, B}})}, plan_status::not_in_table},
      {"AES-CTR with the DMA bit (no such form)", {87, 0x0098, 4, 0, 0, 0, 1, cmd_with(40, {{16, A}})}, plan_status::not_in_table},
  };
  for (const Row& row : rows) {
    plan_status rr{};
    (void)keys_of(row.r, &rr);
    EXPECT_EQ(rr, row.want) << row.what;
  }
}

// Decrypt and re-encrypt (class 15): its 64-byte parameter block, then its inputs.
struct Reencrypt {
  uint16_t w1 = 4;  // 1: a stage of a stream
  uint8_t src_iv = 0, dst_iv = 0;
  uint16_t src_op = 0, src_p1 = 0, dst_op = 0, dst_p1 = 0;
  uint16_t dst_aad = 0, src_aad = 0, src_tag = 0, len = 0;
  uint64_t src = 0, dst = 0, reenc = 0;  // the block's keys
};

Bytes reencrypt_cmd(const Reencrypt& r, const Bytes& inputs) {
  Bytes c(64, 0);
  orv::put_be16(c.data(), 4);
  orv::put_be16(c.data() + 2, r.w1);
  c[4] = r.src_iv;
  c[5] = r.dst_iv;
  orv::put_be16(c.data() + 6, r.src_op);
  orv::put_be16(c.data() + 8, r.src_p1);
  orv::put_be16(c.data() + 12, r.dst_op);
  orv::put_be16(c.data() + 14, r.dst_p1);
  orv::put_be16(c.data() + 18, r.dst_aad);
  orv::put_be16(c.data() + 22, r.src_aad);
  orv::put_be16(c.data() + 24, r.src_tag);
  orv::put_be16(c.data() + 26, r.len);
  orv::put_be64(c.data() + 32, r.src);
  orv::put_be64(c.data() + 40, r.dst);
  orv::put_be64(c.data() + 56, r.reenc);
  c.insert(c.end(), inputs.begin(), inputs.end());
  return c;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be64(uint64_t v) {
  Bytes b(8);
  orv::put_be64(b.data(), v);
  return b;
}
Bytes aad_block(uint16_t n) {
  Bytes b(8, 0);
  orv::put_be16(b.data(), n);
  return b;
}

// Every key the server may use: the block's three, the request buffer's, and the source and
// destination keys its inputs carry; a stage of a stream names its context as well.
TEST(CommandTable, DecryptAndReencryptNamesEveryKeyItsServerMayUse) {
  constexpr uint64_t A = 0x8020011, B = 0x8020012, C = 0x20013;
  struct Row {
    const char* what;
    Reencrypt r;
    Bytes inputs;
    std::vector<uint64_t> want;
  };
  const Row rows[] = {
      {"one call, AES-CBC to triple-DES-ECB, keys only after the IVs",
       {4, 16, 0, 0x068E, 0, 0x048E, 16, 0, 0, 0, 32},
       cat({Bytes(16, 1), be64(A), Bytes(32, 2), be64(B)}),
       {A, B}},
      {"one call, the block's keys as well",
       {4, 16, 0, 0x068E, 0, 0x048E, 16, 0, 0, 0, 32, C, B, A},
       cat({Bytes(16, 1), be64(A), Bytes(32, 2), be64(B)}),
       {C, B, A, A, B}},
      {"one call, AES-GCM to AES-GCM with AAD",
       {4, 16, 16, 0x098E, 48, 0x088E, 48, 8, 8, 16, 48},
       cat({aad_block(5), Bytes(16, 1), be64(A), Bytes(8, 3), Bytes(48, 2), Bytes(16, 4), aad_block(8), Bytes(16, 5),
            be64(B), Bytes(8, 6)}),
       {A, B}},
      {"one call, AES-CTR to AES-CCM",
       {4, 16, 0, 0x0118, 48, 0x068E, 32, 0, 0, 0, 16},
       cat({Bytes(16, 1), be64(A), Bytes(16, 2), Bytes(32, 3), be64(B)}),
       {A, B}},
  };
  for (const Row& row : rows) {
    plan_status rr{};
    EXPECT_EQ(keys_of({87, 0x0101, 15, 0, 0, 0, 1, reencrypt_cmd(row.r, row.inputs)}, &rr), row.want) << row.what;
    EXPECT_EQ(rr, plan_status::ok) << row.what;
  }
  // Inputs that do not add up are refused: the daemon would read keys where the server does not.
  const Row malformed[] = {
      {"AAD length block against the block's rounded length",
       {4, 16, 16, 0x098E, 48, 0x088E, 48, 8, 8, 16, 48},
       cat({aad_block(9), Bytes(16, 1), be64(A), Bytes(8, 3), Bytes(48, 2), Bytes(16, 4), aad_block(8),
            Bytes(16, 5), be64(B), Bytes(8, 6)}),
       {}},
      {"a byte left over", {4, 16, 0, 0x068E, 0, 0x048E, 16, 0, 0, 0, 32},
       cat({Bytes(16, 1), be64(A), Bytes(32, 2), be64(B), Bytes(1, 0)}), {}},
      {"destination key missing", {4, 16, 0, 0x068E, 0, 0x048E, 16, 0, 0, 0, 32}, cat({Bytes(16, 1), be64(A), Bytes(32, 2)}), {}},
      {"unknown source mode", {4, 16, 0, 0x068E, 48, 0x048E, 16, 0, 0, 0, 32},
       cat({Bytes(16, 1), be64(A), Bytes(32, 2), be64(B)}), {}},
      {"stream start of no kind", {1, 16, 0, 0x198E, 32, 0x180E, 32, 0, 0, 0, 32, 0, 0, B}, cat({aad_block(0), Bytes(16, 1), be64(A), Bytes(32, 2)}), {}},
      {"stream update without its context", {1, 0, 0, 0x298E, 32, 0x280E, 32, 0, 0, 0, 32, A}, Bytes(32, 2), {}},
      {"shorter than its block", {}, {}, {}},
  };
  for (const Row& row : malformed) {
    Bytes cmd = reencrypt_cmd(row.r, row.inputs);
    if (row.r.len == 0 && row.inputs.empty() && row.r.w1 == 4) cmd.resize(63);
    plan_status rr{};
    (void)keys_of({87, 0x0101, 15, 0, 0, 0, 1, cmd}, &rr);
    EXPECT_EQ(rr, plan_status::malformed) << row.what;
  }
}

TEST(CommandTable, CommandsTooShortForTheirKeysOrOfUnknownModesAreMalformed) {
  struct Row {
    const char* what;
    Request r;
  };
  const Row rows[] = {
      {"attribute read of 30 bytes", {86, 19, 0, 0, 0, 0, 1, Bytes(30, 0)}},
      {"wrap without its key to wrap", {86, 225, 0, 0, 0, 0, 1, Bytes(36, 0)}},
      {"AES-CBC of 20 bytes", {87, 0x060E, 4, 0, 0, 0, 1, Bytes(20, 0)}},
      {"3DES in CCM mode", {87, 0x040E, 4, 32, 0, 0, 1, Bytes(64, 0)}},
      {"AES in an unknown mode", {87, 0x060E, 4, 48, 0, 0, 1, Bytes(64, 0)}},
      {"AES-GCM whose AAD runs past the command", {87, 0x080E, 4, 0, 0, 0, 1, [] { Bytes c(48, 0); c[1] = 24; return c; }()}},
      {"EC multiplication of an impossible length", {87, 0x201E, 4, 0, 0, 0, 1, Bytes(100, 0)}},
      {"more descriptors than the body holds", {86, 19, 0, 0, 0, 0, 20, {}}},
      // The request buffer's key field where the row has no key: the daemon cannot know what a
      // server makes of it.
      {"a key in the field of a hash", {87, 0x0606, 1, 0, 0, 0x8020011, 1, Bytes(32, 0)}},
      {"a key in the field of the HSM information", {86, 148, 0, 0, 0, 0x8020011, 0, {}}},
      // A session header the daemon must write its channel's session into.
      {"a user listing without room for its session", {86, 253, 0, 0, 0, 0, 1, Bytes(12, 0)}},
      // Key generation that wraps the new key at once, by parameters the daemon cannot read.
      {"generate and wrap", {86, 23, 0, 0, 0, 0, 1, [] { Bytes c(64, 0); c[3] = 8; return c; }()}},
  };
  for (const Row& row : rows) {
    plan_status rr{};
    (void)keys_of(row.r, &rr);
    EXPECT_EQ(rr, plan_status::malformed) << row.what;
  }
  qyv_msg_fixed h{};
  h.msg_type = 86;
  request_plan plan;
  const uint8_t shorter[HSM_REQUEST_BUFFER_SIZE - 1] = {};
  EXPECT_EQ(plan_request(h, shorter, sizeof shorter, &plan), plan_status::no_request_buffer);
  // More key positions than the list holds are never cut to fit: the layout does not parse.
  command_keys k;
  layout_out o(k);
  for (int i = 0; i < kMaxKeyPositions; ++i) EXPECT_TRUE(o.key(static_cast<size_t>(8 * i), key_role::key));
  EXPECT_FALSE(o.key(64, key_role::key));
  EXPECT_EQ(k.count, kMaxKeyPositions);
}

// The context field: a stream's parts, a generator and a release name one, in every form; an
// allocation may name a base context; a command of no context must leave the field empty. A
// stage of a decrypt-and-re-encrypt stream names its keys (the block's, and the start's source
// key) and its context.
TEST(CommandTable, StreamsNameTheirContextAndOtherCommandsNone) {
  constexpr uint64_t A = 0x8020011, X = 0x30;
  struct Row {
    const char* what;
    Request r;
    std::vector<uint64_t> keys;
    context_use ctx;
  };
  const Row rows[] = {
      {"hash start", {87, 0x0206, 1, 0, 3, 0, 1, Bytes(16, 1), X}, {}, context_use::works_in},
      {"hash update (DMA)", {87, 0x0086, 1, 0, 3, 0, 1, Bytes(16, 1), X}, {}, context_use::works_in},
      {"hash finish", {87, 0x0406, 1, 0, 3, 0, 1, {}, X}, {}, context_use::works_in},
      {"HMAC-SHA-512 start", {87, 0x0207, 4, 8, 5, A, 1, cmd_with(80, {{64, A}}), X}, {A}, context_use::works_in},
      {"HMAC-SHA-256 start", {87, 0x0207, 4, 8, 3, 0, 1, cmd_with(16, {{0, A}}), X}, {A}, context_use::works_in},
      {"HMAC update", {87, 0x0007, 1, 0, 3, 0, 1, Bytes(16, 1), X}, {}, context_use::works_in},
      {"HMAC finish", {87, 0x0407, 1, 1, 3, 0, 1, Bytes(64, 1), X}, {}, context_use::works_in},
      {"CMAC start", {87, 0x0270, 4, 0, 0, A, 1, cmd_with(32, {{16, A}}), X}, {A}, context_use::works_in},
      {"CMAC update", {87, 0x0070, 4, 0, 0, 0, 1, Bytes(56, 0), X}, {}, context_use::works_in},
      {"CMAC finish", {87, 0x0470, 4, 0, 0, 0, 1, Bytes(40, 0), X}, {}, context_use::works_in},
      {"RC4 start", {87, 0x0901, 4, 0, 0, A, 1, cmd_with(8, {{0, A}}), X}, {A}, context_use::works_in},
      {"RC4", {87, 0x000E, 1, 0, 0, 0, 1, Bytes(16, 1), X}, {}, context_use::works_in},
      {"AES-GCM stream start with 8 bytes of AAD",
       {87, 0x180E, 4, 8, 0x20, A, 1, cat({aad_block(8), Bytes(16, 1), be64(A), Bytes(16, 2)}), X},
       {A},
       context_use::works_in},
      {"AES-GCM stream end", {87, 0x380E, 1, 0, 0x20, 0, 1, Bytes(16, 1), X}, {}, context_use::works_in},
      {"DRBG generate", {87, 0x0101, 1, 16, 0x800C, 0, 1, Bytes(72, 0), X}, {}, context_use::works_in},
      {"random bytes", {87, 0x0101, 1, 16, 0, 0, 0, {}}, {}, context_use::none},
      {"allocation", {89, 1, 2, 0, 0, 0, 0, {}}, {}, context_use::allocates},
      {"allocation with a key and a base context", {89, 1, 2, 0, 0, A, 0, {}, X}, {A}, context_use::allocates},
      {"release", {89, 2, 2, 0, 0, 0, 0, {}, X}, {}, context_use::frees},
      {"stream start of decrypt and re-encrypt",
       {87, 0x0101, 15, 0, 0, A, 1,
        reencrypt_cmd({1, 16, 0, 0x190E, 32, 0x080E, 32, 0, 0, 0, 32, A, 0, 0},
                      cat({aad_block(0), Bytes(16, 1), be64(A), Bytes(32, 2)})),
        X},
       {A, A},
       context_use::works_in},
  };
  for (const Row& row : rows) {
    plan_status rr{};
    request_plan plan;
    Request r = row.r;
    // The block of a stream's stage: its kind (decrypted) and its first word (4 at a start).
    if (r.command_type == 15) orv::put_be16(r.cmd.data() + 48, 1);
    EXPECT_EQ(keys_of(r, &rr, &plan), row.keys) << row.what;
    EXPECT_EQ(rr, plan_status::ok) << row.what;
    EXPECT_EQ(plan.ctx, row.ctx) << row.what;
    EXPECT_EQ(plan.ctx_handle, r.ctx) << row.what;
    // Where a context is needed, none is no request; where none is, one is no request either.
    if (row.ctx == context_use::works_in || row.ctx == context_use::frees) {
      r.ctx = 0;
      (void)keys_of(r, &rr);
      EXPECT_EQ(rr, plan_status::malformed) << row.what << " without its context";
    }
  }
  const Request no_context[] = {
      {87, 0x060E, 4, 16, 0, 0, 1, cmd_with(24, {{0, A}}), X},
      {87, 0x0606, 1, 0, 3, 0, 1, Bytes(16, 1), X},
      {86, 19, 0, 0, 0, 0, 1, cmd_with(40, {{24, A}}), X},
      {87, 0x0101, 15, 0, 0, 0, 1,
       reencrypt_cmd({4, 16, 0, 0x068E, 0, 0x048E, 16, 0, 0, 0, 32}, cat({Bytes(16, 1), be64(A), Bytes(32, 2), be64(A)})), X},
  };
  for (const Request& r : no_context) {
    plan_status rr{};
    (void)keys_of(r, &rr);
    EXPECT_EQ(rr, plan_status::malformed) << "opcode 0x" << std::hex << r.opcode << " with a context";
  }
}

}  // namespace
