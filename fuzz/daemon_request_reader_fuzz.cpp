// The daemon's reading of an application's request, against the server that runs what it passes
// on. A hostile local application (with session keys of its own) sends a request: one the client
// library builds (library_requests_dump's table, built in), mutated as the input says (the key at
// every position of its row, other 8-byte slots of the command overwritten, the message type, the
// request buffer's parameters), or a request of any row with the input's command bytes, or raw
// bytes. Every key named is one of the node's (the victim's session keys, the sender's own, a token
// key) under some node bits. The context field of a request that names one (and, now and then,
// of one that names none) holds the victim's context, by the daemon's number or the node's
// handle, the sender's own, a number next to it, or nothing.
// Its length fields are mutated as well: the data length lowered by 1, by 8, to the command's fixed
// part or to any value below it, with the input bytes left as they are (more input than the packet
// carries) or cut to match, or input bytes added after the data length (zeros, or a key handle
// over and over); and its request buffer's key field emptied, set to the command's first key or to
// another key.
// The daemon's table plans it and the session-key rule judges it, for the sender's application in
// the real resource tracker, where a second application owns the victim's keys. What the daemon
// would forward then goes through the end-to-end packet builder and parser the daemon and the
// server share, and the command the server takes from the packet runs on a simulated node (its
// real command handlers and key store) that holds every one of those keys in the daemon's one
// application there.
//
// The property: a request the daemon forwards had every key position of its row judged, and the
// node resolves no handle but the sender's own session keys and token keys (every other key on
// the node is the sender's or a token key; the other application's are the ones it must never
// find) and none outside the positions of the row; it works in no context but the one the daemon
// put in (and one it allocates), never in the other application's, and in none at all for a
// command that names none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "app_route.h"
#include "command_table.h"
#include "ha_ops.h"
#include "hsm_sim/codes.h"
#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"
#include "hsm_sim_fuzz_node.h"
#include "key_store.h"
#include "node_state.h"
#include "orv/bytes.h"
#include "orv/e2e_packet.h"
#include "orv/wire.h"
#include "qyvd/daemon_log.h"
#include "rsrc_tracker.h"
#include "sym_context.h"
#include "vorlin/wire.hpp"

namespace {

using namespace hsm_sim;

constexpr uint64_t kSessionBit = 0x20000;
constexpr uint64_t kNumber = 0x7FDFFFF;  // what a node finds an object by

uint16_t le16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The server: one node with the daemon's application, its session (an officer logged in), and
// the keys of both applications and the token keys.
struct Server {
  NodeCore node{NodeConfig{}, Settings{}};
  uint32_t session = 0;
  std::vector<uint64_t> victim, own, tokens;
  uint64_t victim_ctx = 0, own_ctx = 0;  // contexts in the daemon's application, the node's handles

  Server() : session(fuzz::officer_session(node)) {}

  // A context of the daemon's application, allocated as the library asks for one.
  uint64_t context() {
    std::vector<uint8_t> body(40 + 6, 0);
    body[2] = 1;
    orv::put_le16(body.data() + 10, 24);
    orv::put_le16(body.data() + 12, 2);
    orv::put_le32(body.data() + 20, 20);
    body[40] = 1;
    orv::put_le16(body.data() + 42, 24);
    orv::put_le16(body.data() + 44, 24);
    hsm_sim::Header sh;
    sh.msg_type = server_message_type('Y');
    sh.opcode = 1;
    sh.sess_handle = session;
    sh.in_len = static_cast<uint16_t>(body.size());
    sh.out_len = 24;
    ParseError err;
    const auto c = parse_plain_command(sh, body, err);
    if (!c) return 0;
    const Reply r = node.run(*c, Origin{1, 0});
    return r.code == 0 && r.data.size() >= 24 ? orv::get_be64(r.data.data() + 16) : 0;
  }

  // An AES key that may encrypt, decrypt, wrap, unwrap, derive and sign: a token or a session key.
  uint64_t key(bool token) {
    std::vector<uint8_t> t;
    orv::WireWriter w(t);
    auto rec = [&](uint32_t type, std::string_view v) { w.u32be(type).u32be(static_cast<uint32_t>(v.size())).raw(v.data(), v.size()); };
    rec(0x0, "4\n");
    rec(0x100, "31\n");
    rec(0x161, "32\n");
    rec(0x1, token ? "1\n" : "0\n");
    for (uint32_t flag : {0x104u, 0x105u, 0x106u, 0x107u, 0x108u, 0x10Cu})
      rec(flag, std::string_view("1\0", 2));
    rec(0x103, std::string_view("0\0", 2));
    std::vector<uint8_t> in;
    orv::WireWriter c(in);
    c.zeros(12).u32be(session).u32be(4u << 8).u32be(0x1080);
    c.u32be(0).u32be(11).u32be(static_cast<uint32_t>(t.size() + 12)).bytes(t);
    const Reply r = node.run(fuzz::cmd(op::kGenerateKey, in, 24), Origin{1, 0});
    return r.code == 0 && r.data.size() >= 24 ? orv::get_be64(r.data.data() + 16) : 0;
  }

  bool holds_all() {
    bool all = true;
    node.inspect([&](NodeState& st) {
      keys::KeyStore& ks = keys::KeyStore::of(st);
      for (const auto* list : {&victim, &own, &tokens})
        for (uint64_t k : *list) all = all && ks.find(k) != nullptr && !ks.find(k)->tombstoned;
      ks.start_command();
      const auto app = sym::app_of(st, session);
      sym::ContextStore& cs = sym::ContextStore::of(st);
      for (uint64_t c : {victim_ctx, own_ctx}) all = all && app && c != 0 && cs.get(*app, c).has_value();
      cs.start_command();
    });
    return all;
  }
};

// The daemon's side: the resource tracker with the sender's application and the victim's.
struct Daemon {
  uint32_t sender = 0, victim = 0;  // session handles
  uint16_t sender_app = 0, victim_app = 0;
  uint16_t sender_ctx = 0, victim_ctx = 0;  // the daemon's ids of their contexts (0: none)
  static uint32_t session_of(uint16_t* app_out) {
    uint16_t app = 0, sess = 0;
    if (create_app(&app) != 0 || app_init(app) != 0 || create_session(&sess) != 0 || open_session(app, sess) != 0 ||
        session_mark_privilege_app_sessions(app) != 0)
      abort();
    *app_out = app;
    return static_cast<uint32_t>(app) << 14 | sess;
  }
  Daemon() {
    sender = session_of(&sender_app);
    victim = session_of(&victim_app);
  }
};

void discard_log(const char*, void*) {}

Server* g_server = nullptr;
Daemon* g_daemon = nullptr;

// (Re)makes every key on the node and records the session keys in the tracker, on node 0. A node
// an earlier input changed so much that it makes no keys (its session closed, its policies set)
// is replaced by a new one.
bool try_make_keys() {
  Server& s = *g_server;
  Daemon& d = *g_daemon;
  for (uint64_t k : s.victim) (void)clear_sess_key(k, 0, d.victim, d.victim_app);
  for (uint64_t k : s.own) (void)clear_sess_key(k, 0, d.sender, d.sender_app);
  s.victim.clear();
  s.own.clear();
  s.node.inspect([](NodeState& st) { keys::KeyStore::of(st).zeroise(); });
  const std::vector<uint64_t> victim = {s.key(false), s.key(false)};
  const std::vector<uint64_t> own = {s.key(false), s.key(false)};
  const std::vector<uint64_t> tokens = {s.key(true), s.key(true)};
  for (const auto* list : {&victim, &own, &tokens})
    for (uint64_t k : *list)
      if (k == 0) return false;
  for (uint64_t k : victim)
    if (new_sesskey(d.victim, k, 0) != 0) abort();
  s.victim = victim;
  for (uint64_t k : own)
    if (new_sesskey(d.sender, k, 0) != 0) abort();
  s.own = own;
  s.tokens = tokens;
  // A context of each application's on the node, recorded for it.
  for (auto [id, session] : {std::pair{&d.victim_ctx, d.victim}, std::pair{&d.sender_ctx, d.sender}}) {
    if (*id != 0) (void)take_ctx(*id, session, nullptr, nullptr);
    *id = 0;
  }
  s.victim_ctx = s.context();
  s.own_ctx = s.context();
  if (s.victim_ctx == 0 || s.own_ctx == 0) return false;
  if (new_ctx_for_request(d.victim, nullptr, s.victim_ctx, 0, ctx_owner{1, 1}, 256, 1024, &d.victim_ctx) != 0 ||
      new_ctx_for_request(d.sender, nullptr, s.own_ctx, 0, ctx_owner{2, 1}, 256, 1024, &d.sender_ctx) != 0)
    abort();
  return true;
}

void make_keys() {
  if (try_make_keys()) return;
  delete g_server;
  g_server = new Server();
  if (!try_make_keys()) abort();
}

[[noreturn]] void violated(const request_plan& p, const char* what, uint64_t key) {
  std::fprintf(stderr, "%s: %s (type %u, class 0x%x, opcode 0x%x), key 0x%llx\n", what, p.row->name, p.row->msg_type,
               p.row->command_type, p.row->opcode, static_cast<unsigned long long>(key));
  abort();
}

// The end of a command's fixed part: its keys, its session header, the least its row reads.
size_t fixed_part(const request_plan& p) {
  size_t end = p.row != nullptr ? p.row->layout.min : 0;
  if (p.row != nullptr && p.row->session) end = std::max<size_t>(end, 20);
  for (int i = 0; i < p.keys.count; ++i)
    if (p.keys.at[i].offset != kRequestBufferKeyField) end = std::max(end, p.keys.at[i].offset + p.keys.at[i].width);
  return end;
}

// Changes the length fields of a request body (request buffer, descriptors, input data) as `how`
// says: the data length lowered (by 1, by 8, to `fixed`, to `arg` modulo it) with the inputs
// left as they are, or cut to match; or `arg` % 64 + 1 input bytes added after the data length,
// zeros or `filler` over and over. Some inputs change nothing.
void mutate_lengths(std::vector<uint8_t>& body, uint8_t how, uint8_t arg, size_t fixed, uint64_t filler) {
  if (body.size() < 40) return;
  const size_t incnt = body[1], outcnt = body[2];
  const size_t data_at = 40 + 6 * (incnt + outcnt);
  if (incnt == 0 || incnt > 32 || outcnt > 32 || data_at > body.size()) return;
  const size_t dlen = le16_at(body.data() + 8);
  size_t lowered = dlen;
  switch (how % 8) {
    case 2: lowered = dlen == 0 ? 0 : arg % dlen; break;
    case 3: lowered = dlen >= 1 ? dlen - 1 : dlen; break;
    case 4: lowered = dlen >= 8 ? dlen - 8 : dlen; break;
    case 5: lowered = fixed < dlen ? fixed : dlen; break;
    case 6: {
      // More input after the data length: the last input buffer grows.
      const size_t n = (arg & 0x3F) + 1u;
      uint8_t* last = body.data() + 40 + 6 * (incnt - 1) + 4;
      if (le16_at(last) + n > 0xFFFF) return;
      orv::put_le16(last, static_cast<uint16_t>(le16_at(last) + n));
      const size_t at = body.size();
      body.resize(at + n, 0);
      if (arg & 0x80)
        for (size_t o = 0; o < n; ++o) body[at + o] = static_cast<uint8_t>(filler >> (8 * (7 - o % 8)));
      return;
    }
    case 7: {
      // A shorter command whose sizes agree: the data and the last input buffers cut to it.
      const size_t cut = arg % 3 == 0 ? 1 : arg % 3 == 1 ? 8 : (fixed < dlen ? dlen - fixed : 0);
      if (cut == 0 || cut > dlen || body.size() - data_at < cut) return;
      size_t left = cut;
      for (size_t i = incnt; i-- > 0 && left > 0;) {
        uint8_t* size = body.data() + 40 + 6 * i + 4;
        const size_t take = std::min<size_t>(left, le16_at(size));
        orv::put_le16(size, static_cast<uint16_t>(le16_at(size) - take));
        left -= take;
      }
      body.resize(body.size() - cut);
      orv::put_le16(body.data() + 8, static_cast<uint16_t>(dlen - cut));
      return;
    }
    default: return;
  }
  orv::put_le16(body.data() + 8, static_cast<uint16_t>(lowered));
}

// The rows the daemon passes on to one server (the others it answers itself).
std::vector<const command_row*> forwarded_rows() {
  std::vector<const command_row*> out;
  for (const command_row& r : command_rows())
    if (r.handling == command_handling::forward || r.handling == command_handling::cluster) out.push_back(&r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qyv_log_set_writer(discard_log, nullptr);
  init_rsrc();
  g_server = new Server();
  g_daemon = new Daemon();
  make_keys();
  return 0;
}

// The client library's requests (header and body).
struct LibraryRequest {
  const char* bytes;
  size_t len;
};
constexpr LibraryRequest kLibraryRequests[] = {
#include "library_requests.inc"
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const command_row*> rows = forwarded_rows();
  if (size < 8 || size > 4096) return 0;
  if (!g_server->holds_all()) make_keys();
  Server& s = *g_server;
  orv::WireReader in(data, size);
  uint8_t pick = 0, field = 0, dma = 0, cpick = 0, lengths = 0, larg = 0;
  uint16_t p1 = 0, p2 = 0;
  (void)in.u8(pick);
  (void)in.u8(field);
  (void)in.u16le(p1);
  (void)in.u16le(p2);
  (void)in.u8(dma);
  (void)in.u8(cpick);
  (void)in.u8(lengths);
  (void)in.u8(larg);
  const std::span<const uint8_t> rest = in.rest();
  // The keys an input can name, and the handles it may write for them.
  const std::vector<uint64_t> pool = {s.victim[0], s.victim[1], s.own[0], s.own[1], s.tokens[0], s.tokens[1]};
  const auto handle_for = [&](uint8_t which, uint8_t bits) {
    const uint64_t k = pool[which % pool.size()];
    const uint64_t number = k & ((uint64_t{1} << 27) - 1);
    switch (bits % 4) {
      case 0: return k;
      case 1: return number;
      case 2: return number | (uint64_t{31} << 27);
      default: return number ^ kSessionBit;
    }
  };

  // The contexts an input can name in the context field.
  const uint64_t victim_number = context_number(g_daemon->victim_ctx), own_number = context_number(g_daemon->sender_ctx);
  const uint64_t contexts[] = {own_number, own_number, victim_number, s.victim_ctx, s.own_ctx, own_number + 16,
                               victim_number | (uint64_t{1} << 63), 0};
  const uint64_t named_context = contexts[cpick % std::size(contexts)];

  qyv_msg_fixed h{};
  std::vector<uint8_t> body;
  if (pick < 0xC0) {
    // A request of the library: every key position gets the key the input picks (below); then
    // the input's edits, pairs of (8-byte slot of the command, key) and its message type.
    // Mostly one that names keys.
    static const std::vector<size_t> keyed = [] {
      std::vector<size_t> v;
      for (size_t i = 0; i < std::size(kLibraryRequests); ++i) {
        const auto* m = reinterpret_cast<const uint8_t*>(kLibraryRequests[i].bytes);
        qyv_msg_fixed lh{};
        request_plan lp;
        if (kLibraryRequests[i].len >= 56 + 40 && vorlin::wire::parse_header(m, kLibraryRequests[i].len, lh) &&
            plan_request(lh, m + 56, kLibraryRequests[i].len - 56, &lp) == plan_status::ok && lp.keys.count > 0)
          v.push_back(i);
      }
      return v;
    }();
    const size_t n = size_t{pick} << 8 | field;
    const LibraryRequest& lr =
        kLibraryRequests[(dma & 8) || keyed.empty() ? n % std::size(kLibraryRequests) : keyed[n % keyed.size()]];
    const auto* m = reinterpret_cast<const uint8_t*>(lr.bytes);
    if (!vorlin::wire::parse_header(m, lr.len, h) || lr.len < 56 + 40) return 0;
    body.assign(m + 56, m + lr.len);
    static constexpr uint8_t kTypes[] = {'V', 'W', 'X', 'Y', 'q'};
    if ((dma & 0x60) == 0x60) h.msg_type = kTypes[p2 % std::size(kTypes)];
    // The library put the caller's key arguments (library_requests.h's K1, K2, K3) where the
    // command carries keys: each becomes a key of the node the input picks, wherever it sits.
    constexpr uint64_t kArgs[] = {0x01230011, 0x01230022, 0x01230033};
    for (size_t a = 0; a < std::size(kArgs); ++a) {
      const uint64_t k = handle_for(static_cast<uint8_t>(p1 >> (4 * a)), static_cast<uint8_t>(p2 >> (4 * a)));
      for (size_t at = 40; at + 8 <= body.size(); ++at) {
        if (orv::get_be64(body.data() + at) == kArgs[a]) orv::put_be64(body.data() + at, k);
        else if (orv::get_be32(body.data() + at) == kArgs[a] && at + 8 <= body.size()) orv::put_be32(body.data() + at, static_cast<uint32_t>(k));
      }
      if (orv::get_le64(body.data() + 32) == kArgs[a]) orv::put_le64(body.data() + 32, k);
    }
    request_plan base;
    (void)plan_request(h, body.data(), body.size(), &base);
    const size_t cmd_at = base.command_at != 0 ? base.command_at : 40 + 6 * (size_t{body[1]} + body[2]);
    for (size_t i = 0; i + 1 < rest.size() && cmd_at < body.size(); i += 2) {
      const size_t at = cmd_at + size_t{rest[i]} * 8 % (body.size() - cmd_at);
      if (at + 8 <= body.size()) orv::put_be64(body.data() + at, handle_for(rest[i + 1], rest[i + 1] >> 4));
    }
    // The library's context (library_requests.h's kContext) becomes one the input picks; a
    // request of none gets one now and then.
    if (orv::get_le64(body.data() + kContextField) != 0 || (cpick & 0x80)) orv::put_le64(body.data() + kContextField, named_context);
    pick = 0;  // its key positions get keys like a request of a row
  } else if (pick < 0xF0) {
    // A request of a row: one input with the command, one output, sizes that agree.
    const command_row& row = *rows[pick % rows.size()];
    std::vector<uint8_t> cmd(rest.begin(), rest.end());
    for (size_t o = 0; o + 8 <= cmd.size(); o += 8)
      if (cmd[o] == 0xFE) orv::put_be64(cmd.data() + o, handle_for(cmd[o + 1], cmd[o + 2]));
    h.msg_type = row.msg_type;
    h.opcode = static_cast<uint16_t>(row.opcode | (row.dma && (dma & 1) ? 0x80 : 0));
    // Modes and lengths the layouts read, or the input's own.
    static constexpr uint16_t kParams[] = {0, 16, 32, 8, 9, 10, 11, 7, 0x8000, 0x8003, 32 << 8, 48 << 8, 66 << 8};
    if ((dma >> 1) & 1) p1 = kParams[p1 % std::size(kParams)];
    if ((dma >> 2) & 1) p2 = kParams[p2 % std::size(kParams)];
    body.assign(40 + 12, 0);
    body[1] = 1;
    body[2] = 1;
    orv::put_le16(body.data() + 4, p1);
    orv::put_le16(body.data() + 6, p2);
    orv::put_le16(body.data() + 8, static_cast<uint16_t>(cmd.size()));
    orv::put_le16(body.data() + 10, 4096);
    orv::put_le16(body.data() + 12, row.command_type);
    const uint64_t key_field = (field & 0x80) ? handle_for(field, field >> 3) : 0;
    orv::put_le64(body.data() + 32, key_field);
    orv::put_le64(body.data() + kContextField, named_context);
    orv::put_le16(body.data() + 40 + 4, static_cast<uint16_t>(cmd.size()));
    body[46] = 1;
    orv::put_le16(body.data() + 46 + 4, 4096);
    body.insert(body.end(), cmd.begin(), cmd.end());
  } else {
    // Raw: any message type, opcode and body.
    static constexpr uint8_t kTypes[] = {'V', 'W', 'X', 'Y', 'q', 'r', 's', 'U'};
    h.msg_type = kTypes[field % sizeof kTypes];
    h.opcode = p1;
    body.assign(rest.begin(), rest.end());
  }
  h.sess_handle = g_daemon->sender;
  // The length fields, of a request of the library or of a row.
  if (pick < 0xF0) {
    request_plan before;
    const size_t fixed = plan_request(h, body.data(), body.size(), &before) == plan_status::ok ? fixed_part(before) : 0;
    mutate_lengths(body, lengths, larg, fixed, handle_for(larg, static_cast<uint8_t>(larg >> 2)));
  }
  h.in_len = static_cast<uint16_t>(body.size());

  // The daemon: the table, then the session-key rule for the sender. A request of a row gets the
  // keys the input picks at the positions the row has (slots marked 0xFE hold others).
  request_plan plan;
  if (plan_request(h, body.data(), body.size(), &plan) != plan_status::ok) return 0;
  if (pick < 0xF0 && !(dma & 0x10)) {
    for (int i = 0; i < plan.keys.count; ++i) {
      const key_position& p = plan.keys.at[i];
      const uint8_t which = static_cast<uint8_t>(dma >> 3) + static_cast<uint8_t>(3 * i);
      const uint64_t k = (dma & 0x80) && i == 0 ? 0 : handle_for(which, static_cast<uint8_t>(field + i));
      if (p.offset == kRequestBufferKeyField)
        orv::put_le64(body.data() + 32, k);
      else if (p.width == 4)
        orv::put_be32(body.data() + plan.command_at + p.offset, static_cast<uint32_t>(k));
      else
        orv::put_be64(body.data() + plan.command_at + p.offset, k);
    }
    if (plan_request(h, body.data(), body.size(), &plan) != plan_status::ok) return 0;
  }
  // The request buffer's key field, as the input says: as it is, empty, repeating the command's
  // first key, or a key the input picks.
  if (pick < 0xF0 && ((lengths >> 3) & 3) != 0) {
    uint64_t field_key = 0;
    if (((lengths >> 3) & 3) == 2) {
      for (int i = 0; i < plan.keys.count && field_key == 0; ++i)
        if (plan.keys.at[i].offset != kRequestBufferKeyField) field_key = plan.keys.handle[i];
    } else if (((lengths >> 3) & 3) == 3) {
      field_key = handle_for(static_cast<uint8_t>(larg >> 1), static_cast<uint8_t>(larg >> 5));
    }
    orv::put_le64(body.data() + 32, field_key);
    if (plan_request(h, body.data(), body.size(), &plan) != plan_status::ok) return 0;
  }
  if (plan.row->handling != command_handling::forward && plan.row->handling != command_handling::cluster) return 0;
  bool judged[kMaxKeyPositions] = {};
  int node = -1;
  uint64_t pinned = 0;
  if (own_session_keys(h.sess_handle, plan.keys, &node, &pinned) != 0) return 0;
  const bool cluster = plan.row->handling == command_handling::cluster;
  if ((cluster || node == -1) && foreign_session_keys(h.sess_handle, plan.keys, -1, judged) != 0) return 0;
  if (!cluster && node != -1 && foreign_session_keys(h.sess_handle, plan.keys, node, judged) != 0) return 0;
  // Forwarded: every key position of the row was judged.
  for (int i = 0; i < plan.keys.count; ++i)
    if (!judged[i]) violated(plan, "a key position the rule did not judge", 0);
  // A request for one server forwards only the sender's own session keys there and the numbers the
  // node answers as its token objects (the daemon asks it about any other number, and refuses
  // the request when it is none); a command that runs on every server waits in the creation gate.
  if (!cluster || is_key_create_opcode(h.opcode))
    for (int i = 0; i < plan.keys.count; ++i) {
      const uint64_t k = plan.keys.handle[i];
      if (k == 0 || is_session_key_on_node(k, h.sess_handle, 0) == 1) continue;
      bool token = false;
      for (uint64_t t : s.tokens) token = token || (t & kNumber) == (k & kNumber);
      if (!token) return 0;
    }
  // A key in the request buffer's key field that the command does not read is refused.
  if (plan.key_field_unread) return 0;

  // The context: one of the sender's own on this server (the only one here), which the daemon
  // puts in by the node's handle; a release takes it out of the record.
  int ctx_node = -1;
  uint64_t ctx_actual = 0;
  if (!own_context(h.sess_handle, plan, &ctx_node, &ctx_actual)) return 0;
  if (ctx_node != -1) {
    if (ctx_node != 0) violated(plan, "a context of a server that does not hold it", ctx_actual);
    if (plan.ctx == context_use::frees) {
      if (!take_ctx(context_id_of(plan.ctx_handle), h.sess_handle, nullptr, nullptr)) return 0;
      g_daemon->sender_ctx = 0;
    }
    orv::put_le64(body.data() + kContextField, ctx_actual);
  }
  if (ctx_actual == s.victim_ctx) violated(plan, "the daemon put in the other application's context", ctx_actual);

  // The server runs what the packet carries: the daemon names its channel's session where the
  // row has one, builds the packet from the body, and the server takes its command from the
  // packet (the first dlen input bytes, in one fragment or two).
  if (plan.row->session) orv::put_be32(body.data() + plan.command_at + 12, s.session);
  static std::vector<uint8_t> packet(orv::kE2eMaxPacket);
  orv::E2ePacketSizes sizes;
  if (orv::prepare_packet_data(body, server_message_type(h.msg_type), h.opcode, packet, s.session, sizes) != 0) return 0;
  ParseError err;
  const auto sent = parse_packet(std::span<const uint8_t>(packet).first(sizes.total_len), err);
  if (!sent) return 0;
  const Reply r = s.node.run(sent->cmd, Origin{1, 0});
  // Every key the node looked up sits at a position of the row, and none is the victim's.
  for (uint64_t k : r.keys) {
    bool named = false;
    for (int i = 0; i < plan.keys.count; ++i) named = named || (plan.keys.handle[i] & kNumber) == (k & kNumber);
    if (!named) violated(plan, "the node looked up a key at no position of the row", k);
    for (uint64_t v : s.victim)
      if ((v & kNumber) == (k & kNumber)) violated(plan, "the node looked up the other application's key", k);
  }
  // Every context it worked in is the one the daemon put in (an allocation also names the new
  // one); none is the other application's, and a command that names none works in none.
  for (uint64_t used : r.contexts) {
    if (used == s.victim_ctx) violated(plan, "the node worked in the other application's context", used);
    if (plan.ctx == context_use::none) violated(plan, "a command that names no context worked in one", used);
    if (used != ctx_actual && plan.ctx != context_use::allocates)
      violated(plan, "the node worked in a context the daemon did not put in", used);
  }
  return 0;
}
