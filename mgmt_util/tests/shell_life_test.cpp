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
  std::string line(const std::string& text) {
    StdoutCapture out;
    libcommand_execute_command(text.c_str());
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

}  // namespace
}  // namespace shelltest
