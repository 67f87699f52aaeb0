// The user commands through the shell's parser against a simulated cluster in this process:
// officers log in on every node, create, re-password, list and delete users; two-factor users
// are created and logged in with signatures made with OpenSSL on the digests of the
// authentication-data file; listings are paged; users are compared across nodes and copied.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <thread>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_users.h"
#include "orv/bytes.h"
#include "shell_commands.h"
#include "shell_inproc.h"
#include "vorlin/vorlin_opcodes.h"

namespace shelltest {
namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An officer provisioned on every node.
void with_officer(hsm_sim::Config& cfg) {
  hsm_sim::CryptoUserConfig u;
  u.name = "officer";
  u.password = "officerpw1";
  u.type = 2;
  cfg.settings.users.push_back(u);
}


std::string user_line(uint32_t id, const char* type, const char* name, const char* mofn, uint32_t failures,
                      const char* two_fa) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%10d\t\t%-5s\t\t%-32s\t%3s %15d\t \t %3s", static_cast<int>(id), type, name, mofn,
                static_cast<int>(failures), two_fa);
  return buf;
}

TEST(ShellUsers, OfficerManagesUsersOnEveryNode) {
  Cluster c(3, with_officer);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  Commands cmd;
  std::string out = cmd.run("loginHSM CO officer officerpw1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(has_line(out, "loginHSM success on server " + std::to_string(i) + "(node" + std::to_string(i) + ")"))
        << out;
    EXPECT_EQ(c.tokens(i).back(), "e13") << "the login goes end to end";
    EXPECT_EQ(sh.server(i).logged_in.load(), 1);
    EXPECT_STREQ(sh.server(i).user_type, "CO");
  }
  // The password never travels in clear: the login command holds no "officerpw1".
  for (const auto& e : c.messages(0)) {
    const std::string data(e.data.begin(), e.data.end());
    EXPECT_EQ(data.find("officerpw1"), std::string::npos);
  }

  cmd.answer("y\n");
  out = cmd.run("createUser CU alice alicepass1");
  EXPECT_NE(out.find(warning), std::string::npos);
  EXPECT_NE(out.find("(y/n)?Creating User alice(CU) on 3 nodes\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "createUser success on server "), 3u) << out;

  out = cmd.run("listUsers");
  EXPECT_TRUE(has_line(out, "Users on server 2(node2):")) << out;
  EXPECT_TRUE(has_line(out, "Number of users found:3")) << out;
  EXPECT_TRUE(has_line(out, "\n    User Id    \t\tUser Type\tUser Name\t\t\t   MofnPubKey\t LoginFailureCnt\t 2FA" + std::string()) ||
              out.find("    User Id    \t\tUser Type\tUser Name\t\t\t   MofnPubKey\t LoginFailureCnt\t 2FA\n") !=
                  std::string::npos);
  EXPECT_TRUE(has_line(out, user_line(3, "CU", "alice", "NO", 0, "NO"))) << out;
  EXPECT_TRUE(has_line(out, user_line(2, "CO", "officer", "NO", 0, "NO"))) << out;

  cmd.answer("y\n");
  out = cmd.run("changePswd CU alice alicepass2");
  EXPECT_NE(out.find("(y/n)?Changing password for alice(CU) on 3 nodes\n"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "changePswd success on server "), 3u) << out;
  // "n" cancels before anything is sent.
  cmd.answer("n\n");
  const size_t before = c.messages(1).size();
  out = cmd.run("changePswd CU alice alicepass3");
  EXPECT_NE(out.find("(y/n)?Operation cancelled.\n"), std::string::npos) << out;
  EXPECT_EQ(c.messages(1).size(), before);

  out = cmd.run("deleteUser CU alice");
  EXPECT_TRUE(has_line(out, "Deleting user alice(CU) on 3 nodes")) << out;
  EXPECT_EQ(count_of(out, "deleteUser success on server "), 3u) << out;
  // Deleting again fails on the first server: only Retry and Abort are offered.
  cmd.answer("I\nA\n");
  out = cmd.run("deleteUser CU alice");
  EXPECT_TRUE(has_line(out, "deleteUser failed on server 0(node0)")) << out;
  EXPECT_NE(out.find("\nRetry/Abort?(R/A):Invalid option\n\nRetry/Abort?(R/A):"), std::string::npos) << out;
  EXPECT_EQ(out.find("deleteUser failed on server 1"), std::string::npos) << "Abort ends the loop";
  // A 32-character name is refused before anything is sent.
  out = cmd.run("server 1");
  out = cmd.run("deleteUser CU " + std::string(32, 'n'));
  EXPECT_TRUE(has_line(out, "deleteUser failed: invalid username length")) << out;
  cmd.run("exit");

  // Logout: each server is connected anew, with the whole start-up and the end-to-end channel.
  size_t seen[3];
  for (int i = 0; i < 3; ++i) seen[i] = c.tokens(i).size();
  out = cmd.run("logoutHSM");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(has_line(out, "logoutHSM success on server " + std::to_string(i) + "(node" + std::to_string(i) + ")"))
        << out;
    auto t = c.tokens(i);
    t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(seen[i]));
    // Logged out end to end, the session closed, then a new connection with its start-up and
    // the end-to-end channel again.
    const std::vector<std::string> expect = {"e14", "c38", "10",  "170", "244", "c146", "c36",
                                             "c162", "c38", "75", "67",  "69",  "e221"};
    EXPECT_EQ(t, expect) << i;
    EXPECT_EQ(sh.server(i).logged_in.load(), 0);
  }
  // Argument checks.
  out = cmd.run("loginHSM CO officer officerpw1 -2fa");
  EXPECT_TRUE(has_line(out, "When using 2FA, both -2fa and authentication data file must be provided.")) << out;
  out = cmd.run("loginHSM CU officer officerpw1 -2fa f.json");
  EXPECT_TRUE(has_line(out, "loginHSM failed: You must use user-type \xE2\x80\x98" "CO\xE2\x80\x99 for 2FA.")) << out;
  out = cmd.run("loginHSM CO officer officerpw1 -3fa");
  EXPECT_TRUE(has_line(out, "\"-3fa\" Invalid Command")) << out;
  cmd.answer("y\nA\n");
  out = cmd.run("createUser PO pat patpass12");
  EXPECT_EQ(count_of(out, "createUser failed: invalid user type specified"), 1u) << out;
}

// A listing reply cut short by a server (inside its end-to-end record), to every length below the
// 24-byte head, is reported as a failure, never as "Number of users found:0"; so is a page of
// records cut short after a whole count.
TEST(ShellUsers, ListingCutShortIsAFailureNotAnEmptyList) {
  Cluster c(1, with_officer);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  Commands cmd;
  auto cut = [&](uint32_t length, uint32_t skip) { c.sim().arm_fault(0, inner_short(QD_LIST_USERS, length, skip)); };
  for (uint32_t length = 0; length < 24; ++length) {
    for (uint32_t skip : {0u, 1u}) {  // the count asked first, or the page after it
      cut(length, skip);
      const std::string out = cmd.run("listUsers");
      EXPECT_TRUE(has_line(out, "listUser failed: BRENNMOORVALEX: Invalid MSG: Message is not valid"))
          << length << " " << skip << "\n" << out;
      EXPECT_EQ(out.find("Number of users found"), std::string::npos) << length << " " << skip << "\n" << out;
    }
  }
  cut(24 + 47, 1);  // the page's records short of the two users announced
  std::string out = cmd.run("listUsers");
  EXPECT_EQ(out.find("Number of users found"), std::string::npos) << out;
  out = cmd.run("listUsers");
  EXPECT_TRUE(has_line(out, "Number of users found:2")) << out;
}

// Base64 without line breaks, as `openssl base64 -A` writes it.
std::string base64(const std::vector<uint8_t>& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
std::vector<uint8_t> unbase64(std::string text) {
  std::erase_if(text, [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; });
  std::vector<uint8_t> out(3 * (text.size() / 4) + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  const size_t pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : (!text.empty() && text.back() == '=' ? 1 : 0);
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
PkeyPtr read_private_key(const std::string& path) {
  PkeyPtr k(nullptr, EVP_PKEY_free);
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    k.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  return k;
}

// The RSA PKCS#1 v1.5 signature of a SHA-256 digest, as `openssl pkeyutl -sign -pkeyopt
// digest:sha256` makes it.
std::vector<uint8_t> sign_digest(EVP_PKEY* key, const std::vector<uint8_t>& digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return {};
  }
  std::vector<uint8_t> sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

// The public key in PEM, as `openssl pkey -pubout` writes it.
std::string public_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  if (!b || PEM_write_bio_PUBKEY(b.get(), key) != 1) return "";
  char* p = nullptr;
  const long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Signs the digests of an authentication-data file with the key and writes the public key of
// `pub_key` (the signer's own when empty) into it; `skip` names an HSM id left out.
void sign_file(const std::string& path, const std::string& key, const std::string& pub_key,
               const std::string& skip = "") {
  const PkeyPtr signer = read_private_key(key);
  const PkeyPtr shown = pub_key.empty() ? PkeyPtr(nullptr, EVP_PKEY_free) : read_private_key(pub_key);
  ASSERT_TRUE(signer) << key;
  ASSERT_TRUE(pub_key.empty() || shown) << pub_key;
  json j = json::parse(read_file(path));
  json data = json::array();
  for (auto& d : j["Data"]) {
    if (d["HsmId"] == skip) continue;
    d["Signature"] = base64(sign_digest(signer.get(), unbase64(d["Digest"].get<std::string>())));
    data.push_back(d);
  }
  j["Data"] = data;
  j["PublicKey"] = public_pem(shown ? shown.get() : signer.get());
  write_file(path, j.dump(2));
}

// Waits for the shell to write the file, signs it and presses Enter.
std::thread signer(Commands& cmd, const std::string& path, const std::string& key, const std::string& pub_key,
                   const std::string& skip = "") {
  std::remove(path.c_str());  // the file of an earlier command is not the one to sign
  return std::thread([&cmd, path, key, pub_key, skip] {
    const bool written = wait_for(
        [&] {
          const std::string t = read_file(path);
          return !t.empty() && json::accept(t);
        },
        std::chrono::seconds(60));
    if (written) sign_file(path, key, pub_key, skip);
    cmd.answer("\n");
  });
}

// Each partition's name tells its HSM apart in the authentication-data file.
void with_officer_and_partition_names(hsm_sim::Config& cfg) {
  with_officer(cfg);
  for (size_t i = 0; i < cfg.nodes.size(); ++i) cfg.nodes[i].partition = "PARTITION_N" + std::to_string(i);
}

TEST(ShellUsers, TwoFactorOfficerIsCreatedAndLogsInWithSignedDigests) {
  Cluster c(3, with_officer_and_partition_names);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  TempDir dir;
  const std::string key = dir.file("user.key"), other = dir.file("other.key");
  ASSERT_EQ(copy_test_key("rsa2048-a", "pem", key), key);
  ASSERT_EQ(copy_test_key("rsa2048-b", "pem", other), other);
  const std::string file = dir.file("authdata.json");
  Commands cmd;
  ASSERT_EQ(count_of(cmd.run("loginHSM CO officer officerpw1"), "loginHSM success on server"), 3u);

  // Creation: the digests are signed, the public key pasted, Enter pressed.
  cmd.answer("y\n");
  std::thread t = signer(cmd, file, key, "");
  std::string out = cmd.run("createUser CO twofa twofapass1 -2fa " + file);
  t.join();
  EXPECT_NE(out.find("\nAuthentication data written to: \"" + file + "\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Enter filename: "), std::string::npos);
  EXPECT_EQ(count_of(out, "createUser success on server "), 3u) << out;
  const json written = json::parse(read_file(file));
  EXPECT_EQ(written["Data"].size(), 3u);
  EXPECT_EQ(written["Data"][2]["HsmId"], "PARTITION_N2");
  out = cmd.run("listUsers");
  EXPECT_TRUE(has_line(out, user_line(3, "CO", "twofa", "YES", 0, "YES"))) << out;

  // A public key that does not match the signatures: the first server refuses it locally and
  // the loop ends without a prompt.
  cmd.answer("y\n");
  t = signer(cmd, file, key, other);
  const size_t sent = c.messages(1).size();
  out = cmd.run("createUser CO twofb twofbpass1 -2fa " + file);
  t.join();
  EXPECT_NE(out.find("Enter filename: createUser failed: Signature verification failed\n"), std::string::npos) << out;
  EXPECT_TRUE(has_line(out, "creating user on server 0(node0) failed")) << out;
  EXPECT_EQ(out.find("Retry/Ignore/Abort"), std::string::npos) << out;
  EXPECT_EQ(out.find("server 1(node1)"), std::string::npos) << out;
  EXPECT_EQ(c.messages(1).size(), sent);

  // Login of the two-factor officer: the simulator checks the signature.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(logoutHSMCommand(&sh.server(i)), 0);
  t = signer(cmd, file, key, "");
  out = cmd.run("loginHSM CO twofa twofapass1 -2fa " + file);
  t.join();
  EXPECT_EQ(count_of(out, "loginHSM success on server "), 3u) << out;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(logoutHSMCommand(&sh.server(i)), 0);
  // Signed with another key: refused by the simulator (the shell does not check logins).
  t = signer(cmd, file, other, "");
  out = cmd.run("loginHSM CO twofa twofapass1 -2fa " + file);
  t.join();
  EXPECT_EQ(count_of(out, "loginHSM success"), 0u) << out;
  EXPECT_EQ(count_of(out, std::string("loginHSM failed: ") + result_to_string(0xA3)), 3u) << out;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_NE(out.find(std::string("loginHSM failed: ") + result_to_string(0xA3) + " on server " + n + "(node" + n + ")\n"),
              std::string::npos)
        << out;
  }
  // Without the password's second factor the officer cannot log in at all.
  out = cmd.run("loginHSM CO twofa twofapass1");
  EXPECT_EQ(count_of(out, "loginHSM success"), 0u) << out;

  // A file that gives no signature for one server: that server is refused in the shell.
  t = signer(cmd, file, key, "", "PARTITION_N2");
  out = cmd.run("loginHSM CO twofa twofapass1 -2fa " + file);
  t.join();
  EXPECT_EQ(count_of(out, "loginHSM success on server "), 2u) << out;
  EXPECT_TRUE(has_line(out, "loginHSM failed: No signature found for server 2(node2)")) << out;
}

// 450 users are listed in pages of 200, 200 and 50, each asked from the last id of the page before.
TEST(ShellUsers, ListingIsPagedFromTheLastId) {
  Cluster c(1, [](hsm_sim::Config& cfg) {
    with_officer(cfg);
    for (int i = 0; i < 448; ++i) {
      hsm_sim::CryptoUserConfig u;
      char name[16];
      std::snprintf(name, sizeof name, "user%03d", i);
      u.name = name;
      u.password = "userpass1";
      cfg.settings.users.push_back(u);
    }
  });
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  Commands cmd;
  const size_t seen = c.messages(0).size();
  const std::string out = cmd.run("listUsers");
  EXPECT_TRUE(has_line(out, "Number of users found:450")) << out.substr(0, 300);
  EXPECT_TRUE(has_line(out, user_line(450, "CU", "user447", "NO", 0, "NO")));
  std::vector<std::pair<uint32_t, uint32_t>> asks;
  const auto msgs = c.messages(0);
  for (size_t k = seen; k < msgs.size(); ++k) {
    const auto& e = msgs[k];
    if (e.opcode == 253 && e.data.size() >= 28) {
      asks.emplace_back(orv::get_be32(e.data.data() + 20), orv::get_be32(e.data.data() + 24));
    }
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expect = {{0, 0}, {0, 200}, {200, 200}, {400, 50}};
  EXPECT_EQ(asks, expect);
}

TEST(ShellUsers, DiffMapShowsWhereUsersAreAndSyncCopiesOne) {
  Cluster c(3, with_officer);
  ASSERT_TRUE(c.up());
  Shell sh(c);
  ASSERT_TRUE(sh.ok) << sh.text;
  Commands cmd;
  ASSERT_EQ(count_of(cmd.run("loginHSM CO officer officerpw1"), "loginHSM success on server"), 3u);
  cmd.run("server 0");
  cmd.answer("y\n");
  ASSERT_NE(cmd.run("createUser CU bob bobpass12").find("createUser success\n"), std::string::npos);
  cmd.run("exit");
  cmd.run("server 1");
  cmd.answer("y\n");
  ASSERT_NE(cmd.run("createUser CU bob bobpass12").find("createUser success\n"), std::string::npos);
  cmd.answer("y\n");
  ASSERT_NE(cmd.run("createUser CO bob bobpass12").find("createUser failed: " + std::string(result_to_string(0xA6))),
            std::string::npos)
      << "one name per node";
  cmd.run("exit");
  cmd.run("server 0");
  cmd.answer("y\n");
  ASSERT_NE(cmd.run("createUser CU dave davepass1").find("createUser success\n"), std::string::npos);

  // getUserDiffMap is registered in no mode: its action runs with a values record.
  libcommand_args* v = libcommand_alloc_args();
  v->i32[1] = 0;
  v->set[1] = 1;
  std::string out;
  {
    OutputCapture so;
    getuserdiffmap_end_func(v);
    out = so.text();
  }
  EXPECT_TRUE(has_line(out, "Source Server: 0(node0)")) << out;
  char line[128];
  std::snprintf(line, sizeof line, "%d\t\t%-5s\t\t%-30s  %s", 3, "CU", "bob", "0,1,");
  EXPECT_TRUE(has_line(out, line)) << out;
  std::snprintf(line, sizeof line, "%d\t\t%-5s\t\t%-30s  %s", 4, "CU", "dave", "0,");
  EXPECT_TRUE(has_line(out, line)) << out;
  v->i32[1] = 70000;
  {
    OutputCapture so;
    getuserdiffmap_end_func(v);
    EXPECT_TRUE(has_line(so.text(), "getUserDiffMap failed: Invalid User Id 70000")) << so.text();
  }
  // syncUser copies dave to server 2, where he logs in with his password.
  cmd.answer("y\n");
  out = cmd.run("syncUser 4 7");
  EXPECT_NE(out.find("syncUser failed: no server/node with the given id 7\n"), std::string::npos) << out;
  cmd.answer("y\n");
  out = cmd.run("syncUser 4 2");
  EXPECT_NE(out.find("syncUser success\n"), std::string::npos) << out;
  v->i32[1] = 4;
  {
    OutputCapture so;
    getuserdiffmap_end_func(v);
    out = so.text();
  }
  std::snprintf(line, sizeof line, "%d\t\t%-5s\t\t%-30s  %s", 4, "CU", "dave", "0,2,");
  EXPECT_TRUE(has_line(out, line)) << out;
  libcommand_free_args(v);
  cmd.run("exit");
  ASSERT_EQ(logoutHSMCommand(&sh.server(2)), 0);
  cmd.run("server 2");
  out = cmd.run("loginHSM CU dave davepass1");
  EXPECT_TRUE(has_line(out, "loginHSM success")) << out;
  cmd.run("exit");
}

}  // namespace
}  // namespace shelltest
