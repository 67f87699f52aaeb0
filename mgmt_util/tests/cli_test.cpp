// The command language without servers to talk to: the parser on trees of its own (mode 7 and 8,
// which the shell does not use), the shell's command set over server records that only carry
// their state, the help lists of the four states, the prompts and the fan-out.
#include <editline/readline.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_conf.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_e2e.h"
#include "help_masks.h"
#include "shell_test_util.h"

namespace {

using shelltest::OutputCapture;
using shelltest::TempDir;

// The numeric argument that ends each argument builder in the trees of this mode is the slot its
// value is stored in, and the tests below read values back by that number.
constexpr int kTestMode = 7;

// What the test trees' actions saw.
struct Seen {
  // Separates a line that ran its action from one that was refused: the cases expect 1 or 0, so it
  // has to be reset before each line.
  int calls = 0;
  // Starts at -1, which is neither of the two values the parser stores: 1 for a plain line and 0
  // for one that begins with "no".
  int32_t positive = -1;
  std::vector<int32_t> set;
  // Taken by value, so that the tests can try the slot accessors on it after the action has
  // returned.
  libcommand_args copy{};
};
// Global because the parser takes the action as a plain function pointer, which leaves no way to
// hand it an object of the test. SetUp resets it for each test and LinesTable for each line.
Seen g_seen;

// The 42 comes back as the result of libcommand_execute_command. A test that expects 42 therefore
// shows that the end node was reached and its action run, not merely that the words matched.
int32_t record_action(libcommand_args* v) {
  ++g_seen.calls;
  g_seen.positive = v->positive;
  g_seen.copy = *v;
  return 42;
}

// Output of the parser's stream, collected in memory.
class OutCapture {
 public:
  OutCapture() : f_(open_memstream(&buf_, &len_)) { libcommand_setoutfd(f_); }
  // The parser lets go of the stream before it is closed. The buffer is freed last, because fclose
  // may still flush into it and move it.
  ~OutCapture() {
    libcommand_setoutfd(nullptr);
    std::fclose(f_);
    std::free(buf_);
  }
  // A memory stream brings buf_ and len_ up to date only on a flush or a close, so reading them
  // without the fflush could miss text or find a null pointer.
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // buf_ and len_ have to stay declared before f_. Members are initialized in declaration order,
  // and with f_ first their initializers would overwrite what open_memstream had set up.
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};

// A set of test trees in mode 7: "cmd <U32> <U64?>", "ip <IP>", "opt <U32> [<STR>]", "only",
// "info <FILE>" (file argument with verify_file; info is a help-table name) and a long one.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(libcommand_initialize(kTestMode), 0);
    g_seen = Seen{};
    // The nodes point at each other and the parser holds pointers to them, so the vector gets its
    // full size here and must not grow later. The trees below use 67 of the 200: 4, 3, 4, 2, 3 and
    // 51.
    nodes_.resize(200);
    auto* n = nodes_.data();
    size_t k = 0;
    // Hands out the nodes in sequence with no bounds check, so larger trees need a larger resize
    // above.
    auto next = [&] { return &n[k++]; };
    // cmd <U32> <I32>
    {
      // Each tree is built from its end back to its keyword, because a builder takes the node that
      // follows as an argument. For this one the order is end, <I32>, <U32>, "cmd", and only the
      // keyword is registered.
      auto* e = next();
      auto* b = next();
      auto* a = next();
      auto* kw = next();
      libcommand_build_end_command(e, record_action);
      libcommand_build_int32_command(b, e, &libcommand_no_alt, "<I32>", "signed", nullptr, nullptr, 2);
      libcommand_build_uint32_command(a, b, &libcommand_no_alt, "<U32>", "unsigned", nullptr, nullptr, 1);
      libcommand_build_token_command(kw, a, &libcommand_no_alt, "cmd", "a command", nullptr);
      ASSERT_EQ(libcommand_add_command(kTestMode, kw), 0);
    }
    // ip <IP>
    {
      auto* e = next();
      auto* a = next();
      auto* kw = next();
      libcommand_build_end_command(e, record_action);
      libcommand_build_ip_command(a, e, &libcommand_no_alt, "<IP>", "address", nullptr, nullptr, 3);
      libcommand_build_token_command(kw, a, &libcommand_no_alt, "ip", "an address", nullptr);
      // Kept so that Ipv4Matcher can put texts to this node's matcher directly, without running a
      // whole line.
      ip_arg_ = a;
      ASSERT_EQ(libcommand_add_command(kTestMode, kw), 0);
    }
    // opt <U64> [<STR>]
    {
      auto* e = next();
      auto* s = next();
      auto* a = next();
      auto* kw = next();
      libcommand_build_end_command(e, record_action);
      // The end node is passed twice, as the successor and as the alternative. The alternative is
      // what lets "opt 7" finish without the text; the other arguments pass libcommand_no_alt and
      // cannot be left out.
      libcommand_build_string_command(s, e, e, "<STR>", "optional text", nullptr, nullptr, 4);
      libcommand_build_uint64_command(a, s, &libcommand_no_alt, "<U64>", "number", nullptr, nullptr, 5);
      libcommand_build_token_command(kw, a, &libcommand_no_alt, "opt", "optional end", nullptr);
      ASSERT_EQ(libcommand_add_command(kTestMode, kw), 0);
    }
    // only
    {
      auto* e = next();
      auto* kw = next();
      libcommand_build_end_command(e, record_action);
      libcommand_build_token_command(kw, e, &libcommand_no_alt, "only", "ends at once", nullptr);
      ASSERT_EQ(libcommand_add_command(kTestMode, kw), 0);
    }
    // info <FILE>: a converter argument under a name the usage lookup knows.
    {
      auto* e = next();
      auto* f = next();
      auto* kw = next();
      libcommand_build_end_command(e, record_action);
      // verify_file is the converter here: a word of acceptable length still fails the line when
      // the file cannot be read. As "info" is also a row of the help table, that failure is
      // answered with the row's usage instead of the general refusal.
      libcommand_build_string_command(f, e, &libcommand_no_alt, "<FILE>", "a readable file", verify_file, nullptr, 6);
      libcommand_build_token_command(kw, f, &libcommand_no_alt, "info", "file", nullptr);
      ASSERT_EQ(libcommand_add_command(kTestMode, kw), 0);
    }
    // A 512-character keyword followed by 49 string arguments.
    {
      auto* e = next();
      libcommand_build_end_command(e, record_action);
      // Holds the head of the chain built so far. It starts at the end node and moves to each new
      // argument, so after the loop it is the first of the 49 and becomes the keyword's successor.
      libcommand_node* after = e;
      for (int i = 0; i < 49; ++i) {
        auto* s = next();
        libcommand_build_string_command(s, after, &libcommand_no_alt, "<S>", "word", nullptr, nullptr, 0);
        after = s;
      }
      auto* kw = next();
      // 512 characters is the longest word the parser takes, so building this keyword has to
      // succeed; LinesTable shows that one more character is refused. With the 49 arguments the
      // tree matches a line of exactly 50 words.
      ASSERT_EQ(libcommand_build_token_command(kw, after, &libcommand_no_alt, std::string(512, 'k').c_str(), "long",
                                               nullptr),
                0);
      ASSERT_EQ(libcommand_add_command(kTestMode, kw), 0);
    }
  }
  // The trees are taken out of the parser while nodes_ still exists. The fixture owns that memory,
  // and a tree left registered would leave the parser with dangling pointers for the next test.
  void TearDown() override {
    for (libcommand_node* n : libcommand_mode_commands(kTestMode)) libcommand_del_command(kTestMode, n);
    libcommand_deinitialize();
  }

  std::vector<libcommand_node> nodes_;
  libcommand_node* ip_arg_ = nullptr;
};

TEST_F(ParserTest, LinesTable) {
  TempDir dir;
  const std::string file = dir.file("readable");
  shelltest::write_file(file, "x");
  const std::string k512(512, 'k');
  // Fifty words of 512 characters, 25649 characters with the blanks. As this line is accepted, the
  // 512 in the refusal message bounds a single word and not the line, and a 51st word is what goes
  // over the count.
  std::string fifty = k512;
  for (int i = 0; i < 49; ++i) fifty += " " + std::string(512, 'a');
  struct Case {
    std::string line;
    int status;
    std::string out;  // the refusal expected (substring), "" for nothing
    int calls;
  };
  // A refusal quotes the word at which matching stopped. For "cmd x 2" that is the bad word x, but
  // for "cmd 1" it is the last good word, since the line ends where <I32> is still due. In "no
  // bogus" the leading "no" has been taken off, so bogus is quoted. Words after a complete command
  // give LC_ERR_NULL instead.
  const std::vector<Case> cases = {
      {"cmd 1 2", 42, "", 1},
      {"c 1 2", 42, "", 1},  // prefix of the keyword
      {"cmd +5 -1", 42, "", 1},
      {"cmd -1 -1", 42, "", 1},
      {"no cmd 1 2", 42, "", 1},
      {"cmd x 2", LC_ERR_INVALID, "Invalid command \"x\". Use 'help' to see the supported commands.\n", 0},
      {"cmd 1", LC_ERR_INVALID, "Invalid command \"1\". Use 'help' to see the supported commands.\n", 0},
      {"bogus", LC_ERR_INVALID, "Invalid command \"bogus\". Use 'help' to see the supported commands.\n", 0},
      {"no bogus", LC_ERR_INVALID, "Invalid command \"bogus\"", 0},
      {"ip 10.1.2.3", 42, "", 1},
      {"ip 10.1", 42, "", 1},  // an incomplete address still matches
      {"ip 10..1", LC_ERR_INVALID, "Invalid command \"10..1\"", 0},
      {"opt 7", 42, "", 1},
      {"opt 7 <cr>", 42, "", 1},  // may end, could go on: the end node is taken
      {"opt 7 text", 42, "", 1},
      {"only", 42, "", 1},
      {"only <cr>", LC_ERR_NULL, "\"<cr>\" Invalid Command \n", 0},
      {"only more", LC_ERR_NULL, "\"more\" Invalid Command \n", 0},
      {"info " + file, 42, "", 1},
      {"info " + std::string(512, 'f'), LC_ERR_USAGE, "Command Usage:\ninfo <server> [ServerID]", 0},
      {"info", LC_ERR_USAGE, "Command Usage:\ninfo <server> [ServerID]", 0},
      {fifty, 42, "", 1},
      {fifty + " " + std::string(1, 'a'), LC_ERR_NOMEM, "", 0},
      {"cmd " + std::string(513, '1') + " 2", LC_ERR_NOMEM, "", 0},
      {k512 + "k", LC_ERR_NOMEM, "", 0},
  };
  for (const Case& c : cases) {
    g_seen = Seen{};
    OutCapture out;
    OutputCapture so;
    const int rc = libcommand_execute_command(c.line.c_str());
    const std::string std_out = so.text();
    // Ends the capture before the checks, so that a failing check prints its message to the real
    // output.
    so.restore();
    EXPECT_EQ(rc, c.status) << c.line.substr(0, 80);
    EXPECT_EQ(g_seen.calls, c.calls) << c.line.substr(0, 80);
    // A refusal is a failure report: on standard error (captured with standard output), not on
    // the parser's own stream.
    if (!c.out.empty()) {
      EXPECT_NE(std_out.find(c.out), std::string::npos) << c.line.substr(0, 80) << "\n" << std_out;
      EXPECT_EQ(out.text().find(c.out), std::string::npos) << c.line.substr(0, 80) << "\n" << out.text();
    }
    // Too many words and a word that is too long share one status and one message, so the message
    // is checked here for all such cases and their out column stays empty.
    if (c.status == LC_ERR_NOMEM) {
      EXPECT_NE(std_out.find("Invalid command, command exceeds maximum length 512\n"), std::string::npos);
    }
  }
}

TEST_F(ParserTest, ValuesAreStoredByTypeAndSlot) {
  ASSERT_EQ(libcommand_execute_command("cmd +5 -1"), 42);
  uint32_t u = 0;
  int32_t i = 0;
  EXPECT_EQ(libcommand_uint32val(&g_seen.copy, 1, &u), 0);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(libcommand_int32val(&g_seen.copy, 2, &i), 0);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(g_seen.positive, 1);
  ASSERT_EQ(libcommand_execute_command("no cmd -1 0"), 42);
  // The sign is accepted for an unsigned argument and the value wraps modulo 2^32, so -1 is stored
  // as 4294967295.
  EXPECT_EQ(libcommand_uint32val(&g_seen.copy, 1, &u), 0);
  EXPECT_EQ(u, 4294967295u) << "-1 for an unsigned argument";
  EXPECT_EQ(g_seen.positive, 0);
  uint64_t big = 0;
  // Slot 5 belongs to "opt", and a "cmd" line fills only slots 1 and 2. An accessor reports an
  // unfilled slot with -1, so callers can tell a missing argument from a zero.
  EXPECT_EQ(libcommand_uint64val(&g_seen.copy, 5, &big), -1) << "nothing stored in slot 5";
  EXPECT_EQ(libcommand_uint32val(&g_seen.copy, 20, &u), -1);
  ASSERT_EQ(libcommand_execute_command("opt 18446744073709551615 word"), 42);
  EXPECT_EQ(libcommand_uint64val(&g_seen.copy, 5, &big), 0);
  // 2^64 - 1, the largest value the type holds, which shows that the number is not cut or read as
  // signed on the way.
  EXPECT_EQ(big, 18446744073709551615ull);
  EXPECT_STREQ(libcommand_string(&g_seen.copy, 4), "word");
  ASSERT_EQ(libcommand_execute_command("ip 192.168.1.20"), 42);
  uint32_t ip = 0;
  EXPECT_EQ(libcommand_ipaddr(&g_seen.copy, 3, &ip), 0);
  // Compared with what hostname_to_ip gives for the same text, so the two have to agree on the
  // byte order of the address.
  EXPECT_EQ(ip, hostname_to_ip("192.168.1.20"));
  EXPECT_TRUE(is_hidden_password_option_set("-hpswd"));
  // The option has to match exactly: a trailing blank, a missing letter, the empty string and
  // capitals all fail.
  for (const char* t : {"-hpswd ", "-hpsw", "", "-HPSWD"}) EXPECT_FALSE(is_hidden_password_option_set(t)) << t;
}

// The matcher answers 2 for a complete address, 1 for a text that could still grow into one and 0
// for one that cannot. "1.2.3." is 1, while "1.2.3.4." is 0 because nothing valid can follow the
// fourth number. A result of 1 is enough to run a line, which is why "ip 10.1" is accepted in
// LinesTable.
TEST_F(ParserTest, Ipv4Matcher) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"1.2.3.4", 2},   {"255.255.255.255", 2}, {"0.0.0.0", 2}, {"1", 1},      {"1.2", 1},  {"1.2.3", 1},
      {"1.2.3.", 1},    {"1.", 1},              {"", 0},        {".1.2.3", 0}, {"1..2", 0}, {"1.2.3.4.5", 0},
      {"1.2.3.4.", 0},  {"256.1.1.1", 0},       {"1234.1", 0},  {"1.a.2.3", 0}, {"1.2.3.-4", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(libcommand_match_arg(ip_arg_, text), want) << text;
}

TEST_F(ParserTest, HistoryKeepsItsNewest50LinesFromThe102nd) {
  libcommand_use_history(100);
  // The history belongs to the line-editing library and is shared by the whole process, so lines
  // from earlier tests would otherwise be counted here.
  clear_history();
  OutputCapture so;
  OutCapture out;
  for (int i = 1; i <= 101; ++i) libcommand_execute_command(("cmd " + std::to_string(i) + " 0").c_str());
  EXPECT_EQ(history_length, 101);
  libcommand_execute_command("cmd 102 0");
  EXPECT_EQ(history_length, 50);
  for (int i = 103; i <= 110; ++i) libcommand_execute_command(("bogus " + std::to_string(i)).c_str());
  EXPECT_EQ(history_length, 50) << "stays limited";
  // history_get counts from history_base and not from zero, so the newest entry is at history_base
  // + history_length - 1.
  HIST_ENTRY* last = history_get(history_base + history_length - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->line, "bogus 110");
  HIST_ENTRY* first = history_get(history_base);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->line, "cmd 61 0");
}

TEST_F(ParserTest, ANodeRegisteredInTwoModesHasNoRepeatedCandidates) {
  // Index 2 follows the order of registration in SetUp: cmd, ip, opt. A tree added ahead of opt
  // there would shift it.
  libcommand_node* first = libcommand_mode_commands(kTestMode)[2];  // opt
  ASSERT_EQ(libcommand_add_command(8, first), 0);
  // The first child of the keyword is the <U64> node, and what may follow it is the optional text
  // or the end. Registered in modes 7 and 8, the tree must still give these two once each, in this
  // order.
  const auto after_number = libcommand_children(libcommand_children(first)[0]);
  ASSERT_EQ(after_number.size(), 2u);
  EXPECT_EQ(after_number[0]->kind, LC_ARGUMENT);
  EXPECT_EQ(after_number[1]->kind, LC_END);
  EXPECT_EQ(libcommand_children(first).size(), 1u);
  // TearDown empties only mode 7, so the registration in mode 8 has to be undone here, before the
  // nodes are destroyed.
  EXPECT_EQ(libcommand_del_command(8, first), 0);
}

// ---------------------------------------------------------------------------------------------
// The shell's command set over server records that only carry state.

class CommandSetTest : public ::testing::Test {
 protected:
  // Builds three disconnected servers and publishes them through the globals qyv_servers and
  // num_servers, which the commands read. Tests then set connection flags by hand, and no request
  // leaves the process.
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      std::snprintf(cfg_[i].name, sizeof cfg_[i].name, "n%d", i);
      std::snprintf(cfg_[i].hostname, sizeof cfg_[i].hostname, "127.0.0.%d", i + 1);
      cfg_[i].port = 2000 + i;
      cfg_[i].e2e = 1;
      mgmt_server* s = alloc_server();
      // The record points into the fixture's own array, so a test that changes cfg_[i] changes
      // what the commands see at once; InfoServerLines uses this to blank a name.
      s->config = &cfg_[i];
      s->index = i;
      std::memcpy(s->partition_name, "PARTITION_1", 11);
      qyv_servers[i] = s;
    }
    num_servers = 3;
    ASSERT_EQ(libcommand_initialize(kGlobalMode), 0);
    ASSERT_EQ(register_all_commands(), 0);
    libcommand_set_prompt(kGlobalPromptText);
  }
  // Undoes SetUp in reverse: commands, parser, then the records. The globals are cleared as well,
  // so that the next test does not find freed records, and the answer stream is reset in case one
  // is still set.
  void TearDown() override {
    delete_all_commands();
    libcommand_deinitialize();
    for (int i = 0; i < 3; ++i) {
      free_server(qyv_servers[i]);
      qyv_servers[i] = nullptr;
    }
    num_servers = 0;
    mgmt_set_input(nullptr);
  }
  mgmt_server* server(int i) { return qyv_servers[i]; }
  // Connected with a finished end-to-end channel (full state), or in unencrypted mode.
  void encrypted(int i) {
    // Meant to be called once for a server in a test, as a second call would overwrite the pointer
    // to the first channel. Being connected is not enough: without handshake_done the shell treats
    // the session as invalid.
    server(i)->connected = 1;
    server(i)->e2e = new e2e_encryption();
    server(i)->e2e->handshake_done = 1;
  }
  void unencrypted(int i) {
    server(i)->connected = 1;
    server(i)->unencrypted = 1;
  }
  // Runs one line in the current mode and returns what it printed on standard output and standard
  // error together. Mode and prompt changes last beyond the call, so tests that enter a server
  // have to run "exit" themselves.
  std::string run(const std::string& line, int* rc = nullptr) {
    OutputCapture so;
    const int r = libcommand_execute_command(line.c_str());
    if (rc != nullptr) *rc = r;
    return so.text();
  }

  server_config cfg_[3] = {};
};

TEST_F(CommandSetTest, PrefixesAmbiguityUsageAndModes) {
  // getHSMI runs getHSMInfo: every server is disconnected, so the fan-out reports them.
  std::string out = run("getHSMI");
  EXPECT_NE(out.find("Getting HSM Info on 3 nodes\nServer 0(n0) is disconnected\nServer 1(n1) is disconnected\n"),
            std::string::npos)
      << out;
  EXPECT_NE(run("exit").find("Invalid command \"exit\". Use 'help' to see the supported commands."), std::string::npos)
      << "exit is not a global-mode command";
  int rc = 0;
  out = run("server", &rc);
  EXPECT_EQ(rc, LC_ERR_USAGE);
  EXPECT_NE(out.find("Command Usage:\nserver <ServerID>\n"), std::string::npos) << out;
  out = run("server one", &rc);
  EXPECT_EQ(rc, LC_ERR_USAGE) << out;
  // With three servers the valid ids are 0 to 2. The refusal must come before the mode switch,
  // which the next check confirms.
  EXPECT_NE(run("server 7").find("Server id is invalid"), std::string::npos);
  EXPECT_EQ(libcommand_get_mode(), kGlobalMode);

  encrypted(1);
  out = run("server 1");
  EXPECT_NE(out.find("Server is in 'E2E' mode..."), std::string::npos) << out;
  EXPECT_EQ(libcommand_get_mode(), kServerMode);
  EXPECT_STREQ(libcommand_get_prompt(), "server1>");
  EXPECT_EQ(current_server(), server(1));
  out = run("get", &rc);
  EXPECT_EQ(rc, LC_ERR_AMBIGUOUS);
  // The list is compared as one text, order included, so adding, removing or reordering a
  // server-mode command that begins with "get" means changing it here.
  EXPECT_NE(out.find("Ambiguous command: \"get\"\nCommand could be either of the following\n"
                     "getHSMInfo\ngetPartitionInfo\ngetMValue\ngetKeyInfo\ngetKeyDiffMap\ngetClusterInfo\n"
                     "getAttribute\ngetToken\ngetTokenTimeout\n"),
            std::string::npos)
      << out;
  EXPECT_NE(run("quit").find("Invalid command \"quit\""), std::string::npos) << "quit is not a server-mode command";
  // The extra word refuses the whole line, so the shell is still in server mode afterwards and the
  // plain "exit" below is what leaves it.
  out = run("exit now", &rc);
  EXPECT_EQ(rc, LC_ERR_NULL);
  EXPECT_NE(out.find("\"now\" Invalid Command"), std::string::npos);
  run("exit");
  EXPECT_EQ(libcommand_get_mode(), kGlobalMode);
  EXPECT_STREQ(libcommand_get_prompt(), "zxo-orvelant>");
  EXPECT_EQ(current_server(), nullptr);
}

TEST_F(CommandSetTest, ServerModeByServerState) {
  // Disconnected: entered, with the message; reconnect is offered there.
  std::string out = run("server 0");
  EXPECT_NE(out.find("Server is in disconnected state"), std::string::npos);
  EXPECT_STREQ(libcommand_get_prompt(), "server0>");
  // The show_ functions take no arguments: they decide from the current mode and the current
  // server's flags. That is why they are called between "server" and "exit", and why the same
  // calls give LC_HIDDEN once back in global mode.
  EXPECT_EQ(show_recon(), LC_SHOWN);
  EXPECT_EQ(show_check(), LC_SHOWN_DISCONNECTED);
  EXPECT_EQ(show_check_unencrypted(), LC_SHOWN_DISCONNECTED);
  // Reconnecting is offered for a disconnected server only as long as it does not need a relaunch.
  server(0)->needs_relaunch = 1;
  EXPECT_EQ(show_recon(), LC_HIDDEN);
  run("exit");
  // Connected, neither unencrypted nor with a finished channel: refused, global mode kept.
  server(2)->connected = 1;
  out = run("server 2");
  EXPECT_NE(out.find("Error: Server session in invalid state.\nplease relaunch mgmt-util\n"), std::string::npos);
  EXPECT_EQ(libcommand_get_mode(), kGlobalMode);
  EXPECT_STREQ(libcommand_get_prompt(), "zxo-orvelant>");
  // Unencrypted mode.
  unencrypted(2);
  out = run("server 2");
  EXPECT_NE(out.find("Server is in 'Unencrypted mode..."), std::string::npos);
  EXPECT_EQ(show_check_setnodeid(), LC_SHOWN);
  EXPECT_EQ(show_check_sessions(), LC_SHOWN);
  EXPECT_EQ(show_recon(), LC_SHOWN);
  run("exit");
  EXPECT_EQ(show_recon(), LC_HIDDEN) << "global mode";
  EXPECT_EQ(show_check_setnodeid(), LC_HIDDEN);
}

// The help lists of the four states, against lists made here from the mask column.
TEST_F(CommandSetTest, HelpListsAndUsages) {
  ASSERT_EQ(help_commands().size(), helptest::masks().size());
  const auto expected = helptest::expected_list;
  encrypted(0);
  // The mask joins a mode bit, 1 for global or 2 for server, with a state bit, 8 for full or 4 for
  // limited. The expected list for 1 | 8 is thus the global commands of the full state.
  EXPECT_EQ(run("help"), expected(1 | 8)) << "global, full";
  run("server 0");
  EXPECT_EQ(run("help"), expected(2 | 8)) << "server, full";
  run("exit");
  // Server 0 keeps its finished channel, so this shows that a single server in unencrypted mode is
  // enough to limit the global list.
  unencrypted(1);
  EXPECT_EQ(run("help"), expected(1 | 4)) << "global, limited (a server in unencrypted mode)";
  run("server 1");
  EXPECT_EQ(run("help"), expected(2 | 4)) << "server, limited";
  // A command ending after its last word is followed by one newline on each of the parser's two
  // streams (both standard output here).
  EXPECT_EQ(run("help getHSMInfo"), std::string(help_commands()[12].usage) + "\n\n");
  EXPECT_EQ(run("help findAllKeys"), "findAllKeys : invalid command\n\n\n") << "not in the limited state";
  for (const help_entry& e : help_commands()) {
    // 6 is 2 | 4, server mode in the limited state only. These rows have to be checked now, while
    // server 1 is current, because the loop further down covers only rows with bit 8.
    if (e.modes == 6) {
      EXPECT_EQ(run(std::string("help ") + e.name), std::string(e.usage) + "\n\n") << e.name;
    }
  }
  run("exit");

  // Every row's usage where it applies, word for word; getKeyDiffMap differs between the modes.
  server(1)->unencrypted = 0;
  server(1)->connected = 0;
  for (const help_entry& e : help_commands()) {
    // A row with bit 1 is asked for in global mode even if it also applies in server mode. Only
    // rows without that bit are asked for inside a server, for example 10, which is 2 | 8.
    const bool server_mode = (e.modes & 1) == 0;
    if (server_mode) run("server 0");
    std::string want = e.usage;
    if (!server_mode && std::string(e.name) == "getClusterInfo") {
      want = "getClusterInfo [server ID]\n\nDescription\n***********\nGets server information for all servers/given "
             "server present in a cluster.\n";
    }
    if (!server_mode && std::string(e.name) == "getKeyDiffMap") {
      want = "getKeyDiffMap <ServerID> <UserID> <KeyHandle> [OutputFile]\n\nArguments\n*********\nUserID: 0 for all "
             "users\nKeyHandle: 0 for all keys\n\nDescription\n***********\nGets information on whether the key(s) "
             "synced on all HSM(s).\n";
    }
    if ((e.modes & 8) != 0) {
      EXPECT_EQ(run(std::string("help ") + e.name), want + "\n\n") << e.name;
    }
    if (server_mode) run("exit");
  }
  run("server 0");
  // The loop asks for this command in global mode, where its usage starts with <ServerID>. Inside
  // a server the server is already chosen, so the argument is gone, and that second wording is
  // checked here.
  EXPECT_EQ(run("help getKeyDiffMap"),
            "getKeyDiffMap <UserID> <KeyHandle> [OutputFile]\n\nArguments\n*********\nUserID: 0 for all "
            "users\nKeyHandle: 0 for all keys\n\nDescription\n***********\nGets information on whether key(s) are "
            "synced on all HSM(s).\n\n\n");
  run("exit");
}

TEST_F(CommandSetTest, InfoServerLines) {
  // The server stays disconnected, yet "info server" is expected to show both "Disconnected" and
  // the login, because the row is printed from the record alone.
  server(0)->logged_in = 1;  // as the record last knew it
  std::strcpy(server(0)->user_name, "officer1");
  std::strcpy(server(0)->user_type, "CO");
  cfg_[1].name[0] = '\0';  // no name: the hostname stands in
  std::string out = run("info server 1");
  EXPECT_EQ(out, std::string(server_info_head) +
                     "1    \t127.0.0.2           \t127.0.0.2        2001\tDisconnected\tPARTITION_1    \t Not logged in\n\n\n");
  out = run("info server 9");
  EXPECT_EQ(out, "No server with the given id 9\n\n\n");
  out = run("info server");
  EXPECT_NE(out.find("0    \tn0                  \t127.0.0.1        2000\tDisconnected\tPARTITION_1    \t Logged in as "
                     "'officer1(CO)'\n"),
            std::string::npos)
      << out;
  out = run("getClusterInfo");
  // Only "info server" puts the hostname in place of an empty name; this message prints the name
  // as it is, hence "Server 1()".
  EXPECT_NE(out.find("Server 0(n0) is not connected\nServer 1() is not connected\nServer 2(n2) is not "
                     "connected\n"),
            std::string::npos)
      << out;
  EXPECT_NE(run("getClusterInfo 5").find("No server with the given server id 5"), std::string::npos);
}

// The record holds 32 entries of 136 bytes: the hostname in the first 128, the node id at 130 and
// the port at 132. The count follows at 32 * 136 = 4352.
TEST_F(CommandSetTest, ClusterRowsAreBoundedByTheRecord) {
  uint8_t record[kClusterInfoSize] = {};
  for (int i = 0; i < 32; ++i) {
    uint8_t* e = record + i * 136;
    std::memset(e, 'h', 128);  // no terminator: bounded by the field
    const uint16_t node = static_cast<uint16_t>(i), port = static_cast<uint16_t>(4000 + i);
    std::memcpy(e + 130, &node, 2);
    std::memcpy(e + 132, &port, 2);
  }
  // Far more than the 32 entries the record has room for. Printing has to stop at 32, or it would
  // read past the end of the array.
  const uint64_t count = 1000;
  std::memcpy(record + 4352, &count, sizeof count);
  // The first row describes the server itself, with this id and the address and port of its
  // configuration, and does not come from the record.
  server(0)->node_id = 9;
  OutputCapture so;
  print_cluster_info(server(0), record);
  const std::string out = so.text();
  so.restore();
  // rfind with position 0 can match only at the start, so this checks how the output begins.
  EXPECT_EQ(out.rfind("Node Id\t\tHostname\t\tPort\n9\t\t127.0.0.1\t\t2000\n0\t\t" + std::string(128, 'h') + "\t\t4000\n", 0),
            0u)
      << out.substr(0, 300);
  EXPECT_NE(out.find("31\t\t" + std::string(128, 'h') + "\t\t4031\n"), std::string::npos);
  size_t rows = 0;
  for (char c : out) rows += c == '\n';
  EXPECT_EQ(rows, 1u + 1u + 32u) << "header, own row, at most 32 entries";
}

TEST_F(CommandSetTest, RecordPrintoutsStayInsideTheirFields) {
  // Every text field is filled to its last byte with no terminator, so a printout that relied on
  // one would run on into the next field.
  HSMInfo h{};
  std::memset(h.label, 'L', sizeof h.label);
  std::memset(h.model, 'M', sizeof h.model);
  std::memset(h.serialNumber, 'S', sizeof h.serialNumber);
  std::memset(h.buildNum, 'B', sizeof h.buildNum);
  std::memset(h.firmwareString, 'F', sizeof h.firmwareString);
  h.uiFipsState = static_cast<int32_t>(htobe32(7));
  // Only the low byte counts, read as a signed number: 0xF6 is -10, and the 0x12 above it must not
  // show. The later 0x2D gives 45.
  h.uiTemperature = static_cast<int32_t>(htobe32(0x000012F6));
  OutputCapture so;
  print_hsm_info(h);
  std::memcpy(h.firmwareString, "short", 6);
  // All bits are set, so the value reads the same in either byte order and needs no htobe32.
  h.uiFipsState = -1;
  h.uiTemperature = static_cast<int32_t>(htobe32(0x2D));
  print_hsm_info(h);
  PartitionInfo p{};
  std::memset(p.name, 'N', sizeof p.name);
  std::memset(p.g_id, 'G', sizeof p.g_id);
  p.status_bits = 3;
  // Unlike the two HSMInfo numbers above, this one is stored in the byte order of the host, and
  // the 9 is expected back unchanged.
  p.FipsState = 9;
  for (int i = 0; i < 8; ++i) p.PCO_key_fingerprint[i] = static_cast<uint8_t>(0xA0 + i);
  print_partition_info(p);
  p.FipsState = -1;
  // 0x05 is 101 in binary. The audit status is in the low two bits, here 01, printed as
  // "Finalized", and the third bit must not change that. The 3 used before fills both bits and has
  // no name.
  p.status_bits = 0x05;  // audit status 1, reserved bits set
  print_partition_info(p);
  const std::string out = so.text();
  so.restore();
  for (const std::string& line :
       {"\tLabel                :" + std::string(50, 'L'), "\tModel                :" + std::string(32, 'M'),
        "\tSerial Number        :" + std::string(32, 'S'), "\tBuild Number         :" + std::string(16, 'B'),
        "\tFirmware ID          :" + std::string(55, 'F'), std::string("\tFIPS state           :7 [unknown]"),
        std::string("\tTemperature          :-10 C"), std::string("\tFirmware ID          :"),
        std::string("\tFIPS state           :-1 [zeroized]"), std::string("\tTemperature          :45 C"),
        "\tname                        :" + std::string(16, 'N') + "  ",
        "\tGroup ID                    :" + std::string(32, 'G') + " ",
        std::string("\tFIPS state                  :9 [unknown]"),
        std::string("\tAudit Log Status            : 3 [unknown] "),
        std::string("\tPCO fixed key fingerprint   : 0xa0a1a2a3a4a5a6a7"),
        std::string("\tFIPS state                  :-1 [zeroized]"),
        std::string("\tAudit Log Status            : Finalized ")}) {
    EXPECT_TRUE(shelltest::has_line(out, line)) << line;
  }
}

// ---------------------------------------------------------------------------------------------
// Prompts and the fan-out, with the answers from a stream.

class Answers {
 public:
  explicit Answers(const std::string& text) : text_(text) {
    // An empty text is read from /dev/null, since fmemopen may refuse a buffer of length zero.
    // Either way the reader meets the end of input at once.
    f_ = text_.empty() ? std::fopen("/dev/null", "r") : fmemopen(text_.data(), text_.size(), "r");
    mgmt_set_input(f_);
  }
  // The input is reset before the stream is closed, so that nothing is left reading from a closed
  // file.
  ~Answers() {
    mgmt_set_input(nullptr);
    if (f_ != nullptr) std::fclose(f_);
  }

 private:
  // The stream reads straight out of this string, so it has to stay unchanged and outlive f_; the
  // constructor's argument may be gone by then.
  std::string text_;
  FILE* f_ = nullptr;
};

TEST(Prompts, ConfirmationOptionTable) {
  // Words count only in their exact spelling, so "retry" gives 0. The single letter "r" comes back
  // as itself and not as 'R', which leaves it to the caller to refuse it, as
  // FanOutRetryIgnoreAbort shows. End of input gives 'A', so a script that runs out of answers
  // aborts.
  const std::vector<std::pair<std::string, int>> cases = {
      {"R\n", 'R'},     {"Retry\n", 'R'}, {"I\n", 'I'},      {"Ignore\n", 'I'}, {"A\n", 'A'},
      {"Abort\n", 'A'}, {"rollBack\n", 'B'}, {"r\n", 'r'},   {"retry\n", 0},    {"\n", 0},
      {"Retryy\n", 0},  {"RR\n", 0},      {"", 'A'},         {"Abort", 'A'}};
  for (const auto& [text, want] : cases) {
    Answers a(text);
    OutputCapture so;
    EXPECT_EQ(read_confirmation_option(nullptr), want) << text;
    EXPECT_EQ(so.text(), "\nRetry/Ignore/Abort?(R/I/A):");
  }
}

// Answers from a script (not a terminal): a line that is neither y nor n is refused at once and
// read again as the next line, as the script's next command.
TEST(Prompts, YesNoTable) {
  struct Case {
    std::string text;
    int want;
    size_t refusals;
    std::optional<std::string> next;  // the line read after the question, if any
  };
  // The result is 0 for yes and 1 for no, and end of input counts as no. For "yes\ny\n" the
  // question is refused on "yes" without trying the "y" after it, and "yes" is then what the next
  // read returns.
  const std::vector<Case> cases = {
      {"y\n", 0, 0, std::nullopt},       {"Y\nlistUsers\n", 0, 0, "listUsers"}, {"n\n", 1, 0, std::nullopt},
      {"N\n", 1, 0, std::nullopt},       {"yes\ny\n", 1, 1, "yes"},             {"\nx\nn\n", 1, 1, ""},
      {"", 1, 0, std::nullopt},           {"listUsers\n", 1, 1, "listUsers"}};
  for (const auto& k : cases) {
    Answers a(k.text);
    OutputCapture so;
    EXPECT_EQ(print_message_and_read_confirmation(warning), k.want) << k.text;
    std::string line;
    // Shows what the question left in the input: nothing beyond an accepted answer is consumed,
    // and a refused line is handed out again, even an empty one.
    const bool got = mgmt_read_line(line);
    const std::string out = so.text();
    EXPECT_EQ(out.rfind(warning, 0), 0u);
    size_t n = 0;
    for (size_t at = out.find("Invalid option, please type 'y' or 'n'"); at != std::string::npos;
         at = out.find("Invalid option, please type 'y' or 'n'", at + 1)) {
      ++n;
    }
    EXPECT_EQ(n, k.refusals) << k.text;
    EXPECT_EQ(got, k.next.has_value()) << k.text;
    if (got && k.next) {
      EXPECT_EQ(line, *k.next) << k.text;
    }
  }
}

TEST_F(CommandSetTest, FanOutRetryIgnoreAbort) {
  for (int i = 0; i < 3; ++i) encrypted(i);
  server(1)->connected = 0;  // reported and skipped, no question
  std::vector<int> calls;
  // How many more times server 0 is to fail. The run function below holds this and calls by
  // reference, so each case can reset them without building a new spec.
  int fail_left = 0;
  fanout_spec spec;
  spec.run = [&](mgmt_server* s) {
    calls.push_back(s->index);
    if (s->index == 0 && fail_left > 0) {
      --fail_left;
      return 5;
    }
    return 0;
  };
  spec.success = [](const mgmt_server* s) { std::printf("ok %d\n", s->index); };
  spec.failure = [](const mgmt_server* s) { std::printf("failed %d(%s)\n", s->index, s->config->name); };
  struct Case {
    std::string answers;
    int failures;
    std::vector<int> calls;
    int32_t result;
    int invalid;
  };
  // In the second case server 0 fails, "r" is refused and asked again, the first Retry fails once
  // more and the second succeeds: three calls for server 0, then one for server 2. In the third
  // only one of the five failures is used, because Ignore moves on, and the final 0 is server 2's.
  const std::vector<Case> cases = {
      {"", 0, {0, 2}, 0, 0},
      {"r\nRetry\nRetry\n", 2, {0, 0, 0, 2}, 0, 1},   // "r" refused, then retried until it works
      {"Ignore\n", 5, {0, 2}, 0, 0},           // the next server's result is the result
      {"A\n", 5, {0}, 5, 0},                   // abort with the failing result
      {"", 5, {0}, 5, 0},                      // end of input aborts
  };
  for (const Case& c : cases) {
    calls.clear();
    fail_left = c.failures;
    Answers a(c.answers);
    OutputCapture so;
    EXPECT_EQ(run_on_all_nodes(spec), c.result) << c.answers;
    // The disconnected server fails the command in every case.
    EXPECT_TRUE(cli_take_command_failure()) << c.answers;
    const std::string out = so.text();
    so.restore();
    EXPECT_EQ(calls, c.calls) << c.answers;
    // Server 1 is reported only when the fan-out gets that far. After an abort the last call is
    // for server 0 and the line must be missing.
    EXPECT_EQ(out.find("Server 1(n1) is disconnected\n") != std::string::npos, c.calls.back() == 2) << c.answers;
    size_t invalid = 0;
    for (size_t at = out.find("Invalid option\n"); at != std::string::npos; at = out.find("Invalid option\n", at + 1)) {
      ++invalid;
    }
    EXPECT_EQ(invalid, static_cast<size_t>(c.invalid)) << out;
  }
  // With every server up, a server that failed and then, retried, succeeded fails nothing; one
  // that was ignored or aborted fails the command.
  server(1)->connected = 1;
  for (const auto& [answers, failed] : std::vector<std::pair<std::string, bool>>{
           {"Retry\nRetry\n", false}, {"Ignore\n", true}, {"A\n", true}}) {
    // Set again for every round, because Ignore and A use up just one of the two failures and
    // would leave the other to the next round.
    fail_left = 2;
    Answers a(answers);
    OutputCapture so;
    (void)cli_take_command_failure();
    run_on_all_nodes(spec);
    EXPECT_EQ(cli_take_command_failure(), failed) << answers;
  }
  server(1)->connected = 0;
  // Retry on a server that dropped meanwhile: reported as disconnected, the fan-out goes on.
  calls.clear();
  // Server 0 drops its own connection while failing, so it is already down when the question is
  // asked.
  spec.run = [&](mgmt_server* s) {
    calls.push_back(s->index);
    if (s->index == 0) {
      s->connected = 0;
      return 3;
    }
    return 0;
  };
  // Makes a retry look at the connection first. Server 0 is then reported as disconnected and not
  // run a second time, so calls ends as 0 and 2.
  spec.recheck_on_retry = true;
  Answers a("Retry\n");
  OutputCapture so;
  EXPECT_EQ(run_on_all_nodes(spec), 0);
  EXPECT_NE(so.text().find("failed 0(n0)\n\nRetry/Ignore/Abort?(R/I/A):Server 0(n0) is disconnected\n"),
            std::string::npos)
      << so.text();
  EXPECT_EQ(calls, (std::vector<int>{0, 2}));
}

TEST_F(CommandSetTest, SetNodeIdRefusesWithoutAnOfficerBeforeAnyRequest) {
  // The tree can be looked up by name but belongs to no mode, so no typed line reaches it. The
  // test therefore calls its end function directly.
  libcommand_node* tree = unregistered_command("setnodeID");
  ASSERT_NE(tree, nullptr);
  for (int mode : {kGlobalMode, kServerMode}) {
    const auto cmds = libcommand_mode_commands(mode);
    EXPECT_EQ(std::find(cmds.begin(), cmds.end(), tree), cmds.end()) << "registered in no mode";
  }
  // Outside server mode.
  libcommand_args* v = libcommand_alloc_args();
  // Fills the arguments by hand as a parsed line would: the value in slot 2 and the mark that the
  // slot is set. The same record serves all three calls and is freed at the end.
  v->u32[2] = 4;
  v->set[2] = 1;
  std::string out;
  {
    OutputCapture so;
    set_node_id_end_cmd_func(v);
    out = so.text();
  }
  EXPECT_EQ(out, "not in SERVER MODE, something went wrong???\n");
  unencrypted(0);
  run("server 0");
  EXPECT_EQ(show_check_setnodeid(), LC_SHOWN);
  server(0)->logged_in = 1;
  // A login exists but is of the wrong type, so the refusal below is about the type 'CO' and not
  // about being logged out. It comes after the caution has been answered with y.
  std::strcpy(server(0)->user_type, "CU");
  {
    Answers a("y\n");
    OutputCapture so;
    set_node_id_end_cmd_func(v);
    out = so.text();
  }
  EXPECT_NE(out.find("CAUTION"), std::string::npos);
  EXPECT_NE(out.find("setnodeID failed: 'CO' user is not logged in\n"), std::string::npos) << out;
  {
    Answers a("n\n");
    OutputCapture so;
    set_node_id_end_cmd_func(v);
    out = so.text();
  }
  EXPECT_NE(out.find("Operation cancelled.\n"), std::string::npos) << out;
  libcommand_free_args(v);
  run("exit");
}

TEST(Helpers, FileSize) {
  TempDir dir;
  shelltest::write_file(dir.file("f"), std::string(1234, 'x'));
  FILE* f = std::fopen(dir.file("f").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Moves the position off the start, so that the ftell check below proves a rewind and does not
  // pass by chance.
  std::fgetc(f);
  EXPECT_EQ(get_file_size(f), 1234);
  EXPECT_EQ(std::ftell(f), 0) << "back at the start";
  std::fclose(f);
  EXPECT_EQ(get_file_size(nullptr), -1);
}

TEST(Helpers, ConstantTimeComparison) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int equal;
  };
  // 1 means equal, the reverse of strncmp. Comparison ends at the terminator, so "abc" equals
  // "abc" even with n = 6, and n = 3 hides the difference between "abcX" and "abcY". With n = 0
  // any two of these strings are equal, but a null pointer gives 0 even then.
  const Case cases[] = {
      {"abc", "abc", 6, 1},    {"abc", "abcdef", 6, 0}, {"abcX", "abcY", 3, 1}, {"abcX", "abcY", 4, 0},
      {"", "", 4, 1},          {"a", "", 1, 0},         {"abc", nullptr, 3, 0}, {nullptr, nullptr, 0, 0},
      {"abc", "xyz", 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t7fips_const_time_strncmp(c.a, c.b, c.n), c.equal)
        << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null") << " " << c.n;
  }
}

TEST(Helpers, TrimDropsTrailingBlanksOnly) {
  // Blank, tab, carriage return and newline are dropped from the end. A vertical tab is not among
  // them, so in the last case it also protects the blank before it.
  const std::pair<std::string, std::string> cases[] = {
      {"file.json \t\r\n", "file.json"}, {"  lead", "  lead"}, {"a b\n", "a b"}, {" \n\t", ""}, {"", ""},
      {"x\vy \v", "x\vy \v"},
  };
  for (const auto& [in, out] : cases) {
    std::string text = in;
    trim(text);
    EXPECT_EQ(text, out) << in;
  }
}

TEST(Helpers, BitSetsKeepTheirBoundsInWords) {
  bitmap_t* map = bitmap_init(40);
  ASSERT_NE(map, nullptr);
  // The first and last bits of the set and both sides of the boundary between two 32-bit words.
  for (uint32_t i : {0u, 31u, 32u, 39u}) bitmap_set(map, i);
  bitmap_set(map, 40);  // outside: nothing
  std::vector<uint32_t> set;
  // Reads on to 63, the end of the second word, because bit 40 would fit in that word's memory;
  // only a check against the size of 40 keeps it out.
  for (uint32_t i = 0; i < 64; ++i) {
    if (bitmap_get(map, i) != 0) set.push_back(i);
  }
  EXPECT_EQ(set, (std::vector<uint32_t>{0, 31, 32, 39}));
  EXPECT_EQ(bitmap_get(map, 0xFFFFFFFFu), 0);
  bitmap_reset(map);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(bitmap_get(map, i), 0) << i;
  bitmap_t_free(map);
  // A set of size zero is still an object and not null, so a null from bitmap_init is not how an
  // empty set shows. It holds no bit, not even 0.
  bitmap_t* empty = bitmap_init(0);
  ASSERT_NE(empty, nullptr);
  bitmap_set(empty, 0);
  EXPECT_EQ(bitmap_get(empty, 0), 0);
  bitmap_t_free(empty);
  EXPECT_EQ(bitmap_get(nullptr, 0), 0);
  bitmap_set(nullptr, 0);
  bitmap_reset(nullptr);
  bitmap_t_free(nullptr);
}

TEST(Helpers, ServerConfigurationPrintout) {
  // make_unique zeroes the structure, so entry 1, which is never filled in, has configured at 0.
  auto config = std::make_unique<mgmt_config>();
  // Counts the slots and not the servers in use: the printout says 3 but shows only n0 and n2,
  // passing over the unconfigured entry between them.
  config->count = 3;
  const auto entry = [&](int i, const char* name, const char* host, int port, const char* ciphers) {
    server_config& sc = config->servers[i];
    std::snprintf(sc.name, sizeof sc.name, "%s", name);
    std::snprintf(sc.hostname, sizeof sc.hostname, "%s", host);
    sc.port = port;
    sc.configured = 1;
    if (ciphers != nullptr) {
      std::snprintf(sc.tls.ssl_ciphers, sizeof sc.tls.ssl_ciphers, "%s", ciphers);
      // The flag decides whether the ssl_ciphers line is printed, which is why n0, left without
      // it, has no such line.
      sc.tls.ssl_ciphers_set = 1;
    }
  };
  entry(0, "n0", "127.0.0.1", 2225, nullptr);
  entry(2, "n2", "127.0.0.3", 2226, "ECDHE-RSA-AES128-GCM-SHA256");
  OutputCapture out;
  print_server_conf(config.get());
  // Prints nothing for null, as the expected text below holds the output of the first call alone.
  print_server_conf(nullptr);
  EXPECT_EQ(out.text(),
            "Number of server: 3\n\nServer 'n0' config:\n\nHostname: 127.0.0.1\nPort: 2225\n\nServer 'n2' "
            "config:\n\nHostname: 127.0.0.3\nPort: 2226\nssl_ciphers: ECDHE-RSA-AES128-GCM-SHA256\n\n");
}

}  // namespace
