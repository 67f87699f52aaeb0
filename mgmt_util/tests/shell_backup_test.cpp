// Cloning, partition backup and restore against a simulated cluster in this process, and the
// smart card of scard_util_sim for the card-held key-backup key: the certificate authentication's
// requests on both partitions, masked keys that insert only after a clone, the backup directory's
// files and their modes, key listings in batches, the restore into another node with its
// reconnection, and a card of a foreign owner refused.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "mgmt/mgmt_backup.h"
#include "mgmt/mgmt_clone.h"
#include "orv/bytes.h"
#include "scard_util_proc.h"
#include "shell_commands.h"
#include "shell_inproc.h"
#include "vorlin/vorlin_keys.h"

namespace shelltest {
namespace {

namespace fs = std::filesystem;

// Runs the shell's clone, backup and restore handlers against simulated nodes and judges them by
// the printed text, by the requests each node recorded and by the files left on disk. Fixture
// joins the cluster, the shell and the command language; its action() calls a handler directly, on
// the server last entered with "server N". Keys and faults are planted through the simulator's
// control interface, not through the shell. Recorded requests add up over a test, so they are
// cleared just before the step whose requests are checked. One test calls the file helpers alone
// and needs no cluster.
constexpr uint32_t kOfficerId = 2;  // after the initial administrator

// The search moves on by one character after a hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An officer and two crypto users on every node; every node answers the chain types 2, 8, 16.
void provisioned(hsm_sim::Config& cfg) {
  // Type 2 is the officer and type 1 a crypto user. The order matters: the officer takes id 2
  // (kOfficerId) and cu1 the id after it, which the backup test uses as owner of the fixed keys.
  cfg.settings.users = {{"officer", "officerpw1", 2, ""}, {"cu1", "cu1pass123", 1, ""}, {"cu2", "cu2pass123", 1, ""}};
  for (auto& n : cfg.nodes) n.certificates[16] = kPki + "/owner.crt";
}

// `more` is merged last, so it can add fields such as "handles" or replace one of the four set
// here.
json seed_req(std::vector<size_t> nodes, uint64_t count, uint32_t owner, const json& more = json::object()) {
  json r{{"cmd", "seed_keys"}, {"nodes", nodes}, {"count", count}, {"owner", owner}};
  r.update(more);
  return r;
}

// The shell on a cluster with its commands, the officer logged in everywhere.
class Fixture {
 public:
  // The login is sent to the whole cluster, and the success line must appear once per node: a
  // restore or clone target without its officer would fail later for the wrong reason.
  explicit Fixture(Cluster& c) : c_(c), sh_(c) {
    EXPECT_TRUE(sh_.ok) << sh_.text;
    EXPECT_EQ(count_of(cmd.run("loginHSM CO officer officerpw1"), "loginHSM success on server"), c.nodes.size());
    // The restore writes the PEK to kzbe0/pek.key_master below this directory, so the subdirectory
    // is made beforehand.
    fs::create_directories(keys_.file("kzbe0"));
    vorlin_set_key_file_dir(keys_.path().c_str());
  }
  // The destructor body runs before the members are destroyed, so the setting is withdrawn while
  // keys_ still exists.
  ~Fixture() { vorlin_set_key_file_dir(nullptr); }

  // An action registered in no mode, run with its values; the prompts read `answers`.
  std::string action(libcommand_end_fn fn, const std::string& dir, uint32_t u32_slot2, const std::string& answers) {
    // Fills the argument slots by hand, as the parser would: slot 1 holds the directory, and an
    // empty one counts as not given; slot 2 holds the target server id for a clone or the KBK kind
    // for backup and restore.
    libcommand_args* v = libcommand_alloc_args();
    std::snprintf(v->str[1], sizeof v->str[1], "%s", dir.c_str());
    v->set[1] = dir.empty() ? 0 : 1;
    v->u32[2] = u32_slot2;
    v->set[2] = 1;
    // The answers must be in the pipe before the handler runs, because it reads them on this same
    // thread and would block on an empty pipe. A line that no prompt reads stays there for the
    // next prompt, so pass just what the action will ask for.
    cmd.answer(answers);
    std::string out;
    {
      OutputCapture so;
      fn(v);
      out = so.text();
    }
    libcommand_free_args(v);
    return out;
  }
  // Returns the handles the simulator reports, or an empty list when its reply has none.
  std::vector<uint64_t> seed(const json& req) {
    const json r = json::parse(c_.sim().control(req.dump()));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r.value("handles", std::vector<uint64_t>{});
  }
  void fault(const json& req) {
    json r = req;
    r["cmd"] = "fault";
    EXPECT_TRUE(json::parse(c_.sim().control(r.dump()))["ok"].get<bool>());
  }
  void clear_traces() { (void)c_.sim().control(json{{"cmd", "clear_trace"}}.dump()); }
  // The commands node i received since the last clear: "x<sub-command>" for class 9, else
  // "c<opcode>".
  std::vector<std::string> commands(size_t node) {
    std::vector<std::string> out;
    for (const auto& e : c_.messages(node)) {
      // Entries outside these kinds are left out, so that the expected lists in the tests name
      // commands only.
      if (e.e2e_msg != 2 && e.msg_type != 0x56 && e.msg_type != 0x57 && e.msg_type != 0x58) continue;
      // Type 0x58 is written with "x" whatever its command type. Opcode 80 of a class other than 9
      // becomes "c80", sub-command 4 of class 9 becomes "x4".
      out.push_back((e.command_type == 9 || e.msg_type == 0x58 ? "x" : "c") + std::to_string(e.opcode));
    }
    return out;
  }
  // Narrower than commands(): class 9 is skipped because its sub-command numbers sit in the same
  // opcode field and could be taken for an opcode, and types 0x57 and 0x58 count only when e2e_msg
  // is 2.
  std::vector<hsm_sim::TraceEntry> with_opcode(size_t node, uint16_t opcode) {
    std::vector<hsm_sim::TraceEntry> out;
    for (auto& e : c_.messages(node)) {
      if (e.opcode == opcode && e.command_type != 9 && (e.e2e_msg == 2 || e.msg_type == 0x56)) out.push_back(e);
    }
    return out;
  }
  mgmt_server& server(int i) { return sh_.server(i); }
  const TempDir& key_dir() const { return keys_; }

  // Declared ahead of the other members, so the commands are registered before sh_ is built and
  // removed only after it is destroyed.
  Commands cmd;

 private:
  Cluster& c_;
  Shell sh_;
  TempDir keys_;
};

// Names come back in text order and include subdirectories, so "key_10_9" precedes "key_9_8"; a
// caller that needs the backup order has to sort by seq.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The same syncKey is tried before and after the clone. It must fail first, since node 2 has a
// different masking key, and succeed afterwards, which shows that the key really moved and not
// just that success was printed.
TEST(ShellClone, AuthenticatesBothPartitionsThenGivesTheTargetTheSourceMaskingKey) {
  Cluster c(3, [](hsm_sim::Config& cfg) {
    provisioned(cfg);
    cfg.nodes[2].masking_key.assign(32, 0x5A);  // node 2 masks with a key of its own
  });
  ASSERT_TRUE(c.up());
  Fixture f(c);
  TempDir tmp;
  // Points temporary files at a directory of this test's own, so that anything the clone's
  // exchange leaves behind can be seen in it.
  ASSERT_EQ(setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  const uint64_t key = f.seed(seed_req({0}, 1, kOfficerId))[0];
  f.cmd.run("server 0");
  EXPECT_EQ(f.cmd.run("syncKey " + std::to_string(key) + " 2").find("syncKey success"), std::string::npos)
      << "node 2 cannot open node 0's masked key";

  // Drops the requests of the failed syncKey, which would otherwise stand in the lists compared
  // below.
  f.clear_traces();
  std::string out = f.action(clone_end_cmd_func, "", 2, "y\n");
  EXPECT_NE(out.find("CAUTION"), std::string::npos);
  EXPECT_NE(out.find("\n\tVqx2ValidateCert() returned 0 :"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\tVqx2TargetKeyExchange() returned 0 :"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\tVqx2CloneTargetStage returned 0x00 : "), std::string::npos) << out;
  EXPECT_NE(out.find("clone success\n"), std::string::npos) << out;
  // Whole lists are compared, so a missing, extra or reordered request on either partition fails
  // the test. The last steps alternate between the nodes: 80 and 82 go to the source, 81 and 83 to
  // the target.
  EXPECT_EQ(f.commands(0), (std::vector<std::string>{"x4", "x4", "x4", "x5", "x6", "c80", "c82"}));
  EXPECT_EQ(f.commands(2), (std::vector<std::string>{"x4", "x4", "x4", "x6", "x8", "c81", "c83"}));
  EXPECT_TRUE(f.commands(1).empty());
  EXPECT_TRUE(names_in(tmp.path()).empty()) << "the exchange directory is removed";
  out = f.cmd.run("syncKey " + std::to_string(key) + " 2");
  EXPECT_NE(out.find("syncKey success"), std::string::npos) << out;

  // Refusals before any request: an id without a server, a crypto user on the target.
  f.clear_traces();
  out = f.action(clone_end_cmd_func, "", 7, "y\n");
  EXPECT_NE(out.find("clone failed: invalid SERVER ID 7\n"), std::string::npos) << out;
  out = f.action(clone_end_cmd_func, "", 2, "n\n");
  EXPECT_NE(out.find("Operation cancelled.\n"), std::string::npos) << out;
  // Node 2's officer is replaced by a crypto user, then the shell returns to server 0, the clone's
  // source. Each "exit" leaves one server's mode before the next is entered.
  f.cmd.run("exit");
  f.cmd.run("server 2");
  f.cmd.run("logoutHSM");
  ASSERT_NE(f.cmd.run("loginHSM CU cu1 cu1pass123").find("loginHSM success"), std::string::npos);
  f.cmd.run("exit");
  f.cmd.run("server 0");
  // Clears the logout and login just made, so that the check on all three nodes sees only what the
  // refused clone sent.
  f.clear_traces();
  out = f.action(clone_end_cmd_func, "", 2, "y\n");
  EXPECT_NE(out.find("clone failed: 'CO' user on target server 2(node2) is not logged in\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("clone success"), std::string::npos);
  for (size_t n = 0; n < 3; ++n) EXPECT_TRUE(f.commands(n).empty()) << n;
  // Later tests in this process must not inherit a TMPDIR whose directory is deleted when this
  // test ends.
  unsetenv("TMPDIR");
}

// lstat does not follow links, so a symbolic link to a private file does not pass. The permission
// bits must be exactly 0600; a stricter mode such as 0400 fails as well.
bool private_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600;
}

// Node 0 is backed up once and restored into node 1 twice: first with a shortened PEK file, which
// must stop the restore, then with the right one, after which node 1 must have the users and keys.
TEST(ShellBackup, PreSharedKeyBackupOfAPartitionRestoresIntoAnotherNode) {
  Cluster c(2, provisioned);
  ASSERT_TRUE(c.up());
  Fixture f(c);
  f.cmd.run("server 0");
  f.cmd.answer("y\n");
  ASSERT_NE(f.cmd.run("createUser CU dave davepass1").find("createUser success\n"), std::string::npos);
  // The fixed keys (a crypto user's: the officer's listing does not show them).
  f.seed(seed_req({0}, 2, kOfficerId + 1, {{"handles", {3, 4}}}));
  // 1200 keys are more than one listing batch of 1100 can hold, so the backup has to ask for a
  // second one.
  const auto keys = f.seed(seed_req({0}, 1200, kOfficerId));
  TempDir backup;
  const std::string dir = backup.path();
  // A subdirectory and an old file make the directory non-empty: the backup must ask first, then
  // delete the file but leave the subdirectory.
  fs::create_directories(dir + "/kept");
  write_file(dir + "/stale", "old");

  f.clear_traces();
  std::string out = f.action(backup_partition_end_cmd_func, dir, kKbkPreShared, "y\n");
  EXPECT_EQ(count_of(out, "' is not empty, all files will be deleted."), 1u) << out;
  ASSERT_NE(out.find("Backup success\n"), std::string::npos) << out;
  const auto names = names_in(dir);
  EXPECT_TRUE(names.contains("kept")) << "subdirectories survive";
  EXPECT_FALSE(names.contains("stale"));
  for (const char* n : {"enc_config", "pek", "Crypto_officer_1", "Crypto_user_1", "Crypto_user_2",
                        "Crypto_user_3", "key_3_1", "key_4_2"}) {
    EXPECT_TRUE(private_file(dir + "/" + n)) << n;
  }
  EXPECT_FALSE(names.contains("Appliance_user_1"));
  EXPECT_FALSE(names.contains("Crypto_officer_2")) << "one officer";
  EXPECT_EQ(fs::file_size(dir + "/pek"), 32u);
  // The listed keys follow the fixed ones in listing order.
  std::vector<std::pair<uint64_t, uint64_t>> listed;  // seq, handle
  for (const auto& n : names) {
    unsigned long long h = 0, seq = 0;
    // Names read key_<handle>_<seq>. key_3_1 and key_4_2 are the fixed keys with seq 1 and 2, so
    // the listed ones start at seq 3.
    if (std::sscanf(n.c_str(), "key_%llu_%llu", &h, &seq) == 2 && seq > 2) listed.emplace_back(seq, h);
    if (n.starts_with("key_")) {
      EXPECT_TRUE(private_file(dir + "/" + n)) << n;
    }
  }
  // The names arrived in text order; sorting the pairs by seq restores the order in which the keys
  // were backed up.
  std::sort(listed.begin(), listed.end());
  std::vector<uint64_t> in_seq;
  for (const auto& [seq, h] : listed) {
    if (h > 4) in_seq.push_back(h);
  }
  EXPECT_EQ(in_seq, keys);
  std::vector<uint32_t> starts;
  // Each listing request begins with its big-endian start index. For 1200 keys the second batch
  // starts at 1100 and covers the last 100.
  for (const auto& e : f.with_opcode(0, 205)) starts.push_back(orv::get_be32(e.data.data()));
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 0, 1100})) << "the count, then batches from 0 and 1100";

  // Restore into node 1: the user file gap (Crypto_user_2) is ignored; a 31-byte PEK ends the
  // restore after the keys and before its end request.
  fs::remove(dir + "/Crypto_user_2");
  // The good PEK is kept in memory, both to repair the file for the second restore and to compare
  // with what that restore stores.
  const std::string pek = read_file(dir + "/pek");
  write_file(dir + "/pek", pek.substr(0, 31));
  f.cmd.run("exit");
  f.cmd.run("server 1");
  f.clear_traces();
  out = f.action(restore_partition_end_cmd_func, dir, kKbkPreShared, "");
  EXPECT_NE(out.find("Invalid PEK in file: '" + dir + "/pek'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Restore failed\n"), std::string::npos);
  // Key requests were sent although the restore failed, so the PEK is checked only after the keys.
  EXPECT_FALSE(f.with_opcode(1, 188).empty());
  EXPECT_TRUE(f.with_opcode(1, 180).empty()) << "no restore end";
  const auto begins = f.with_opcode(1, 176);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].data.size(), 28u);
  EXPECT_EQ(orv::get_be32(begins[0].data.data() + 8), 1u) << "pre-shared flag";

  write_file(dir + "/pek", pek);
  f.clear_traces();
  out = f.action(restore_partition_end_cmd_func, dir, kKbkPreShared, "");
  EXPECT_NE(out.find("Restoring, it may take time, please wait...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Restore success, successfully established the e2e session. Please re-login.\n"),
            std::string::npos) << out;
  // 1200 listed keys plus the two fixed ones.
  EXPECT_EQ(f.with_opcode(1, 188).size(), 1202u);
  EXPECT_EQ(f.with_opcode(1, 180).size(), 1u);
  EXPECT_TRUE(private_file(f.key_dir().file("kzbe0/pek.key_master")));
  EXPECT_EQ(read_file(f.key_dir().file("kzbe0/pek.key_master")), pek);
  {
    // The restored PEK is handed to the server as well.
    std::string hex;
    // The simulator reports its PEK as lower-case hex, so the file's bytes are turned into the
    // same form.
    for (unsigned char ch : pek) hex += fmt::format("{:02x}", ch);
    const json st = json::parse(c.sim().control(json{{"cmd", "secrets"}, {"node", 1}}.dump()))["nodes"][0];
    EXPECT_EQ(st["pek"].get<std::string>(), hex);
  }
  // The restore ended in a new session, so the officer has to log in again before anything can be
  // listed.
  ASSERT_NE(f.cmd.run("loginHSM CO officer officerpw1").find("loginHSM success"), std::string::npos);
  out = f.cmd.run("listUsers");
  EXPECT_NE(out.find("dave"), std::string::npos) << out;
  // 1200 and not 1202, because the two fixed keys belong to another user.
  out = f.cmd.run("findAllKeys " + std::to_string(kOfficerId) + " 0");
  EXPECT_NE(out.find("Number of keys found 1200\n"), std::string::npos) << out.substr(0, 300);
}

TEST(ShellBackup, AKeyThatFailsOrAFailingRestoreEndFailsTheCommand) {
  Cluster c(2, provisioned);
  ASSERT_TRUE(c.up());
  Fixture f(c);
  f.seed(seed_req({0}, 5, kOfficerId));
  TempDir backup;
  const std::string dir = backup.path();
  // The first listed key (after the two fixed-key requests, answered 169) fails on the HSM.
  f.fault({{"node", 0}, {"action", "status"}, {"opcode", 187}, {"status", 0xAC}, {"inner", true}, {"skip", 2}, {"count", 1}});
  f.cmd.run("server 0");
  f.clear_traces();
  // No answer is supplied: an empty directory raises no question.
  std::string out = f.action(backup_partition_end_cmd_func, dir, kKbkPreShared, "");
  const std::string failed = result_to_string(0xAC);
  EXPECT_EQ(count_of(out, "backupPartition: BackupKey failure: " + failed + "\n"), 1u) << out;
  EXPECT_NE(out.find("Backup failed: unable to backup keys: " + failed + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Backup failed\n"), std::string::npos);
  EXPECT_EQ(out.find("Backup success"), std::string::npos);
  EXPECT_EQ(f.with_opcode(0, 174).size(), 1u) << "the backup is ended";
  // A restore needs the PEK file, so a failed backup must not leave one that makes it look
  // complete.
  EXPECT_FALSE(names_in(dir).contains("pek"));
  // The fault was armed for one request, so the same backup now goes through. The "y" allows the
  // files of the failed run to be deleted.
  out = f.action(backup_partition_end_cmd_func, dir, kKbkPreShared, "y\n");
  ASSERT_NE(out.find("Backup success\n"), std::string::npos) << out;

  // End to end, a restore end the HSM refuses is a failed restore.
  f.fault({{"node", 1}, {"action", "status"}, {"opcode", 180}, {"status", 0x80}, {"inner", true}, {"count", 1}});
  f.cmd.run("exit");
  f.cmd.run("server 1");
  ASSERT_NE(f.server(1).e2e, nullptr);
  out = f.action(restore_partition_end_cmd_func, dir, kKbkPreShared, "");
  EXPECT_NE(out.find("Restore failed: RestoreEnd failure: " + std::string(result_to_string(0x80)) + "\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\nTarget partition state is UNKNOWN due to restore fail\n\nplease relaunch the util.\n"),
            std::string::npos);
  EXPECT_EQ(out.find("Restore success"), std::string::npos);
  // After a refused restore end the shell marks the server as needing a new start of the program,
  // in line with the message it printed.
  EXPECT_EQ(f.server(1).needs_relaunch, 1);
  // A reply that cannot be decrypted leaves the outcome open: said so, then the reconnection.
  f.fault({{"node", 1}, {"action", "malformed"}, {"opcode", 180}, {"count", 1}});
  out = f.action(restore_partition_end_cmd_func, dir, kKbkPreShared, "");
  EXPECT_NE(out.find("Restore status is unknown (RestoreEnd: "), std::string::npos) << out;
  EXPECT_NE(out.find("), successfully established the e2e session. Please re-login.\n"), std::string::npos) << out;
}

TEST(ShellBackup, RestoreRefusesOversizedConfigurationAndOrdersKeyFilesBySeq) {
  // Key files by seq, not by handle or text; names that do not parse go last.
  const std::vector<std::string> in = {"/d/key_9_10", "/d/key_1_2", "/d/key_x", "/d/key_5_18446744073709551615",
                                       "/d/key_7_1"};
  std::vector<std::string> sorted = in;
  // No two names compare equal here, so a plain sort gives the one order.
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return cmpstringp(a.c_str(), b.c_str()) < 0; });
  // The seq 18446744073709551615 is the largest 64-bit value. It must be read in full and still
  // come before the name that has no seq.
  EXPECT_EQ(sorted, (std::vector<std::string>{"/d/key_7_1", "/d/key_1_2", "/d/key_9_10",
                                              "/d/key_5_18446744073709551615", "/d/key_x"}));
  TempDir d;
  // One byte over the limit. The buffer below holds exactly kBackupConfigMax bytes, so the size
  // has to be refused before the content is copied into it.
  write_file(d.file("enc_config"), std::string(kBackupConfigMax + 1, 'c'));
  uint8_t buf[kBackupConfigMax];
  uint32_t len = 0;
  OutputCapture out;
  EXPECT_EQ(ReadConfig(d.path().c_str(), buf, &len), -1);
  EXPECT_NE(out.text().find("is larger than 8000 bytes"), std::string::npos);
  // A batch of user files stops at 30 records; the next batch goes on from there.
  for (int k = 1; k <= 35; ++k) write_file(d.file("Crypto_user_" + std::to_string(k)), std::string(10, 'u'));
  std::vector<uint8_t> batch(kBackupUserBatch);
  uint32_t count = 0, next = 0, record = 0;
  // `next` carries the position between calls and must be passed on unchanged. Of 35 files the
  // first call returns 30 and sets it to 30; the second returns the remaining 5 and sets it to 0,
  // which means no more are left.
  ASSERT_EQ(ReadUserInfo(1, &count, kBackupUserBatch, batch.data(), &next, &record, d.path().c_str()), 0);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(next, 30u);
  ASSERT_EQ(ReadUserInfo(1, &count, kBackupUserBatch, batch.data(), &next, &record, d.path().c_str()), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(next, 0u);
}

// A foreign card changes its own certificate and the owner certificate it presents, while the
// signing key and the --owner-ca file stay the same. The batch count must remain the last
// argument, because a caller replaces it through args.back().
std::vector<std::string> card(const std::string& owner_dir, bool foreign) {
  const std::string cert = kPki + (foreign ? "/firmware-foreign.crt" : "/firmware.crt");
  const std::string ca = kPki + (foreign ? "/foreign-owner.crt" : "/owner.crt");
  return {"--owner-ca", owner_dir + "/owner.crt", "--card-cert", "2=" + cert, "--card-cert", "8=" + cert,
          "--card-cert", "16=" + ca, "--card-sign-key", kPki + "/firmware.key", "--batches", "2"};
}

TEST(ShellBackup, CardHeldKeyBackupKeyRestoresOnAnotherNodeAndAForeignCardIsRefused) {
  Cluster c(2, provisioned);
  ASSERT_TRUE(c.up());
  Fixture f(c);
  f.seed(seed_req({0}, 5, kOfficerId));
  TempDir backup, logs;
  const std::string dir = backup.path();
  {
    // The inner scope ends the first utility and link before the second link is set up. Within it
    // the link comes first, so the listener exists when the child starts.
    const int port = free_port();
    Link link(plain_config(port));
    ASSERT_TRUE(link.ok);
    Utility util(port, card(kPki, false), logs);
    f.cmd.run("server 0");
    std::string out = f.action(backup_partition_end_cmd_func, dir, kKbkCertAuth, "");
    EXPECT_NE(out.find("Wrapped KBK size 40 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Backup success\n"), std::string::npos) << out;
    f.cmd.run("exit");
    f.cmd.run("server 1");
    out = f.action(restore_partition_end_cmd_func, dir, kKbkCertAuth, "");
    EXPECT_NE(out.find("Restore success"), std::string::npos) << out;
    // The child was started for two batches, one for the backup and one for the restore, so it
    // ends by itself and its log can be read whole.
    const auto log = util.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "key agreed"), 2) << "one authentication per batch";
    EXPECT_EQ(std::count(log.begin(), log.end(), "kbk kept"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "command 17"), 1) << "only the restore asks for the KBK";
  }
  // A card certified by another owner: the partition refuses its chain, no KBK is handed out.
  TempDir logs2;
  const int port = free_port();
  Link link(plain_config(port));
  ASSERT_TRUE(link.ok);
  std::vector<std::string> args = card(kPki, true);
  // Only one backup is tried with this card. With the count left at 2 the child would expect a
  // second batch, and reading its log could wait for the full time limit.
  args.back() = "1";
  Utility util(port, args, logs2);
  f.cmd.run("exit");
  f.cmd.run("server 0");
  // The directory still holds the first backup, so the question about deleting its files needs an
  // answer before the card is used.
  const std::string out = f.action(backup_partition_end_cmd_func, dir, kKbkCertAuth, "y\n");
  EXPECT_NE(out.find("Cert auth with smart card failed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Backup failed\n"), std::string::npos) << out;
  const auto log = util.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "command 16"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "command 100"), 1);
}

}  // namespace
}  // namespace shelltest
