// The fixture the creation-gate attacks share: a three-node hsm_sim cluster behind a daemon with
// two workers, applications on raw connections whose requests the client library's daemon build
// packs, and the requests and answers the attacks send and read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_sym.h"

namespace gate_fixture {

using namespace qyvtest;
using nlohmann::json;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";
constexpr uint64_t kSessionBit = 0x20000;
constexpr uint8_t kToken = 1;
constexpr uint8_t kSessionFlags = 0;
constexpr uint64_t kNumberMask = 0x7FDFFFF;  // what a server looks a handle up by
constexpr uid_t kNobody = 65534;

inline json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

inline uint64_t be64_at(const Bytes& b, size_t at) {
  if (b.size() < at + 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}

inline Bytes built(uint32_t session, uint32_t req_id, uint8_t op_flags, const std::function<uint32_t(packet_info*)>& build) {
  return packed_request(session, req_id, build, op_flags);
}

struct Answer {
  uint32_t status = 0xFFFFFFFFu;
  uint32_t code = 0xFFFFFFFFu;
  uint64_t handle = 0;
};

inline Answer answer_of(const Bytes& r) {
  Answer a;
  if (r.size() >= 56) a.status = le32_at(r, 0);
  if (r.size() >= 56 + 16) a.code = be32_at(r, 56);
  a.handle = be64_at(r, 56 + 16);
  return a;
}

struct App {
  explicit App(int daemon_id) : raw(daemon_id) {
    if (!raw.ok()) return;
    app = raw.app_init();
    session = be32_at(raw.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  }
  bool ok() const { return raw.ok() && app != 0xFFFFFFFFu && session != 0xFFFFFFFFu; }
  Answer login(uint32_t req_id) {
    return answer_of(raw.ask(app_message('V', 13, session, req_id, login_body(session, kUser, kPassword))));
  }
  RawApp raw;
  uint32_t app = 0xFFFFFFFFu;
  uint32_t session = 0xFFFFFFFFu;
};

inline void clear_traces(const Cluster& c) {
  for (int node = 0; node < 3; ++node) c.control({{"cmd", "clear_trace"}, {"node", node}});
}

inline int commands(const Cluster& c, int node, int opcode) {
  return static_cast<int>(c.trace_count(node, {{"e2e_msg", 2}, {"opcode", opcode}}));
}

// The cluster and a daemon on it, which may be restarted with the same configuration.
struct Rig {
  explicit Rig(const json& daemon_extra = json::object()) : cluster(dir, 0, users_config()) {
    if (!cluster.alive()) return;
    std::filesystem::create_directories(dir.file("logs"));
    extra = {{"client", {{"logfiles_location", dir.file("logs")}}}};
    for (const auto& [block, fields] : daemon_extra.items())
      for (const auto& [k, v] : fields.items()) extra[block][k] = v;
    workers = extra["client"].value("workers", kWorkers);
    d = start_daemon(dir, cluster.ports[0], true, extra);
    ready = wait_for([&] { return all_paths_ready(); });
  }
  // Every worker's data path to every server is up.
  bool all_paths_ready() const {
    for (int node = 0; node < 3; ++node)
      if (cluster.ready_data_paths(node) < workers) return false;
    return true;
  }
  ~Rig() {
    if (d.proc) stop(d);
  }
  // Stops the daemon and starts it again; true once every server's data paths are up again.
  bool restart() {
    stop(d);
    clear_traces(cluster);
    d = start_daemon(dir, cluster.ports[0], true, extra);
    return wait_for([&] { return all_paths_ready(); });
  }
  void fault(int node, int opcode, const json& f, int msg_type = 86) {
    json req = f;
    req["cmd"] = "fault";
    req["node"] = node;
    req["msg_type"] = msg_type;
    req["opcode"] = opcode;
    ASSERT_EQ(cluster.control(req)["ok"], true);
  }
  TempDir dir;
  Cluster cluster;
  json extra;
  int workers = kWorkers;
  Daemon d;
  bool ready = false;
};

const uint8_t kTwoWayAttrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1};

// A generation of an AES key that may encrypt and decrypt, token or session.
inline Bytes aes_key_request(App& a, uint32_t req_id, bool token) {
  const uint8_t label[] = "g";
  const uint32_t attrs_len = sizeof kTwoWayAttrs;
  return built(a.session, req_id, token ? kToken : kSessionFlags, [&](packet_info* p) {
    uint64_t h = 0;
    return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                  label, 1, token ? 1 : 0, nullptr, &h, kTwoWayAttrs, &attrs_len,
                                                  nullptr, p);
  });
}

inline Answer two_way_aes_key(App& a, uint32_t req_id, bool token) {
  return answer_of(a.raw.ask(aes_key_request(a, req_id, token)));
}

inline Bytes aes_ecb_request(App& a, uint32_t req_id, uint64_t key) {
  const uint8_t in[16] = {1, 2, 3};
  uint8_t out[16] = {};
  return built(a.session, req_id, 0, [&](packet_info* p) {
    return Vqx2EncryptAesECB(a.session, 0, sizeof in, in, out, key, nullptr, p);
  });
}

inline uint32_t aes_ecb(App& a, uint32_t req_id, uint64_t key) {
  const Bytes r = a.raw.ask(aes_ecb_request(a, req_id, key));
  return r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu;
}

inline uint32_t number_of_handle(uint64_t h) {
  return static_cast<uint32_t>((h & 0x1FFFF) | (((h & kNumberMask) >> 18) << 17));
}
inline uint64_t handle_of_number(uint32_t n) { return kSessionBit | (n & 0x1FFFF) | (uint64_t{n >> 17} << 18); }

inline size_t occurrences(const std::string& out, const std::string& what) {
  size_t n = 0;
  for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
  return n;
}

}  // namespace gate_fixture
