// Quorum token commands: getToken, approveToken, delToken, listTokens, with the shell's own get,
// approve and delete requests and the token template reader.
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_keys.h"
#include "mgmt/mgmt_quorum.h"
#include "mgmt/mgmt_request.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_token.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;
using mgmt::detail::session_request;

// Indexed by service number. The getToken command accepts 1 to 6, refuses 1 and 2 in global mode
// and asks for a key with 5 and 6, so the order of the names must stay in step with those tests.
const char* const services[7] = {"BACKUP_BY_CU", "BACKUP_BY_CO", "CLONING", "USER_MGMT",
                                 "MISC_CO",      "USE_KEY",      "MANAGE_KEY"};

namespace {

constexpr uint16_t kOpGetToken = 218, kOpApproveToken = 219, kOpDeleteToken = 222;
constexpr uint32_t kGetCommand = 104;
// Bytes in front of the token data in a get reply: the status is the first word and the data
// length sits at offset 8.
constexpr uint32_t kGetReplyHead = 16;
constexpr uint32_t kGetReplyMin = 96;
// Fixed part of an approve request: flag at 8, session at 12, the single token at 24, the two
// counts at 104 and 106. The tokens start at 112 and the approvals follow them.
constexpr uint32_t kApproveHead = 112;
constexpr uint32_t kApproveReplyMin = 24;
constexpr uint32_t kDeleteHead = 24;
constexpr uint32_t kReplyHeader = 16;
constexpr uint32_t kUserField = 32;
constexpr int32_t kBadArgs = 129;
constexpr uint32_t kListHead = 20;
constexpr int kMaxListPasses = 1024;
constexpr size_t kMaxPath = 255;
// Status meaning that the caller's buffer is too small or data remains. getTokenApi returns it
// itself, and listtoken_on_node takes it as the sign to fetch another batch.
constexpr uint32_t kResultMore = 183;

bool connected(const mgmt_server* s) { return s != nullptr && s->connected.load() != 0; }
// Clears the top two bits of the handle, so 0xC0000005 gives 5. The server pointer must not be
// null.
uint32_t session_of(const mgmt_server* s) { return s->api_session & 0x3FFFFFFFu; }

// The exchange's outcome: a transport failure printed as "<what> failed: <text>", a reply shorter
// than min_len as the invalid-response line (-1); otherwise the reply's status.
int32_t reply_status(int32_t rc, const WipedBytes& reply, size_t min_len, const char* what, const char* invalid) {
  // Transport failures and short replies are printed here, but a bad status from the server is
  // returned without a message, so callers still have to report it.
  if (rc != 0) {
    shell_error("%s failed: %s\n", what, result_to_string(rc));
    return rc;
  }
  if (reply.size() < min_len) {
    shell_error("%s\n", invalid);
    return MGMT_ERR_INVALID;
  }
  return static_cast<int32_t>(orv::get_be32(reply.data()));
}

// Reads a whole file (at most `limit` bytes); false after printing nothing when it cannot.
bool slurp(const char* path, std::vector<uint8_t>* out, long* size) {
  FILE* f = open_regular_file(path, "rb");
  if (f == nullptr) return false;
  *size = get_file_size(f);
  bool ok = *size >= 0;
  // An empty file succeeds and leaves `out` as it was; callers that need content check the size
  // themselves.
  if (ok && *size > 0) {
    out->resize(static_cast<size_t>(*size));
    // A file that shrank after its size was taken gives a short read and counts as a failure.
    ok = std::fread(out->data(), 1, out->size(), f) == out->size();
  }
  std::fclose(f);
  return ok;
}

// Retry/Ignore/Abort after a failure: 'R', 'I' or 'A'.
int ask_retry() {
  // Asks until the answer is one of the three. Callers act on 'A' and 'I' only; 'R' simply lets
  // their loop run again.
  for (;;) {
    const int a = read_confirmation_option(nullptr);
    if (a == 'R' || a == 'I' || a == 'A') return a;
    std::printf("Invalid option\n");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests.

int32_t getTokenApi(mgmt_server* server, uint32_t session, uint32_t service, uint64_t key, const char* user,
                    uint8_t* out, uint32_t* size, uint32_t flags, bool use_e2e) {
  if (out == nullptr || size == nullptr) return static_cast<int32_t>(0x40000102u);
  // Room for the reply is the caller's buffer plus the smallest reply. With a *size of 4096 that
  // is 4192; a *size of 0 still allows 96 bytes so the status and length can be read.
  const uint32_t capacity = *size == 0 ? kGetReplyMin : *size + kGetReplyMin;
  if (user == nullptr) {
    shell_error("Uname shouldn't be NULL\n");
    return kBadArgs;
  }
  const size_t ulen = std::strlen(user);
  // A name of exactly 32 bytes is accepted and fills its field with no terminator. Shorter names
  // are padded with zeros because the body starts zeroed.
  if (ulen > kUserField) {
    shell_error("Max namelength is %d\n", static_cast<int>(kUserField));
    return kBadArgs;
  }
  uint8_t body[kGetCommand] = {};
  // Flags at 8 and session at 12 belong to the head. The command's own part starts at 24, which
  // puts the service at 26, the key at 32 and the name at 56 to 87, all within the 104 bytes.
  orv::put_be32(body + 8, flags);
  orv::put_be32(body + 12, session & 0x3FFFFFFFu);
  orv::put_be16(body + 24 + 2, static_cast<uint16_t>(service));
  orv::put_be64(body + 24 + 8, key);
  std::memcpy(body + 24 + 32, user, ulen);
  WipedBytes reply;
  const int32_t rc = session_request(server, kOpGetToken, session, body, capacity, &reply, use_e2e);
  const int32_t status = reply_status(rc, reply, kGetReplyMin, "getToken", "Invalid response from server forgetToken");
  // The length word is read only when the exchange worked, the status is 0 and the reply has its
  // minimum size; otherwise *size keeps its old value.
  if (status != 0 || rc != 0 || reply.size() < kGetReplyMin) return status;
  // A length claimed by the server, so it is compared with both the caller's room and the bytes
  // received before it is used for copying.
  const uint32_t total = orv::get_be32(reply.data() + 8);
  // Only bytes that arrived are copied, and only as many as the caller has room for.
  const size_t received = reply.size() - kGetReplyHead;
  int32_t result = 0;
  if (total <= *size && total <= received) {
    std::memcpy(out, reply.data() + kGetReplyHead, total);
  } else {
    // Nothing is copied in this case. With room for 100 bytes and a length of 160, the caller gets
    // 183 and a *size of 160, and can call again with a larger buffer.
    result = static_cast<int32_t>(kResultMore);
  }
  *size = total;
  return result;
}

int32_t approveTokenApi(mgmt_server* server, uint32_t session, const uint8_t* single, uint32_t n,
                        const uint8_t* tokens, uint32_t m, const uint8_t* approvals, bool use_e2e) {
  if (server == nullptr || tokens == nullptr || approvals == nullptr) return kBadArgs;
  // Summed in 64 bits, since the counts are 32-bit values and the product could wrap to a small
  // size that passes the limit below.
  const uint64_t len = kApproveHead + uint64_t{kTokenSize} * n + uint64_t{kApprovalSize} * m;
  if (len > kMgmtMaxReply) return static_cast<int32_t>(ERR_BUFFER_TOO_BIG);
  WipedBytes body;
  try {
    body.resize(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    return 12;
  }
  // The word is 1 when no single token is given and 0 when one is, so the server knows whether to
  // look at the field at 24.
  orv::put_be32(body.data() + 8, single == nullptr ? 1u : 0u);
  orv::put_be32(body.data() + 12, session & 0x3FFFFFFFu);
  if (single != nullptr) std::memcpy(body.data() + 24, single, kTokenSize);
  orv::put_be16(body.data() + 104, static_cast<uint16_t>(n));
  orv::put_be16(body.data() + 106, static_cast<uint16_t>(m));
  // The server finds the approvals from the token count alone, so the two blocks must lie back to
  // back in this order.
  std::memcpy(body.data() + kApproveHead, tokens, size_t{kTokenSize} * n);
  std::memcpy(body.data() + kApproveHead + size_t{kTokenSize} * n, approvals, size_t{kApprovalSize} * m);
  WipedBytes reply;
  // Allows four more bytes per approval than the minimum: with 3 approvals the reply may take 24 +
  // 12 = 36 bytes.
  const int32_t rc = session_request(server, kOpApproveToken, session, body, kApproveReplyMin + 4 * m, &reply, use_e2e);
  return reply_status(rc, reply, kApproveReplyMin, "approveToken", "Invalid response from server forapproveToken");
}

// Deletes the given tokens with flags 0, or by group with flags 2 or 4 and no tokens. Other flag
// values are refused before anything is sent.
int32_t deleteTokenApi(mgmt_server* server, uint32_t session, const uint8_t* tokens, uint32_t len, uint32_t flags,
                       bool use_e2e) {
  if (server == nullptr) return static_cast<int32_t>(ERR_INVALID_INPUT);
  if (flags != 0 && flags != 2 && flags != 4) {
    shell_error("Invalid Flags passed\n");
    return kBadArgs;
  }
  // Makes the length agree with the pointer, so the length field reads 0 and the copy below is
  // skipped.
  if (tokens == nullptr) len = 0;
  // The token area has room for at least one token even when none is sent, so a delete by flag
  // alone still has a full-size body.
  const uint64_t size = kDeleteHead + std::max<uint64_t>(len, kTokenSize);
  if (size > kMgmtMaxReply) {
    shell_error("Unable to allocate memory of size: %u\n", static_cast<unsigned>(std::min<uint64_t>(size, UINT32_MAX)));
    return -12;
  }
  WipedBytes body(static_cast<size_t>(size));
  orv::put_be32(body.data() + 8, flags);
  orv::put_be32(body.data() + 12, session & 0x3FFFFFFFu);
  std::memcpy(body.data() + 16, &len, 4);  // the token area's length, in host byte order
  if (len != 0) std::memcpy(body.data() + kDeleteHead, tokens, len);
  WipedBytes reply;
  const int32_t rc = session_request(server, kOpDeleteToken, session, body, kReplyHeader, &reply, use_e2e);
  return reply_status(rc, reply, kReplyHeader, "delToken", "Invalid response from server fordelToken");
}

int32_t getToken(mgmt_server* server, uint32_t service, uint64_t key, const char* user, uint8_t* out, uint32_t* size,
                 uint32_t flags) {
  // Must come first: cmd_ctx.use_e2e, read in the call below, has to describe this server. The
  // approve and delete wrappers depend on the same order.
  set_cmd_ctx(server);
  return getTokenApi(server, session_of(server), service, key, user, out, size, flags, cmd_ctx.use_e2e != 0);
}

int32_t approveToken(mgmt_server* server, const uint8_t* single, uint32_t n, const uint8_t* tokens, uint32_t m,
                     const uint8_t* approvals) {
  set_cmd_ctx(server);
  return approveTokenApi(server, session_of(server), single, n, tokens, m, approvals, cmd_ctx.use_e2e != 0);
}

int32_t delToken(mgmt_server* server, const uint8_t* tokens, uint32_t len, uint32_t flags) {
  set_cmd_ctx(server);
  return deleteTokenApi(server, session_of(server), tokens, len, flags, cmd_ctx.use_e2e != 0);
}

// With a null buffer it asks only for the size and count of what can be fetched from `start` on;
// listtoken_on_node uses it that way before allocating.
int32_t listTokens(mgmt_server* server, uint32_t start, uint8_t* buffer, uint32_t* size, uint32_t* count) {
  set_cmd_ctx(server);
  return static_cast<int32_t>(Vqx2ListTokens3(server->api_session, start, buffer, size, count, nullptr));
}

void printTokenInfo2(const uint8_t* info, uint32_t size, uint32_t count, uint32_t start) {
  if (info == nullptr) return;
  // Kept in 64 bits so that adding a record's length cannot wrap past the comparison with size.
  uint64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kTokenSize + 4 > size) break;
    const uint16_t approvals = orv::get_be16(info + at + kTokenSize);
    const uint16_t required = orv::get_be16(info + at + kTokenSize + 2);
    // Each record is a token, two 16-bit counts and one 32-byte name per approval. With 2
    // approvals the next record starts kTokenSize + 4 + 64 bytes further on.
    const uint64_t next = at + kTokenSize + 4 + uint64_t{kUserField} * approvals;
    // Tested before anything is printed, so a record whose names run past the end is left out
    // entirely.
    if (next > size) break;
    // Numbering continues from earlier batches: with a start of 5, the first token of this batch
    // is shown as 6.
    std::printf("-------- Token - %d ----------\n", static_cast<int>(start + i + 1));
    Vqx2PrintToken(info + at, kTokenSize, nullptr);
    std::printf("Required num of approvers : %u\n", static_cast<unsigned>(required));
    std::printf("Current num of approvals : %u\n", static_cast<unsigned>(approvals));
    for (uint16_t a = 0; a < approvals; ++a) {
      // A 32-byte name has no terminator in its field, so the text is built from a bounded length
      // and not printed straight from the buffer.
      const char* name = reinterpret_cast<const char*>(info + at + kTokenSize + 4 + size_t{kUserField} * a);
      std::printf("Approver-%d: %s\n", a + 1, mgmt::detail::printable_text(name, kUserField).c_str());
    }
    at = next;
  }
  // Reached with a difference when a record was cut short or bytes remain after the last one, so
  // the listing above may be incomplete.
  if (at != size) {
    shell_error(" total size differs offset=%u and ti_size=%u\n", static_cast<unsigned>(at), static_cast<unsigned>(size));
  }
}

// Walks whole tokens and compares the node number stored at offset 4. The first match wins, a
// partial token at the end is ignored, and the result points into `data`, which the caller must
// keep alive.
const uint8_t* find_token(const uint8_t* data, uint32_t len, uint32_t node_id) {
  for (uint32_t at = 0; data != nullptr && at + kTokenSize <= len; at += kTokenSize) {
    if (orv::get_be32(data + at + 4) == node_id) return data + at;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// getToken

namespace {

// The token data into the file; `global` picks the global loop's open-failure line.
bool write_tokens(const char* path, const char* mode, const uint8_t* data, uint32_t len, bool global) {
  FILE* f = std::fopen(path, mode);
  if (f == nullptr) {
    if (global) {
      shell_error("getToken failed: unable to open file '%s'\n", path);
    } else {
      shell_error("Unable to open file %s\n", path);
    }
    return false;
  }
  // The mode decides what happens to older content: "wb" replaces it, "ab" adds to it. The global
  // loop uses both to gather one token per server in a single file.
  const size_t n = std::fwrite(data, 1, len, f);
  std::fclose(f);
  if (n != len) {
    shell_error("coudn't write all token info, %u byte written of %u\n", static_cast<unsigned>(n),
                static_cast<unsigned>(len));
    return false;
  }
  return true;
}

// Tests whether the path can be written before a token is requested, so that no token is issued
// and then lost. Append mode leaves existing content alone, but creates the file if it is not
// there.
bool can_append(const char* path) {
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Asks each connected server for its own token and collects them in one file, the form that
// approveToken and delToken read back. Returns the last attempt's result, so an ignored failure
// can be followed by a success.
int32_t gettoken_on_all_nodes(uint32_t service, const char* user, const char* path, uint64_t key, uint32_t flags) {
  if (num_servers == 0) return 0;
  if (service == 1 || service == 2) {
    shell_error("Cannot getToken for service %d in global mode\n", static_cast<int>(service));
    shell_error("Global mode does not support BACKUP_BY_CO and CLONING services\n");
    return MGMT_ERR_INVALID;
  }
  if (!can_append(path)) {
    shell_error("Unable to open file %s\n", path);
    return MGMT_ERR_INVALID;
  }
  int32_t result = 0;
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    for (;;) {
      std::vector<uint8_t> buf(kTokenBuffer);
      uint32_t size = kTokenBuffer;
      result = getToken(s, service, key, user, buf.data(), &size, flags);
      if (note_result(result) == 0) {
        std::printf("getToken success on server %d(%s)\n", s->index, server_name(s));
        const uint32_t len = std::min(size, kTokenBuffer);
        // Index 0 starts the file anew and the others append, so the tokens stand in slot order.
        if (!write_tokens(path, s->index == 0 ? "wb" : "ab", buf.data(), len, true)) {
          return MGMT_ERR_INVALID;
        }
        Vqx2PrintToken(buf.data(), len, nullptr);
        break;
      }
      shell_error("Failed to get tokens on Server %d(%s)\n", s->index, server_name(s));
      shell_error("Error message: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(result)));
      const int a = ask_retry();
      // Abort ends the command for the remaining servers too, while Ignore moves on to the next
      // one. Tokens already written stay in the file.
      if (a == 'A') return result;
      if (a == 'I') break;
    }
  }
  return result;
}

}  // namespace

// Returns 0 on every path, so the shell carries on; failures are reported through messages and,
// where called, note_result.
int32_t gettoken_cmd_end_func(libcommand_args* values) {
  uint32_t service = 0, flags = 0;
  uint64_t key = 0;
  libcommand_uint32val(values, 1, &service);
  const char* user = libcommand_string(values, 2);
  const char* path = libcommand_string(values, 3);
  const bool has_key = libcommand_uint64val(values, 4, &key) == 0;
  // The flag is optional, but if it is given it must be 4.
  if (libcommand_uint32val(values, 5, &flags) == 0 && flags != 4) {
    shell_error("Invalid Flag\n");
    note_result(-1);
    std::printf("4 - Clean timed out tokens if there are no free tokens\n");
    return 0;
  }
  // Entry 0 of the services table is refused here too, not just numbers past its end.
  if (service == 0 || service > 6) {
    shell_error("Invalid MxN Service\n");
    note_result(-1);
    return 0;
  }
  // Services 5 and 6 act on a key and need its handle, while 1 to 4 must come without one: service
  // 3 with a key is turned down by the next test.
  if (service >= 5 && !has_key) {
    shell_error("Specify Key for CU services\n");
    return 0;
  }
  if (service <= 4 && has_key) {
    shell_error("\nKey is not required for CO services\n");
    return 0;
  }
  if (user == nullptr || path == nullptr) return 0;
  mgmt_server* s = current_server();
  // No current server means global mode, where the request goes to every server in the table.
  if (s == nullptr) {
    gettoken_on_all_nodes(service, user, path, key, flags);
    return 0;
  }
  if (!can_append(path)) {
    shell_error("Unable to open file %s\n", path);
    note_result(-1);
    return 0;
  }
  std::vector<uint8_t> buf(kTokenBuffer);
  uint32_t size = kTokenBuffer;
  const int32_t rc = getToken(s, service, key, user, buf.data(), &size, flags);
  if (rc != 0) {
    shell_error("getToken failed: %s\n", result_to_string(rc));
    note_result(-1);
    return 0;
  }
  std::printf("getToken success\n");
  const uint32_t len = std::min(size, kTokenBuffer);
  // The token is shown only once it has been stored, so a failed write is not followed by output
  // that looks like success.
  if (write_tokens(path, "wb", buf.data(), len, false)) Vqx2PrintToken(buf.data(), len, nullptr);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// approveToken

uint8_t atox(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  // Outside the range 0 to 15 of a digit, so template_number can use it to recognise a bad
  // character.
  return 0xFF;
}

// Takes the value that follows a key: leading blanks, ':' and '=' are dropped, and it ends at a
// newline or ';'. From " = a.tok; note" it returns "a.tok". Blanks in front of the ';' are kept
// and become part of the value.
std::string retString(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == ':' || *p == '=') ++p;
  const char* end = p;
  while (*end != '\0' && *end != '\n' && *end != ';') ++end;
  return std::string(p, end);
}

namespace {

// A template number: decimal, or hexadecimal after "0x" (a character that is no hexadecimal digit
// sets every bit).
uint32_t template_number(const std::string& v) {
  // Only a lower-case "0x" selects hexadecimal. "0X10" is read as decimal, where parsing stops at
  // the X and gives 0.
  if (v.rfind("0x", 0) == 0) {
    uint32_t n = 0;
    for (size_t i = 2; i < v.size(); ++i) {
      const uint8_t d = atox(v[i]);
      if (d == 0xFF) return 0xFFFFFFFFu;
      // Each digit shifts the number by four bits: "0x1F" goes from 1 to 1 * 16 + 15 = 31. Beyond
      // eight significant digits the highest ones are shifted out.
      n = n << 4 | d;
    }
    return n;
  }
  // Text without leading digits gives 0, which the callers refuse both as a number of approvals
  // and as an approver type.
  return static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
}

// The value of the line when it starts with one of the keys (its index), else -1.
int match_key(const std::string& line, std::initializer_list<const char*> keys, std::string* value) {
  int i = 0;
  for (const char* k : keys) {
    const size_t n = std::strlen(k);
    // The key must stand at the very start of the line, so an indented line is not recognised. For
    // the same reason "Token File Path" does not match a line that begins with "Multi", and the
    // order of the keys is free.
    if (line.compare(0, n, k) == 0) {
      *value = retString(line.c_str() + n);
      return i;
    }
    ++i;
  }
  return -1;
}

// Reads the header, then each approval; prints why and returns false when refused.
class TemplateReader {
 public:
  // Keeps a reference, so the stream must outlive the reader. Call header once and then approval
  // once per approver: each continues from where the last one stopped reading.
  explicit TemplateReader(std::istream& in) : in_(in) {}

  void header(token_template* t) {
    int found = 0;
    std::string line, v;
    // Stops at the third matching line so that the approver lines are left for approval. All three
    // keys must therefore be present, the single token path with an empty value if unused; with
    // one missing, the loop reads on through the approver lines.
    while (found < 3 && std::getline(in_, line)) {
      switch (match_key(line, {"Multi Token File Path", "Token File Path", "Number of Approvals"}, &v)) {
        case 0:
          t->multi_path = v.substr(0, kMaxPath);
          ++found;
          break;
        case 1:
          t->single_path = v.substr(0, kMaxPath);
          ++found;
          break;
        case 2:
          t->approvals = template_number(v);
          ++found;
          break;
        default:
          break;
      }
    }
  }

  // Fills one record: the type in byte 0, the name in bytes 1 to 32 and the signature from byte
  // 33. The rest of the name field is not written, so its padding is whatever the caller's buffer
  // holds.
  bool approval(uint8_t* record) {
    std::string type, name, file, line, v;
    int found = 0;
    bool have_type = false, have_name = false, have_file = false;
    while (found < 3 && std::getline(in_, line)) {
      switch (match_key(line, {"Approver Type", "Approver Name", "Approval File"}, &v)) {
        case 0:
          type = v;
          have_type = true;
          ++found;
          break;
        case 1:
          name = v;
          have_name = true;
          ++found;
          break;
        case 2:
          file = v.substr(0, kMaxPath);
          have_file = true;
          ++found;
          break;
        default:
          break;
      }
    }
    // Must be refused before the copy at the end: a 33-byte name would overwrite the first byte of
    // the signature.
    if (have_name && name.size() > kUserField) {
      shell_error("Filed %s has incompatible value of size %zu\n", "Approver Name", name.size());
      return false;
    }
    // The counter goes up for repeated keys too. Two names and a type make three matches with no
    // file, and only the have_ flags reveal that.
    if (found < 3 || !have_type || !have_name || !have_file) {
      shell_error("Failed to read approver details\n");
      return false;
    }
    const uint32_t t = template_number(type);
    if (t != 1 && t != 2) {
      shell_error("Invalid User Type %d for %s\n", static_cast<int>(t), name.c_str());
      return false;
    }
    FILE* f = open_regular_file(file.c_str(), "rb");
    if (f == nullptr) {
      shell_error("failed to open %s\n", file.c_str());
      return false;
    }
    // Reads only the signature's length: a shorter file is refused, and extra bytes in a longer
    // one are ignored.
    const size_t got = std::fread(record + 1 + kUserField, 1, kSignatureSize, f);
    std::fclose(f);
    if (got != kSignatureSize) {
      shell_error("failed to read approval from %s\n", file.c_str());
      return false;
    }
    // Type and name go in last, when nothing more can fail.
    record[0] = static_cast<uint8_t>(t);
    std::memcpy(record + 1, name.data(), name.size());
    return true;
  }

 private:
  std::istream& in_;
};

// Sends the same tokens and approvals to every connected server, without a single token, since
// that one belongs to a particular server. As in getToken's loop, the result is that of the last
// attempt.
int32_t approvetoken_on_all_nodes(uint32_t n, const uint8_t* tokens, uint32_t m, const uint8_t* approvals) {
  int32_t result = 0;
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    for (;;) {
      result = approveToken(s, nullptr, n, tokens, m, approvals);
      if (note_result(result) == 0) {
        std::printf("approveToken success on server %d(%s)\n", s->index, server_name(s));
        break;
      }
      shell_error("approveToken failed on server %d(%s)\n", s->index, server_name(s));
      shell_error("Error message: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(result)));
      const int a = ask_retry();
      // Servers that were handled before the abort keep their approval.
      if (a == 'A') return result;
      if (a == 'I') break;
    }
  }
  return result;
}

}  // namespace

int32_t approvetoken_cmd_end_func(libcommand_args* values) {
  const char* path = libcommand_string(values, 1);
  if (path != nullptr) approve_token_template(path);
  return 0;
}

void approve_token_template(const char* path) {
  mgmt_server* s = current_server();
  // A regular file only: opening a FIFO would wait for a writer.
  FILE* probe = open_regular_file(path, "r");
  if (probe != nullptr) std::fclose(probe);
  std::ifstream in;
  if (probe != nullptr) in.open(path);
  if (!in) {
    shell_error("Failed to open %s\n", path);
    return;
  }
  TemplateReader reader(in);
  token_template t;
  reader.header(&t);
  // Both the approval count and the token file are required. A count that did not parse as a
  // number is 0 and ends up here as well.
  if (t.approvals == 0 || t.multi_path.empty()) {
    shell_error("approveToken failed: invalid inputs\n");
    return;
  }
  std::vector<uint8_t> single;
  if (!t.single_path.empty()) {
    // The single token is meant for one server, so it is refused when the command addresses all of
    // them.
    if (s == nullptr) {
      shell_error("Token File Input not required for Global mode\n");
      return;
    }
    long size = 0;
    std::vector<uint8_t> bytes;
    FILE* f = open_regular_file(t.single_path.c_str(), "rb");
    if (f == nullptr) {
      shell_error("approveToken failed: unable to open '%s'\n", t.single_path.c_str());
      return;
    }
    size = get_file_size(f);
    std::fclose(f);
    if (size <= 0) {
      shell_error("Faild to get size of %s\n", t.single_path.c_str());
      return;
    }
    if (size < static_cast<long>(kTokenSize)) {
      shell_error("approveToken failed: unable to read token from '%s'\n", t.single_path.c_str());
      return;
    }
    // Only a file of exactly one token is loaded. A larger one passes without a message and leaves
    // `single` empty, so the request goes out as if no single token had been named.
    if (size == static_cast<long>(kTokenSize)) {
      if (!slurp(t.single_path.c_str(), &bytes, &size) || bytes.size() != kTokenSize) {
        shell_error("approveToken failed: unable to read token from '%s'\n", t.single_path.c_str());
        return;
      }
      single = std::move(bytes);
    }
  }
  FILE* mf = open_regular_file(t.multi_path.c_str(), "rb");
  if (mf == nullptr) {
    shell_error("failed to open %s\n", t.multi_path.c_str());
    return;
  }
  const long msize = get_file_size(mf);
  std::fclose(mf);
  if (msize <= 0) {
    shell_error("Faild to get size of %s\n", t.multi_path.c_str());
    return;
  }
  // The file must hold whole tokens, since the count is worked out from its size.
  if (msize % kTokenSize != 0) {
    shell_error("%s(): Invalid Token Size: %ld\n", "approvetoken_cmd_end_func", msize);
    return;
  }
  const uint64_t n = static_cast<uint64_t>(msize) / kTokenSize;
  const uint64_t m = t.approvals;
  if (n > kMaxTokensPerFile || m > kMaxTokensPerFile) {
    shell_error(" number of tokens or approvals in the file is more than 20\n");
  }
  // The request's size, counted in 64 bits: one the request path cannot carry is not sent.
  const uint64_t request = kApproveHead + n * kTokenSize + m * kApprovalSize;
  if (request > kMgmtMaxReply) {
    shell_error("approveToken failed: %s\n", Vqx2ResultAsString(ERR_BUFFER_TOO_BIG));
    return;
  }
  std::vector<uint8_t> tokens;
  // When the file holds one token and a single token was loaded, the single one also serves as the
  // token list and the file's content is not read.
  if (n == 1 && !single.empty()) {
    std::printf("using the token %s\n", t.single_path.c_str());
    tokens = single;
  } else {
    long size = 0;
    // The size is compared again after reading, because the file may have changed since its size
    // was taken and the request is laid out for exactly n tokens.
    if (!slurp(t.multi_path.c_str(), &tokens, &size) || tokens.size() != n * kTokenSize) {
      shell_error("failed to read %d tokens from %s\n", static_cast<int>(n), t.multi_path.c_str());
      return;
    }
  }
  WipedBytes approvals(static_cast<size_t>(m * kApprovalSize));
  for (uint64_t i = 0; i < m; ++i) {
    // Records are read in template order. One refused record ends the command before anything is
    // sent, so a server never gets part of the approvals.
    if (!reader.approval(approvals.data() + i * kApprovalSize)) return;
  }
  const auto nn = static_cast<uint32_t>(n), mm = static_cast<uint32_t>(m);
  if (s != nullptr) {
    const int32_t rc = approveToken(s, single.empty() ? nullptr : single.data(), nn, tokens.data(), mm, approvals.data());
    if (note_result(rc) == 0) {
      std::printf("approveToken success\n");
    } else {
      shell_error("approveToken failed: %s\n", result_to_string(rc));
    }
    return;
  }
  approvetoken_on_all_nodes(nn, tokens.data(), mm, approvals.data());
  return;
}

// ---------------------------------------------------------------------------------------------
// delToken

int32_t deltoken_cmd_end_func(libcommand_args* values) {
  const char* path = libcommand_string(values, 1);
  uint32_t flags = 0;
  const bool has_flags = libcommand_uint32val(values, 2, &flags) == 0;
  // Either a token file or a flag is needed. The flag alone may be 2 or 4; the test after this one
  // refuses the rest.
  if (path == nullptr && !has_flags) {
    shell_error("Invalid Input\n");
    note_result(-1);
    return 0;
  }
  if (path == nullptr && flags != 2 && flags != 4) {
    shell_error("Invalid flag\n");
    note_result(-1);
    std::printf("Enter\n2 - DELETE_ALL_PARTN_TOKENS\n");
    std::printf("4 - DELETE_ALL_USER_TOKENS\n");
    return 0;
  }
  std::vector<uint8_t> tokens;
  if (path != nullptr) {
    // A token file takes precedence: a flag given along with it is dropped, so only the listed
    // tokens are deleted.
    flags = 0;
    FILE* f = open_regular_file(path, "rb");
    if (f == nullptr) {
      shell_error("Unable to open file %s\n", path);
      note_result(-1);
      return 0;
    }
    const long size = get_file_size(f);
    std::fclose(f);
    // An empty file ends the command quietly, with nothing sent.
    if (size <= 0) return 0;
    if (size % kTokenSize != 0) {
      shell_error("Improper token\n");
      return 0;
    }
    long got = 0;
    if (!slurp(path, &tokens, &got)) {
      shell_error("Failed to read file %s\n", path);
      note_result(-1);
      return 0;
    }
  }
  const auto len = static_cast<uint32_t>(tokens.size());
  // One server gets the whole file as it stands. In global mode each server gets only the token
  // that carries its own node number.
  if (mgmt_server* s = current_server()) {
    const int32_t rc = delToken(s, tokens.empty() ? nullptr : tokens.data(), len, flags);
    if (note_result(rc) == 0) {
      std::printf("delToken success\n");
    } else {
      shell_error("delToken failed: %s\n", result_to_string(rc));
      note_result(-1);
    }
    return 0;
  }
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    const uint8_t* one = nullptr;
    if (!tokens.empty()) {
      one = find_token(tokens.data(), len, s->node_id);
      // A server with no token in the file ends the whole command, not just its own turn.
      // Deletions already made on servers in lower slots stand.
      if (one == nullptr) {
        shell_error("Improper token\n");
        return 0;
      }
    }
    for (;;) {
      // Without a token file `one` is null and the length 0, and the flag decides what is deleted.
      const int32_t rc = delToken(s, one, one != nullptr ? kTokenSize : 0, flags);
      if (note_result(rc) == 0) {
        std::printf("delToken success on server %d(%s)\n", s->index, server_name(s));
        break;
      }
      shell_error("Unable to delete tokens on server %d(%s)\n", s->index, server_name(s));
      note_result(-1);
      shell_error("Error message: %s\n", Vqx2ResultAsString(static_cast<uint32_t>(rc)));
      const int a = ask_retry();
      if (a == 'A') return 0;
      if (a == 'I') break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// listTokens

int32_t listtoken_on_node(mgmt_server* server) {
  std::printf("\n=====================\n");
  std::printf("    Server %d(%s)\n", server->index, server_name(server));
  std::printf("=====================\n");
  uint32_t start = 0;
  // Each pass asks for the size with a null buffer, allocates it and fetches the batch, then moves
  // `start` past it. The limit on passes keeps a server that always reports more tokens from
  // holding the shell for ever.
  for (int pass = 0; pass < kMaxListPasses; ++pass) {
    uint32_t size = 0, count = 0;
    int32_t rc = listTokens(server, start, nullptr, &size, &count);
    // Here kResultMore means tokens are waiting and 0 means none are left. With 5 tokens fetched
    // in one batch, the second pass starts at 5, gets 0 and prints 5 as the total.
    if (rc != static_cast<int32_t>(kResultMore)) {
      if (rc == 0) {
        std::printf("Num of tokens = %d\n", static_cast<int>(start));
      } else {
        shell_error("Error message: %s\n", result_to_string(rc));
      }
      return rc;
    }
    // The size the HSM asks for is allocated only up to the largest reply a request carries.
    if (size > kMgmtMaxReply - kListHead) {
      shell_error("%s(): Unable to allocate memory of size %u\n", "listtoken_on_node", static_cast<unsigned>(size));
      return -12;
    }
    std::vector<uint8_t> buf(size);
    uint32_t size2 = size, count2 = 0;
    rc = listTokens(server, start, buf.data(), &size2, &count2);
    // The second call may report a larger size than the first, so the smaller of the two keeps the
    // printing inside the buffer.
    printTokenInfo2(buf.data(), std::min(size, size2), count, start);
    if (rc != 0) {
      shell_error("Error message: %s\n", result_to_string(rc));
      return rc;
    }
    // An empty batch would leave `start` where it is and repeat the same request, so the loop
    // ends.
    if (count2 == 0) break;
    start += count2;
  }
  std::printf("Num of tokens = %d\n", static_cast<int>(start));
  return 0;
}

int32_t listtoken_cmd_end_func(libcommand_args* /*values*/) {
  // Starts as a failure, so the success line is not printed when there is no server in the table
  // or none is connected.
  int32_t rc = MGMT_ERR_INVALID;
  if (mgmt_server* cur = current_server()) {
    rc = listtoken_on_node(cur);
  } else {
    for (int i = 0; i < kMgmtMaxServers; ++i) {
      mgmt_server* s = qyv_servers[i];
      if (s == nullptr) continue;
      if (!connected(s)) {
        shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
        note_result(-1);
        continue;
      }
      // Each server overwrites the result, so the closing message reflects the last connected one;
      // errors of earlier servers were printed during their own listing.
      rc = listtoken_on_node(s);
    }
  }
  if (note_result(rc) == 0) std::printf("\nlistTokens success\n");
  return 0;
}
