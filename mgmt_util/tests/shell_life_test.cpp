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
#include "orv/bytes.h"
#include "shell_inproc.h"
#include "sim_login.h"
#include "vorlin/vorlin_keys.h"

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
  explicit ServerMode(Shell& sh) : sh_(sh) {
    EXPECT_EQ(libcommand_initialize(kGlobalMode), 0);
    EXPECT_EQ(register_all_commands(), 0);
    StdoutCapture out;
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
    StdoutCapture out;
    fn(v_);
    mgmt_set_input(nullptr);
    std::fclose(f);
    return out.text();
  }
  std::string line(const std::string& text, const std::string& answers = "\n") {
    std::string t = answers;
    FILE* f = fmemopen(t.data(), t.size(), "r");
    mgmt_set_input(f);
    StdoutCapture out;
    libcommand_execute_command(text.c_str());
    mgmt_set_input(nullptr);
    std::fclose(f);
    return out.text();
  }

 private:
  Shell& sh_;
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

TEST(ShellCerts, StoringThePartitionCertificateOpensTheEndToEndSession) {
  Cluster c(1, owner_only);
  ASSERT_TRUE(c.up());
  Shell sh(c);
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
  StdoutCapture out;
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

}  // namespace
}  // namespace shelltest
