// Pieces shared by the key-management request builders (generation and creation, derivation and
// exchanges, searches, attributes and object management).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "attr_template.h"
#include "internal.h"
#include "vorlin/vorlin_template.h"
#include "vorlin_internal.h"

namespace vorlin::detail {

using tmpl::kClassPrivate;
using tmpl::kClassPublic;
using tmpl::kClassSecret;

inline constexpr uint32_t kSessionHeader = 20;  // CommandHeaderWithSession
inline constexpr uint32_t kObjectHeader = VORLIN_OBJECT_HEADER_SIZE;
inline constexpr uint32_t kReplyHeader = RESPONSE_HEADER_SIZE;
inline constexpr uint32_t kObjectCommand = 32;  // session header, reserved word, handle
inline constexpr uint32_t kMaxRequest = 8192;
inline constexpr uint32_t kMaxLabel = 128;
// The get_new_attrs field (bits 8-11) of the common-flags word of key-creating commands.
inline constexpr uint32_t kGetNewAttrs4 = 4u << 8;
inline constexpr uint32_t kObjectNumberMask = 0x7FFFFFFu;  // the handle bits object commands carry

// CommandHeaderWithSession: first word, second word, flags, masked session, common flags.
inline void session_header(uint8_t* cmd, uint32_t session, uint32_t first = 0, uint32_t common = 0,
                           uint32_t flags = 0, uint32_t second = 0) {
  put_be32(cmd, first);
  put_be32(cmd + 4, second);
  put_be32(cmd + 8, flags);
  put_be32(cmd + 12, masked(session));
  put_be32(cmd + 16, common);
}

// The Object header of a template of `len` bytes and `count` records.
inline void object_header(uint8_t* h, uint32_t count, uint32_t len) {
  put_be32(h, 0);
  put_be32(h + 4, count);
  put_be32(h + 8, len + kObjectHeader);
}

// A template built by the library: freed on every path.
struct BuiltTemplate {
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  uint32_t count = 0;
  BuiltTemplate() = default;
  BuiltTemplate(const BuiltTemplate&) = delete;
  BuiltTemplate& operator=(const BuiltTemplate&) = delete;
  ~BuiltTemplate() { std::free(buf); }
  explicit operator bool() const { return buf != nullptr; }
};

// The label "public" or "private", in any letter case.
bool is_reserved_label(const uint8_t* label, uint32_t len);

// Sets the calling thread's token flag from a template (is_token_template), as the create-object,
// password-based, derivation and split requests do before they send.
void record_token_op(uint32_t template_len, const uint8_t* tmpl);

}  // namespace vorlin::detail
