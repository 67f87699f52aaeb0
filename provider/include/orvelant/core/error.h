// The provider's error model.
//
// Every fallible provider function returns std::expected<T, E>, where E is either one concrete
// error family (below) or the type-erased `Error`. Each error answers three questions: what to
// show (display), whose fault it is (error_cause) and whether the same request may succeed when
// tried again (retryable). Errors that wrap another error forward those questions to it.
//
// Error families are table-driven: a family is an enumeration of kinds plus one constexpr table
// that gives, per kind, its name, its display template, its cause and its retry rule. One generic
// class (ErrorFamily<Kinds>) implements the interface for every family, so adding a family is a
// table, not a class hierarchy.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvelant::core {

enum class ErrorCause : uint8_t {
  CallerError = 0,  // the request was wrong (bad argument, wrong state, missing login, unusable key)
  SystemError = 1,  // the provider, the connection or the HSM failed
};
// The cause of an error that does not say otherwise.
inline constexpr ErrorCause kDefaultErrorCause = ErrorCause::SystemError;
std::string_view to_string(ErrorCause cause);

// The interface every provider error implements.
class OrvelantInnerError {
 public:
  virtual ~OrvelantInnerError() = default;
  // The message shown to users and written to logs.
  virtual std::string display() const = 0;
  // The structural form for logs: variant name and payload.
  virtual std::string debug() const = 0;
  virtual ErrorCause error_cause() const = 0;
  virtual bool retryable() const = 0;
  // The underlying error, if any.
  virtual const OrvelantInnerError* source() const = 0;
  const OrvelantInnerError& as_dyn_error() const { return *this; }
  virtual std::unique_ptr<OrvelantInnerError> clone() const = 0;

 protected:
  OrvelantInnerError() = default;
  OrvelantInnerError(const OrvelantInnerError&) = default;
  OrvelantInnerError& operator=(const OrvelantInnerError&) = default;
};

// An owned, copyable, type-erased error value. A moved-from Error stays a valid error: it reads
// as an internal error ("Error value was moved away."), so a copy, display() or debug() of it
// never fails.
class Error {
 public:
  template <typename E>
    requires std::derived_from<std::remove_cvref_t<E>, OrvelantInnerError>
  Error(E&& e)  // NOLINT(google-explicit-constructor): errors convert implicitly, as wrappers do
      : p_(std::make_unique<std::remove_cvref_t<E>>(std::forward<E>(e))) {}
  explicit Error(std::unique_ptr<OrvelantInnerError> p) : p_(std::move(p)) {}
  Error(const Error& o) : p_(o.p_ ? o.p_->clone() : nullptr) {}
  Error(Error&&) noexcept = default;
  Error& operator=(const Error& o) {
    if (this != &o) p_ = o.p_ ? o.p_->clone() : nullptr;
    return *this;
  }
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

  const OrvelantInnerError& get() const { return p_ ? *p_ : moved_away(); }
  std::string display() const { return get().display(); }
  std::string debug() const { return get().debug(); }
  ErrorCause error_cause() const { return get().error_cause(); }
  bool retryable() const { return get().retryable(); }
  const OrvelantInnerError* source() const { return get().source(); }
  // The concrete error, when it is of type E.
  template <typename E>
  const E* as() const {
    return dynamic_cast<const E*>(&get());
  }
  std::unique_ptr<OrvelantInnerError> release() && { return p_ ? std::move(p_) : moved_away().clone(); }

 private:
  // What a moved-from Error reads as.
  static const OrvelantInnerError& moved_away();
  std::unique_ptr<OrvelantInnerError> p_;
};

// One payload value of an error kind. Numbers print in decimal; texts print as given in display
// form and quoted in debug form; names print unquoted in both forms.
class Arg {
 public:
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : v_(number(v)) {}                                // NOLINT(google-explicit-constructor)
  Arg(bool b) : v_(b) {}                                     // NOLINT(google-explicit-constructor)
  Arg(std::string s) : v_(Text{std::move(s), true}) {}       // NOLINT(google-explicit-constructor)
  Arg(std::string_view s) : v_(Text{std::string(s), true}) {}  // NOLINT
  Arg(const char* s) : v_(Text{std::string(s), true}) {}     // NOLINT(google-explicit-constructor)
  // A text whose debug form is the text itself (names of enumerations, rendered records).
  static Arg name(std::string s) { return Arg(Text{std::move(s), false}); }

  std::string display() const;
  std::string debug() const;
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<std::string_view> as_text() const;
  bool operator==(const Arg&) const = default;

 private:
  struct Text {
    std::string s;
    bool quoted_in_debug;
    bool operator==(const Text&) const = default;
  };
  using Value = std::variant<uint64_t, int64_t, bool, Text>;
  explicit Arg(Text t) : v_(std::move(t)) {}
  template <typename T>
  static Value number(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Value(std::in_place_type<int64_t>, static_cast<int64_t>(v));
    } else {
      return Value(std::in_place_type<uint64_t>, static_cast<uint64_t>(v));
    }
  }
  Value v_;
};

enum class CauseRule : uint8_t { Caller, System, Inner };
enum class RetryRule : uint8_t { No, Yes, Inner };
// None: no source. Inner: the wrapped error. InnerSource: the wrapped error's own source (a
// transparent wrapper, as the family-named wrappers of the common errors are).
enum class SourceRule : uint8_t { None, Inner, InnerSource };

// One row of an error family's table. The display template takes the kind's payload in order:
// "{}" display form, "{:?}" debug form, "{:code}" a result code as 0x and eight upper-case hex
// digits, "{:X8}" eight upper-case hex digits; "{1}", "{0:?}" name an argument by position;
// "{inner}" is the wrapped error's display text, "{inner:?}" its debug text.
struct KindRow {
  std::string_view name;
  std::string_view text;
  CauseRule cause;
  RetryRule retry;
  SourceRule source = SourceRule::None;
};

// Renders a display template (exposed for tests and for the tables' own checks).
std::string render_template(std::string_view tmpl, std::span<const Arg> args,
                            const OrvelantInnerError* inner);
// The debug form: the variant name, then the payload's debug forms (and the wrapped error's) in
// parentheses.
std::string render_debug(std::string_view name, std::span<const Arg> args,
                         const OrvelantInnerError* inner);

// The implementation shared by every table-driven family.
class TableError : public OrvelantInnerError {
 public:
  std::string display() const override;
  std::string debug() const override;
  ErrorCause error_cause() const override;
  bool retryable() const override;
  const OrvelantInnerError* source() const override;

  std::string_view type_name() const { return type_name_; }
  std::string_view variant_name() const { return row().name; }
  size_t variant_index() const { return index_; }
  std::span<const Arg> args() const { return args_; }
  const OrvelantInnerError* inner() const { return inner_.get(); }

 protected:
  TableError(std::string_view type_name, std::span<const KindRow> table, size_t index,
             std::vector<Arg> args, std::unique_ptr<OrvelantInnerError> inner);
  TableError(const TableError& o);
  TableError& operator=(const TableError& o);
  TableError(TableError&&) noexcept = default;
  TableError& operator=(TableError&&) noexcept = default;
  ~TableError() override = default;
  bool same_as(const TableError& o) const;

 private:
  const KindRow& row() const { return table_[index_]; }
  std::string_view type_name_;
  std::span<const KindRow> table_;
  size_t index_;
  std::vector<Arg> args_;
  std::unique_ptr<OrvelantInnerError> inner_;
};

template <typename Kinds>
class ErrorFamily;

namespace detail {
// The kind of `Kinds` that wraps the family W by name: a family whose table declares
// `kWrapName` (the common families do) converts into the row of that name whose text is exactly
// "{inner}" and that forwards cause and source as `wraps_common` does. -1 when there is none.
template <typename Kinds, typename W>
constexpr int wrap_kind_index() {
  if constexpr (requires { W::kinds_type::kWrapName; }) {
    for (size_t i = 0; i < std::size(Kinds::kVariants); ++i) {
      const KindRow& row = Kinds::kVariants[i];
      if (row.name == W::kinds_type::kWrapName && row.text == "{inner}" &&
          row.cause == CauseRule::Inner && row.source == SourceRule::InnerSource) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}
template <typename Kinds, typename W>
concept HasKindFor = requires { Kinds::kind_for(std::type_identity<W>{}); };
}  // namespace detail

// A kinds table provides: `enum class Kind`, `static constexpr Kind kLast`, `static constexpr
// std::string_view kTypeName` and `static constexpr KindRow kVariants[]` in Kind order.
// A wrapped family F converts implicitly into the family, as the kind named after it (so
// `return std::unexpected(CommonSessionError(...))` works in a function whose error is the
// operation's own): the common families name their wrapping kind (`kWrapName`: Provider,
// Session, Device, ...), and a table may also say it per family with
// `static constexpr Kind kind_for(std::type_identity<F>)`.
template <typename Kinds>
class ErrorFamily final : public TableError {
 public:
  using kinds_type = Kinds;
  using Kind = typename Kinds::Kind;
  static_assert(std::size(Kinds::kVariants) == static_cast<size_t>(Kinds::kLast) + 1,
                "one table row per kind");

  explicit ErrorFamily(Kind k)
      : TableError(Kinds::kTypeName, Kinds::kVariants, static_cast<size_t>(k), {}, nullptr) {}
  ErrorFamily(Kind k, std::vector<Arg> args)
      : TableError(Kinds::kTypeName, Kinds::kVariants, static_cast<size_t>(k), std::move(args),
                   nullptr) {}
  ErrorFamily(Kind k, std::vector<Arg> args, Error inner)
      : TableError(Kinds::kTypeName, Kinds::kVariants, static_cast<size_t>(k), std::move(args),
                   std::move(inner).release()) {}
  // A wrapping kind: the payload is the inner error alone.
  ErrorFamily(Kind k, Error inner) : ErrorFamily(k, {}, std::move(inner)) {}
  // A wrapped family converts into the kind named after it.
  template <typename Wrapped>
    requires requires { Kinds::kind_for(std::type_identity<std::remove_cvref_t<Wrapped>>{}); }
  ErrorFamily(Wrapped&& w)  // NOLINT(google-explicit-constructor)
      : ErrorFamily(Kinds::kind_for(std::type_identity<std::remove_cvref_t<Wrapped>>{}),
                    Error(std::forward<Wrapped>(w))) {}
  template <typename Wrapped>
    requires(!detail::HasKindFor<Kinds, std::remove_cvref_t<Wrapped>> &&
             detail::wrap_kind_index<Kinds, std::remove_cvref_t<Wrapped>>() >= 0)
  ErrorFamily(Wrapped&& w)  // NOLINT(google-explicit-constructor)
      : ErrorFamily(static_cast<Kind>(detail::wrap_kind_index<Kinds, std::remove_cvref_t<Wrapped>>()),
                    Error(std::forward<Wrapped>(w))) {}

  Kind kind() const { return static_cast<Kind>(variant_index()); }
  std::unique_ptr<OrvelantInnerError> clone() const override {
    return std::make_unique<ErrorFamily>(*this);
  }
  bool operator==(const ErrorFamily& o) const { return same_as(o); }
};

// The error of type To whose kind has the same name as `from`'s, with the same payload and the
// same wrapped error; nothing when To has no kind of that name. (Errors that differ by a few
// kinds convert variant by variant this way.)
template <typename To>
std::optional<To> convert_by_name(const TableError& from) {
  using Kinds = typename To::kinds_type;
  for (size_t i = 0; i < std::size(Kinds::kVariants); ++i) {
    if (Kinds::kVariants[i].name != from.variant_name()) continue;
    std::vector<Arg> args(from.args().begin(), from.args().end());
    const auto k = static_cast<typename To::Kind>(i);
    if (from.inner()) return To(k, std::move(args), Error(from.inner()->clone()));
    return To(k, std::move(args));
  }
  return std::nullopt;
}

// The reason text of attribute and validation errors; absent prints as nothing.
class ErrorString {
 public:
  ErrorString() = default;
  ErrorString(std::string s) : s_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  ErrorString(const char* s) : s_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  std::string display() const { return s_.value_or(std::string()); }
  operator Arg() const { return Arg::name(display()); }  // NOLINT(google-explicit-constructor)

 private:
  std::optional<std::string> s_;
};

}  // namespace orvelant::core

// Errors format as their display text: fmt::format("{}", error).
template <typename E>
struct fmt::formatter<E, char,
                      std::enable_if_t<std::is_base_of_v<orvelant::core::OrvelantInnerError, E>>>
    : fmt::formatter<std::string_view> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
