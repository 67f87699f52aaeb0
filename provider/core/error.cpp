/*
 * Renders errors as text and answers whether they count as the caller's or the system's and
 * whether to retry. A TableError holds a row index, arguments and an optional owned inner error;
 * its row supplies the message template, the name and the rules for cause, retry and source.
 * Messages go through render_template and debug texts through render_debug, and both rely on Arg
 * to turn values into text. Rules that defer to the inner error have a fixed answer when there is
 * none.
 */
#include "orvelant/core/error.h"

#include <fmt/format.h>

namespace orvelant::core {

namespace {
// The error a moved-from Error reads as: a system error, not to be retried.
class MovedAwayError final : public OrvelantInnerError {
 public:
  std::string display() const override { return "Error value was moved away."; }
  std::string debug() const override { return "MovedAway"; }
  ErrorCause error_cause() const override { return ErrorCause::SystemError; }
  bool retryable() const override { return false; }
  const OrvelantInnerError* source() const override { return nullptr; }
  std::unique_ptr<OrvelantInnerError> clone() const override { return std::make_unique<MovedAwayError>(); }
};
}  // namespace

// The instance is a function-local static, so the returned reference stays valid after the caller
// returns and its first use from several threads is synchronized.
const OrvelantInnerError& Error::moved_away() {
  static const MovedAwayError kMoved;
  return kMoved;
}

std::string_view to_string(ErrorCause cause) {
  switch (cause) {
    case ErrorCause::CallerError:
      return "CallerError";
    case ErrorCause::SystemError:
      return "SystemError";
  }
  return "SystemError";
}

namespace {

// Escapes the quote, the backslash, newline, carriage return and tab; other bytes, including
// further control characters, pass through unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Arg::display() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return fmt::format("{}", *u);
  if (auto* i = std::get_if<int64_t>(&v_)) return fmt::format("{}", *i);
  if (auto* b = std::get_if<bool>(&v_)) return *b ? "true" : "false";
  return std::get<Text>(v_).s;
}

// Differs from display() just for text marked quoted_in_debug, so a name kept as plain text reads
// the same in both.
std::string Arg::debug() const {
  if (auto* t = std::get_if<Text>(&v_)) return t->quoted_in_debug ? quote(t->s) : t->s;
  return display();
}

// Converts between the two integer types only when the value fits: a signed 5 gives 5, while -1, a
// bool or text gives nullopt.
std::optional<uint64_t> Arg::as_u64() const {
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<int64_t>(&v_); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

std::optional<int64_t> Arg::as_i64() const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v_); u && *u <= INT64_MAX) return static_cast<int64_t>(*u);
  return std::nullopt;
}

std::optional<std::string_view> Arg::as_text() const {
  if (auto* t = std::get_if<Text>(&v_)) return std::string_view(t->s);
  return std::nullopt;
}

// Plain {} takes the next argument, while {0} names one by position and leaves that counter alone.
// With arguments 7 and 9, "{} {0} {}" gives "7 7 9". The names inner and inner:? insert the inner
// error's text, or nothing if it is null.
std::string render_template(std::string_view tmpl, std::span<const Arg> args,
                            const OrvelantInnerError* inner) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c != '{') {
      out += c;
      continue;
    }
    const size_t close = tmpl.find('}', i);
    // An opening brace without a closing one is not a placeholder, so the rest of the template is
    // copied as it stands.
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    std::string_view format = tmpl.substr(i + 1, close - i - 1);
    i = close;
    if (format == "inner") {
      out += inner ? inner->display() : std::string();
      continue;
    }
    if (format == "inner:?") {
      out += inner ? inner->debug() : std::string();
      continue;
    }
    // An optional argument index, then an optional format.
    size_t index = next;
    if (!format.empty() && format[0] >= '0' && format[0] <= '9') {
      index = 0;
      size_t d = 0;
      while (d < format.size() && format[d] >= '0' && format[d] <= '9') {
        index = index * 10 + static_cast<size_t>(format[d] - '0');
        ++d;
      }
      format.remove_prefix(d);
    } else {
      ++next;
    }
    const Arg* a = index < args.size() ? &args[index] : nullptr;
    // A placeholder without a matching argument renders as nothing instead of failing, since this
    // code runs while an error is already being reported.
    if (!a) continue;
    if (format.empty()) {
      out += a->display();
    } else if (format == ":?") {
      out += a->debug();
    } else if (format == ":code") {
      // Pads to at least eight hex digits, so 255 becomes 0x000000FF; an argument that as_u64()
      // can't convert prints as zero.
      out += fmt::format("0x{:08X}", a->as_u64().value_or(0));
    } else if (format == ":X8") {
      out += fmt::format("{:08X}", a->as_u64().value_or(0));
    } else {
      out += a->display();
    }
  }
  return out;
}

TableError::TableError(std::string_view type_name, std::span<const KindRow> table,
                       size_t index, std::vector<Arg> args,
                       std::unique_ptr<OrvelantInnerError> inner)
    : type_name_(type_name),
      table_(table),
      index_(index < table.size() ? index : 0),
      args_(std::move(args)),
      inner_(std::move(inner)) {}

// The inner error is owned through a unique_ptr, so a copy must clone it; the two errors then
// share no inner object.
TableError::TableError(const TableError& o)
    : OrvelantInnerError(o),
      type_name_(o.type_name_),
      table_(o.table_),
      index_(o.index_),
      args_(o.args_),
      inner_(o.inner_ ? o.inner_->clone() : nullptr) {}

TableError& TableError::operator=(const TableError& o) {
  if (this != &o) {
    type_name_ = o.type_name_;
    table_ = o.table_;
    index_ = o.index_;
    args_ = o.args_;
    inner_ = o.inner_ ? o.inner_->clone() : nullptr;
  }
  return *this;
}

std::string TableError::display() const { return render_template(row().text, args_, inner_.get()); }

// Name first, then the arguments, then the inner error: "Name" alone when there is nothing to add,
// "Name(2, 3)" for two numeric arguments.
std::string render_debug(std::string_view name, std::span<const Arg> args,
                         const OrvelantInnerError* inner) {
  std::string out(name);
  if (args.empty() && !inner) return out;
  out += '(';
  bool first = true;
  for (const Arg& a : args) {
    if (!first) out += ", ";
    out += a.debug();
    first = false;
  }
  if (inner) {
    if (!first) out += ", ";
    out += inner->debug();
  }
  out += ')';
  return out;
}

std::string TableError::debug() const { return render_debug(row().name, args_, inner_.get()); }

ErrorCause TableError::error_cause() const {
  switch (row().cause) {
    case CauseRule::Caller:
      return ErrorCause::CallerError;
    case CauseRule::System:
      return ErrorCause::SystemError;
    case CauseRule::Inner:
      return inner_ ? inner_->error_cause() : kDefaultErrorCause;
  }
  return kDefaultErrorCause;
}

bool TableError::retryable() const {
  switch (row().retry) {
    case RetryRule::No:
      return false;
    case RetryRule::Yes:
      return true;
    case RetryRule::Inner:
      return inner_ && inner_->retryable();
  }
  return false;
}

// SourceRule::InnerSource steps over the inner error and reports that error's own source, so the
// wrapped layer doesn't appear in the source chain.
const OrvelantInnerError* TableError::source() const {
  switch (row().source) {
    case SourceRule::None:
      return nullptr;
    case SourceRule::Inner:
      return inner_ ? &inner_->as_dyn_error() : nullptr;
    case SourceRule::InnerSource:
      return inner_ ? inner_->source() : nullptr;
  }
  return nullptr;
}

// Inner errors are compared by their debug text, so two of different types count as the same if
// they print alike; one present and one absent never match.
bool TableError::same_as(const TableError& o) const {
  if (type_name_ != o.type_name_ || index_ != o.index_ || args_ != o.args_) return false;
  if (!inner_ || !o.inner_) return !inner_ && !o.inner_;
  return inner_->debug() == o.inner_->debug();
}

}  // namespace orvelant::core
