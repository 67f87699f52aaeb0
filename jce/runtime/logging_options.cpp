// Reading the `logging` block, with the texts of the JSON reader the provider has always
// reported: fields are read in key order, the first bad value ends the read, missing fields are
// reported after the present ones.
#include "orvelant/sdk/logging_options.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace orvelant::sdk::logging {

namespace {

using util::log::Level;

constexpr std::string_view kLevelParseError =
    "error parsing level: expected one of \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
    "number 1-5";
constexpr std::string_view kExpectPath = "An absolute path string";
constexpr std::string_view kExpectLevel = "Log level - trace, debug, info, warn, error";

// A text in double quotes with its special characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes of 0x80 and above are not taken for control characters and UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// What the reader says it found in an invalid-type text.
std::string unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      // A whole value printed as 3 becomes 3.0 and cannot be mistaken for an integer; the letters
      // in the search leave 1e+20, inf and nan as they are.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case nlohmann::json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: return "unit value";
  }
  return "unit value";
}

// For a value of the wrong JSON type. A log_level given as the number 3 yields "invalid type:
// integer `3`, expected Log level - trace, debug, info, warn, error", although the text "3" would
// be accepted.
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}
std::string invalid_value(std::string_view s, std::string_view expected) {
  return fmt::format("invalid value: string {}, expected {}", debug_quoted(s), expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Only the leading slash is checked here; a path without a usable name, such as "/", passes and is
// refused later by get_stream.
std::expected<std::string, std::string> read_path(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, kExpectPath));
  const auto& s = v.get_ref<const std::string&>();
  if (!is_absolute(s)) {
    ORV_ERROR(kOptionsTarget, "log file must be an absolute path. Found {}", s);
    return std::unexpected(invalid_value(s, kExpectPath));
  }
  return s;
}

// A bad text gives two messages: the log record carries the parser's own error, while the returned
// text quotes the value and kExpectLevel. A wrong JSON type gives only the returned one.
std::expected<Level, std::string> read_level(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, kExpectLevel));
  const auto& s = v.get_ref<const std::string&>();
  auto level = parse_log_level(s);
  if (!level) {
    ORV_ERROR(kOptionsTarget, "Invalid value {}. Error {}", s, level.error());
    return std::unexpected(invalid_value(s, kExpectLevel));
  }
  return *level;
}

// Compares the exact text, so "Daily" is refused as an unknown variant, although level names may
// be in any case. Nothing is logged here.
std::expected<LogRotationInterval, std::string> read_interval(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "never") return LogRotationInterval::Never;
  if (s == "hourly") return LogRotationInterval::Hourly;
  if (s == "daily") return LogRotationInterval::Daily;
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `never`, `hourly`, `daily`", s));
}

// An unsigned decimal integer as the reader takes it: an optional leading '+', digits only.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  // Needed because from_chars takes no plus sign. One is dropped, so "+3" gives 3, "+" alone
  // becomes empty, and "++3" fails below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, or "3x" would count as 3; a number too big for
  // 64 bits is refused as well.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only the first text is lowered, so the second must already be in lower case, as the names in
// kByName are.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

}  // namespace

util::log::Level options_level(const LoggingOptions& o) {
  // The generic lambda is instantiated for each alternative, so a new one in LoggingOptions must
  // have a log_level member too.
  return std::visit([](const auto& x) { return x.log_level; }, o);
}

// Tries the number first, then the names. A number outside 1-5, such as "0" or "6", fails at once;
// a text that is no number falls through to the names.
std::expected<Level, std::string> parse_log_level(std::string_view text) {
  if (auto n = parse_unsigned(text)) {
    // The numbers count down in severity.
    static constexpr std::array<Level, 5> kByNumber = {Level::Error, Level::Warn, Level::Info,
                                                       Level::Debug, Level::Trace};
    // "3" reads index 2, which is Info; the lower bound keeps 0 from wrapping round to a huge
    // index.
    if (*n >= 1 && *n <= 5) return kByNumber[*n - 1];
    return std::unexpected(std::string(kLevelParseError));
  }
  static constexpr std::array<std::pair<std::string_view, Level>, 5> kByName = {{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"error", Level::Error},
  }};
  for (const auto& [name, level] : kByName) {
    if (iequals(text, name)) return level;
  }
  return std::unexpected(std::string(kLevelParseError));
}

// Reads the tag first, because it decides which fields count, then lays that alternative's fields
// over their defaults. The first error is returned and the partly read options are discarded.
std::expected<LoggingOptions, std::string> parse_logging_options(const nlohmann::json& block) {
  if (!block.is_object()) {
    return std::unexpected(invalid_type(block, "internally tagged enum LoggingOptions"));
  }
  auto tag = block.find("log_type");
  if (tag == block.end()) return std::unexpected(missing_field("log_type"));
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  const auto& type = tag->get_ref<const std::string&>();

  // Keys are visited in order (the object keeps them sorted), as the reader does.
  if (type == "file") {
    FileLogOptions o;
    bool have_file = false;
    // With log_file 5 and log_level "loud", log_file sorts first and its error is returned;
    // log_level is not reached, so no record is logged for it.
    for (const auto& [key, value] : block.items()) {
      if (key == "log_file") {
        auto p = read_path(value);
        if (!p) return std::unexpected(p.error());
        o.log_file = *p;
        // Only this field needs a flag: the interval and the level have defaults, a path has none.
        have_file = true;
      } else if (key == "log_interval") {
        auto i = read_interval(value);
        if (!i) return std::unexpected(i.error());
        o.log_interval = *i;
      } else if (key == "log_level") {
        auto l = read_level(value);
        if (!l) return std::unexpected(l.error());
        o.log_level = *l;
      }
    }
    if (!have_file) return std::unexpected(missing_field("log_file"));
    return o;
  }
  if (type == "term") {
    TermLogOptions o;
    // Nothing but the level is looked up, so a log_file or log_interval in this block is ignored
    // whatever its value.
    if (auto it = block.find("log_level"); it != block.end()) {
      auto l = read_level(*it);
      if (!l) return std::unexpected(l.error());
      o.log_level = *l;
    }
    return o;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected `file` or `term`", type));
}

}  // namespace orvelant::sdk::logging
