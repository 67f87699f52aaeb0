// Helpers the shell's sources share; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mgmt/mgmt_server.h"

namespace mgmt::detail {

// The configured name of a server ("" when it has none).
const char* server_name(const mgmt_server* s);

// Text a server supplied (a host, user or partition name, a label: at most n bytes, ending at the
// first zero byte), fit for the terminal: every control byte is written as \xNN, so that no name
// can move the cursor, clear the screen or forge a line of output.
std::string printable_text(const void* p, size_t n);
template <typename T, size_t N>
std::string field_text(const T (&field)[N]) {
  static_assert(sizeof(T) == 1);
  return printable_text(field, N);
}

// One request of the shell's own: one input (or none) and one output of out_len bytes, opcode in
// the management class, param1 = dlen = input length, param2 = rlen = out_len unless param2 is
// given, time-out 120 s; sent under the server mutex, plain unless use_e2e.
int32_t session_request(mgmt_server* s, uint16_t opcode, uint32_t sess_handle, std::span<const uint8_t> in,
                        uint32_t out_len, WipedBytes* reply, bool use_e2e = false,
                        std::optional<uint16_t> param2 = std::nullopt);

// How a request's failures are reported: "<what> failed: <code text>" for a failed exchange,
// "<what> failed: <invalid>" for a reply shorter than expected, and "<what> failed<sep><text of the
// HSM's status><end>" for a non-zero status.
struct ReplyTexts {
  const char* what;
  const char* invalid = "invalid response from server";
  const char* sep = ": ";
  const char* end = "\n";
};

// 0 when the exchange succeeded, the reply holds at least min_len bytes and its status word is 0;
// otherwise the failure's code, after printing it.
int32_t check_reply(const ReplyTexts& t, int32_t rc, const WipedBytes& reply, size_t min_len);

}  // namespace mgmt::detail
