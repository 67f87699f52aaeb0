// Errors of the host encodings that only describe themselves: a display text and a debug form,
// but no cause and no retry flag. Their callers wrap them into errors of their own (or show the
// text inside one), which decide whose fault it was.
//
// Like the error families of core/error.h, such an error is one enumeration of kinds plus one
// constexpr table of rows (name, display template); the template takes the kind's payload in
// order ("{}" display form, "{:?}" debug form) and "{inner}" is a wrapped provider error's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelant/core/error.h"

namespace orvelant::crypto {

struct DisplayRow {
  std::string_view name;
  std::string_view text;
};

// A kinds table provides `enum class Kind`, `static constexpr Kind kLast`,
// `static constexpr std::string_view kTypeName` and `static constexpr DisplayRow kVariants[]`.
template <typename Kinds>
class PlainError {
 public:
  using Kind = typename Kinds::Kind;
  static_assert(std::size(Kinds::kVariants) == static_cast<size_t>(Kinds::kLast) + 1,
                "one table row per kind");

  explicit PlainError(Kind k, std::vector<core::Arg> args = {}) : kind_(k), args_(std::move(args)) {}
  PlainError(Kind k, std::vector<core::Arg> args, core::Error inner)
      : kind_(k),
        args_(std::move(args)),
        inner_(std::make_shared<const core::Error>(std::move(inner))) {}

  Kind kind() const { return kind_; }
  std::string_view variant_name() const { return row().name; }
  std::span<const core::Arg> args() const { return args_; }
  // The wrapped provider error, for kinds that carry one.
  const core::Error* inner() const { return inner_.get(); }

  std::string display() const {
    return core::render_template(row().text, args_, inner_ ? &inner_->get() : nullptr);
  }
  std::string debug() const {
    return core::render_debug(row().name, args_, inner_ ? &inner_->get() : nullptr);
  }
  // Shown inside another error's text (payload of a "Reason: {}" kind).
  operator core::Arg() const { return core::Arg::name(display()); }  // NOLINT(google-explicit-constructor)

 private:
  const DisplayRow& row() const { return Kinds::kVariants[static_cast<size_t>(kind_)]; }
  Kind kind_;
  std::vector<core::Arg> args_;
  std::shared_ptr<const core::Error> inner_;  // immutable, so copies may share it
};

// Payload helpers for the texts of the host encodings: a NID prints as Nid(415), a byte string as
// a bracketed list of decimal values ([6, 8, 42]).
core::Arg nid_arg(int nid);
core::Arg byte_list_arg(std::span<const uint8_t> bytes);

}  // namespace orvelant::crypto
