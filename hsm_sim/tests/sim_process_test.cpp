// Runs the hsm_sim program on loopback and talks to it as a client would: TLS with a client
// certificate, hand-written frames, and the control socket.
#include <gtest/gtest.h>

#include "process_support.h"

namespace hsm_sim::test {
namespace {

std::vector<std::pair<int, int>> messages(const json& trace, uint64_t conn = 0) {
  std::vector<std::pair<int, int>> out;
  for (const auto& e : trace) {
    if (e["event"] != "message") continue;
    if (conn != 0 && e["conn"].get<uint64_t>() != conn) continue;
    out.emplace_back(e["msg_type"].get<int>(), e["opcode"].get<int>());
  }
  return out;
}

// What the program says of its arguments and of a configuration it cannot use: the file and the
// reason, on standard error, with status 2.
TEST(SimProcess, RefusedStartUpsNameTheFileAndTheReason) {
  TempDir dir;
  std::ofstream(dir.file("truncated.json")) << "{\"nodes\": [";
  std::ofstream(dir.file("array.json")) << "[1, 2]";
  std::filesystem::create_directories(dir.file("config.d"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "hsm_sim 2.03-15.12.03\n", ""},
      {{"--config", dir.file("config.d")}, 2, "", "hsm_sim: " + dir.file("config.d") + ": cannot be read: Is a directory\n"},
      {{"--config", dir.file("absent.json")}, 2, "",
       "hsm_sim: " + dir.file("absent.json") + ": cannot be read: No such file or directory\n"},
      {{"--config", dir.file("array.json")}, 2, "",
       "hsm_sim: " + dir.file("array.json") + ": configuration is not a JSON object but array\n"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> argv{HSM_SIM_BINARY};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const auto r = orv::testing::run_program(argv, dir.path().string());
    EXPECT_EQ(r.status, k.status) << k.args.back();
    EXPECT_EQ(r.out, k.out) << k.args.back();
    EXPECT_EQ(r.err, k.err) << k.args.back();
  }
  // A truncated file: the parser's words say where it ends.
  const auto r = orv::testing::run_program({HSM_SIM_BINARY, "--config", dir.file("truncated.json")}, dir.path().string());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("hsm_sim: " + dir.file("truncated.json") + ": configuration is not JSON: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("unexpected end of input"), std::string::npos) << r.err;
}

TEST(SimProcess, StartUpIsAnsweredAndTracedInOrder) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  // Nodes with port 0 share the first chosen port on their own addresses.
  EXPECT_EQ(sim.nodes[1].port, sim.nodes[0].port);
  auto c = sim.client(0);
  ASSERT_TRUE(c->ok());
  Started s = start_up(*c);
  ASSERT_NE(s.session, 0u);
  // The cluster information push follows the server information reply.
  ASSERT_EQ(c->pushes.size(), 1u);
  const Bytes& push = c->pushes[0].payload;
  ASSERT_EQ(push.size(), 24u + 2 * 148);
  orv::WireReader pr(push);
  uint32_t version = 0, others = 0;
  ASSERT_TRUE(pr.u32le(version) && pr.u32le(others));
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(others, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(push.data() + 24)), "127.0.0.2");
  // Partition and HSM information, keep-alive, cluster information, server status.
  Bytes name(16, 0);
  std::memcpy(name.data(), "PARTITION_1", 11);
  auto part = c->call(command_header(op::kPartitionInfo, s.session, 264),
                      command_body(36, 264, {session_header(s.session), name}, {264}));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->h.status, 0u);
  EXPECT_EQ(part->payload.size(), 264u);
  EXPECT_EQ(part->h.req_id, 0x40000000u + op::kPartitionInfo);
  EXPECT_EQ(part->h.op_ctx, 0x1122334455667788ull);
  EXPECT_EQ(part->h.inconnid, 0xFFFFFFFFFFFFFFFFull);
  auto hsm = c->call(command_header(op::kTokenInfo, s.session, 748), command_body(1, 748, {}, {748}));
  ASSERT_TRUE(hsm);
  EXPECT_EQ(hsm->payload.size(), 748u);
  auto ka = c->call(control_header(msg::kKeepAlive), {});
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->h.msg_type, msg::kKeepAlive);
  Header ci = control_header(msg::kClusterInfoRequest);
  ci.out_len = 4360;
  auto cluster = c->call(ci, {});
  ASSERT_TRUE(cluster);
  ASSERT_EQ(cluster->payload.size(), 4360u);
  EXPECT_EQ(cluster->payload[4352], 2);  // two other nodes
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cluster->payload.data() + 136)), "127.0.0.3");
  EXPECT_EQ(cluster->payload[136 + 128], 2);  // its zone id
  auto status = c->call(control_header(msg::kServerStatus), {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->h.msg_type, msg::kServerStatus);

  const std::vector<std::pair<int, int>> expected = {
      {10, 0}, {170, 0}, {244, 0}, {0x56, 146}, {0x56, 36}, {0x56, 162}, {0x56, 148},
      {3, 0},  {33, 0},  {35, 0}};
  EXPECT_EQ(messages(sim.trace(0)), expected);
  EXPECT_TRUE(messages(sim.trace(1)).empty());
  c.reset();
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProcess, ClientsWithoutATrustedCertificateAreRefused) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  for (const std::string cert : {"", "foreign-owner"}) {
    // No certificate, or one from another CA: no message gets through.
    TlsClient c(ORV_TEST_PKI_DIR, sim.nodes[0].address, sim.nodes[0].port, cert);
    if (c.ok()) {
      c.send(control_header(msg::kKeepAlive), {});
      EXPECT_FALSE(c.recv()) << cert;
    }
  }
  auto good = sim.client(0);
  ASSERT_TRUE(good->ok());
  EXPECT_TRUE(good->call(control_header(msg::kKeepAlive), {}));
  // Only the trusted client's keep-alive reached the node.
  EXPECT_EQ(messages(sim.trace(0)), (std::vector<std::pair<int, int>>{{3, 0}}));
}

TEST(SimProcess, DataConnectionNeedsTheLinkOfTheManagementConnection) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  auto mgmt = sim.client(0);
  Started s = start_up(*mgmt);
  auto data = sim.client(0);
  Header h = control_header(msg::kServerInfoData);
  Bytes link;
  orv::WireWriter(link).u64le(s.link).zeros(40);
  auto ok = data->call(h, link);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->h.status, 0u);
  EXPECT_EQ(ok->h.msg_type, msg::kServerInfoData);
  Bytes wrong;
  orv::WireWriter(wrong).u64le(s.link ^ 1).zeros(40);
  auto bad = data->call(h, wrong);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->h.status, 0u);
}

TEST(SimProcess, LoginBlockCapturedAtTheSimulatorDecryptsWithOpenssl) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  auto c = sim.client(1);
  Started s = start_up(*c);
  ASSERT_EQ(s.pek.size(), 32u);
  const std::string password = "quillfen";
  Bytes block = encrypt_password(s.pek, password, s.session, s.nonce);
  auto inputs = login_inputs(s.session, user_type::kPreOfficer, "admin", block);
  auto reply = c->call(command_header(op::kLogin, s.session, 16), command_body(549, 16, inputs, {16}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->h.status, 0u);
  EXPECT_EQ(be32(reply->payload, 0), 0u);

  // Take the block from the trace, as the simulator received it.
  Bytes captured;
  for (const auto& e : sim.trace(1)) {
    if (e["event"] == "message" && e["opcode"] == op::kLogin) captured = unhex(e["data"]);
  }
  ASSERT_GE(captured.size(), 64u + block.size());
  const uint32_t len = be32(captured, 60);
  ASSERT_EQ(len, block.size());
  Bytes iv(captured.begin() + 64, captured.begin() + 80);
  Bytes ct(captured.begin() + 80, captured.begin() + 64 + len);
  std::ofstream(dir.file("ct.bin"), std::ios::binary).write(reinterpret_cast<const char*>(ct.data()), static_cast<std::streamsize>(ct.size()));
  ASSERT_EQ(run("openssl enc -d -aes-256-cbc -nopad -K " + hex(s.pek) + " -iv " + hex(iv) + " -in " +
                dir.file("ct.bin") + " -out " + dir.file("pt.bin")),
            0);
  std::ifstream in(dir.file("pt.bin"), std::ios::binary);
  Bytes pt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes expected(password.begin(), password.end());
  orv::WireWriter(expected).u32be(s.session).u32be(s.nonce);
  expected.insert(expected.end(), 16, 16);  // 16 bytes of text: a whole padding block
  EXPECT_EQ(pt, expected);
}

TEST(SimProcess, WrongPasswordsLockTheUser) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  auto c = sim.client(0);
  Started s = start_up(*c);
  auto attempt = [&](const std::string& pw) {
    Bytes block = encrypt_password(s.pek, pw, s.session, s.nonce);
    auto r = c->call(command_header(op::kLogin, s.session, 16),
                     command_body(549, 16, login_inputs(s.session, 6, "admin", block), {16}));
    return r ? r->h.status : 0xFFFFFFFFu;
  };
  EXPECT_EQ(attempt("not-it-1"), rc::kUserLoginFailure);
  EXPECT_EQ(attempt("not-it-2"), rc::kUserLoginFailure);
  EXPECT_EQ(attempt("not-it-3"), rc::kUserLoginFailCount);
  EXPECT_EQ(attempt("quillfen"), rc::kUserLoginFailCount);
  // Another node keeps its own users.
  auto other = sim.client(2);
  Started t = start_up(*other);
  Bytes block = encrypt_password(t.pek, "quillfen", t.session, t.nonce);
  auto r = other->call(command_header(op::kLogin, t.session, 16),
                       command_body(549, 16, login_inputs(t.session, 6, "admin", block), {16}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->h.status, 0u);
}

TEST(SimProcess, MalformedFramesNeverStopTheSimulator) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  {
    // A header cut short, then the connection goes away.
    auto c = sim.client(0);
    ASSERT_TRUE(c->ok());
    Bytes h = frame(control_header(msg::kKeepAlive), {});
    ASSERT_TRUE(c->send_raw(std::span<const uint8_t>(h).first(20)));
  }
  {
    // The header promises more payload than ever comes: the connection is closed.
    auto c = sim.client(0);
    Bytes h = frame(control_header(msg::kVersion), Bytes{2, 8});
    h[16] = 100;  // in_len
    ASSERT_TRUE(c->send_raw(h));
    EXPECT_FALSE(c->recv());
    EXPECT_TRUE(c->closed());
  }
  {
    auto c = sim.client(0);
    struct Case {
      const char* name;
      Header h;
      Bytes body;
      uint32_t status;
    };
    Bytes many = command_body(4, 16, {Bytes{1, 2, 3, 4}}, {16});
    many[1] = 200;  // 200 input buffers
    Bytes lie = command_body(4, 16, {Bytes{1, 2, 3, 4}}, {16});
    lie[45] = 0xFF;  // first input claims 0xFF04 bytes
    Bytes tiny(10, 0);
    std::vector<Case> cases = {
        {"huge counts", command_header(13, 0, 16), many, rc::kInvalidInput},
        {"input size lies", command_header(13, 0, 16), lie, rc::kInvalidLength},
        {"body shorter than the parameter block", command_header(13, 0, 16), tiny, rc::kInvalidLength},
        {"unknown message type", control_header(0xEE), {}, rc::kInvalidCommand},
        {"version of 3 bytes", control_header(msg::kVersion), Bytes{1, 2, 3}, rc::kInvalidInput},
        {"server information of 47 bytes", control_header(msg::kServerInfoMgmt), Bytes(47, 0), rc::kInvalidInput},
        {"encrypted before any channel", [] { Header h = command_header(13, 0, 16); h.e2e_msg = 2; return h; }(),
         Bytes(40, 0), rc::kE2eHandshakeNotDone},
        {"unknown command", command_header(999, 0, 16), command_body(0, 16, {}, {16}), rc::kInvalidCommand},
        {"user command cut short", command_header(13, 0, 16), command_body(10, 16, {Bytes(10, 0)}, {16}), rc::kInvalidInput},
    };
    for (const auto& k : cases) {
      auto r = c->call(k.h, k.body);
      ASSERT_TRUE(r) << k.name;
      EXPECT_EQ(r->h.status, k.status) << k.name;
    }
  }
  // The simulator still serves new connections, on this node and the others.
  for (size_t n : {0u, 1u, 2u}) {
    auto c = sim.client(n);
    ASSERT_TRUE(c->ok()) << n;
    auto r = c->call(control_header(msg::kKeepAlive), {});
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->h.msg_type, msg::kKeepAlive);
  }
  EXPECT_TRUE(sim.alive());
  bool saw_timeout = false;
  for (const auto& e : sim.trace(0)) saw_timeout |= e["event"] == "payload_timeout";
  EXPECT_TRUE(saw_timeout);
}

TEST(SimProcess, FaultsAreInjectedPerNodeAndMessage) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  auto arm = [&](json f) {
    f["cmd"] = "fault";
    return sim.control(f)["ok"].get<bool>();
  };
  ASSERT_TRUE(arm({{"node", 0}, {"msg_type", 10}, {"action", "version"}, {"version", {2, 4}}, {"count", 1}}));
  ASSERT_TRUE(arm({{"node", 0}, {"opcode", 146}, {"action", "status"}, {"status", 0x8A}, {"count", 1}}));
  ASSERT_TRUE(arm({{"node", 0}, {"msg_type", 3}, {"action", "silence"}, {"count", 1}}));
  ASSERT_FALSE(sim.control({{"cmd", "fault"}, {"node", 0}, {"action", "explode"}})["ok"].get<bool>());
  ASSERT_FALSE(sim.control({{"cmd", "fault"}, {"node", 7}, {"action", "drop"}})["ok"].get<bool>());
  ASSERT_FALSE(sim.control({{"cmd", "trace"}, {"node", 0}, {"clear", "yes"}})["ok"].get<bool>());
  ASSERT_FALSE(sim.control({{"cmd", "fault"}, {"action", "delay"}, {"delay_ms", -5}})["ok"].get<bool>());
  {
    ControlClient raw(dir.file("ctl.sock"));
    EXPECT_NE(raw.request("not json at all").find("\"ok\":false"), std::string::npos);
  }
  auto c = sim.client(0);
  auto v = c->call(control_header(msg::kVersion), Bytes{2, 3});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload, (Bytes{2, 4}));
  v = c->call(control_header(msg::kVersion), Bytes{2, 3});  // count 1: back to normal
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payload, (Bytes{2, 3}));
  Header h;
  Bytes body = app_init_request(h);
  auto init = c->call(h, body);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->h.status, 0x8Au);
  EXPECT_TRUE(init->payload.empty());
  // Silence on keep-alive: the next answer on the connection is the server status.
  ASSERT_TRUE(c->send(control_header(msg::kKeepAlive), {}));
  auto next = c->call(control_header(msg::kServerStatus), {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->h.msg_type, msg::kServerStatus);
  // Delay: the delayed keep-alive answer comes after the server status sent later. It is held
  // back far longer than the test waits, until the server status came; then `release` sends it.
  ASSERT_TRUE(arm({{"node", 0}, {"msg_type", 3}, {"action", "delay"}, {"delay_ms", 600000}, {"count", 1}}));
  ASSERT_TRUE(c->send(control_header(msg::kKeepAlive), {}));
  auto first = c->call(control_header(msg::kServerStatus), {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->h.msg_type, msg::kServerStatus);
  EXPECT_EQ(sim.control({{"cmd", "release"}, {"node", 0}})["released"], 0) << "no connection was held";
  auto second = c->recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->h.msg_type, msg::kKeepAlive);
  // Short and malformed replies.
  ASSERT_TRUE(arm({{"node", 0}, {"msg_type", 33}, {"action", "short"}, {"length", 100}, {"count", 1}}));
  ASSERT_TRUE(arm({{"node", 0}, {"msg_type", 10}, {"action", "malformed"}, {"count", 1}}));
  auto shortr = c->call(control_header(msg::kClusterInfoRequest), {});
  ASSERT_TRUE(shortr);
  EXPECT_EQ(shortr->payload.size(), 100u);
  EXPECT_EQ(shortr->h.in_len, 100u);
  auto bad = c->call(control_header(msg::kVersion), Bytes{2, 3});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->payload, (Bytes{2 ^ 0xA5, 3 ^ 0xA5}));
  // Other nodes are not affected by node 0's faults.
  ASSERT_TRUE(arm({{"node", 0}, {"msg_type", 33}, {"action", "drop"}}));
  auto other = sim.client(1);
  auto fine = other->call(control_header(msg::kClusterInfoRequest), {});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->payload.size(), 4360u);
  // Dropped connection.
  ASSERT_TRUE(c->send(control_header(msg::kClusterInfoRequest), {}));
  EXPECT_FALSE(c->recv());
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(sim.control({{"cmd", "clear_faults"}})["ok"].get<bool>());
  auto again = sim.client(0);
  auto ok = again->call(control_header(msg::kClusterInfoRequest), {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload.size(), 4360u);
}

TEST(SimProcess, KeyCacheNoticesAreAnsweredOnlyWhenTheyCarryARequestId) {
  TempDir dir;
  SimProcess sim(dir);
  auto c = sim.client(0);
  ASSERT_TRUE(c->ok());
  Bytes record(152, 0);
  record[0] = 0x42;
  struct Notice {
    uint8_t msg_type;
    uint16_t opcode;
    uint64_t id;
    bool answered;
  };
  // A daemon's pushes (id 0) and key operation done stay unanswered; a provider's key addition
  // and tombstone, which carry an id, get a header-only reply echoing it.
  const std::vector<Notice> notices = {
      {4, 23, 0, false}, {7, 45, 0, false}, {4, 23, 7, true},  {7, 45, 0x1234567890ull, true},
      {19, 0, 11, false}, {5, 23, 12, false}, {9, 18, 13, false},
  };
  for (const auto& n : notices) {
    Header h = control_header(n.msg_type);
    h.opcode = n.opcode;
    h.inconnid = n.id;
    h.in_len = n.msg_type == 19 ? 0 : 152;
    ASSERT_TRUE(c->send(h, n.msg_type == 19 ? Bytes{} : record));
  }
  // The keep-alive's answer comes after every reply the notices got.
  Header ka = control_header(msg::kKeepAlive);
  ka.inconnid = 99;
  ASSERT_TRUE(c->send(ka, {}));
  std::vector<std::tuple<int, int, uint64_t, uint32_t, size_t>> got;
  for (int i = 0; i < 8; ++i) {
    auto m = c->recv();
    ASSERT_TRUE(m);
    got.emplace_back(m->h.msg_type, m->h.opcode, m->h.inconnid, m->h.status, m->payload.size());
    if (m->h.msg_type == msg::kKeepAlive) break;
  }
  const std::vector<std::tuple<int, int, uint64_t, uint32_t, size_t>> want = {
      {4, 23, 7, 0, 0}, {7, 45, 0x1234567890ull, 0, 0}, {3, 0, 99, 0, 0}};
  EXPECT_EQ(got, want);
  std::vector<std::pair<int, bool>> traced;
  for (const auto& e : sim.trace(0)) {
    if (e["event"] != "message" || e["msg_type"] == msg::kKeepAlive) continue;
    traced.emplace_back(e["msg_type"].get<int>(), e.value("replied", false));
    if (e["msg_type"] != 19) {
      EXPECT_EQ(e.value("data", "").substr(0, 4), "4200");
    }
  }
  std::vector<std::pair<int, bool>> expected;
  for (const auto& n : notices) expected.emplace_back(n.msg_type, n.answered);
  EXPECT_EQ(traced, expected);
  c.reset();
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProcess, ClusterChangesArePushedToManagementConnections) {
  TempDir dir;
  SimProcess sim(dir);
  ASSERT_EQ(sim.nodes.size(), 3u);
  auto c = sim.client(2);
  start_up(*c);
  ASSERT_EQ(c->pushes.size(), 1u);
  json r = sim.control({{"cmd", "cluster"}, {"node", 2}, {"version", 7}, {"enabled", {{"1", false}}}});
  ASSERT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(r["sent"], 1);
  auto m = c->recv();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->h.msg_type, msg::kClusterInfoPush);
  ASSERT_EQ(m->payload.size(), 24u + 2 * 148);
  EXPECT_EQ(m->payload[0], 7);
  // Entry of node index 1 (second entry is node 1 after node 0), enabled byte at 140.
  EXPECT_EQ(m->payload[24 + 148 + 140], 0);
  EXPECT_EQ(m->payload[24 + 140], 1);
  // The cluster information answer leaves the disabled node out.
  Header ci = control_header(msg::kClusterInfoRequest);
  auto info = c->call(ci, {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->payload[4352], 1);
}

// A node's own record goes into its push once it is disabled (clients then replace their
// connection to it); `fips` changes the FIPS state the nodes report.
TEST(SimProcess, OwnDisabledRecordIsPushedAndFipsStateIsSet) {
  TempDir dir;
  SimProcess sim(dir);
  auto c = sim.client(2);
  start_up(*c);
  json r = sim.control({{"cmd", "cluster"}, {"node", 2}, {"version", 8}, {"enabled", {{"2", false}}}});
  ASSERT_TRUE(r["ok"].get<bool>());
  auto m = c->recv();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->h.msg_type, msg::kClusterInfoPush);
  ASSERT_EQ(m->payload.size(), 24u + 3 * 148);
  EXPECT_EQ(m->payload[4], 3);                   // count
  EXPECT_EQ(m->payload[24 + 2 * 148 + 140], 0);  // node 2's own record, disabled
  EXPECT_EQ(m->payload[24 + 2 * 148 + 144], 2);  // its index

  EXPECT_FALSE(sim.control({{"cmd", "fips"}, {"state", 256}})["ok"].get<bool>());
  r = sim.control({{"cmd", "fips"}, {"node", 1}, {"state", 3}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  json secrets = sim.control({{"cmd", "secrets"}});
  ASSERT_EQ(secrets["nodes"].size(), 3u);
  EXPECT_EQ(secrets["nodes"][0]["fips_state"], 2);
  EXPECT_EQ(secrets["nodes"][1]["fips_state"], 3);
}

// A trace request keeps only the entries its filters match: from a sequence number on, by event,
// connection and message fields (a value or a list of values), with or without the message bytes,
// or as a count alone; `next` is the sequence number the next entry will get.
TEST(SimProcess, TraceFiltersKeepOnlyWhatIsAsked) {
  TempDir dir;
  SimProcess sim(dir);
  auto c = sim.client(0);
  ASSERT_TRUE(c->ok());
  start_up(*c);
  ASSERT_TRUE(c->call(control_header(msg::kKeepAlive), {}));
  ASSERT_TRUE(c->call(control_header(msg::kKeepAlive), {}));
  ASSERT_TRUE(c->call(control_header(msg::kServerStatus), {}));
  const json all = sim.control({{"cmd", "trace"}, {"node", 0}});
  ASSERT_TRUE(all["ok"].get<bool>()) << all.dump();
  const json& entries = all["trace"];
  ASSERT_GE(entries.size(), 8u);
  EXPECT_EQ(all["next"], entries.back()["seq"].get<uint64_t>() + 1);

  auto trace = [&](json filter) {
    filter["cmd"] = "trace";
    filter["node"] = 0;
    return sim.control(filter);
  };
  const json keepalives = trace({{"msg_type", 3}})["trace"];
  ASSERT_EQ(keepalives.size(), 2u);
  for (const auto& e : keepalives) EXPECT_EQ(e["msg_type"], 3);
  EXPECT_EQ(trace({{"msg_type", {3, 35}}, {"count", true}})["count"], 3);
  EXPECT_FALSE(trace({{"msg_type", 3}, {"count", true}}).contains("trace"));
  // From the second keep-alive on: the keep-alive and the server status.
  const uint64_t second = keepalives[1]["seq"].get<uint64_t>();
  EXPECT_EQ(trace({{"since", second}, {"count", true}})["count"], entries.back()["seq"].get<uint64_t>() - second + 1);
  EXPECT_EQ(trace({{"since", second}, {"event", "message"}, {"count", true}})["count"], 2);
  // One connection event; a connection's own entries; a message field never matches the others.
  EXPECT_EQ(trace({{"event", "connect"}, {"count", true}})["count"], 1);
  const uint64_t conn = keepalives[0]["conn"].get<uint64_t>();
  EXPECT_EQ(trace({{"conn", conn}, {"count", true}})["count"], entries.size());
  EXPECT_EQ(trace({{"conn", conn + 1000}, {"count", true}})["count"], 0);
  EXPECT_EQ(trace({{"event", {"connect", "message"}}, {"msg_type", 0}, {"count", true}})["count"], 0);
  // The start-up's plain commands: application initialise and open session, answered.
  EXPECT_EQ(trace({{"e2e_msg", 0}, {"opcode", {146, 36}}, {"replied", true}, {"status", 0}, {"count", true}})["count"],
            2);
  // The bytes go with the entries unless left out.
  const json version = trace({{"msg_type", 10}})["trace"];
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0]["data"], "0208");
  EXPECT_FALSE(trace({{"msg_type", 10}, {"data", false}})["trace"][0].contains("data"));
  // Filters of the wrong kind are refused.
  for (const json& bad : {json{{"since", -1}}, json{{"msg_type", "3"}}, json{{"msg_type", json::array()}},
                          json{{"event", 3}}, json{{"data", "no"}}, json{{"count", 1}}, json{{"replied", 0}}})
    EXPECT_FALSE(trace(bad)["ok"].get<bool>()) << bad.dump();
}

// A defer fault keeps a message's answer back while the connection goes on; `release` sends it.
TEST(SimProcess, DeferredAnswersWaitForRelease) {
  TempDir dir;
  SimProcess sim(dir);
  auto c = sim.client(0);
  ASSERT_TRUE(c->ok());
  ASSERT_TRUE(sim.control({{"cmd", "fault"}, {"node", 0}, {"msg_type", 3}, {"action", "defer"}, {"count", 1}})["ok"]
                  .get<bool>());
  ASSERT_TRUE(c->send(control_header(msg::kKeepAlive), {}));
  // The server status asked after it is answered first.
  auto status = c->call(control_header(msg::kServerStatus), {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->h.msg_type, msg::kServerStatus);
  const json kept = sim.control({{"cmd", "trace"}, {"node", 0}, {"msg_type", 3}})["trace"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["note"], "fault:defer");
  EXPECT_EQ(kept[0]["replied"], true);  // answered, later
  const json r = sim.control({{"cmd", "release"}, {"node", 0}});
  EXPECT_EQ(r["deferred"], 1) << r.dump();
  EXPECT_EQ(r["released"], 0) << r.dump();
  auto keepalive = c->recv();
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->h.msg_type, msg::kKeepAlive);
  EXPECT_EQ(sim.control({{"cmd", "release"}, {"node", 0}})["deferred"], 0);
}

}  // namespace
}  // namespace hsm_sim::test
