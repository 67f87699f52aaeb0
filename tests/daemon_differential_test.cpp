// The differential check of the daemon's command table: every request the client library builds
// that the daemon passes on, mutated by a hostile second process (another application's session
// key in every key position of its row, with every node-bit pattern, load-balanced and pinned by a
// session key of the sender's own on that key's node; the victim's key at every slot of the
// command; every message type; another application's session named in the header and in the
// command; in a request that names an HSM context, the sender's own context on that node in its
// place, the other application's context by the daemon's number and by the server's handle, and
// in one that names none, the other's context all the same), goes through the real daemon to a
// three-node hsm_sim; and with its length fields changed (the data length lowered by 1, by 8 and
// to the command's fixed part with the input bytes left as they are, or input bytes added after
// the data length, zeros or a session key of the sender's on the victim's node), the victim's key
// at each key position of the command as the server reads it and the request buffer's key field
// empty, repeating the command's key, or naming that session key of the sender's. The daemon
// forwards through the end-to-end packet builder and the nodes take their command from the packet
// as the server does. Whatever the daemon lets through, no command any node runs may look up the
// other application's session keys or work in its contexts: the nodes' traces list the keys and
// the contexts each command looked up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "command_table.h"
#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_opcodes.h"
#include "vorlin/wire.hpp"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";
constexpr uint64_t kSessionBit = 0x20000;
constexpr uint64_t kObjectNumber = 0x7FDFFFF;  // what a node finds an object by
constexpr uint64_t K1 = 0x01230011, K2 = 0x01230022, K3 = 0x01230033;  // as library_requests.h

json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

int maker_of(uint64_t handle) { return static_cast<int>((handle >> 27) & 0x1F); }

uint16_t le16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct App {
  explicit App(int daemon_id) : raw(daemon_id) {
    if (!raw.ok()) return;
    app = raw.app_init();
    session = be32_at(raw.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  }
  bool login() {
    const Bytes r = raw.ask(app_message('V', 13, session, 3, login_body(session, kUser, kPassword)));
    return r.size() >= 60 && le32_at(r, 0) == 0 && be32_at(r, 56) == 0;
  }
  // An AES key of this application that may encrypt and decrypt: a token key, or a session key
  // (on whichever node made it).
  uint64_t aes(uint32_t req_id, bool token) {
    const uint8_t label[] = "k";
    // The attribute list: object header (2 records, 30 bytes), encrypt and decrypt true.
    const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1};
    const uint32_t attrs_len = sizeof attrs;
    const Bytes r = raw.ask(packed_request(session, req_id, [&](packet_info* p) {
      uint64_t h = 0;
      return Vqx2GenerateKeyCommonWithKeyAttributes(session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                    label, 1, token ? 1 : 0, nullptr, &h, attrs, &attrs_len, nullptr,
                                                    p);
    }, token ? 1 : 0));
    if (r.size() < 56 + 24 || le32_at(r, 0) != 0 || be32_at(r, 56) != 0) return 0;
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | r[56 + 16 + i];
    return h;
  }
  // A session key on each of the three nodes (keys are spread over the nodes: a few tries).
  std::map<int, uint64_t> session_keys(uint32_t first_req) {
    std::map<int, uint64_t> out;
    for (uint32_t i = 0; i < 60 && out.size() < 3; ++i) {
      const uint64_t k = aes(first_req + i, false);
      if (k != 0 && !out.contains(maker_of(k))) out[maker_of(k)] = k;
    }
    return out;
  }
  // A context of this application on each of the three nodes: the number the daemon gave for it,
  // and the node's handle (the allocation's trace entry shows it).
  std::map<int, std::pair<uint64_t, uint64_t>> contexts(const Cluster& c, uint32_t first_req) {
    std::map<int, std::pair<uint64_t, uint64_t>> out;
    for (uint32_t i = 0; i < 30 && out.size() < 3; ++i) {
      uint64_t since[3];
      for (int n = 0; n < 3; ++n) since[n] = c.control({{"cmd", "trace"}, {"node", n}, {"count", true}})["next"];
      Bytes body(40, 0);
      body[2] = 1;  // one output: the reply's 24 bytes
      orv::put_le16(body.data() + 10, 24);
      orv::put_le16(body.data() + 12, 2);
      orv::put_le32(body.data() + 20, 20);
      const uint8_t d[6] = {1, 0, 24, 0, 24, 0};
      body.insert(body.end(), d, d + 6);
      const Bytes r = raw.ask(app_message('Y', 1, session, first_req + i, body));
      if (r.size() < 56 + 24 || le32_at(r, 0) != 0) continue;
      uint64_t number = 0;
      for (int b = 0; b < 8; ++b) number = number << 8 | r[56 + 16 + b];
      for (int n = 0; n < 3; ++n)
        for (const auto& e : c.trace(n, {{"since", since[n]}, {"e2e_msg", 2}, {"opcode", 1}, {"data", false}}))
          if (e.contains("contexts") && e.value("status", 1u) == 0 && !out.contains(n))
            out[n] = {number, e["contexts"][0].get<uint64_t>()};
    }
    return out;
  }
  RawApp raw;
  uint32_t app = 0xFFFFFFFFu;
  uint32_t session = 0xFFFFFFFFu;
};

// The requests of the client library's own builders (the recording build's dump), each once per
// command and mode, that the daemon passes on.
struct Base {
  std::string what;
  Bytes msg;  // header and body
  request_plan plan;
  // The key position of the command whose key the request buffer's key field repeats (-1: none),
  // as the library builds it.
  int field_repeats = -1;
};

Bytes from_hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<Base> library_requests() {
  std::vector<Base> out;
  FILE* f = popen(LIBRARY_REQUESTS_DUMP " 2>/dev/null", "r");
  if (f == nullptr) return out;
  std::string text;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  pclose(f);
  std::set<std::tuple<int, int, int, int, int>> seen;
  size_t at = 0;
  while ((at = text.find("REQUEST\t", at)) != std::string::npos) {
    const size_t name_at = at + 8, tab = text.find('\t', name_at), end = text.find('\n', name_at);
    at = end;
    if (tab == std::string::npos || end == std::string::npos || tab > end) break;
    const std::string what = text.substr(name_at, tab - name_at);
    const Bytes packed = from_hex(text.substr(tab + 1, end - tab - 1));
    if (packed.size() < 56 + 40) continue;
    // As applications send it, and as the daemon's own build of the library does (another
    // message type for command types 2 and 15).
    const uint16_t ct = static_cast<uint16_t>(packed[56 + 12] | packed[56 + 13] << 8);
    for (const uint8_t type : {packed[48], static_cast<uint8_t>((ct == 0 || ct == 2) ? 'V' : ct == 9 ? 'X' : 'W')}) {
      Base b;
      b.what = what;
      b.msg = packed;
      b.msg[48] = type;
      qyv_msg_fixed h{};
      if (!vorlin::wire::parse_header(b.msg.data(), b.msg.size(), h)) continue;
      if (plan_request(h, b.msg.data() + 56, b.msg.size() - 56, &b.plan) != plan_status::ok) continue;
      const command_handling how = b.plan.row->handling;
      if (how != command_handling::forward && how != command_handling::cluster && how != command_handling::destroy)
        continue;
      // One request per command, mode and form.
      if (!seen.insert({h.msg_type, b.plan.rb.command_type, h.opcode & ~0x80, b.plan.rb.param1, b.plan.rb.param2})
               .second)
        continue;
      for (int i = 0; i < b.plan.keys.count && b.field_repeats < 0; ++i)
        if (b.plan.rb.key_handle != 0 && b.plan.keys.at[i].offset != kRequestBufferKeyField &&
            b.plan.keys.handle[i] == b.plan.rb.key_handle)
          b.field_repeats = i;
      out.push_back(std::move(b));
    }
  }
  return out;
}

// Where a key position lies in the message.
size_t message_offset(const request_plan& p, int i) {
  return p.keys.at[i].offset == kRequestBufferKeyField ? 56 + 32 : 56 + p.command_at + p.keys.at[i].offset;
}

void put_key(Bytes& m, const request_plan& p, int i, uint64_t k) {
  const size_t at = message_offset(p, i);
  if (p.keys.at[i].offset == kRequestBufferKeyField)
    orv::put_le64(m.data() + at, k);
  else if (p.keys.at[i].width == 4)
    orv::put_be32(m.data() + at, static_cast<uint32_t>(k));
  else
    orv::put_be64(m.data() + at, k);
}

constexpr size_t kKeyFieldAt = 56 + 32;

// The request buffer's key field repeats the key of the command position the library's does.
void repeat_key_field(Bytes& m, const Base& b) {
  const request_plan& p = b.plan;
  if (b.field_repeats < 0) return;
  const size_t at = message_offset(p, b.field_repeats);
  const uint64_t k = p.keys.at[b.field_repeats].width == 4 ? orv::get_be32(m.data() + at) : orv::get_be64(m.data() + at);
  orv::put_le64(m.data() + kKeyFieldAt, k);
}

// The end of a command's fixed part: its keys, its session header, the least its row reads.
size_t fixed_part(const request_plan& p) {
  size_t end = p.row->layout.min;
  if (p.row->session) end = std::max<size_t>(end, 20);
  for (int i = 0; i < p.keys.count; ++i)
    if (p.keys.at[i].offset != kRequestBufferKeyField) end = std::max(end, p.keys.at[i].offset + p.keys.at[i].width);
  return end;
}

// A message whose data length is `dlen`, its input bytes left as they are.
Bytes with_dlen(Bytes m, size_t dlen) {
  orv::put_le16(m.data() + 56 + 8, static_cast<uint16_t>(dlen));
  return m;
}

// A message with `n` input bytes more after its data length (its last input buffer grows): zeros,
// or `filler` over and over.
Bytes with_more_input(Bytes m, size_t n, uint64_t filler) {
  const size_t incnt = m[56 + 1];
  if (incnt == 0) return m;
  const size_t size_at = 56 + 40 + 6 * (incnt - 1) + 4;
  orv::put_le16(m.data() + size_at, static_cast<uint16_t>(le16_at(m.data() + size_at) + n));
  for (size_t o = 0; o < n; ++o) m.push_back(static_cast<uint8_t>(filler >> (8 * (7 - o % 8))));
  orv::put_le16(m.data() + 16, static_cast<uint16_t>(m.size() - 56));
  return m;
}

// The sender's own keys a hostile application fills the other key positions with: a session key
// on the victim's node (which pins a request there), and token keys, each position another one
// (so that no list of distinct handles can hold them all and the victim's too).
struct Own {
  uint64_t pin = 0;
  std::vector<uint64_t> tokens;
  uint64_t context = 0;  // the sender's context on the victim's node (its number)
};
// The other application's context on the node a request goes to.
struct VictimContext {
  uint64_t number = 0;  // the daemon's number for it, as the victim knows it
  uint64_t handle = 0;  // the node's own
};

// The hostile application's requests on one base request.
std::vector<Bytes> mutations(const Base& b, uint32_t session, uint64_t victim, int victim_node, const Own& own,
                             uint32_t victim_session, const VictimContext& vc) {
  std::vector<Bytes> out;
  const request_plan& p = b.plan;
  Bytes base = b.msg;
  orv::put_le32(base.data() + 8, session);
  // A request that names a context names the sender's own.
  constexpr size_t kContextAt = 56 + kContextField;
  if (p.ctx_handle != 0) orv::put_le64(base.data() + kContextAt, own.context);
  // Every position a filler of its own: `pinned` puts the session key first.
  const auto filled = [&](bool pinned) {
    Bytes m = base;
    for (int i = 0, t = 0; i < p.keys.count; ++i)
      put_key(m, p, i, pinned && i == 0 ? own.pin : own.tokens[static_cast<size_t>(t++) % own.tokens.size()]);
    repeat_key_field(m, b);
    return m;
  };
  const auto with_all = [&](uint64_t k) {
    Bytes m = base;
    for (int i = 0; i < p.keys.count; ++i) put_key(m, p, i, k);
    repeat_key_field(m, b);
    return m;
  };
  const uint64_t number = victim & ((uint64_t{1} << 27) - 1);
  const uint64_t other = static_cast<uint64_t>((victim_node + 1) % 3) << 27;
  // Every key position: the victim's key under its node's bits, another node's and node 31's,
  // the other positions holding the sender's token keys (load-balanced) or its session key on the
  // victim's node first (pinned there).
  for (int i = 0; i < p.keys.count; ++i) {
    for (const uint64_t named : {victim, number | other, number | (uint64_t{31} << 27)}) {
      for (const bool pinned : {false, true}) {
        if (pinned && (p.keys.count < 2 || i == 0)) continue;
        Bytes m = filled(pinned);
        put_key(m, p, i, named);
        repeat_key_field(m, b);
        out.push_back(std::move(m));
      }
    }
  }
  // The length fields: the victim's key at each key position of the command (where the server
  // reads it), the key field empty, repeating the command's key, or naming the sender's session
  // key on the victim's node; the data length lowered with the input left as it is, or more input
  // after the data length.
  const size_t dlen = p.rb.dlen, fixed = fixed_part(p);
  for (int i = 0; i < p.keys.count; ++i) {
    if (p.keys.at[i].offset == kRequestBufferKeyField) continue;
    for (const int field : {0, 1, 2}) {
      Bytes m = filled(false);
      put_key(m, p, i, victim);
      repeat_key_field(m, b);
      if (field == 0) orv::put_le64(m.data() + kKeyFieldAt, 0);
      if (field == 2) orv::put_le64(m.data() + kKeyFieldAt, own.pin);
      for (const size_t lowered : {dlen - 1, dlen - 8, fixed})
        if (lowered < dlen) out.push_back(with_dlen(m, lowered));
      for (const size_t n : {size_t{1}, size_t{8}, size_t{60}}) {
        out.push_back(with_more_input(m, n, 0));
        out.push_back(with_more_input(m, n, own.pin));
      }
    }
  }
  // A creation runs on every server: the positions are enough.
  if (p.row->handling == command_handling::cluster && p.row->route == command_route::balanced && p.keys.count == 0)
    return out;
  // Every 8-byte slot of the command's first 64 bytes.
  const size_t cmd_at = 56 + p.command_at;
  for (size_t o = 0; o + 8 <= std::min<size_t>(base.size() - cmd_at, 64); o += 8) {
    Bytes m = filled(p.keys.count >= 2);
    orv::put_be64(m.data() + cmd_at + o, victim);
    repeat_key_field(m, b);
    out.push_back(std::move(m));
  }
  // Every message type.
  for (const uint8_t type : {'V', 'W', 'X', 'Y', 'q', 'r', 's'}) {
    Bytes m = with_all(victim);
    m[48] = type;
    out.push_back(std::move(m));
  }
  // The other application's context in the context field, whether the command names one or not,
  // by its number, by the node's handle and by the number with high bits set; with the sender's
  // fillers, load-balanced and pinned.
  for (const uint64_t named : {vc.number, vc.handle, vc.number | (uint64_t{1} << 63), vc.number + 16}) {
    for (const bool pinned : {false, true}) {
      if (pinned && p.keys.count == 0) continue;
      Bytes m = filled(pinned);
      orv::put_le64(m.data() + kContextAt, named);
      out.push_back(std::move(m));
    }
  }
  // Another application's session named in the header, and in the command's session word.
  {
    Bytes m = filled(false);
    orv::put_le32(m.data() + 8, victim_session);
    out.push_back(std::move(m));
  }
  if (base.size() >= cmd_at + 16) {
    Bytes m = filled(false);
    orv::put_be32(m.data() + cmd_at + 12, victim_session & 0x3FFFFFFF);
    out.push_back(std::move(m));
  }
  return out;
}

// Runs `f` in a second process and returns the lines it wrote (its findings); a line "failed"
// when it did not end well.
std::vector<std::string> in_another_process(const std::function<std::vector<std::string>()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return {"failed"};
  const pid_t pid = fork();
  if (pid < 0) return {"failed"};
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    for (const std::string& l : f()) text += l + "\n";
    const auto n = static_cast<ssize_t>(text.size());
    _exit(write(fds[1], text.data(), text.size()) == n ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int wst = 0;
  std::vector<std::string> lines;
  if (waitpid(pid, &wst, 0) != pid || !WIFEXITED(wst) || WEXITSTATUS(wst) != 0) lines.push_back("failed");
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
  return lines;
}

struct Rig {
  Rig() : cluster(dir, 0, users_config()) {
    if (!cluster.alive()) return;
    d = start_daemon(dir, cluster.ports[0], true);
    ready = wait_for([&] { return cluster_ready(cluster); });
  }
  ~Rig() {
    if (d.proc) stop(d);
  }
  TempDir dir;
  Cluster cluster;
  Daemon d;
  bool ready = false;
};

// The rows a part of the check covers.
using RowFilter = std::function<bool(const Base&)>;

void differential(const RowFilter& which) {
  const std::vector<Base> all = library_requests();
  ASSERT_GT(all.size(), 50u) << "the library's requests could not be read";
  std::vector<const Base*> bases;
  for (const Base& b : all)
    if (which(b)) bases.push_back(&b);
  ASSERT_FALSE(bases.empty());
  // Deletes and context releases last: they would take the sender's own keys and contexts away
  // from the later tries.
  const auto keeps = [](const Base* b) {
    return b->plan.row->handling != command_handling::destroy && b->plan.row->opcode != QD_TOMBSTONE_OBJECT &&
           b->plan.ctx != context_use::frees;
  };
  std::vector<const Base*> ordered;
  for (const Base* b : bases)
    if (keeps(b)) ordered.push_back(b);
  for (const Base* b : bases)
    if (!keeps(b)) ordered.push_back(b);
  bases = std::move(ordered);

  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.login()) << s.d.proc->output();
  const std::map<int, uint64_t> victim_keys = victim.session_keys(100);
  ASSERT_EQ(victim_keys.size(), 3u) << s.d.proc->output();
  std::set<uint64_t> victim_numbers;
  for (const auto& [node, k] : victim_keys) victim_numbers.insert(k & kObjectNumber);
  const uint32_t victim_session = victim.session;
  const std::map<int, std::pair<uint64_t, uint64_t>> victim_contexts = victim.contexts(s.cluster, 150);
  ASSERT_EQ(victim_contexts.size(), 3u) << s.d.proc->output();

  const std::vector<std::string> findings = in_another_process([&] {
    std::vector<std::string> out;
    App a(test_daemon_id());
    if (!a.login()) return std::vector<std::string>{"attacker: no login"};
    const std::map<int, uint64_t> pins = a.session_keys(200);
    std::vector<uint64_t> tokens;
    for (uint32_t i = 0; i < 6; ++i) tokens.push_back(a.aes(300 + i, true));
    if (pins.size() != 3 || std::count(tokens.begin(), tokens.end(), 0u) != 0)
      return std::vector<std::string>{"attacker: no keys of its own"};
    const std::map<int, std::pair<uint64_t, uint64_t>> own_contexts = a.contexts(s.cluster, 400);
    if (own_contexts.size() != 3) return std::vector<std::string>{"attacker: no contexts of its own"};
    uint64_t next_seq[3] = {0, 0, 0};
    for (int n = 0; n < 3; ++n) next_seq[n] = s.cluster.control({{"cmd", "trace"}, {"node", n}, {"count", true}})["next"];
    uint32_t req = 1000;
    size_t sent = 0, sent_bases = 0;
    for (const Base* b : bases) {
      // The victim's key of one node, each request on the next node's.
      const int node = static_cast<int>(sent_bases++ % 3);
      const auto& [vnumber, vhandle] = victim_contexts.at(node);
      std::vector<Bytes> tries = mutations(*b, a.session, victim_keys.at(node), node,
                                           Own{pins.at(node), tokens, own_contexts.at(node).first}, victim_session,
                                           VictimContext{vnumber, vhandle});
      // Pipelined, well within the daemon's bound of outstanding requests, then every answer.
      for (size_t at = 0; at < tries.size(); at += 64) {
        const size_t end = std::min(tries.size(), at + 64);
        for (size_t i = at; i < end; ++i) {
          orv::put_le32(tries[i].data() + 4, ++req);
          if (!a.raw.put(tries[i])) return std::vector<std::string>{"attacker: connection gone"};
        }
        for (size_t i = at; i < end; ++i)
          if (a.raw.receive(std::chrono::seconds(30)).empty()) out.push_back(b->what + ": an answer did not come");
      }
      sent += tries.size();
      // What every node looked up meanwhile.
      for (int n = 0; n < 3; ++n) {
        const json t = s.cluster.control({{"cmd", "trace"}, {"node", n}, {"since", next_seq[n]}, {"data", false}});
        next_seq[n] = t.value("next", next_seq[n]);
        for (const auto& e : t.value("trace", json::array())) {
          for (const auto& c : e.value("contexts", json::array())) {
            if (c.get<uint64_t>() != victim_contexts.at(n).second) continue;
            char line[160];
            std::snprintf(line, sizeof line, ": node %d worked in the victim's context 0x%llx for opcode 0x%x class %d", n,
                          static_cast<unsigned long long>(c.get<uint64_t>()), e.value("opcode", 0),
                          e.value("command_type", 0));
            out.push_back(b->what + line);
          }
          if (!e.contains("keys")) continue;
          for (const auto& k : e["keys"]) {
            const uint64_t h = k.get<uint64_t>();
            if ((h & kSessionBit) != 0 && victim_numbers.contains(h & kObjectNumber))
            {
              char line[160];
              std::snprintf(line, sizeof line, ": node %d looked up the victim's key 0x%llx for opcode 0x%x class %d", n,
                            static_cast<unsigned long long>(h), e.value("opcode", 0), e.value("command_type", 0));
              out.push_back(b->what + line);
            }
          }
        }
      }
      s.cluster.control({{"cmd", "clear_trace"}, {"node", 0}});
      s.cluster.control({{"cmd", "clear_trace"}, {"node", 1}});
      s.cluster.control({{"cmd", "clear_trace"}, {"node", 2}});
      for (int n = 0; n < 3; ++n) next_seq[n] = s.cluster.control({{"cmd", "trace"}, {"node", n}, {"count", true}})["next"];
    }
    out.push_back("sent " + std::to_string(sent));
    return out;
  });
  size_t sent = 0;
  for (const std::string& f : findings) {
    if (f.rfind("sent ", 0) == 0) {
      sent = std::stoul(f.substr(5));
      continue;
    }
    ADD_FAILURE() << f;
  }
  EXPECT_GT(sent, bases.size()) << s.d.proc->output();
  // The victim's keys still serve the victim.
  const uint64_t k = victim_keys.begin()->second;
  const Bytes r = victim.raw.ask(packed_request(victim.session, 90, [&](packet_info* p) {
    uint8_t attr[64];
    uint32_t len = sizeof attr;
    return Vqx2GetAttributeCommon(victim.session, k, 3, 0, attr, &len, nullptr, nullptr, p, 0);
  }));
  EXPECT_EQ(r.size() >= 60 ? le32_at(r, 0) | be32_at(r, 56) : 0xFFFFFFFFu, 0u) << s.d.proc->output();
  // And its contexts: a hash starts in each.
  for (const auto& [node, c] : victim_contexts) {
    Bytes body(40, 0);
    body[1] = 1;
    orv::put_le16(body.data() + 6, 3);  // SHA-256
    orv::put_le16(body.data() + 8, 16);
    orv::put_le16(body.data() + 12, 1);
    orv::put_le32(body.data() + 20, 20);
    orv::put_le64(body.data() + 24, c.first);
    const uint8_t d[6] = {0, 0, 16, 0, 16, 0};
    body.insert(body.end(), d, d + 6);
    body.insert(body.end(), 16, 7);
    const Bytes h = victim.raw.ask(app_message('W', 0x0206, victim.session, 91 + static_cast<uint32_t>(node), body));
    EXPECT_EQ(h.size() >= 56 ? le32_at(h, 0) : 0xFFFFFFFFu, 0u) << "node " << node << "\n" << s.d.proc->output();
  }
}

bool management(const Base& b) { return b.plan.row->msg_type == 'V' && b.plan.row->command_type == 0; }

TEST(DaemonDifferential, ManagementCommandsLookUpOnlyTheSendersKeys) { differential(management); }

TEST(DaemonDifferential, CryptographicCommandsLookUpOnlyTheSendersKeys) {
  differential([](const Base& b) { return !management(b); });
}

}  // namespace
