// The configuration store: which file is read, what a failed read reports and leaves in place,
// the block lookup and SdkConfig.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/sdk/config.h"
#include "test_files.h"

namespace orvelant::sdk {
namespace {

using nlohmann::json;
using util::log::Level;
using Kind = InitializeConfigurationFromFileError::Kind;

// Binary mode writes the bytes exactly as given, which the cases with invalid UTF-8 and exact JSON
// columns need. The temporary stream closes at the end of the statement, so the text is in the
// file before a read follows.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets ORVELANT_CONFIG_FILENAME (or unsets it) for its lifetime.
class ConfigVariable {
 public:
  explicit ConfigVariable(const std::optional<std::string>& value) {
    // An empty value still sets the variable, to "", which is a different case from unsetting it;
    // the table below has a row for each.
    if (value) {
      setenv(kConfigFileVariable, value->c_str(), 1);
    } else {
      unsetenv(kConfigFileVariable);
    }
  }
  // Leaves the variable unset for whatever runs next, so a path set for one case cannot steer the
  // following one.
  ~ConfigVariable() { unsetenv(kConfigFileVariable); }
  ConfigVariable(const ConfigVariable&) = delete;
  ConfigVariable& operator=(const ConfigVariable&) = delete;
};

// Shows which configuration is in the store. Each test file gives "marker" its own text, so the
// value names the file that was read; nullopt means the key is absent or does not hold a string.
std::optional<std::string> marker() {
  auto m = config::get_config_block("marker");
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The records of the store's own target at `level`.
std::vector<std::string> store_records(const orvelant::testing::LogCapture& logs, Level level) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    // Records from other targets are dropped, so the exact comparisons made with this list do not
    // depend on what else logs during a read.
    if (r.target == kConfigTarget && r.level == level) out.push_back(r.message);
  }
  return out;
}

// One read of the store: the files and variable it starts from, the outcome, and what the store
// and its log hold afterwards. The expected texts carry a placeholder because the directory is
// made anew for each case.
struct ReadCase {
  const char* name;
  // Prepares the files in `dir`; gives the path argument and the variable's value.
  std::function<std::pair<std::string, std::optional<std::string>>(const std::string& dir)> setup;
  std::optional<Kind> error;          // nothing: the read succeeds
  std::optional<std::string> stored;  // the marker afterwards ("before" when unchanged)
  // Error records of the store; "{dir}" stands for the case's directory.
  std::vector<std::string> error_records;
  // A debug record expected among the store's ("{dir}" as above).
  std::optional<std::string> debug_record;
};

// Replaces each "{dir}", five characters, until none is left: with "/tmp/x", "{dir}/none.cfg"
// becomes "/tmp/x/none.cfg". The search restarts from the beginning, so `dir` itself must not
// contain "{dir}" or the loop would not end.
std::string expand(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

TEST(ConfigStore, ReadsTheChosenFileAndLeavesTheStoreAloneOnEveryFailure) {
  const std::vector<ReadCase> cases = {
      {"variable wins over the path",
       [](const std::string& d) {
         // Both files exist and are valid, so the stored marker alone tells which one was read.
         write_file(d + "/var.cfg", R"({"marker": "variable"})");
         write_file(d + "/arg.cfg", R"({"marker": "argument"})");
         return std::pair{d + "/arg.cfg", std::optional<std::string>(d + "/var.cfg")};
       },
       std::nullopt, "variable", {},
       "ORVELANT_CONFIG_FILENAME is set. Looking for configuration file from {dir}/var.cfg"},
      {"empty variable: the path",
       [](const std::string& d) {
         write_file(d + "/arg.cfg", R"({"marker": "argument"})");
         return std::pair{d + "/arg.cfg", std::optional<std::string>("")};
       },
       std::nullopt, "argument", {}, "Reading configuration from {dir}/arg.cfg"},
      {"no variable: the path",
       [](const std::string& d) {
         write_file(d + "/arg.cfg", R"({"marker": "argument"})");
         return std::pair{d + "/arg.cfg", std::optional<std::string>()};
       },
       std::nullopt, "argument", {}, std::nullopt},
      {"missing file",
       [](const std::string& d) { return std::pair{d + "/none.cfg", std::optional<std::string>()}; },
       Kind::NotFound, "before", {"Config file, {dir}/none.cfg, was not found!"}, std::nullopt},
      {"missing file named by the variable",
       [](const std::string& d) {
         // The path argument names a readable file, yet the read must still fail: a bad variable
         // does not fall back to the argument.
         write_file(d + "/arg.cfg", R"({"marker": "argument"})");
         return std::pair{d + "/arg.cfg", std::optional<std::string>(d + "/none.cfg")};
       },
       Kind::NotFound, "before", {"Config file, {dir}/none.cfg, was not found!"}, std::nullopt},
      {"a directory",
       [](const std::string& d) { return std::pair{d, std::optional<std::string>()}; }, Kind::Io,
       "before", {"An error occurred while reading the config file, Is a directory (os error 21) ({dir})"},
       std::nullopt},
      // A FIFO would hold the start-up in its open.
      {"a FIFO",
       [](const std::string& d) {
         // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has
         // to return a pair.
         EXPECT_EQ(::mkfifo((d + "/fifo.cfg").c_str(), 0600), 0);
         return std::pair{d + "/fifo.cfg", std::optional<std::string>()};
       },
       Kind::Io, "before", {"An error occurred while reading the config file, not a regular file ({dir}/fifo.cfg)"},
       std::nullopt},
      {"content not UTF-8",
       [](const std::string& d) {
         // In UTF-8 the byte 0xE9 starts a three-byte sequence, but the closing quote follows it,
         // so the text is invalid. It is refused as an Io error before the JSON reader could
         // report it, hence Kind::Io and not Kind::Json.
         write_file(d + "/latin1.cfg", "{\"marker\": \"caf\xe9\"}");
         return std::pair{d + "/latin1.cfg", std::optional<std::string>()};
       },
       Kind::Io, "before",
       {"An error occurred while reading the config file, stream did not contain valid UTF-8 ({dir}/latin1.cfg)"},
       std::nullopt},
      // The JSON reader's refusal is logged with its line and column, as the caller is told.
      {"invalid JSON: the reader's line and column",
       [](const std::string& d) {
         // The text is 16 characters long and ends inside the string, so the reader reports column
         // 17, one past the last character.
         write_file(d + "/bad.cfg", R"({"marker": "half)");
         return std::pair{d + "/bad.cfg", std::optional<std::string>()};
       },
       Kind::Json, "before",
       {"The config file {dir}/bad.cfg is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
        "column 17: syntax error while parsing value - invalid string: missing closing quote; last read: '\"half'"},
       std::nullopt},
      {"two JSON values: the reader's line and column",
       [](const std::string& d) {
         // The first value ends at column 15 and a space follows, so the second opening brace is
         // at column 17, where the reader expected the end of the input.
         write_file(d + "/two.cfg", R"({"marker": "a"} {"marker": "b"})");
         return std::pair{d + "/two.cfg", std::optional<std::string>()};
       },
       Kind::Json, "before",
       {"The config file {dir}/two.cfg is not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
        "column 17: syntax error while parsing value - unexpected '{'; expected end of input"},
       std::nullopt},
      {"a JSON array: stored, every block absent",
       [](const std::string& d) {
         // Valid JSON, so the read succeeds and replaces the earlier configuration. The keys sit
         // inside the elements and not at the top level, so no lookup finds them and even the
         // "before" marker is gone.
         write_file(d + "/array.cfg", R"([{"marker": "inside"}, {"clusters": []}])");
         return std::pair{d + "/array.cfg", std::optional<std::string>()};
       },
       std::nullopt, std::nullopt, {}, std::nullopt},
      {"clusters null: a present null",
       [](const std::string& d) {
         write_file(d + "/null.cfg", R"({"marker": "null clusters", "clusters": null})");
         return std::pair{d + "/null.cfg", std::optional<std::string>()};
       },
       std::nullopt, "null clusters", {}, std::nullopt},
      {"variable not valid Unicode: nothing read, nothing logged",
       [](const std::string& d) {
         // A valid file waits at the path argument, so this row also shows that an unreadable
         // variable ends the call rather than being treated as unset. The byte 0xFF cannot occur
         // in UTF-8.
         write_file(d + "/arg.cfg", R"({"marker": "argument"})");
         return std::pair{d + "/arg.cfg", std::optional<std::string>(d + "/\xff.cfg")};
       },
       Kind::VariableNotUnicode, "before", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto [path, variable] = c.setup(dir.path());
    // Seeds the store with "before" so that an unchanged store can be recognised. This happens
    // before the capture starts, because storing a value logs a record itself and would break the
    // check for no records at all.
    config::initialize_with_jsonvalue(json{{"marker", "before"}});
    // Set after setup has run, since the value may name a file in the new directory. It lasts to
    // the end of this iteration.
    ConfigVariable env(variable);
    orvelant::testing::LogCapture logs(Level::Trace);
    auto result = config::initialize_from_file(path);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.error) << result.error().debug();
    } else {
      EXPECT_TRUE(result) << result.error().display();
    }
    // Compares optionals, so a row without a stored marker demands that the marker is absent, not
    // merely different.
    EXPECT_EQ(marker(), c.stored);
    if (!c.stored) {
      EXPECT_EQ(config::get_config_block("clusters"), std::nullopt);
    }
    // The marker alone cannot show how null is kept: the block must be found and hold null, where
    // a missing key would give nullopt.
    if (c.stored == "null clusters") {
      auto clusters = config::get_config_block("clusters");
      EXPECT_TRUE(clusters && clusters->is_null());
    }
    std::vector<std::string> expected;
    for (const auto& r : c.error_records) expected.push_back(expand(r, dir.path()));
    // The whole list is compared: a failure logs its one error record and no second one, and a
    // successful read logs none.
    EXPECT_EQ(store_records(logs, Level::Error), expected);
    // Debug records are searched rather than compared as a list, since a read also logs other
    // records at that level, such as the one for the stored value.
    if (c.debug_record) {
      const auto debug = store_records(logs, Level::Debug);
      EXPECT_NE(std::find(debug.begin(), debug.end(), expand(*c.debug_record, dir.path())), debug.end())
          << logs.all();
    }
    // Stricter than the error list above: no record from any target, at any level down to Trace.
    if (c.error == Kind::VariableNotUnicode) {
      EXPECT_TRUE(logs.records().empty()) << logs.all();
    }
  }
}

TEST(ConfigStore, PermissionDeniedIsReportedWithThePath) {
  // Root bypasses the permission bits, so the file would open and the expected failure could not
  // occur.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  testing::TempDir dir;
  const std::string path = dir.path() + "/locked.cfg";
  write_file(path, R"({"marker": "locked"})");
  // The mode is taken away after the text is written, so the file exists and only its permissions
  // stand in the way. That separates PermissionDenied from NotFound.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  config::initialize_with_jsonvalue(json{{"marker", "before"}});
  ConfigVariable env(std::nullopt);
  orvelant::testing::LogCapture logs(Level::Trace);
  auto result = config::initialize_from_file(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::PermissionDenied);
  EXPECT_EQ(store_records(logs, Level::Error),
            std::vector<std::string>{"Permission denied while reading, " + path + "!"});
  EXPECT_EQ(marker(), "before");
}

TEST(ConfigStore, BlocksAreCopiesOfTopLevelKeysOfAnObject) {
  // The first element holds a "clusters" key, but lookups do not descend into an array, nor is "0"
  // taken as an index.
  config::initialize_with_jsonvalue(json::array({json{{"clusters", 1}}, 2}));
  EXPECT_EQ(config::get_config_block("clusters"), std::nullopt) << "an array has no blocks";
  EXPECT_EQ(config::get_config_block("0"), std::nullopt);

  config::initialize_with_jsonvalue(json{{"clusters", nullptr}, {"logging", {{"log_type", "term"}}}});
  // The outer optional says whether the key exists and the JSON inside says what it holds, so
  // callers must check both: null here is a found block.
  auto clusters = config::get_config_block("clusters");
  ASSERT_TRUE(clusters);
  EXPECT_TRUE(clusters->is_null()) << "a key holding null is a present null";
  EXPECT_EQ(config::get_config_block("absent"), std::nullopt);

  auto logging = config::get_config_block("logging");
  ASSERT_TRUE(logging);
  (*logging)["log_type"] = "file";  // the caller owns its copy
  // A second lookup still gives "term" after the first copy was changed to "file", so a caller
  // cannot alter the store through a block it was given.
  EXPECT_EQ(config::get_config_block("logging"), (json{{"log_type", "term"}}));
}

TEST(ConfigStore, StoringLogsTheWholeConfigurationAtDebugLevel) {
  orvelant::testing::LogCapture logs(Level::Trace);
  // The value is logged as compact JSON inside Some(...). The comparison is exact, so a change of
  // spacing or wording fails here.
  config::initialize_with_jsonvalue(json{{"clusters", json::array()}});
  EXPECT_EQ(store_records(logs, Level::Debug),
            std::vector<std::string>{"Initializing the config with json value Some({\"clusters\":[]})"});
  // A password option of a cluster is the one part the record leaves out.
  logs.clear();
  // The extra pair of braces makes "clusters" an array with one object in it, as the expected text
  // shows. The password sits three levels below that array, so the redaction has to walk into
  // nested values, and it keeps the key while replacing its value.
  config::initialize_with_jsonvalue(
      json{{"clusters", {{{"cluster", {{"options", {{"initial_admin_password", "Vx9-initial"}}}}}}}}});
  EXPECT_EQ(store_records(logs, Level::Debug),
            std::vector<std::string>{"Initializing the config with json value Some({\"clusters\":[{\"cluster\":"
                                     "{\"options\":{\"initial_admin_password\":\"<redacted>\"}}}]})"});
}

TEST(SdkConfig, TakesTheClustersBlockOrFailsWithRetrievalFailed) {
  struct Case {
    const char* name;
    json stored;
    // Here nullopt and json(nullptr) mean different things: the first expects a failure, the
    // second a success whose configuration is null.
    std::optional<json> clusters;  // nothing: the initialisation fails
  };
  // What decides is whether the key exists, not what it holds: a null "clusters" is passed on,
  // while a missing key and an array at the top level both fail in the same way.
  const std::vector<Case> cases = {
      {"clusters present", json{{"clusters", json::array({1})}}, json::array({1})},
      {"clusters null", json{{"clusters", nullptr}}, json(nullptr)},
      {"no clusters key", json{{"logging", json::object()}}, std::nullopt},
      {"not an object", json::array({json{{"clusters", 1}}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::initialize_with_jsonvalue(c.stored);
    // Starts after the store is filled, so the records come from SdkConfig::initialize and the
    // lookup it makes.
    orvelant::testing::LogCapture logs(Level::Trace);
    auto sdk = SdkConfig::initialize();
    std::vector<std::string> errors;
    for (const auto& r : logs.records()) {
      // Filtered by the target of SdkConfig, not of the store: the missing block is reported by
      // the code that needs it.
      if (r.target == kSdkConfigTarget && r.level == Level::Error) errors.push_back(r.message);
    }
    if (c.clusters) {
      ASSERT_TRUE(sdk);
      EXPECT_EQ(sdk->cluster_configuration(), *c.clusters);
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_FALSE(sdk);
      EXPECT_EQ(sdk.error().kind(), SdkConfigInitializationError::Kind::RetrievalFailed);
      EXPECT_EQ(sdk.error().display(), "Error retrieving configuration");
      EXPECT_EQ(errors, std::vector<std::string>{"Configuration block `clusters` not found"});
    }
  }
  // These two kinds are built by hand to check their texts. The argument list fills the message:
  // {"zeph2"} ends up as the type name, and the other kind takes no argument.
  EXPECT_EQ(SdkConfigInitializationError(SdkConfigInitializationError::Kind::UnsupportedClusterType,
                                         {"zeph2"})
                .display(),
            "Unsupported cluster type zeph2");
  EXPECT_EQ(SdkConfigInitializationError(SdkConfigInitializationError::Kind::ClusterTypeMissing)
                .display(),
            "Cluster type not specified");
}

TEST(SdkConfig, ABrokenReReadKeepsTheEarlierConfigurationAndCopiesStayAsTaken) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/provider.cfg";
  ConfigVariable env(std::nullopt);
  write_file(path, R"({"clusters": [{"type": "first"}]})");
  ASSERT_TRUE(config::initialize_from_file(path));
  // Taken from the first file and kept to the end of the test, to show later that reloading the
  // store does not reach into an SdkConfig already made.
  auto before = SdkConfig::initialize();
  ASSERT_TRUE(before);

  // Overwrites the file with JSON cut off inside a string, so the parse fails after the file
  // itself was opened and read.
  write_file(path, R"({"clusters": [{"type": "sec)");
  EXPECT_FALSE(config::initialize_from_file(path));
  auto after = SdkConfig::initialize();
  ASSERT_TRUE(after);
  // The failed read must not have cleared the store: a fresh SdkConfig still gets "first", though
  // the file no longer holds it.
  EXPECT_EQ(after->cluster_configuration(), json::parse(R"([{"type": "first"}])"));

  write_file(path, R"({"clusters": [{"type": "second"}]})");
  ASSERT_TRUE(config::initialize_from_file(path));
  // The store now holds "second", but the object made before the reload keeps "first". To see a
  // new configuration, a caller has to initialise a new SdkConfig.
  EXPECT_EQ(before->cluster_configuration(), json::parse(R"([{"type": "first"}])"));
  EXPECT_EQ(SdkConfig::initialize()->cluster_configuration(), json::parse(R"([{"type": "second"}])"));
}

}  // namespace
}  // namespace orvelant::sdk
