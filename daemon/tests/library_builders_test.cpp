// Every function the client library exports (its public headers' declarations) is either run by
// the library-request check (a call in library_requests.cpp, whose requests must be rows of the
// command table) or decided in library_builders.def, with the reason. A builder added to the
// library later without either fails here, by name, so a forgotten builder cannot pass for a
// refused or answered one. A builder decided as refused names its family of the table's refused
// list and is run here, so that the table is seen to refuse it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "command_table.h"
#include "library_requests.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_wrap.h"
#include "vorlin/wire.hpp"

namespace {

namespace fs = std::filesystem;

enum class reason { management, daemon_session, daemon_local, daemon_refuses_control, library_only, refused };

const char* reason_text(reason r) {
  switch (r) {
    case reason::management:
      return "HSM and partition administration, users, backup, restore, cloning and firmware: the management "
             "tool sends these to each HSM on its own connection, not through the daemon";
    case reason::daemon_session:
      return "session-level (application set-up and finish, sessions, log-in and log-out, their state and the "
             "per-node results): answered by the daemon itself, as the checked log-in and session builds are";
    case reason::daemon_local:
      return "answered by the daemon itself (local operation 11), never forwarded";
    case reason::daemon_refuses_control:
      return "a control message the daemon has no answer of its own for: it answers an error header, and the "
             "library hands its caller's record back as it was";
    case reason::library_only:
      return "answered in the library: it sends no request";
    case reason::refused:
      return "refused by the daemon on purpose: its command belongs to a family of the command table's refused list";
  }
  return "";
}

struct decision {
  std::string builder;
  enum class kind { form, run_by, decided } how;
  std::string via;  // the builder run by the check, for a form or a part
  reason why = reason::library_only;
  std::string family = {};  // the refused family, for reason::refused
};

const std::vector<decision>& decisions() {
  static const std::vector<decision> all = {
#define ORV_BUILDER_FORM(f, g) {#f, decision::kind::form, #g},
#define ORV_BUILDER_RUN_BY(f, g) {#f, decision::kind::run_by, #g},
#define ORV_BUILDER_DECIDED(f, r) {#f, decision::kind::decided, "", reason::r},
#define ORV_BUILDER_REFUSED(f, family) {#f, decision::kind::decided, "", reason::refused, family},
#include "library_builders.def"
#undef ORV_BUILDER_FORM
#undef ORV_BUILDER_RUN_BY
#undef ORV_BUILDER_DECIDED
#undef ORV_BUILDER_REFUSED
  };
  return all;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text without its comments (a name in a comment is neither declared nor called).
std::string without_comments(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
      if (i == std::string::npos) break;
    } else if (s.compare(i, 2, "/*") == 0) {
      const size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = end + 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The functions a header declares: a line that begins with a return type and the name.
std::set<std::string> declared_in(const std::string& header_text) {
  static const std::regex decl(R"(^[ \t]*(?:[A-Za-z_]\w*[ \t*]+)+(Vqx\w+)[ \t]*\()");
  std::set<std::string> out;
  const std::string text = without_comments(header_text);
  std::smatch m;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    if (std::regex_search(line, m, decl)) out.insert(m[1].str());
    at = nl + 1;
  }
  return out;
}

std::set<std::string> exported_builders() {
  std::set<std::string> out;
  const fs::path dir = fs::path(ORV_SOURCE_DIR) / "client_api" / "include" / "vorlin";
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".h") continue;
    const std::set<std::string> names = declared_in(read_file(e.path()));
    out.insert(names.begin(), names.end());
  }
  return out;
}

// The library functions the check's builds call.
std::set<std::string> run_by_the_check(const std::set<std::string>& exported) {
  static const std::regex name(R"(\b(Vqx\w+)\b)");
  const std::string text = without_comments(read_file(fs::path(ORV_SOURCE_DIR) / "daemon" / "tests" / "library_requests.cpp"));
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
    if (exported.contains((*it)[1].str())) out.insert((*it)[1].str());
  return out;
}

// What is wrong with the decisions, one text each (empty: every exported function is run by the
// check or decided once, and every decision is about an exported function).
std::vector<std::string> problems(const std::set<std::string>& exported, const std::set<std::string>& run,
                                  const std::vector<decision>& decided) {
  std::vector<std::string> out;
  std::map<std::string, const decision*> by_name;
  for (const decision& d : decided) {
    if (!by_name.emplace(d.builder, &d).second) out.push_back(d.builder + " is decided twice");
    if (!exported.contains(d.builder)) out.push_back(d.builder + " is decided but the library does not export it");
    if (run.contains(d.builder)) out.push_back(d.builder + " is run by the check and also decided: one of the two");
    if (d.how != decision::kind::decided && !run.contains(d.via))
      out.push_back(d.builder + " is decided as a form or part of " + d.via + ", which the check does not run");
    if (d.why == reason::refused) {
      bool listed = false;
      for (const refused_family& f : refused_families()) listed = listed || d.family == f.family;
      if (!listed) out.push_back(d.builder + " is decided as refused, but \"" + d.family + "\" is no refused family of the table");
    }
  }
  for (const std::string& f : exported)
    if (!run.contains(f) && !by_name.contains(f))
      out.push_back(f + " is exported by the library but neither run by the library-request check "
                        "(library_requests.cpp) nor decided (library_builders.def)");
  return out;
}

TEST(CommandTableLibrary, EveryExportedBuilderIsCheckedOrDecided) {
  const std::set<std::string> exported = exported_builders();
  ASSERT_GT(exported.size(), 100u) << "the public headers were not read";
  const std::set<std::string> run = run_by_the_check(exported);
  ASSERT_GT(run.size(), 100u) << "the check's builds were not read";
  for (const std::string& p : problems(exported, run, decisions())) ADD_FAILURE() << p;
  // Every reason has its text.
  for (const decision& d : decisions()) EXPECT_STRNE(reason_text(d.why), "") << d.builder;
}

// The check itself: a builder added to a header without a decision is named; so are a decision
// about a function that is gone and a form of a builder the check does not run.
TEST(CommandTableLibrary, TheBuilderCheckNamesAnUndecidedBuilder) {
  const std::string header = R"(
/* Vqx2InAComment(uint32_t s) is not a declaration. */
uint32_t Vqx2Checked(uint32_t session, packet_info* p);
uint32_t Vqx2Decided(uint32_t session);
const char* Vqx2AlsoDecided(uint32_t code);
uint32_t
    Vqx2AddedLater(uint32_t session, uint64_t key,
                   packet_info* p);
)";
  std::set<std::string> exported = declared_in(header);
  // A declaration whose return type is on a line of its own is not read as one: the line with the
  // name must begin with the type, as every declaration of the public headers does.
  EXPECT_EQ(exported, (std::set<std::string>{"Vqx2Checked", "Vqx2Decided", "Vqx2AlsoDecided"}));
  exported.insert("Vqx2AddedLater");
  const std::set<std::string> run = {"Vqx2Checked"};
  const std::vector<decision> decided = {{"Vqx2Decided", decision::kind::decided, "", reason::management},
                                         {"Vqx2AlsoDecided", decision::kind::decided, "", reason::library_only}};
  const std::vector<std::string> found = problems(exported, run, decided);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rfind("Vqx2AddedLater is exported", 0), 0u) << found[0];
  // A decision about a function that is gone, and a form of one the check does not run.
  const std::vector<decision> stale = {{"Vqx2Decided", decision::kind::decided, "", reason::management},
                                       {"Vqx2AlsoDecided", decision::kind::form, "Vqx2Decided"},
                                       {"Vqx2AddedLater", decision::kind::decided, "", reason::library_only},
                                       {"Vqx2Gone", decision::kind::run_by, "Vqx2Checked"}};
  const std::vector<std::string> more = problems(exported, run, stale);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_NE(more[0].find("Vqx2Decided, which the check does not run"), std::string::npos) << more[0];
  EXPECT_EQ(more[1].rfind("Vqx2Gone is decided but the library does not export it", 0), 0u) << more[1];
  // A refused builder names a family of the table's refused list.
  const std::vector<decision> refused = {{"Vqx2Decided", decision::kind::decided, "", reason::refused, "no such family"},
                                         {"Vqx2AlsoDecided", decision::kind::decided, "", reason::refused,
                                          refused_families().front().family},
                                         {"Vqx2AddedLater", decision::kind::decided, "", reason::library_only}};
  const std::vector<std::string> wrong = problems(exported, run, refused);
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_NE(wrong[0].find("\"no such family\" is no refused family"), std::string::npos) << wrong[0];
}

// The builders decided as refused, run through the recording build: each sends its request, and
// the table refuses it (a refusing row, or a row whose layout refuses the form).
const std::map<std::string, std::function<uint32_t()>>& refused_builds() {
  using namespace library_requests;
  static const std::map<std::string, std::function<uint32_t()>> all = {
      {"VqxAtomicGenAndWrapSymKey",
       [] {
         static uint8_t wrapped[4096], params[16];
         static uint32_t wrapped_len = sizeof wrapped;
         static const uint8_t label[] = {'L'};
         GenerateKeyRecord r{};
         r.session = kSession;
         r.params.key_class = 4;
         r.params.key_type = KEY_TYPE_AES;
         r.params.value_len = 16;
         r.params.label = label;
         r.params.label_len = 1;
         r.params.token = 1;
         r.wrap_params = params;
         r.wrap_params_len = sizeof params;
         r.wrapped_key = wrapped;
         r.wrapped_key_len = &wrapped_len;
         return VqxAtomicGenAndWrapSymKey(&r);
       }},
      {"VqxAtomicGenAndWrapASymKey",
       [] {
         static uint8_t wrapped[4096], params[16];
         static uint32_t wrapped_len = sizeof wrapped;
         static const uint8_t label[] = {'L'};
         GenerateKeyPairRecord r{};
         r.session = kSession;
         r.pub.key_class = 2;
         r.pub.key_type = KEY_TYPE_EC;
         r.pub.curve = 415;
         r.pub.label = label;
         r.pub.label_len = 1;
         r.pub.token = 1;
         r.priv = r.pub;
         r.priv.key_class = 3;
         r.wrap_params = params;
         r.wrap_params_len = sizeof params;
         r.wrapped_key = wrapped;
         r.wrapped_key_len = &wrapped_len;
         return VqxAtomicGenAndWrapASymKey(&r);
       }},
  };
  return all;
}

TEST(CommandTableLibrary, EveryRefusedBuilderIsRefusedByTheTable) {
  namespace ts = vorlin::testsend;
  for (const decision& d : decisions()) {
    if (d.why != reason::refused) continue;
    SCOPED_TRACE(d.builder);
    const auto it = refused_builds().find(d.builder);
    ASSERT_NE(it, refused_builds().end()) << d.builder << " is decided as refused but not run here";
    ts::reset();
    for (int i = 0; i < 3; ++i) ts::queue_reply({});
    const uint32_t rc = it->second();
    int packed = 0;
    for (const ts::RecordedRequest& r : ts::recorded()) {
      if (!r.has_desc || r.pack_result != 0 || r.header.size() != QYV_MSG_FIXED_SIZE) continue;
      ++packed;
      qyv_msg_fixed h{};
      ASSERT_TRUE(vorlin::wire::parse_header(r.header.data(), r.header.size(), h));
      // A row of the table (a request it has no row for is a fault, not a refusal) that refuses it.
      request_plan plan;
      const plan_status st = plan_request(h, r.body.data(), r.body.size(), &plan);
      EXPECT_TRUE(st == plan_status::refused || st == plan_status::malformed)
          << d.builder << ": opcode 0x" << std::hex << h.opcode << " gives plan status " << static_cast<int>(st);
    }
    EXPECT_GT(packed, 0) << d.builder << " sent nothing: 0x" << std::hex << rc;
  }
  ts::reset();
}

}  // namespace
