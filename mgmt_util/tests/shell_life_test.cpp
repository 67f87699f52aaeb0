// The partition's life-cycle commands against a simulated cluster in this process: certificates
// read, requested and stored; the key-encryption key agreed by RSA or ECDH. The commands that are
// registered in no mode run through their actions in server mode with a values record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_certs.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_init.h"
#include "orv/bytes.h"
#include "shell_inproc.h"
#include "sim_login.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_login.h"

namespace shelltest {
namespace {

std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

void with_officer(hsm_sim::Config& cfg) {
  hsm_sim::CryptoUserConfig u;
  u.name = "officer";
  u.password = "officerpw1";
  u.type = 2;
  cfg.settings.users.push_back(u);
}

// The command language over a connected shell, in server mode on server 0; actions run with a
// values record and the answers of their prompts.
class ServerMode {
 public:
  // The commands run against the shell the caller has connected.
  explicit ServerMode(Shell& /*connected*/) {
    EXPECT_EQ(libcommand_initialize(kGlobalMode), 0);
    EXPECT_EQ(register_all_commands(), 0);
    OutputCapture out;
    libcommand_execute_command("server 0");
    v_ = libcommand_alloc_args();
  }
  ~ServerMode() {
    libcommand_free_args(v_);
    delete_all_commands();
    libcommand_deinitialize();
  }
  ServerMode(const ServerMode&) = delete;
  ServerMode& operator=(const ServerMode&) = delete;

  libcommand_args* values() { return v_; }
  void str(int slot, const std::string& text) {
    std::snprintf(v_->str[slot], sizeof v_->str[slot], "%s", text.c_str());
    v_->set[slot] = 1;
  }
  std::string run(int32_t (*fn)(libcommand_args*), const std::string& answers = "") {
    std::string t = answers.empty() ? std::string("\n") : answers;
    FILE* f = fmemopen(t.data(), t.size(), "r");
    mgmt_set_input(f);
    OutputCapture out;
    fn(v_);
    mgmt_set_input(nullptr);
    std::fclose(f);
    return out.text();
  }
  std::string line(const std::string& text, const std::string& answers = "\n") {
    std::string t = answers;
    FILE* f = fmemopen(t.data(), t.size(), "r");
    mgmt_set_input(f);
    OutputCapture out;
    libcommand_execute_command(text.c_str());
    mgmt_set_input(nullptr);
    std::fclose(f);
    return out.text();
  }

 private:
  libcommand_args* v_ = nullptr;
};

size_t count_x(const Cluster& c, size_t node) {
  size_t n = 0;
  for (const auto& t : c.tokens(node)) n += t[0] == 'x' ? 1 : 0;
  return n;
}

TEST(ShellCerts, GetCertRefusesBadTypesUnsentAndWritesTheCertificate) {
  Cluster c(1);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  ServerMode m(sh);
  TempDir d;
  m.str(1, d.file("cert.pem"));
  const size_t before = count_x(c, 0);
  for (const char* bad : {"3", "x", "0", "128", ""}) {
    m.str(2, bad);
    EXPECT_EQ(m.run(getcert_end_cmd_func), "getCert failed: invalid certificate type\n") << bad;
  }
  EXPECT_EQ(count_x(c, 0), before) << "nothing sent";
  m.str(2, "8");
  EXPECT_EQ(m.run(getcert_end_cmd_func), "getCert success\n");
  EXPECT_EQ(read_file(d.file("cert.pem")), read_file(kPki + "/firmware.crt"));
  // A type the partition does not hold: the library's failure, nothing written.
  m.str(1, d.file("none.pem"));
  m.str(2, "16");
  EXPECT_EQ(m.run(getcert_end_cmd_func).rfind("getCert failed: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(d.file("none.pem")));
  // Outside server mode nothing runs.
  m.line("exit");
  m.str(2, "8");
  EXPECT_EQ(m.run(getcert_end_cmd_func), "Not in SERVER MODE, something went wrong???\n");
}

TEST(ShellCerts, CertificateRequestVerifiesWithOpenssl) {
  Cluster c(1, with_officer);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  ASSERT_EQ(login_server(sh.server(0), 2, "officer", "officerpw1"), 0u);
  ServerMode m(sh);
  TempDir d;
  m.str(1, d.file("req.pem"));
  EXPECT_EQ(m.run(getcertreq_end_cmd_func), "getCertReq success\n");
  const std::string verify = run_cmd("openssl req -verify -noout -in " + d.file("req.pem") + " 2>&1");
  EXPECT_NE(verify.find("verify OK"), std::string::npos) << verify;
  // A file that cannot be written.
  m.str(1, d.file("no/such/dir/req.pem"));
  EXPECT_EQ(m.run(getcertreq_end_cmd_func),
            "getCertReq failed: unable to write cert into '" + d.file("no/such/dir/req.pem") + "'\n");
}

// A node without the partition certificate: the shell starts unencrypted with the owner
// certificate found.
void owner_only(hsm_sim::Config& cfg) {
  with_officer(cfg);
  cfg.nodes[0].certificates.erase(8);
}

// The shell's configuration for such a node: without the channel, logins and other passwords go
// to it only because it is configured for unencrypted mode.
json unencrypted_config(const Cluster& c) {
  json cfg = shell_config(c);
  cfg["servers"][0]["unencrypted_mode"] = "yes";
  return cfg;
}

TEST(ShellCerts, StoringThePartitionCertificateOpensTheEndToEndSession) {
  Cluster c(1, owner_only);
  ASSERT_TRUE(c.up());
  Shell sh(c, unencrypted_config(c));
  ASSERT_TRUE(sh.ok) << sh.text;
  mgmt_server& s = sh.server(0);
  ASSERT_EQ(s.unencrypted, 1) << sh.text;
  ASSERT_EQ(s.cert_types, 4u);
  ASSERT_EQ(login_server(s, 2, "officer", "officerpw1"), 0u);
  ServerMode m(sh);
  // Type 2 is sent and only recorded.
  m.str(1, kPki + "/firmware.crt");
  m.str(2, "2");
  EXPECT_EQ(m.run(storecert_end_cmd_func), "storeCert success\n");
  EXPECT_EQ(s.cert_types, 6u);
  EXPECT_EQ(s.unencrypted, 1);
  EXPECT_EQ(c.messages(0).back().param2, 2);
  // An empty file ends the command unsent.
  TempDir d;
  write_file(d.file("empty.pem"), "");
  m.str(1, d.file("empty.pem"));
  m.str(2, "8");
  const size_t before = c.messages(0).size();
  EXPECT_EQ(m.run(storecert_end_cmd_func), "");
  EXPECT_EQ(c.messages(0).size(), before);
  // Type 8 completes the pair: the end-to-end session opens.
  m.str(1, kPki + "/firmware.crt");
  const std::string out = m.run(storecert_end_cmd_func);
  EXPECT_EQ(out, "storeCert success\nE2E enabled on server 0(node0)\n");
  EXPECT_EQ(s.cert_types, 14u);
  EXPECT_TRUE(server_uses_e2e(&s));
}

TEST(ShellCerts, StoreCertWithoutServerIsRefused) {
  OutputCapture out;
  EXPECT_EQ(storeCertCommand(nullptr, 8, reinterpret_cast<const uint8_t*>("x"), 1), -1);
  EXPECT_EQ(out.text(), "storeCert failed: Invalid Server");
}

// The key directory of a test: the library's key-file directory points into a temporary one.
class KeyDir {
 public:
  KeyDir() { vorlin_set_key_file_dir(dir_.path().c_str()); }
  ~KeyDir() { vorlin_set_key_file_dir(nullptr); }
  std::string kzbe() const { return dir_.path() + "/kzbe0"; }
  std::string file(const std::string& name) const { return kzbe() + "/" + name; }

 private:
  TempDir dir_;
};

std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out.push_back(d[ch >> 4]);
    out.push_back(d[ch & 15]);
  }
  return out;
}

json secrets(Cluster& c, size_t node) {
  return json::parse(c.sim().control(json{{"cmd", "secrets"}, {"node", node}}.dump()))["nodes"][0];
}

int file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// generateKEK with the partition's KEK method 1 (RSA) and 0 (ECDH): the KEK file matches the
// node's, the exchange's PEM files are gone, and a refused exchange leaves none behind either.
TEST(ShellKek, AgreesTheKekByRsaAndByEcdh) {
  for (const uint8_t method : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(method));
    Cluster c(1, [&](hsm_sim::Config& cfg) { cfg.nodes[0].kek_method = method; });
    ASSERT_TRUE(c.up());
    Shell sh(c);
    ASSERT_TRUE(sh.ok) << sh.text;
    KeyDir keys;
    ServerMode m(sh);
    EXPECT_EQ(m.run(generatekek_cmd_end_func, "n\n").find("Operation cancelled.\n") != std::string::npos, true);
    std::string out = m.run(generatekek_cmd_end_func, "y\n");
    const std::string kek_file = keys.file("kek.key_0");
    EXPECT_NE(out.find(std::string("\nGenerating KEK using ") + (method != 0 ? "RSA" : "ECC") + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("KEK is written to the file '" + kek_file + "'\ngenerateKEK success\n"), std::string::npos)
        << out;
    const std::string kek = read_file(kek_file);
    ASSERT_EQ(kek.size(), 32u);
    EXPECT_EQ(to_hex(kek), secrets(c, 0)["kek"].get<std::string>());
    EXPECT_EQ(file_mode(kek_file), 0600);
    EXPECT_EQ(file_mode(keys.kzbe()), 0700);
    for (const char* gone : {"kek_pri_key.pem_0", "kek_pub_key.pem_0", "kek_hsm_pub_key.pem_0"}) {
      EXPECT_FALSE(std::filesystem::exists(keys.file(gone))) << gone;
    }
    // A refused exchange: reported, the key files removed, the KEK file left as it was.
    hsm_sim::Fault f;
    f.opcode = 28;
    f.kind = hsm_sim::Fault::Kind::kStatus;
    f.inner = true;
    f.status = 0x81;
    f.count = 1;
    c.sim().arm_fault(0, f);
    out = m.run(generatekek_cmd_end_func, "y\n");
    EXPECT_NE(out.find(std::string("generateKEK failed : ") + result_to_string(0x81) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("generateKEK success"), std::string::npos);
    for (const char* gone : {"kek_pri_key.pem_0", "kek_pub_key.pem_0", "kek_hsm_pub_key.pem_0"}) {
      EXPECT_FALSE(std::filesystem::exists(keys.file(gone))) << gone;
    }
    EXPECT_EQ(read_file(kek_file), kek);
  }
}

TEST(ShellKek, OfferedInServerModeOnly) {
  Cluster c(1);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  ServerMode m(sh);
  const std::string out = m.line("generateKEK", "n\n");
  EXPECT_NE(out.find("CAUTION"), std::string::npos) << out;
  EXPECT_NE(out.find("Operation cancelled.\n"), std::string::npos) << out;
  m.line("exit");
  EXPECT_EQ(m.run(generatekek_cmd_end_func, "y\n"), "Invalid mode. Connect to a single server\n");
}

// The tokens of node 0 from `from` on, keep-alives left out.
std::vector<std::string> tokens_from(const Cluster& c, size_t from) {
  const auto all = c.tokens(0);
  return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
}

// Whether `want` occurs in `got` in order (other tokens may come between).
bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& g : got) {
    if (i < want.size() && g == want[i]) ++i;
  }
  return i == want.size();
}

TEST(ShellLife, ZeroizeIsRefusedInEndToEndMode) {
  Cluster c(1, with_officer);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  ASSERT_TRUE(server_uses_e2e(&sh.server(0)));
  ServerMode m(sh);
  const size_t before = c.tokens(0).size();
  EXPECT_EQ(m.run(zeroizehsm_cmd_end_func, "y\n").find("zeroizeHSM cannot be done in 'E2E' mode\n") != std::string::npos,
            true);
  EXPECT_EQ(c.tokens(0).size(), before) << "nothing sent";
  EXPECT_NE(m.run(zeroizehsm_cmd_end_func, "n\n").find("Operation cancelled.\n"), std::string::npos);
}

// A partition through its life: zeroised, then initialised by its default account from a
// configuration file with an appliance user; the PEK agreed on the way is the node's, the new
// pre-officer and the appliance user log in, and the appliance user's password is never shown.
TEST(ShellLife, ZeroizeThenInitialise) {
  Cluster c(1, owner_only);
  ASSERT_TRUE(c.up());
  Shell sh(c, unencrypted_config(c));
  ASSERT_TRUE(sh.ok) << sh.text;
  mgmt_server& s = sh.server(0);
  ASSERT_EQ(s.unencrypted, 1);
  KeyDir keys;
  ASSERT_EQ(login_server(s, 2, "officer", "officerpw1"), 0u);
  ServerMode m(sh);
  std::string out = m.run(zeroizehsm_cmd_end_func, "y\n");
  EXPECT_NE(out.find("zeroizeHSM success\nHSM state is zeroized\n"), std::string::npos) << out;
  EXPECT_EQ(secrets(c, 0)["fips_state"], 255);
  EXPECT_EQ(s.logged_in.load(), 0);
  // The officer is gone with the partition's users; the default account may log in.
  EXPECT_NE(login_server(s, 2, "officer", "officerpw1"), 0u);
  EXPECT_NE(login_server(s, 2, "vorlin_default", "wrongpass"), 0u);
  ASSERT_EQ(login_server(s, 2, "vorlin_default", "mirthal"), 0u);

  TempDir d;
  write_file(d.file("init.cfg"), "# partition\nfips_state=2\nnode_id=31\nmax_password_length=8\n"
                                  "min_password_length=7\n\nhsm_audit_log=1\n");
  m.str(1, d.file("init.cfg"));
  m.str(2, "pco");
  m.str(3, "pcopass1");
  m.str(5, "1");
  const size_t before = c.tokens(0).size();
  out = m.run(inithsm_cmd_end_func, "y\n");
  EXPECT_NE(out.find("Qyv Server will exit if Node ID or appliance user details"), std::string::npos) << out;
  EXPECT_NE(out.find("initHSM success\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("acct9517"), std::string::npos) << "the appliance user's password is never shown";
  const auto trace = tokens_from(c, before);
  EXPECT_TRUE(in_order(trace, {"c1", "c148", "c29", "249", "c3", "c3", "c149", "c146", "c36", "249", "c162"}))
      << ::testing::PrintToString(trace);
  std::vector<uint32_t> created;
  for (const auto& e : c.messages(0)) {
    if (e.opcode == 3 && e.msg_type == 0x56 && e.data.size() >= 24) created.push_back(orv::get_be32(e.data.data() + 20));
  }
  EXPECT_EQ(created, (std::vector<uint32_t>{6, 5}));
  // The PEK: agreed with the node, kept 0600 under the partition-0 name, the key pair gone.
  const std::string pek = read_file(keys.file("pek.key_master"));
  ASSERT_EQ(pek.size(), 32u);
  EXPECT_EQ(to_hex(pek), secrets(c, 0)["pek"].get<std::string>());
  EXPECT_EQ(file_mode(keys.file("pek.key_master")), 0600);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.pek), 32), pek);
  for (const char* gone : {"pek_pri_key.pem_0", "pek_pub_key.pem_0"}) {
    EXPECT_FALSE(std::filesystem::exists(keys.file(gone))) << gone;
  }
  // The node took the file's settings; the users log in with the new PEK.
  json info = json::parse(c.sim().control(R"({"cmd":"secrets","node":0})"));
  EXPECT_EQ(info["nodes"][0]["fips_state"], 2);
  EXPECT_EQ(login_server(s, 6, "pco", "pcopass1"), 0u);
  set_cmd_ctx(&s);
  ASSERT_EQ(Vqx2LogoutHSM2(s.api_session), 0u);
  EXPECT_NE(login_server(s, 5, "app_user", "acct95173"), 0u);
  EXPECT_EQ(login_server(s, 5, "app_user", "acct9517"), 0u);
}

TEST(ShellLife, ConfigurationFileTable) {
  struct Case {
    const char* text;
    int32_t rc;
    const char* printed;
  };
  const Case cases[] = {
      {"node_id=32\n", kInitBadNodeId, "\n\tError: Invalid value for \"-node_id\" field\n"},
      {"node_id=31\n", 0, ""},
      {"key =value\n", -1, ""},
      {"node_id 31\n", -1, ""},
      {"label=\n", 0, ""},
      {"group_id=123456789012345678901234567890123\n", -1, ""},
      {"backup_by_mco=3\nblock_delete_user=1\n", 0, "BACKUP By MCO 3\nBlock delete user 1\n"},
  };
  TempDir d;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    write_file(d.file("c.cfg"), k.text);
    uint8_t payload[kInitRequestSize] = {};
    uint32_t max_len = 99;
    OutputCapture out;
    EXPECT_EQ(readInitHSMConfiguration(d.file("c.cfg").c_str(), payload, &max_len), k.rc);
    EXPECT_EQ(out.text(), k.printed);
  }
  // Values land big-endian at their places; the label defaults to "vorlin", an empty one is empty.
  write_file(d.file("c.cfg"), "node_id=31\nmax_password_length= 8x\nkek_method=1\ncert_auth=257\n");
  uint8_t p[kInitRequestSize] = {};
  uint32_t max_len = 0;
  ASSERT_EQ(readInitHSMConfiguration(d.file("c.cfg").c_str(), p, &max_len), 0);
  EXPECT_EQ(max_len, 8u);
  EXPECT_EQ(orv::get_be32(p + 176), 31u);
  EXPECT_EQ(orv::get_be32(p + 72), 8u);
  EXPECT_EQ(orv::get_be32(p + 168), 1u);
  EXPECT_EQ(p[172], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 116)), "vorlin");
  write_file(d.file("c.cfg"), "label=\n");
  uint8_t q[kInitRequestSize] = {};
  ASSERT_EQ(readInitHSMConfiguration(d.file("c.cfg").c_str(), q, &max_len), 0);
  EXPECT_EQ(q[116], 0);
  EXPECT_EQ(readInitHSMConfiguration(d.file("none.cfg").c_str(), q, &max_len), -1);
  // The request is not built from a refused file.
  write_file(d.file("c.cfg"), "node_id=32\n");
  OutputCapture out;
  EXPECT_EQ(do_initHSM(nullptr, 0, &max_len, d.file("c.cfg").c_str(), false), kInitBadNodeId);
  EXPECT_EQ(out.text(),
            "\n\tError: Invalid value for \"-node_id\" field\ninitHSM failed: Invalid configuration file\n");
}

// The action's own checks: the create-AU argument, no max_password_length with create-AU.
TEST(ShellLife, InitArgumentsAndMissingMaxPasswordLength) {
  Cluster c(1, owner_only);
  ASSERT_TRUE(c.up());
  Shell sh(c, unencrypted_config(c));
  ASSERT_TRUE(sh.ok) << sh.text;
  KeyDir keys;
  mgmt_server& s = sh.server(0);
  ServerMode m(sh);
  TempDir d;
  write_file(d.file("init.cfg"), "node_id=3\n");
  m.str(1, d.file("init.cfg"));
  m.str(2, "pco");
  m.str(3, "pcopass1");
  m.str(5, "01");
  EXPECT_EQ(m.run(inithsm_cmd_end_func, "y\n"), "Invalid argument for Create AU: only (0/1) accepted\n");
  m.str(5, "2");
  EXPECT_EQ(m.run(inithsm_cmd_end_func, "y\n"), "Invalid argument for Create AU, only (0/1) accepted\n");
  m.str(5, "1");
  EXPECT_NE(m.run(inithsm_cmd_end_func, "n\n").find("Operation cancelled.\n"), std::string::npos);
  // Zeroised and logged in as the default account: without max_password_length the appliance user
  // cannot be made.
  ASSERT_EQ(login_server(s, 2, "officer", "officerpw1"), 0u);
  m.run(zeroizehsm_cmd_end_func, "y\n");
  ASSERT_EQ(login_server(s, 2, "vorlin_default", "mirthal"), 0u);
  const std::string out = m.run(inithsm_cmd_end_func, "y\n");
  EXPECT_NE(out.find("Invalid max password length\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("initHSM success"), std::string::npos) << out;
}

// The reply to the PEK exchange from the hostile side: short replies, lengths past the reply and
// answers longer than the 512-byte buffer are refused.
TEST(ShellLife, PekAnswerIsReadWithinTheReplyAndTheBuffer) {
  const auto reply = [](uint32_t code, uint32_t declared, size_t actual) {
    std::vector<uint8_t> r(20 + actual, 0x5A);
    orv::put_be32(r.data(), code);
    orv::put_be32(r.data() + 16, declared);
    return r;
  };
  struct Case {
    std::vector<uint8_t> r;
    int32_t rc;
  };
  const Case cases[] = {
      {reply(0, 256, 256), 0},          {reply(0, 257, 256), -1}, {reply(0, 513, 513), -1},
      {reply(0, 512, 512), 0},          {reply(0x81, 0, 0), -1},  {std::vector<uint8_t>(15, 0), -1},
      {std::vector<uint8_t>(18, 0), -1}, {reply(0, 0xFFFFFFFF, 4), -1},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> out(512, 0);
    uint32_t len = 512;
    OutputCapture quiet;
    EXPECT_EQ(read_pek_answer(k.r, out.data(), &len), k.rc) << k.r.size();
    if (k.rc == 0) {
      EXPECT_EQ(len, k.r.size() - 20);
    }
  }
}

}  // namespace
}  // namespace shelltest
