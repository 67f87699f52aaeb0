// The shell's key, attribute and quorum commands against a simulated three-node cluster in this
// process: key listings in chunks with their flags and the key-handle digest, key information,
// the key-difference map and syncKey, the fixed key, attribute reads and changes, tokens with
// approvals signed by openssl, M values, token time-outs and M-of-N key registration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_keys.h"
#include "mgmt/mgmt_quorum.h"
#include "mgmt/mgmt_request.h"
#include "orv/bytes.h"
#include "scard_util_proc.h"
#include "shell_inproc.h"
#include "sim_login.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_opcodes.h"

namespace shelltest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCo = 2, kCu = 1;
// User ids: the initial administrator is 1, then the configured users in order.
constexpr uint32_t kCo1 = 2, kCu1 = 3, kCu2 = 4;

void add_users(hsm_sim::Config& cfg) {
  cfg.settings.users = {{"co1", "co1-pass-123", kCo, ""}, {"cu1", "cu1-pass-123", kCu, ""}, {"cu2", "cu2-pass-123", kCu, ""}};
}
// The users above, then cu3 to cu8 (user ids 5 to 10).
void add_more_users(hsm_sim::Config& cfg) {
  add_users(cfg);
  for (int i = 3; i <= 8; ++i) {
    const std::string name = "cu" + std::to_string(i);
    cfg.settings.users.push_back({name, name + "-pass-123", kCu, ""});
  }
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string run_tool(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The shell's library on a three-node cluster with its commands registered; lines run as the
// read loop runs them, with prompt answers from a text.
class KeysShell {
 public:
  explicit KeysShell(Cluster& c) : c_(c), sh_(c) {
    EXPECT_TRUE(sh_.ok) << sh_.text;
    libcommand_initialize(kGlobalMode);
    register_all_commands();
    libcommand_set_prompt(kGlobalPromptText);
  }
  ~KeysShell() {
    delete_all_commands();
    libcommand_deinitialize();
    mgmt_set_input(nullptr);
  }

  std::string run(const std::string& line, const std::string& answers = "") {
    FILE* in = std::tmpfile();
    std::fwrite(answers.data(), 1, answers.size(), in);
    std::rewind(in);
    mgmt_set_input(in);
    std::string text;
    {
      OutputCapture so;
      libcommand_execute_command(line.c_str());
      text = so.text();
    }
    mgmt_set_input(nullptr);
    std::fclose(in);
    return text;
  }

  uint32_t login(int i, uint32_t type, const std::string& name, const std::string& pw) {
    return login_server(sh_.server(i), type, name, pw);
  }
  void login_all(uint32_t type, const std::string& name, const std::string& pw) {
    for (int i = 0; i < num_servers; ++i) ASSERT_EQ(login(i, type, name, pw), 0u) << i;
  }

  json control(const json& req) { return json::parse(c_.sim().control(req.dump())); }
  std::vector<uint64_t> seed(const json& req) {
    json r = control(req);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r.value("handles", std::vector<uint64_t>{});
  }
  // The trace of a node since the last call, commands of one opcode only.
  std::vector<hsm_sim::TraceEntry> commands(size_t node, uint16_t opcode) {
    std::vector<hsm_sim::TraceEntry> out;
    for (auto& e : c_.messages(node)) {
      if (e.e2e_msg == 2 && e.opcode == opcode) out.push_back(e);
    }
    return out;
  }
  void clear_traces() { control({{"cmd", "clear_trace"}}); }
  mgmt_server& server(int i) { return sh_.server(i); }

 private:
  Cluster& c_;
  Shell sh_;
};

json seed_req(std::vector<size_t> nodes, uint64_t count, uint32_t owner, const json& more = json::object()) {
  json r{{"cmd", "seed_keys"}, {"nodes", nodes}, {"count", count}, {"owner", owner}};
  r.update(more);
  return r;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ShellKeys, ListingsInChunksFlagsDigestInformationMapAndSync) {
  Cluster c(3, add_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  sh.login_all(kCo, "co1", "co1-pass-123");
  TempDir dir;

  // 900 keys of cu1 on every node: one chunk; a 901st: a second chunk from index 900.
  std::vector<uint64_t> cu_keys = sh.seed(seed_req({0, 1, 2}, 900, kCu1));
  sh.clear_traces();
  std::string out = sh.run("findAllKeys 3 0");
  EXPECT_EQ(count_of(out, "Number of keys found 900\n"), 3u) << out.substr(0, 400);
  EXPECT_EQ(count_of(out, "number of keys matched from start index 0::900\n"), 3u);
  EXPECT_NE(out.find("findAllKeys success on server 2(node2)"), std::string::npos);
  const auto starts = [&](size_t node) {
    std::vector<uint32_t> s;
    for (const auto& e : sh.commands(node, 206)) s.push_back(orv::get_be32(e.data.data()));
    return s;
  };
  EXPECT_EQ(starts(0), (std::vector<uint32_t>{0, 0}));
  const auto more = sh.seed(seed_req({0, 1, 2}, 1, kCu1));
  cu_keys.push_back(more[0]);
  sh.clear_traces();
  out = sh.run("findAllKeys 3 0");
  EXPECT_EQ(count_of(out, "number of keys matched from start index 0::900\n"), 3u);
  EXPECT_EQ(count_of(out, "number of keys matched from start index 900::1\n"), 3u);
  EXPECT_EQ(starts(1), (std::vector<uint32_t>{0, 0, 900}));

  // Flags, seen by co1: owned (o), shared (s), a session key (t).
  const uint64_t owned = sh.seed(seed_req({0}, 1, kCo1))[0];
  const uint64_t all = sh.seed(seed_req({0}, 1, kCo1, {{"shared", {kCu1}}, {"session", true}}))[0];
  const uint64_t m3 = sh.seed(seed_req({0, 1, 2}, 1, kCo1, {{"shared", {kCu2}}, {"m_value", 3}}))[0];
  const std::string listing = dir.file("keys.txt");
  write_file(listing, "old content\n");
  out = sh.run("server 0");
  out = sh.run("findAllKeys 2 0 " + listing);
  EXPECT_NE(out.find("findAllKeys success"), std::string::npos) << out;
  const std::string file = read_file(listing);
  EXPECT_EQ(file.find("old content"), std::string::npos) << "the file starts anew";
  EXPECT_NE(file.find(std::to_string(owned) + "(o)"), std::string::npos) << file;
  EXPECT_NE(file.find(std::to_string(all) + "(o,t,s)"), std::string::npos) << file;
  EXPECT_NE(file.find(std::to_string(m3) + "(o,s)"), std::string::npos) << file;

  // getKeyInfo of the key with M 3 shared with one user.
  out = sh.run("getKeyInfo " + std::to_string(m3));
  EXPECT_NE(out.find("Key Info on server 0(node0):\n\n\tToken/Flash Key,\n\n\tOwned by user 2\n\n\talso, shared to "
                     "following 1 user(s):\n\n\t\t 4\n\t 3 Users need to approve to use/manage this key\n\t This key is "
                     "unusable as M > N. Better delete this.\n"),
            std::string::npos)
      << out;
  out = sh.run("getKeyInfo " + std::to_string(all));
  EXPECT_NE(out.find("\n\tSession Key, shared by following 1 session(s):\n\n\t\t 0x"), std::string::npos) << out;
  sh.run("exit");

  // The key digest of node 1 (token keys only) equals SHA-256 over its sorted handles, u64 BE.
  std::vector<uint64_t> on1;
  const json view = sh.control({{"cmd", "keys"}, {"node", 1u}});
  ASSERT_TRUE(view["ok"].get<bool>()) << view.dump().substr(0, 300);
  for (const auto& k : view["nodes"][0]["keys"]) on1.push_back(k["handle"]);
  std::sort(on1.begin(), on1.end());
  Bytes be;
  for (uint64_t h : on1) {
    be.resize(be.size() + 8);
    orv::put_be64(be.data() + be.size() - 8, h);
  }
  write_file(dir.file("handles.bin"), std::string(be.begin(), be.end()));
  const std::string py = run_tool("/usr/bin/python3 -c \"import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" " +
                                  dir.file("handles.bin"));
  out = sh.run("server 1");
  out = sh.run("findAllKeys 0 1");
  EXPECT_NE(out.find("Key Hash:\n0x" + py.substr(0, 64) + "\n\n"), std::string::npos)
      << py << on1.size() << out.substr(out.size() > 300 ? out.size() - 300 : 0);
  sh.run("exit");

  // The map of cu1's keys: every key on every node.
  const std::string map = dir.file("map.txt");
  out = sh.run("getKeyDiffMap 0 3 0 " + map);
  EXPECT_NE(out.find("Number of keys found 901\n"), std::string::npos) << out;
  std::string text = read_file(map);
  EXPECT_EQ(text.rfind("Key Handle\tSynced On\n", 0), 0u) << text.substr(0, 200);
  EXPECT_NE(text.find("\n" + std::to_string(cu_keys[6]) + "\t\t0,1,2,\n"), std::string::npos);
  EXPECT_EQ(count_of(text, "\t\t0,1,2,\n"), 901u);
  // Node 2 lacks one key of co1: the map shows the gap (the session key is left out), syncKey
  // fills it.
  ASSERT_EQ(sh.control({{"cmd", "remove_keys"}, {"node", 2u}, {"handles", {m3}}})["removed"], 1);
  out = sh.run("getKeyDiffMap 0 2 0");
  EXPECT_NE(out.find("Number of keys found 2\nKey Handle\tSynced On\n" + std::to_string(owned) + "\t\t0,\n" +
                     std::to_string(m3) + "\t\t0,1,\n"),
            std::string::npos)
      << out;
  sh.run("server 0");
  out = sh.run("syncKey " + std::to_string(m3) + " 2");
  EXPECT_NE(out.find("syncKey success"), std::string::npos) << out;
  out = sh.run("getKeyDiffMap 2 " + std::to_string(m3));
  EXPECT_NE(out.find("Key Handle\tSynced On\n" + std::to_string(m3) + "\t\t0,1,2,\n"), std::string::npos) << out;
  out = sh.run("getKeyDiffMap 2 12345");
  EXPECT_NE(out.find("Given key 12345 doesn't exist on the source node\n"), std::string::npos) << out;
  out = sh.run("syncKey 1 9");
  EXPECT_NE(out.find("syncKey failed: no server/node with the given id 9\n"), std::string::npos);
  sh.run("exit");
  out = sh.run("getKeyDiffMap 7 0 0");
  EXPECT_NE(out.find("Server with given Id 7 doesn't exist\n"), std::string::npos);
}

// A key-count or key-listing reply cut short (inside its end-to-end record) below its 24-byte head
// is a failure, never "Number of keys found 0".
TEST(ShellKeys, ListingCutShortIsAFailureNotNoKeys) {
  Cluster c(3, add_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  sh.login_all(kCo, "co1", "co1-pass-123");
  sh.seed(seed_req({0, 1, 2}, 3, kCu1));
  for (uint32_t length = 0; length < 24; ++length) {
    for (uint32_t skip : {0u, 1u}) {  // the count, or the chunk after it
      c.sim().arm_fault(0, inner_short(QD_FIND_ALL_OBJECTS_USING_COUNT, length, skip));
      // One statement per command: the operands of + are evaluated in no fixed order.
      std::string out = sh.run("server 0");
      out += sh.run("findAllKeys 3 0");
      out += sh.run("exit");
      EXPECT_NE(out.find("findAllKeys failed"), std::string::npos) << length << " " << skip << "\n" << out;
      if (skip == 0) { EXPECT_EQ(out.find("Number of keys found"), std::string::npos) << length << "\n" << out; }
      EXPECT_EQ(out.find("Number of keys found 0"), std::string::npos) << length << " " << skip << "\n" << out;
    }
  }
  std::string out = sh.run("server 0");
  out += sh.run("findAllKeys 3 0");
  out += sh.run("exit");
  EXPECT_NE(out.find("Number of keys found 3\n"), std::string::npos) << out;
}

// A token key deleted on the cluster is a tombstone until every server has removed it: the
// listing marks it (d), its information is refused, and the difference map leaves it out.
TEST(ShellKeys, ATombstonedKeyIsShownAsDeleted) {
  Cluster c(2, add_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  sh.login_all(kCo, "co1", "co1-pass-123");
  const std::vector<uint64_t> keys = sh.seed(seed_req({0, 1}, 2, kCo1));
  ASSERT_EQ(keys.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    set_cmd_ctx(&sh.server(i));
    ASSERT_EQ(Vqx2TombstoneKey(sh.server(i).api_session, static_cast<uint32_t>(keys[0])), 0u) << i;
  }
  std::string out = sh.run("findAllKeys 2 0");
  EXPECT_EQ(count_of(out, std::to_string(keys[0]) + "(o,d)"), 2u) << out;
  EXPECT_EQ(count_of(out, std::to_string(keys[1]) + "(o)"), 2u) << out;
  out = sh.run("getKeyInfo " + std::to_string(keys[0]));
  EXPECT_EQ(count_of(out, "getKeyInfo failed on server "), 2u) << out;
  EXPECT_EQ(out.find("Key Info on server"), std::string::npos) << out;
  out = sh.run("getKeyDiffMap 0 2 0");
  EXPECT_NE(out.find("Number of keys found 1\nKey Handle\tSynced On\n" + std::to_string(keys[1]) + "\t\t0,1,\n"),
            std::string::npos)
      << out;
}

TEST(ShellKeys, FixedKeyFingerprintAndRefusals) {
  Cluster c(3, add_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  sh.login_all(kCo, "co1", "co1-pass-123");
  TempDir dir;
  const std::string key = dir.file("fixed.bin");
  Bytes fixed(32);
  RAND_bytes(fixed.data(), 32);
  write_file(key, std::string(fixed.begin(), fixed.end()));
  std::string out = sh.run("storeFixedKey " + key);
  EXPECT_EQ(count_of(out, "storeFixedKey success on server"), 3u) << out;
  const std::string digest = run_tool("/usr/bin/python3 -c \"import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" " + key);
  for (int i = 0; i < 3; ++i) {
    PartitionInfo info{};
    ASSERT_EQ(getPartitionInfo(&sh.server(i), sh.server(i).partition_name, &info), 0);
    EXPECT_EQ(hex(info.PCO_key_fingerprint, 8), digest.substr(0, 16)) << i;
  }
  // One byte more than the certificate's 2048-bit key takes: refused on the host with 173.
  write_file(key, std::string(246, 'k'));
  sh.clear_traces();
  {
    OutputCapture so;
    EXPECT_EQ(store_fixed_key(&sh.server(0), key.c_str()), 173);
    EXPECT_NE(so.text().find("\nRsa pub encrypt failed on host\n"), std::string::npos);
  }
  write_file(key, "");
  out = sh.run("server 0");
  out = sh.run("storeFixedKey " + key);
  EXPECT_NE(out.find("storeFixedKey failed: memory allocation failure\n"), std::string::npos) << out;

  // Files that are no key file: each refused with its own reason before anything is read or
  // sent; a FIFO nobody writes to is refused at once, not waited on. Sizes past 2 and 4 GiB
  // (sparse files) are sized right.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big3 = dir.file("big3"), big4 = dir.file("big4");
  for (const auto& [path, size] : {std::pair{big3, 3ull << 30}, std::pair{big4, 4ull << 30}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  struct Refusal {
    std::string path;
    std::string line;
  } refusals[] = {
      {dir.path(), "storeFixedKey failed: '" + dir.path() + "' is not a regular file"},
      {fifo, "storeFixedKey failed: '" + fifo + "' is not a regular file"},
      {dir.file("missing"), "storeFixedKey failed: unable to open file '" + dir.file("missing") +
                                "':No such file or directory"},
      {big3, "storeFixedKey failed: file '" + big3 + "' is too large (3221225472 bytes, at most 2037)"},
      {big4, "storeFixedKey failed: file '" + big4 + "' is too large (4294967296 bytes, at most 2037)"},
  };
  for (const auto& r : refusals) {
    OutputCapture so;
    EXPECT_NE(store_fixed_key(&sh.server(0), r.path.c_str()), 0) << r.path;
    EXPECT_TRUE(has_line(so.text(), r.line)) << so.text();
  }
  // The command line refuses a directory and a FIFO as its file argument already.
  for (const std::string& p : {dir.path(), fifo}) {
    out = sh.run("storeFixedKey " + p);
    EXPECT_TRUE(has_line(out, "Cannot access file: '" + p + "' is not a regular file")) << out;
  }
  EXPECT_TRUE(sh.commands(0, 217).empty());
}

// A certificate of type 2 without an RSA key (the owner's P-256 certificate): nothing to encrypt
// the fixed key with, so nothing is sent.
TEST(ShellKeys, FixedKeyNeedsAnRsaCertificateKey) {
  Cluster c(1, [](hsm_sim::Config& cfg) {
    add_users(cfg);
    cfg.nodes[0].certificates[2] = kPki + "/owner.crt";
  });
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  ASSERT_EQ(sh.login(0, kCo, "co1", "co1-pass-123"), 0u);
  TempDir dir;
  write_file(dir.file("fixed.bin"), std::string(32, 'f'));
  sh.clear_traces();
  const std::string out = sh.run("storeFixedKey " + dir.file("fixed.bin"), "Abort\n");
  EXPECT_NE(out.find("storeFixedKey failed: the certificate holds no RSA public key\nstoreFixedKey failed on server "
                     "0(node0)\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(sh.commands(0, 217).empty());
}

TEST(ShellKeys, AttributesSetReadAndRefused) {
  Cluster c(3, add_more_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  sh.login_all(kCo, "co1", "co1-pass-123");
  TempDir dir;
  const uint64_t key = sh.seed(seed_req({0, 1, 2}, 1, kCo1))[0];
  const std::string k = std::to_string(key);
  sh.clear_traces();
  // The one-attribute templates in the trace, built here on their own.
  const auto one_attr = [](uint32_t type, const Bytes& v) {
    Bytes t(8);
    orv::put_be32(t.data(), type);
    orv::put_be32(t.data() + 4, static_cast<uint32_t>(v.size()));
    t.insert(t.end(), v.begin(), v.end());
    return hex(t);
  };
  std::string out = sh.run("setAttribute " + k + " 3 renamed-key", "y\n");
  EXPECT_EQ(count_of(out, "setAttribute success on server"), 3u) << out;
  auto sent = sh.commands(1, 21);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(hex(sent[0].data).ends_with(one_attr(3, Bytes{'r', 'e', 'n', 'a', 'm', 'e', 'd', '-', 'k', 'e', 'y'})));
  out = sh.run("setAttribute " + k + " 260 0", "y\n");
  EXPECT_EQ(count_of(out, "setAttribute success on server"), 3u) << out;
  EXPECT_TRUE(hex(sh.commands(2, 21).back().data).ends_with(one_attr(260, Bytes{'0', 0})));
  const json view = sh.control({{"cmd", "keys"}, {"node", 2u}});
  for (const auto& kv : view["nodes"][0]["keys"]) {
    if (kv["handle"] == key) {
      EXPECT_EQ(kv["attributes"]["LABEL"], "renamed-key");
      EXPECT_EQ(kv["attributes"]["ENCRYPT"], "false");
    }
  }
  // A wrap template from an attribute file: header, count, total length, the file's records.
  const std::string tf = dir.file("wrap.txt");
  write_file(tf, "OBJ_ATTR_ENCRYPT 1\nOBJ_ATTR_KEY_TYPE 0x1f\n");
  Bytes records;
  for (const auto& [type, v] : std::vector<std::pair<uint32_t, std::string>>{{0x104, "1\n"}, {0x100, "31\n"}}) {
    const std::string r = one_attr(type, Bytes(v.begin(), v.end()));
    const Bytes rb = unhex(r);
    records.insert(records.end(), rb.begin(), rb.end());
  }
  Bytes tmpl(12);
  orv::put_be32(tmpl.data() + 4, 2);
  orv::put_be32(tmpl.data() + 8, static_cast<uint32_t>(12 + records.size()));
  tmpl.insert(tmpl.end(), records.begin(), records.end());
  sh.clear_traces();
  sh.run("setAttribute " + k + " 1073742353 " + tf, "y\n");
  ASSERT_EQ(sh.commands(0, 21).size(), 1u);
  EXPECT_TRUE(hex(sh.commands(0, 21)[0].data).ends_with(one_attr(0x40000211, tmpl)));
  // Refused before anything is sent.
  sh.clear_traces();
  out = sh.run("setAttribute " + k + " 262 2", "y\n");
  EXPECT_NE(out.find("\t\tThis attribute is defined as a boolean value.\n\t\tEnter the boolean attribute value (0 or 1)\n"
                     "setAttribute failed: "),
            std::string::npos)
      << out;
  out = sh.run("setAttribute " + k + " 3 " + std::string(128, 'L'), "y\n");
  EXPECT_NE(out.find("setAttribute failed: Incorrect argument length"), std::string::npos) << out;
  out = sh.run("setAttribute " + k + " 288 00", "y\n");
  EXPECT_NE(out.find("\n\tThis attribute is either not modifiable or unknown\n"), std::string::npos) << out;
  out = sh.run("setAttribute " + k + " 3 other", "n\n");
  EXPECT_NE(out.find("Operation cancelled."), std::string::npos);
  EXPECT_TRUE(sh.commands(0, 21).empty());

  // getAttribute: one value, and every attribute (512).
  out = sh.run("getAttribute " + k + " 353");
  EXPECT_NE(out.find("Attribute Value on server 1(node1):\nOBJ_ATTR_VALUE_LEN\n0x00000010\n"), std::string::npos) << out;
  const std::string dump = dir.file("all.txt");
  sh.run("server 0");
  out = sh.run("getAttribute " + k + " 512 " + dump);
  EXPECT_NE(out.find("\nAttribute size: "), std::string::npos) << out;
  EXPECT_NE(out.find("getAttribute success\noutput has been dumped into '" + dump + "'\n"), std::string::npos);
  const std::string all = read_file(dump);
  for (const char* name : {"OBJ_ATTR_CLASS", "OBJ_ATTR_KEY_TYPE", "OBJ_ATTR_LABEL\nrenamed-key\n", "OBJ_ATTR_ENCRYPT\n0x00\n",
                           "OBJ_ATTR_VALUE_LEN\n0x00000010\n"}) {
    EXPECT_NE(all.find(name), std::string::npos) << name << "\n" << all;
  }
  out = sh.run("listAttributes");
  EXPECT_NE(out.find("OBJ_ATTR_LABEL"), std::string::npos);
  EXPECT_NE(out.find("= 1073742353"), std::string::npos) << out.substr(0, 300);
  // getAttribute with an output file that cannot be opened: said so, and nothing is read.
  sh.clear_traces();
  for (const std::string& bad : {dir.file("missing/out.txt"), dir.path()}) {
    out = sh.run("getAttribute " + k + " 353 " + bad);
    const std::string why = bad == dir.path() ? "Is a directory" : "No such file or directory";
    EXPECT_TRUE(has_line(out, "Failed to open file '" + bad + "':" + why)) << out;
    EXPECT_EQ(out.find("Attribute Value on server"), std::string::npos) << out;
  }
  EXPECT_TRUE(sh.commands(0, QD_GET_ATTRIBUTE_SIZE).empty());
  EXPECT_TRUE(sh.commands(0, QD_GET_ATTRIBUTE_VALUE).empty());
  // shareKey: flag 10 refused before the confirmation; nine ids share with the first eight (the
  // owner, co1, among them is no share of its own), and the ninth is not sent.
  out = sh.run("shareKey " + k + " 3 10");
  EXPECT_NE(out.find("shareKey failed: Share/Unshare value should be boolean 1/0"), std::string::npos);
  EXPECT_EQ(out.find("continue(y/n)"), std::string::npos);
  sh.run("exit");
  out = sh.run("shareKey " + k + " 2,3,4,5,6,7,8,9,10 1", "y\n");
  EXPECT_EQ(count_of(out, "shareKey success on server"), 3u) << out;
  for (uint32_t node = 0; node < 3; ++node) {
    for (const auto& kv : sh.control({{"cmd", "keys"}, {"node", node}})["nodes"][0]["keys"]) {
      if (kv["handle"] == key) { EXPECT_EQ(kv["shared"].get<std::vector<uint16_t>>(), (std::vector<uint16_t>{3, 4, 5, 6, 7, 8, 9})) << node; }
    }
  }
}

// setAttribute and shareKey whose server connection drops while the request is out: the change
// may have been made, so its status is unknown; the other servers go on.
TEST(ShellKeys, ChangesWhoseConnectionDropsHaveAnUnknownStatus) {
  Cluster c(4, add_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  sh.login_all(kCo, "co1", "co1-pass-123");
  const std::string k = std::to_string(sh.seed(seed_req({0, 1, 2, 3}, 1, kCo1))[0]);
  const auto drop_next = [&](size_t node, uint16_t opcode) {
    EXPECT_TRUE(sh.control({{"cmd", "fault"}, {"node", node}, {"opcode", opcode}, {"action", "drop"}, {"count", 1}})["ok"]
                    .get<bool>());
  };
  drop_next(0, QD_MODIFY_OBJECT);
  std::string out = sh.run("setAttribute " + k + " 3 dropped", "y\n");
  EXPECT_TRUE(has_line(out, "setAttribute status unknown for 0(node0): connection terminated for server")) << out;
  EXPECT_TRUE(has_line(out, "setAttribute success on server 1(node1)")) << out;
  EXPECT_TRUE(has_line(out, "setAttribute success on server 3(node3)")) << out;
  drop_next(1, QD_SHARE_OBJECT);
  out = sh.run("shareKey " + k + " 3 1", "y\n");
  EXPECT_NE(out.find("Server 0(node0) is not connected\n"), std::string::npos) << out;
  EXPECT_TRUE(has_line(out, "shareKey status unknown for 1(node1): connection terminated for server")) << out;
  EXPECT_TRUE(has_line(out, "shareKey success on server 2(node2)")) << out;
  // The same in server mode.
  struct InServerMode {
    size_t node;
    uint16_t opcode;
    std::string name, arguments;
  };
  for (const InServerMode& m : {InServerMode{2, QD_MODIFY_OBJECT, "setAttribute", " 3 dropped"},
                                InServerMode{3, QD_SHARE_OBJECT, "shareKey", " 4 1"}}) {
    sh.run("server " + std::to_string(m.node));
    drop_next(m.node, m.opcode);
    out = sh.run(m.name + " " + k + m.arguments, "y\n");
    EXPECT_TRUE(has_line(out, m.name + " status unknown")) << out;
    EXPECT_FALSE(has_line(out, m.name + " success")) << out;
    sh.run("exit");
  }
}

// The library's request path with a smart-card operation in front of every attribute change and
// share request: it stands for a card step inside those commands.
qyv_mgmt_request_handler_t g_sending_handler = nullptr;
uint32_t card_step_then_send(int32_t device, uint32_t mode, api_request_desc* desc) {
  if (desc->opcode == QD_MODIFY_OBJECT || desc->opcode == QD_SHARE_OBJECT) {
    if (scard_init() == 0) {
      const uint8_t random[16] = {9};
      scard_send_random(random, sizeof random);
      scard_shutdown();
    }
  }
  return g_sending_handler(device, mode, desc);
}

// setAttribute and shareKey run as one smart-card batch each: every card step of one command
// shares one connection to the utility, and the command's end sends the end message and closes
// it, so the next command's card step connects anew.
TEST(ShellKeys, AttributeAndShareCommandsEachRunOneSmartCardBatch) {
  Cluster c(3, add_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  sh.login_all(kCo, "co1", "co1-pass-123");
  const std::string k = std::to_string(sh.seed(seed_req({0, 1, 2}, 1, kCo1))[0]);
  TempDir dir;
  const int port = free_port();
  std::optional<Link> link(std::in_place, plain_config(port));
  ASSERT_TRUE(link->ok);
  Utility util(port, {"--batches", "2"}, dir);
  g_sending_handler = qyv_mgmt_request_handler_func_pointer;
  qyv_mgmt_request_handler_func_pointer = card_step_then_send;
  std::string out = sh.run("setAttribute " + k + " 3 carded", "y\n");
  EXPECT_EQ(count_of(out, "setAttribute success on server"), 3u) << out;
  sh.run("server 1");
  out = sh.run("shareKey " + k + " 3 1", "y\n");
  EXPECT_NE(out.find("shareKey success\n"), std::string::npos) << out;
  sh.run("exit");
  qyv_mgmt_request_handler_func_pointer = g_sending_handler;
  link.reset();  // whatever is still open closes here, without an end message
  const std::vector<std::string> expect = {"connected",  "handshake 1 2.4", "command 12", "command 12", "command 12",
                                           "command 100", "connected",      "handshake 1 2.4", "command 12",
                                           "command 100"};
  EXPECT_EQ(util.log(), expect);
}

TEST(ShellKeys, AttributePrinterTable) {
  struct Case {
    const char* name;
    std::string value;
    std::string printed;
  } cases[] = {
      {"OBJ_ATTR_MODULUS_BITS", "2048", "OBJ_ATTR_MODULUS_BITS\n0x00000800\n"},
      {"OBJ_ATTR_MODULUS_BITS", "255", "OBJ_ATTR_MODULUS_BITS\nNot Defined\n"},
      {"OBJ_ATTR_VALUE_LEN", "255", "OBJ_ATTR_VALUE_LEN\n0x000000ff\n"},
      {"OBJ_ATTR_LABEL", std::string("ab\0c", 4), "OBJ_ATTR_LABEL\nabc\n"},
      {"OBJ_ATTR_KCV", "\x01\xfe", "OBJ_ATTR_KCV\n0x01fe\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FILE* f = std::fopen(dir.file("out").c_str(), "w+");
    dumpAttribute(f, reinterpret_cast<const uint8_t*>(c.value.data()), static_cast<uint32_t>(c.value.size()), c.name);
    std::fclose(f);
    EXPECT_EQ(read_file(dir.file("out")), c.printed) << c.name << " " << c.value;
  }
}

// An RSA key pair of 2048 or 3072 bits in PEM files (private, public), copied from the fixed test keys.
std::pair<std::string, std::string> rsa_key(TempDir& dir, const std::string& name, int bits) {
  const std::string fixed = bits == 3072 ? "rsa3072" : "rsa2048-a";
  EXPECT_TRUE(bits == 2048 || bits == 3072) << bits;
  const std::string priv = copy_test_key(fixed, "pem", dir.file(name + ".pem"));
  const std::string pub = copy_test_key(fixed, "pub", dir.file(name + ".pub"));
  EXPECT_FALSE(priv.empty() || pub.empty()) << fixed;
  return {priv, pub};
}

std::string sign_file(const std::string& key, const std::string& file, const std::string& out) {
  run_tool("openssl dgst -sha256 -sign " + key + " -out " + out + " " + file);
  return out;
}

TEST(ShellQuorum, TokensApprovalsTemplatesAndDeletion) {
  Cluster c(3, add_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  sh.login_all(kCo, "co1", "co1-pass-123");
  TempDir dir;
  const auto [priv, pub] = rsa_key(dir, "co1", 2048);
  std::string out = sh.run("registerMofnPubKey CO my-tag co1 " + priv, "y\n");
  EXPECT_EQ(count_of(out, "registerMofnPubKey success on server"), 3u) << out;
  out = sh.run("setMValue 3 2", "y\n");
  EXPECT_NE(out.find("Setting M Value(2) for 3 on 3 nodes\n"), std::string::npos) << out;

  // A global getToken: the file holds the three nodes' tokens in node order, as issued.
  const std::string tokens = dir.file("tokens.bin");
  out = sh.run("getToken 3 co1 " + tokens);
  EXPECT_EQ(count_of(out, "getToken success on server"), 3u) << out;
  const std::string file = read_file(tokens);
  ASSERT_EQ(file.size(), 240u);
  const json issued = sh.control({{"cmd", "tokens"}})["nodes"];
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(issued[i]["tokens"].size(), 1u);
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(file.data()) + 80 * i, 80), issued[i]["tokens"][0]["token"].get<std::string>()) << i;
  }
  out = sh.run("getToken 3 co1 " + tokens + " 77");
  EXPECT_NE(out.find("\nKey is not required for CO services\n"), std::string::npos);
  out = sh.run("getToken 5 co1 " + tokens);
  EXPECT_NE(out.find("Specify Key for CU services"), std::string::npos);
  out = sh.run("getToken 2 co1 " + tokens);
  EXPECT_NE(out.find("Cannot getToken for service 2 in global mode\n"), std::string::npos);

  // Server mode: approve node 0's token with an approval signed by openssl; listTokens counts it.
  write_file(dir.file("t0.bin"), file.substr(0, 80));
  sign_file(priv, dir.file("t0.bin"), dir.file("sig0.bin"));
  const std::string tmpl = dir.file("approve.txt");
  write_file(tmpl, "Multi Token File Path = " + dir.file("t0.bin") + "\nNumber of Approvals:0x1\nToken File Path =\n# comment\n"
                   "Approver Type : 2\nApprover Name=co1;ignored\nApproval File " + dir.file("sig0.bin") + "\n");
  sh.run("server 0");
  out = sh.run("approveToken " + tmpl);
  EXPECT_NE(out.find("approveToken success"), std::string::npos) << out;
  out = sh.run("listTokens");
  EXPECT_NE(out.find("Required num of approvers : 2\nCurrent num of approvals : 1\nApprover-1: co1\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Num of tokens = 1\n"), std::string::npos);
  EXPECT_NE(out.find("\nlistTokens success"), std::string::npos);
  sh.run("exit");

  // The template table: hexadecimal count with two approver blocks, bad types, global refusals.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  } cases[] = {
      {"hex count asks two blocks",
       "Multi Token File Path=" + tokens + "\nNumber of Approvals=0x2\nToken File Path=\nApprover Type=2\nApprover Name=co1\n"
       "Approval File=" + dir.file("sig0.bin") + "\n",
       "Failed to read approver details"},
      {"approver type 3", "Number of Approvals 1\nMulti Token File Path " + tokens + "\nToken File Path\nApprover Type 3\n"
                          "Approver Name cu9\nApproval File " + dir.file("sig0.bin") + "\n",
       "Invalid User Type 3 for cu9"},
      {"single token in global mode", "Token File Path " + dir.file("t0.bin") + "\nMulti Token File Path " + tokens +
                                          "\nNumber of Approvals 1\n",
       "Token File Input not required for Global mode"},
      {"no count", "Multi Token File Path " + tokens + "\nToken File Path\n", "approveToken failed: invalid inputs"},
      {"non-hexadecimal count", "Multi Token File Path " + tokens + "\nNumber of Approvals 0xZ\nToken File Path\n",
       " number of tokens or approvals in the file is more than 20\napproveToken failed: Input buffer is too big to be sent"},
      {"long name", "Multi Token File Path " + tokens + "\nNumber of Approvals 1\nToken File Path\nApprover Type 2\n"
                    "Approver Name " + std::string(33, 'n') + "\nApproval File x\n",
       "Filed Approver Name has incompatible value of size 33"},
      // A FIFO nobody writes to is refused at once, wherever the template names it.
      {"fifo", "Multi Token File Path " + fifo + "\nNumber of Approvals 1\nToken File Path\nApprover Type 2\n"
               "Approver Name co1\nApproval File " + fifo + "\n",
       "'" + fifo + "' is not a regular file"},
  };
  for (const auto& k : cases) {
    write_file(tmpl, k.text);
    sh.clear_traces();
    out = sh.run("approveToken " + tmpl);
    EXPECT_NE(out.find(k.line), std::string::npos) << k.name << ":\n" << out;
    EXPECT_TRUE(sh.commands(0, 219).empty()) << k.name;
  }

  // delToken with flags 2: a 104-byte request whose length word is 0.
  sh.clear_traces();
  out = sh.run("delToken 2");
  EXPECT_EQ(count_of(out, "delToken success on server"), 3u) << out;
  auto del = sh.commands(1, 222);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].data.size(), 104u);
  EXPECT_EQ(orv::get_be32(del[0].data.data() + 8), 2u);
  EXPECT_EQ(orv::get_be32(del[0].data.data() + 16), 0u);
  out = sh.run("listTokens");
  EXPECT_EQ(count_of(out, "Num of tokens = 0\n"), 3u) << out;
  out = sh.run("delToken 3");
  EXPECT_NE(out.find("Invalid flag\nEnter\n2 - DELETE_ALL_PARTN_TOKENS\n4 - DELETE_ALL_USER_TOKENS\n"), std::string::npos)
      << out;
}

TEST(ShellQuorum, MValuesTimeoutsAndKeyRegistration) {
  Cluster c(3, add_users);
  ASSERT_TRUE(c.up());
  KeysShell sh(c);
  ASSERT_EQ(sh.login(0, kCo, "co1", "co1-pass-123"), 0u);
  ASSERT_EQ(sh.login(1, kCo, "co1", "co1-pass-123"), 0u);
  ASSERT_EQ(sh.login(2, kCu, "cu1", "cu1-pass-123"), 0u);
  TempDir dir;
  // Global mode asks every server id: the three servers answer, every other id is reported.
  std::string out = sh.run("getMValue 3");
  EXPECT_EQ(count_of(out, "MValue of service 3[USER_MGMT] on server "), 3u) << out;
  EXPECT_EQ(count_of(out, "Unable to get server info for server : "), 29u) << out;
  EXPECT_NE(out.find("Unable to get server info for server : 3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to get server info for server : 31\n"), std::string::npos) << out;
  sh.run("server 0");
  sh.clear_traces();
  // An M value of 258 goes out as 2.
  out = sh.run("setMValue 3 258", "y\n");
  EXPECT_NE(out.find("setMValue success"), std::string::npos) << out;
  out = sh.run("getMValue 3");
  EXPECT_NE(out.find("MValue of service 3[USER_MGMT]: 2\n"), std::string::npos) << out;
  out = sh.run("setMValue 2 1", "y\n");
  EXPECT_NE(out.find("setMValue success"), std::string::npos) << "service 2 is sent in server mode";
  // setTokenTimeout -a 600: flags 8, creation 0, approval 600.
  sh.clear_traces();
  out = sh.run("setTokenTimeout -a 600");
  EXPECT_NE(out.find("setTokenTimeout success"), std::string::npos) << out;
  auto sent = sh.commands(0, 224);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& d = sent[0].data;
  ASSERT_EQ(d.size(), 28u);
  EXPECT_EQ(orv::get_be32(d.data() + 8), 3u);
  EXPECT_EQ(orv::get_be32(d.data() + 16), 8u);
  EXPECT_EQ(orv::get_be32(d.data() + 20), 0u);
  EXPECT_EQ(orv::get_be32(d.data() + 24), 600u);
  out = sh.run("getTokenTimeout");
  EXPECT_NE(out.find("Token Approval Timeout: 600 sec\ngetTokenTimeout success"), std::string::npos) << out;
  for (const char* bad : {"setTokenTimeout 0", "setTokenTimeout 4294967295"}) {
    out = sh.run(bad);
    EXPECT_NE(out.find("\n Invalid timeout value"), std::string::npos) << bad;
  }
  out = sh.run("setTokenTimeout");
  EXPECT_NE(out.find("Specify atleast one parameter"), std::string::npos);
  sh.run("exit");

  // Global mode: service 2 refused after the confirmation; a crypto user may not set time-outs.
  out = sh.run("setMValue 2 1", "y\n");
  EXPECT_NE(out.find("Cannot set m_value for service 2 in global mode\nGlobal mode does not support BACKUP_BY_CO and "
                     "CLONING services\n"),
            std::string::npos)
      << out;
  sh.run("server 2");
  out = sh.run("setTokenTimeout 100");
  EXPECT_NE(out.find("Only a CO can set the timeout values\nSetTokenTimeout failed\n"), std::string::npos) << out;
  sh.run("exit");

  // registerMofnPubKey: a 2048-bit key is registered (bit 31 of the user's flags), a 3072-bit key
  // refused before sending.
  const auto [priv, pub] = rsa_key(dir, "co1", 2048);
  sh.run("server 0");
  out = sh.run("registerMofnPubKey CO tag-text co1 " + priv, "y\n");
  EXPECT_NE(out.find("registerMofnPubKey success for co1\n"), std::string::npos) << out;
  auto reg = sh.commands(0, 9);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(orv::get_be32(reg[0].data.data() + 8), 0x10u);
  EXPECT_EQ(orv::get_be32(reg[0].data.data() + 60), 8u);
  const auto [big, big_pub] = rsa_key(dir, "big", 3072);
  sh.clear_traces();
  out = sh.run("registerMofnPubKey CO tag-text co1 " + big, "y\n");
  EXPECT_NE(out.find("\n\tInvalid modulus length"), std::string::npos) << out;
  out = sh.run("registerMofnPubKey CO tag-text " + std::string(33, 'u') + " " + priv, "y\n");
  EXPECT_NE(out.find("registerMofnPubKey failed: user name longer than 32 characters"), std::string::npos) << out;
  out = sh.run("registerMofnPubKey XX tag-text co1 " + priv);
  EXPECT_NE(out.find("registerMofnPubKey failed: invalid user type, supported user types are CO/CU"), std::string::npos);
  EXPECT_TRUE(sh.commands(0, 9).empty());

  // registerQuorumPubKey with a registration token signed by openssl; bad sizes refused unsent.
  const std::string token = dir.file("reg.bin"), sig = dir.file("reg.sig");
  write_file(token, std::string(200, 'r'));
  sign_file(priv, token, sig);
  out = sh.run("registerQuorumPubKey CO co1 " + token + " " + sig + " " + pub, "y\n");
  EXPECT_NE(out.find("registerQuorumPubKey success for co1\n"), std::string::npos) << out;
  write_file(dir.file("bad.sig"), read_file(sig).substr(0, 255));
  out = sh.run("registerQuorumPubKey CO co1 " + token + " " + dir.file("bad.sig") + " " + pub, "y\n");
  EXPECT_NE(out.find("\nregisterQuorumPubKey failed: Invalid signature length\n"), std::string::npos) << out;
  write_file(dir.file("big.bin"), std::string(246, 'r'));
  out = sh.run("registerQuorumPubKey CO co1 " + dir.file("big.bin") + " " + sig + " " + pub, "y\n");
  EXPECT_NE(out.find("\nregisterQuorumPubKey failed: Error in " + dir.file("big.bin") + "\n"), std::string::npos) << out;
  // A signature over other bytes is refused by the node.
  write_file(token, std::string(200, 's'));
  out = sh.run("registerQuorumPubKey CO co1 " + token + " " + sig + " " + pub, "y\n");
  EXPECT_NE(out.find("registerQuorumPubKey failed for co1: "), std::string::npos) << out;
  EXPECT_EQ(sh.commands(0, 9).size(), 2u);
}

}  // namespace
}  // namespace shelltest
