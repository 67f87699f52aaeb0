// Key attribute and key-sharing commands: getAttribute, setAttribute, listAttributes, shareKey.
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_keys.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_scard.h"
#include "mgmt/mgmt_users.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_local.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_template.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;

namespace {

// Accepted along with 0 when getAttributeCommand asks only for the size; on the call that fetches
// the value it counts as a failure.
constexpr uint32_t kResultMore = 183;
constexpr uint32_t kBadArgument = 0x40000206;
constexpr uint32_t kBadLength = 0x4000020F;
constexpr uint32_t kNoMemory = 0x40000101;
constexpr uint32_t kAttrLabel = 3, kAttrId = 258, kAttrAll = 512;
constexpr uint32_t kAttrWrapTemplate = 0x40000211, kAttrUnwrapTemplate = 0x40000212;
constexpr size_t kMaxLabel = 127;
// A template and a full attribute listing both start with 12 bytes: the entry count is at offset 4
// and, in the templates built here, the total length is at offset 8. Entries follow directly.
constexpr uint32_t kTemplateHead = 12;
constexpr uint32_t kNotDefined = 255;
// Types whose new value must be the single character 0 or 1, see getAttributeValue.
constexpr uint32_t kBooleanTypes[] = {1, 134, 260, 261, 262, 263, 264, 266, 268, 370, 528};
constexpr uint8_t kMaxShareUsers = 8;

bool connected(const mgmt_server* s) { return s != nullptr && s->connected.load() != 0; }

bool is_template(uint32_t type) { return type == kAttrWrapTemplate || type == kAttrUnwrapTemplate; }

// Lets one owning pointer hold either an opened file or stdout, which must stay open for the rest
// of the program.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr && f != stdout) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A value's decimal text (bounded by its length) as a number.
uint32_t decimal_of(const uint8_t* v, uint32_t len) {
  uint32_t n = 0;
  // Stops at the first non-digit or at len, so no NUL is needed. The bytes '1' '6' NUL give 16, no
  // digits give 0, and a number beyond 32 bits wraps round.
  for (uint32_t i = 0; i < len && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + static_cast<uint32_t>(v[i] - '0');
  return n;
}

void print_number(FILE* out, const char* name, uint32_t n) {
  std::fprintf(out, "%s\n", name);
  // 255 stands for an undefined value, except for a value length, where 255 is an ordinary number.
  if (n == kNotDefined && std::strcmp(name, "OBJ_ATTR_VALUE_LEN") != 0) {
    std::fprintf(out, "Not Defined\n");
  } else {
    std::fprintf(out, "0x%08x\n", n);
  }
}

void print_hex(FILE* out, const char* name, const uint8_t* v, uint32_t len) {
  std::fprintf(out, "%s\n0x", name);
  for (uint32_t i = 0; i < len; ++i) std::fprintf(out, "%02x", v[i]);
  std::fputc('\n', out);
}

// A text attribute; on the terminal its control bytes are escaped (it is the server's text).
void print_text(FILE* out, const char* name, const uint8_t* v, uint32_t len) {
  std::fprintf(out, "%s\n", name);
  for (uint32_t i = 0; i < len; ++i) {
    // NUL bytes are dropped, so a terminator or padding sent as part of the value does not show up
    // in the output.
    if (v[i] == 0) continue;
    if (out == stdout) {
      std::fputs(mgmt::detail::printable_text(v + i, 1).c_str(), out);
    } else {
      // A file receives the bytes unescaped, so the attribute text is kept as it was sent.
      std::fputc(v[i], out);
    }
  }
  std::fputc('\n', out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading and printing.

int32_t getAttributeCommand(mgmt_server* server, uint64_t key, uint32_t type, uint8_t** value, uint32_t* len) {
  *value = nullptr;
  *len = 0;
  // Both the size query and the fetch go through this lambda, so they are sure to ask for the same
  // thing. The context is set before each call, and kAttrAll selects the call that returns the
  // whole list.
  const auto ask = [&](uint8_t* buf, uint32_t* n) {
    set_cmd_ctx(server);
    return type == kAttrAll ? Vqx2GetAllAttributes(server->api_session, key, buf, n)
                            : Vqx2GetAttribute2(server->api_session, key, type, buf, n, nullptr, nullptr, nullptr);
  };
  uint32_t size = 0;
  // With a null buffer the call only reports the size needed, and kResultMore is a normal answer
  // at this point.
  uint32_t rc = ask(nullptr, &size);
  if (rc != 0 && rc != kResultMore) {
    shell_error("getAttribute failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  // The reply's size is taken as a length only up to the largest reply a request carries.
  if (size > kMgmtMaxReply) {
    shell_error("getAttribute failed: %s\n", result_to_string(MGMT_ERR_INVALID));
    return MGMT_ERR_INVALID;
  }
  // The extra byte keeps the allocation non-empty for size 0 and leaves a NUL after the value. The
  // size limit above also keeps size + 1 from wrapping. On success the caller owns the buffer and
  // must free it.
  auto* buf = static_cast<uint8_t*>(std::calloc(size + 1, 1));
  if (buf == nullptr) {
    shell_error("getAttribute failed: memory allocation failure\n");
    return MGMT_ERR_NOMEM;
  }
  uint32_t n = size;
  // The length may change between the two calls. The one reported to the caller is therefore
  // capped at size, which keeps it inside the allocation.
  rc = ask(buf, &n);
  if (rc != 0) {
    shell_error("getAttribute failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
    OPENSSL_cleanse(buf, size + 1);
    std::free(buf);
    return static_cast<int32_t>(rc);
  }
  *value = buf;
  *len = std::min(n, size);
  return 0;
}

void dumpTemplate(FILE* out, const char* /*name*/, const uint8_t* tmpl, uint32_t len) {
  // A template shorter than its head starts at its own end, so the loop does not run. Otherwise
  // each entry is a 4-byte type, a 4-byte length and the value as decimal text. With len 21 and a
  // one-byte value '1', at goes from 12 to 21 and 0x00000001 is printed.
  uint32_t at = len >= kTemplateHead ? kTemplateHead : len;
  while (at + 8 <= len) {
    const uint32_t type = orv::get_be32(tmpl + at), n = orv::get_be32(tmpl + at + 4);
    // Comparing with the bytes left, instead of adding n to at, avoids overflow for a huge n; the
    // loop condition keeps the subtraction from going below zero. A zero length ends the walk,
    // since zero filling looks like an empty entry.
    if (n == 0 || n > len - at - 8) break;
    print_number(out, attr_type_to_name(type), decimal_of(tmpl + at + 8, n));
    at += 8 + n;
  }
}

// Two layouts arrive here, told apart by name: OBJ_ATTR_ALL is a list with a head and typed
// entries, while any other name comes with a bare value, whose format depends on that name.
void dumpAttribute(FILE* out, const uint8_t* value, uint32_t len, const char* name) {
  if (std::strcmp(name, "OBJ_ATTR_ALL") == 0) {
    // The count is read only if the full head is present. It is the server's figure, so the loop
    // is bounded by len as well and stops at an entry that would run past the end.
    const uint32_t count = len >= kTemplateHead ? orv::get_be32(value + 4) : 0;
    std::printf("\nAttribute size: %d, count: %d\n", static_cast<int32_t>(len), static_cast<int32_t>(count));
    uint32_t at = kTemplateHead;
    for (uint32_t i = 0; i < count && at + 8 <= len; ++i) {
      const uint32_t type = orv::get_be32(value + at), n = orv::get_be32(value + at + 4);
      if (n > len - at - 8) break;
      const uint8_t* v = value + at + 8;
      const char* entry = attr_type_to_name(type);
      if (type == kAttrLabel || type == kAttrId) {
        print_text(out, entry, v, n);
      } else if (is_template(type)) {
        // A template nested in the list has its own head and offsets, so it is walked as a
        // separate buffer.
        dumpTemplate(out, entry, v, n);
      } else {
        // Numbers in the list are shown as raw bytes, not decoded: the text '1' prints as 0x31
        // here, but as 0x00000001 when the attribute is asked for on its own.
        print_hex(out, entry, v, n);
      }
      at += 8 + n;
    }
    return;
  }
  for (const char* hexed : {"OBJ_ATTR_MODULUS", "OBJ_ATTR_PUBLIC_EXPONENT", "OBJ_ATTR_KCV", "OBJ_ATTR_EKCV"}) {
    if (std::strcmp(name, hexed) == 0) return print_hex(out, name, value, len);
  }
  if (std::strcmp(name, "OBJ_ATTR_LABEL") == 0 || std::strcmp(name, "OBJ_ATTR_ID") == 0) {
    return print_text(out, name, value, len);
  }
  if (std::strcmp(name, "OBJ_ATTR_WRAP_TEMPLATE") == 0 || std::strcmp(name, "OBJ_ATTR_UNWRAP_TEMPLATE") == 0) {
    return dumpTemplate(out, name, value, len);
  }
  // Whatever has no special format is taken as decimal text.
  print_number(out, name, decimal_of(value, len));
}

// The return value is 0 even on failure; outcomes are passed on through note_result. The output
// file is opened, and emptied, before any server is asked.
int32_t getattribute_cmd_end_func(libcommand_args* values) {
  uint64_t key = 0;
  uint32_t type = 0;
  libcommand_uint64val(values, 1, &key);
  libcommand_uint32val(values, 2, &type);
  const char* path = libcommand_string(values, 3);
  File out(stdout);
  if (path != nullptr) {
    out.reset(std::fopen(path, "w"));
    if (!out) {
      shell_error("Failed to open file '%s':%s\n", path, std::strerror(errno));
      note_result(-1);
      return 0;
    }
  }
  // Holds the result of the latest query. Starting at -1 means that no success message appears if
  // no server was queried.
  int32_t last = -1;
  const auto one = [&](mgmt_server* s) {
    uint8_t* v = nullptr;
    uint32_t n = 0;
    last = note_result(getAttributeCommand(s, key, type, &v, &n));
    // On failure getAttributeCommand has already reported the error and left v null, so there is
    // nothing to free.
    if (last != 0) return;
    std::fprintf(out.get(), "Attribute Value on server %d(%s):\n", s->index, server_name(s));
    dumpAttribute(out.get(), v, n, attr_type_to_name(type));
    std::printf("\n");
    // n + 1 includes the spare byte that getAttributeCommand allocates. It stays in bounds because
    // n is never more than the allocated size.
    OPENSSL_cleanse(v, n + 1);
    std::free(v);
  };
  // A selected server is asked alone; with none selected, every connected server is asked in turn,
  // and a disconnected one is recorded as an error and skipped.
  if (mgmt_server* cur = current_server()) {
    if (!connected(cur)) {
      shell_error("Server %d(%s) is disconnected\n", cur->index, server_name(cur));
      note_result(-1);
      return 0;
    }
    one(cur);
  } else {
    for (int i = 0; i < kMgmtMaxServers; ++i) {
      mgmt_server* s = qyv_servers[i];
      if (s == nullptr) continue;
      if (!connected(s)) {
        shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
        note_result(-1);
        continue;
      }
      one(s);
    }
  }
  if (last == 0 && path != nullptr) {
    std::printf("getAttribute success\n");
    std::printf("output has been dumped into '%s'\n", path);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Changing.

std::vector<uint8_t> read_template_file(const char* path) {
  uint8_t* list = nullptr;
  uint32_t len = 0, count = 0;
  // list is released with std::free on each path out of this function, including the failures;
  // freeing a null pointer does nothing.
  if (read_attr_file(path, &list, &len, &count, 1) != 0 || list == nullptr) {
    shell_error("Failed to read template file: %s\n", path);
    std::free(list);
    return {};
  }
  // The whole template buffer, zero-filled; the value sent is its total length.
  std::vector<uint8_t> t;
  try {
    t.resize(kTemplateBuffer);
  } catch (const std::bad_alloc&) {
    shell_error("Failed to allocate memory for template\n");
    std::free(list);
    return {};
  }
  // Head plus entries, cut to what the buffer can hold. For 9 bytes of entries total is 21.
  const uint32_t total = kTemplateHead + std::min(len, kTemplateBuffer - kTemplateHead);
  // Bytes 0 to 3 of the head stay zero from the resize.
  orv::put_be32(t.data() + 4, count);
  orv::put_be32(t.data() + 8, total);
  std::memcpy(t.data() + kTemplateHead, list, total - kTemplateHead);
  std::free(list);
  t.resize(total);
  return t;
}

// Turns the user's text into the bytes to send, by attribute type: a checked digit, the label
// itself, or the contents of a template file named by the text. Any other type is refused, so this
// is also the list of what setAttribute can change. value should be used only when the result is
// 0.
int32_t getAttributeValue(uint32_t type, const char* text, std::vector<uint8_t>* value) {
  const size_t n = std::strlen(text);
  if (std::find(std::begin(kBooleanTypes), std::end(kBooleanTypes), type) != std::end(kBooleanTypes)) {
    if (n != 1 || (text[0] != '0' && text[0] != '1')) {
      std::printf("\t\tThis attribute is defined as a boolean value.\n");
      std::printf("\t\tEnter the boolean attribute value (0 or 1)\n");
      return static_cast<int32_t>(kBadArgument);
    }
    // The digit is sent as text with a NUL, so "1" becomes the bytes 0x31 0x00, which decimal_of
    // reads back as 1.
    try {
      *value = {static_cast<uint8_t>(text[0]), 0};
    } catch (const std::bad_alloc&) {
      return static_cast<int32_t>(kNoMemory);
    }
    return 0;
  }
  if (type == kAttrLabel) {
    // 127 characters are accepted and 128 refused. The label is stored without a NUL, and an empty
    // one gives a value of length 0.
    if (n > kMaxLabel) return static_cast<int32_t>(kBadLength);
    try {
      value->assign(text, text + n);
    } catch (const std::bad_alloc&) {
      return static_cast<int32_t>(kNoMemory);
    }
    return 0;
  }
  if (is_template(type)) {
    *value = read_template_file(text);
    // An empty vector is the failure signal of read_template_file; a successful one has at least
    // the 12 bytes of the head.
    if (value->empty()) {
      shell_error("Couldn't prepare acceptable template from file \"%s\"\n", text);
      return static_cast<int32_t>(kBadArgument);
    }
    return 0;
  }
  shell_error("\n\tThis attribute is either not modifiable or unknown\n");
  return static_cast<int32_t>(kBadArgument);
}

int32_t setAttributeCommand(mgmt_server* server, uint64_t key, uint32_t type, const uint8_t* value, uint32_t len) {
  // One attribute: number, length, value (big-endian).
  WipedBytes t(8 + size_t{len});
  orv::put_be32(t.data(), type);
  orv::put_be32(t.data() + 4, len);
  // An empty value may come with a null pointer, which must not be passed to memcpy even for zero
  // bytes. For a boolean, len is 2 and the whole buffer is 10 bytes.
  if (len != 0) std::memcpy(t.data() + 8, value, len);
  set_cmd_ctx(server);
  return static_cast<int32_t>(
      Vqx2SetAttribute(server->api_session, key, 1, t.data(), static_cast<uint32_t>(t.size()), nullptr));
}

// The value is prepared after the user confirms but before any server is contacted, so a bad value
// or an unreadable template file changes nothing on any server.
int32_t setattribute_cmd_end_func(libcommand_args* values) {
  uint64_t key = 0;
  uint32_t type = 0;
  libcommand_uint64val(values, 1, &key);
  libcommand_uint32val(values, 2, &type);
  const char* text = libcommand_string(values, 3);
  if (print_message_and_read_confirmation(warning) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  std::vector<uint8_t> value;
  if (const int32_t rc = getAttributeValue(type, text != nullptr ? text : "", &value); rc != 0) {
    shell_error("setAttribute failed: %s\n", result_to_string(rc));
    note_result(-1);
    return 0;
  }
  const auto len = static_cast<uint32_t>(value.size());
  scard_first_command();
  if (mgmt_server* s = current_server()) {
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      return 0;
    }
    // With one server, scard_end_commands comes before the only command. In the loop over all
    // servers it comes after the last one, followed by scard_shutdown.
    scard_end_commands();
    const int32_t rc = setAttributeCommand(s, key, type, value.data(), len);
    if (note_result(rc) == 0) {
      std::printf("setAttribute success\n");
    } else if (rc == MGMT_ERR_CONN_LOST) {
      // The connection broke after the request was started, so the change may or may not have been
      // made; calling it failed would be misleading.
      shell_error("setAttribute status unknown\n");
    } else {
      shell_error("setAttribute failed: %s\n", result_to_string(rc));
    }
    return 0;
  }
  // Each server gets the same bytes. A failure neither stops the loop nor undoes earlier
  // successes, so the servers can end up with different values, and the per-server messages tell
  // which ones changed.
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    const int32_t rc = setAttributeCommand(s, key, type, value.data(), len);
    if (note_result(rc) == 0) {
      std::printf("setAttribute success on server %d(%s)\n", s->index, server_name(s));
    } else if (rc == MGMT_ERR_CONN_LOST) {
      shell_error("setAttribute status unknown for %d(%s): connection terminated for server\n", s->index,
                  server_name(s));
    } else {
      shell_error("setAttribute failed for %d(%s): %s\n", s->index, server_name(s), result_to_string(rc));
    }
  }
  scard_end_commands();
  scard_shutdown();
  return 0;
}

int32_t listattributes_cmd_end_func(libcommand_args* /*values*/) {
  std::printf("\nFollowing are the possible attribute values for getAttributes:\n");
  Vqx2ListAttributes();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sharing.

int32_t shareKeyCommand(mgmt_server* server, uint64_t key, uint8_t share, const uint16_t* users, uint8_t count) {
  // The context is set right before the session call, as in the other commands, so that it refers
  // to this server when looping over several.
  set_cmd_ctx(server);
  return static_cast<int32_t>(Vqx2ShareKey(server->api_session, key, share, nullptr, 0, users, count, nullptr));
}

int32_t sharekey_cmd_end_func(libcommand_args* values) {
  uint64_t key = 0;
  libcommand_uint64val(values, 1, &key);
  uint16_t ids[kMaxShareUsers] = {};
  uint8_t count = 0;
  const char* id_list = libcommand_string(values, 2);
  std::string ids_text(id_list != nullptr ? id_list : "");  // cut in place by the reader
  read_user_ids_from_string(ids_text.data(), ids, &count);
  const char* flag = libcommand_string(values, 3);
  // Exactly one character is accepted: "1" shares and "0" unshares, while "10", "true" or a
  // missing argument is refused before the user is asked to confirm.
  if (flag == nullptr || std::strlen(flag) != 1 || (flag[0] != '0' && flag[0] != '1')) {
    shell_error("shareKey failed: Share/Unshare value should be boolean 1/0\n");
    note_result(-1);
    return 0;
  }
  // The flag is sent as the number 0 or 1, unlike the boolean attributes above, which are sent as
  // digit characters.
  const uint8_t share = flag[0] == '1' ? 1 : 0;
  if (print_message_and_read_confirmation(warning) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  scard_first_command();
  // Server selection and the order of the scard calls follow setattribute_cmd_end_func; a change
  // to one usually needs the same change in the other.
  if (mgmt_server* s = current_server()) {
    if (!connected(s)) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      return 0;
    }
    scard_end_commands();
    const int32_t rc = shareKeyCommand(s, key, share, ids, count);
    if (note_result(rc) == 0) {
      std::printf("shareKey success\n");
    } else if (rc == MGMT_ERR_CONN_LOST) {
      // As with setAttribute, a lost connection leaves it open whether the server carried out the
      // request.
      shell_error("shareKey status unknown\n");
    } else {
      shell_error("shareKey failed: %s\n", result_to_string(rc));
    }
    return 0;
  }
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    // The same key handle and user ids go to each server, and one server's failure does not keep
    // the rest from being tried.
    const int32_t rc = shareKeyCommand(s, key, share, ids, count);
    if (note_result(rc) == 0) {
      std::printf("shareKey success on server %d(%s)\n", s->index, server_name(s));
    } else if (rc == MGMT_ERR_CONN_LOST) {
      shell_error("shareKey status unknown for %d(%s): connection terminated for server\n", s->index, server_name(s));
    } else {
      shell_error("shareKey failed for %d(%s): %s\n", s->index, server_name(s), result_to_string(rc));
    }
  }
  scard_end_commands();
  scard_shutdown();
  return 0;
}
