// The hsm_sim program run from a test, and the client start-up sequence.
#pragma once

#include <signal.h>

#include <nlohmann/json.hpp>

#include "orv/child_process.h"
#include "test_support.h"

namespace hsm_sim::test {

using nlohmann::json;

struct NodePort {
  std::string address;
  uint16_t port;
};

// Runs one child for the object's lifetime: the constructor configures, spawns and waits for it,
// the destructor stops it. A failed start throws nothing here and leaves nodes empty, so callers
// check nodes.size() before using a node.
class SimProcess {
 public:
  SimProcess(const TempDir& dir, json extra = json::object()) : dir_(dir) {
    const std::string pki = ORV_TEST_PKI_DIR;
    json cfg = {
        {"control_socket", dir.file("ctl.sock")},
        {"ready_file", dir.file("ready.json")},
        {"log_level", "error"},
        {"payload_timeout_ms", 400},
        {"login_fail_limit", 3},
        {"tls", {{"ca", pki + "/ca.crt"}, {"cert", pki + "/server.crt"}, {"key", pki + "/server.key"}}},
        {"firmware", {{"cert", pki + "/firmware.crt"}, {"key", pki + "/firmware.key"}}},
        {"nodes",
         {{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}},
          {{"address", "127.0.0.2"}, {"port", 0}, {"node_id", 1}, {"zone_id", 1}},
          {{"address", "127.0.0.3"}, {"port", 0}, {"node_id", 2}, {"zone_id", 2}}}}};
    // A merge patch merges objects member by member but replaces arrays whole, so an extra with
    // "nodes" must list every node it wants; a null value removes a key.
    cfg.merge_patch(extra);
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the child starts.
    std::ofstream(dir.file("sim.json")) << cfg.dump(2);
    pid_ = orv::testing::spawn({HSM_SIM_BINARY, "--config", dir.file("sim.json")},
                               {orv::testing::io_file(1, dir.file("stdout.txt"))});
    // Up to 60 seconds (a hang guard) for the ready file.
    for (int i = 0; i < 6000 && !std::filesystem::exists(dir.file("ready.json")); ++i) {
      int st = 0;
      // The child exited before it was ready. It is reaped here, and pid_ is cleared so that
      // stop() cannot signal a pid the system may have reused.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(dir.file("ready.json"));
    // With exceptions off, a missing or unparsable file gives a discarded value. pid_ stays set on
    // that return, so the destructor still ends the child.
    json ready = json::parse(in, nullptr, false);
    if (ready.is_discarded()) return;
    for (const auto& n : ready["nodes"]) {
      nodes.push_back({n["address"].get<std::string>(), n["port"].get<uint16_t>()});
    }
  }
  ~SimProcess() { stop(); }

  // Stops the program; its exit status (or -1).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    // 500 waits of 10 ms give the child about 5 seconds to act on SIGTERM before SIGKILL.
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return -1;
  }
  bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0; }

  // Throws std::out_of_range when the start failed, as nodes is then empty.
  std::unique_ptr<TlsClient> client(size_t node) const {
    return std::make_unique<TlsClient>(ORV_TEST_PKI_DIR, nodes.at(node).address, nodes.at(node).port);
  }
  // Opens a new control connection for each request; a reply that is not JSON comes back as a
  // discarded value.
  json control(const json& req) const {
    ControlClient c(dir_.file("ctl.sock"));
    return json::parse(c.request(req.dump()), nullptr, false);
  }
  json trace(size_t node) const {
    return control({{"cmd", "trace"}, {"node", node}})["trace"];
  }

  std::vector<NodePort> nodes;

 private:
  // Held by reference, so the TempDir must outlive this object: declare it first.
  const TempDir& dir_;
  pid_t pid_ = -1;
};

// Reads four big-endian bytes; b must hold at least at + 4 bytes.
inline uint32_t be32(std::span<const uint8_t> b, size_t at) {
  orv::WireReader r(b.subspan(at, 4));
  uint32_t v = 0;
  EXPECT_TRUE(r.u32be(v));
  return v;
}

// State a client builds up during start-up.
struct Started {
  Bytes pek;
  uint64_t link = 0;
  uint32_t app = 0;
  uint32_t nonce = 0;
  uint32_t session = 0;
};

inline Bytes app_init_request(Header& h) {
  Bytes in(32, 0);
  // Copies 11 characters without a terminator; the rest of the 16-byte field stays zero.
  std::memcpy(in.data() + 16, "PARTITION_1", 11);
  h = command_header(op::kAppInitialize, 0, 20);
  return command_body(32, 20, {in}, {20});
}

// Version, component version, server information, application initialisation, open session.
inline Started start_up(TlsClient& c) {
  // A missing reply returns what was gathered so far, so a zero app or session tells the caller
  // how far it got.
  Started s;
  auto v = c.call(control_header(msg::kVersion), Bytes{2, 8});
  EXPECT_TRUE(v);
  if (!v) return s;
  EXPECT_EQ(v->h.msg_type, msg::kVersion);
  EXPECT_EQ(v->payload, (Bytes{2, 3}));
  Bytes zxo(164, 0);
  orv::WireWriter(zxo).u32le(0x0F00D1E0);
  zxo.resize(164);
  EXPECT_TRUE(c.send(control_header(msg::kComponentVersion), zxo));
  Header si = control_header(msg::kServerInfoMgmt);
  si.srv_flag = 1;
  auto info = c.call(si, Bytes(48, 0));
  EXPECT_TRUE(info);
  if (!info) return s;
  EXPECT_EQ(info->h.status, 0u);
  EXPECT_EQ(info->payload.size(), 64u);
  // The 64-byte reply holds the key in bytes 24 to 55 and the link, little-endian, in 56 to 63.
  s.pek.assign(info->payload.begin() + 24, info->payload.begin() + 56);
  orv::WireReader r(std::span<const uint8_t>(info->payload).subspan(56));
  EXPECT_TRUE(r.u64le(s.link));
  Header h;
  Bytes body = app_init_request(h);
  auto init = c.call(h, body);
  EXPECT_TRUE(init);
  if (!init) return s;
  EXPECT_EQ(init->h.status, 0u);
  EXPECT_EQ(init->payload.size(), 20u);
  s.nonce = be32(init->payload, 4);
  s.app = be32(init->payload, 16);
  Bytes oc;
  // 12 + 4 + 4 + 2 + 6 + 4 + 4 = 36 bytes, the input length given below; the nonce lands at offset
  // 12 and the application id at 28.
  orv::WireWriter(oc).zeros(12).u32be(s.nonce).u32be(2).u16be(1).zeros(6).u32be(s.app).zeros(4);
  auto open = c.call(command_header(op::kOpenSession, s.app, 20), command_body(36, 20, {oc}, {20}));
  EXPECT_TRUE(open);
  if (!open) return s;
  EXPECT_EQ(open->h.status, 0u);
  s.session = be32(open->payload, 16);
  return s;
}

}  // namespace hsm_sim::test
