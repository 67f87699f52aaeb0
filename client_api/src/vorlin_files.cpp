// Whole-file helpers, attribute/curve/user-attribute file readers, partition hash files and
// small text parsers of the client library.
#include "vorlin/vorlin_files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "attr_template.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_template_util.h"
#include "vorlin_internal.h"
#include "diag.h"

namespace {

using vorlin::detail::put_be32;

struct UserAttr {
  const char* file_name;
  const char* display_name;
};
// The position in this table is the attribute number: entry i stands for type i + 1. Both lookup
// directions and the range checks for 1 to 7 depend on it, so reordering entries changes the
// meaning of stored lists.
constexpr UserAttr kUserAttrs[7] = {
    {"CKA_USER_SIGN", "SIGN"},          {"CKA_USER_WRAP", "WRAP"},
    {"CKA_USER_UNWRAP", "UNWRAP"},      {"CKA_USER_MODIFIABLE", "MODIFY OBJECT"},
    {"CKA_USER_DERIVE", "DERIVE KEY"},  {"CKA_USER_KEYGEN", "KEYGEN"},
    {"CKA_MANAGE_BY_CO", "MANAGE BY CO"},
};

constexpr uint32_t kList = VORLIN_ATTR_LIST_SIZE;
static_assert(kList == vorlin::tmpl::kBufferSize, "attribute lists are template buffers");
constexpr uint32_t kRecordHeader = vorlin::tmpl::kRecordHeader;
// Text values are formatted into the room left before the last record header.
constexpr uint32_t kTextLimit = vorlin::tmpl::kValueLimit;

// Reads the rest of the current line (at most 4095 characters), newline removed. False at end
// of file or for an empty line.
bool read_value_line(FILE* file, char (&line)[4096]) {
  if (!std::fgets(line, sizeof line, file)) return false;
  size_t n = std::strlen(line);
  // Only the '\n' is removed. A '\r' before it stays in the line, and parse_number then refuses
  // the text.
  if (n && line[n - 1] == '\n') {
    line[--n] = '\0';
  } else if (n == sizeof line - 1) {
    // Longer than a value line may be: drop the rest so it is not taken as a name.
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
    }
  }
  return n != 0;
}

// A number in decimal, hexadecimal after "0x" or octal after a leading 0, nothing after it.
// The all-ones value is refused.
bool parse_number(const char* text, unsigned long& out) {
  if (!*text) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || v == ULONG_MAX) return false;
  out = v;
  return true;
}

// Appends the size and the value of a record, but not its type: the caller writes that into the
// first four bytes once the value has been accepted. list must be kList bytes long. *pos moves
// only on success.
bool write_record_value(uint8_t* list, uint32_t* pos, const void* value, uint32_t size) {
  // The limits are compared by subtraction, each step guarded by the one before, so a large *pos
  // or size cannot wrap around and pass.
  if (*pos > kList || kList - *pos < kRecordHeader || kList - *pos - kRecordHeader < size)
    return false;
  put_be32(list + *pos + 4, size);
  if (size) std::memcpy(list + *pos + kRecordHeader, value, size);
  *pos += kRecordHeader + size;
  return true;
}

// Writes a number as integer text with a newline; at most six digits fit the value field.
bool write_int_text(uint8_t* list, uint32_t* pos, unsigned long value) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int32_t>(static_cast<uint32_t>(value)));
  // The limit of 7 includes the newline: 999999 fits and 1000000 does not. The terminating zero is
  // not counted and so is not stored.
  if (n < 0 || n > 7) {
    vorlin::diag("Failed to copy value.");
    return false;
  }
  if (*pos > kTextLimit || kTextLimit - *pos < kRecordHeader) return false;
  return write_record_value(list, pos, text, static_cast<uint32_t>(n));
}

// Returns -1 for anything but a hexadecimal digit; callers must test for it before combining
// nibbles.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each list has the full fixed size and starts zeroed. It comes from calloc, so whoever ends up
// owning it releases it with free.
uint8_t* new_list() { return static_cast<uint8_t*>(std::calloc(1, kList)); }

// Clears the caller's pointer along with the local one, so that a failed read leaves nothing
// pointing at freed memory.
void drop_list(uint8_t*& list, uint8_t** out_list) {
  std::free(list);
  list = nullptr;
  if (out_list) *out_list = nullptr;
}

// Reads the next entry name (one blank-delimited token of at most 2047 characters). False at
// end of file.
bool read_entry_name(FILE* file, char (&name)[2048]) {
  // The width in the format must stay one below the size of name, to leave room for the
  // terminating zero. Blank lines between entries are skipped by %s.
  return std::fscanf(file, "%2047s", name) == 1;
}

// Skips blanks and line ends before a value.
void skip_to_value(FILE* file) {
  int c;
  while ((c = std::fgetc(file)) != EOF) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
      std::ungetc(c, file);
      return;
    }
  }
}

FILE* open_text(const char* path) { return path ? std::fopen(path, "r") : nullptr; }

uint32_t write_whole(const char* path, const void* data, uint32_t len, const char* mode) {
  if (!path || !data) return ERR_INVALID_INPUT;
  FILE* f = std::fopen(path, mode);
  if (!f) return ERR_OPEN_FILE;
  // The data is written as one item, so the result is 1 only if all of it went out. With len = 0
  // the result is 0 and the call reports a write error, although the file has been opened and, in
  // "wb" mode, emptied.
  const size_t items = std::fwrite(data, len, 1, f);
  // Buffered data may reach the file only at this point, so a failed close counts as a failed
  // write.
  const int closed = std::fclose(f);
  return (items == 1 && closed == 0) ? 0u : uint32_t{ERR_WRITE_OUTPUT_FILE};
}

}  // namespace

extern "C" {

// Reads a whole file of at most capacity bytes. *out_len is 0 unless the read succeeds, but buffer
// may hold part of the file after a failure. An empty file is an error.
uint32_t read_file(const char* path, uint8_t* buffer, uint32_t capacity, uint32_t* out_len) {
  if (out_len) *out_len = 0;
  if (!path || !buffer) return ERR_INVALID_INPUT;
  // Only a regular file is read: opened without blocking, so that a FIFO (which would wait for a
  // writer) or a directory is refused at once.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ERR_OPEN_FILE;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERR_OPEN_FILE;
  }
  if (static_cast<uint64_t>(st.st_size) > capacity) {
    ::close(fd);
    return ERR_INVALID_INPUT;
  }
  // From here on the stream owns the descriptor, and fclose closes it. The paths before this had
  // to close it themselves.
  FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return ERR_OPEN_FILE;
  }
  uint32_t total = 0;
  uint32_t rc = 0;
  for (;;) {
    uint8_t chunk[100];
    const size_t got = std::fread(chunk, 1, sizeof chunk, f);
    // The size test above does not cover a file that grows while it is read, so each chunk is
    // checked again. total never exceeds capacity, which keeps the subtraction from wrapping.
    if (got > capacity - total) {
      rc = ERR_INVALID_INPUT;
      break;
    }
    std::memcpy(buffer + total, chunk, got);
    total += static_cast<uint32_t>(got);
    // The stack copy is wiped after each round, since the file may hold secret data.
    // OPENSSL_cleanse is used because a plain memset here could be optimized away.
    OPENSSL_cleanse(chunk, sizeof chunk);
    // A short chunk means end of file or an error. A 250-byte file is read as 100, 100 and 50; a
    // 200-byte one needs a third read that returns 0.
    if (got < sizeof chunk) {
      if (std::ferror(f) || total == 0) rc = ERR_READ_INPUT_FILE;
      break;
    }
  }
  std::fclose(f);
  if (rc == 0 && out_len) *out_len = total;
  return rc;
}

uint32_t write_file(const char* path, const void* data, uint32_t len) {
  return write_whole(path, data, len, "wb");
}

uint32_t append_file(const char* path, const void* data, uint32_t len) {
  return write_whole(path, data, len, "ab");
}

uint32_t clear_file(const char* path) {
  if (!path) return ERR_INVALID_INPUT;
  // Opening for writing is what empties the file; it also creates one that does not exist.
  FILE* f = std::fopen(path, "wb");
  if (!f) return ERR_OPEN_FILE;
  std::fclose(f);
  return 0;
}

// Refuses only names that begin with '-', which could be mistaken for an option. An empty name
// passes.
int is_valid_file_name(const char* name) {
  if (!name) return 0;
  if (name[0] == '-') {
    vorlin::diag("\n\tInvalid file name \"%s\"\n", name);
    return 0;
  }
  return 1;
}

// Requires both read permission and a regular file, so a readable directory gives 0. Symbolic
// links are followed.
int is_accessible_file(const char* path) {
  if (!path || access(path, R_OK) != 0) return 0;
  struct stat st {};
  if (stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

// Loops until len bytes have arrived, because one recv may return fewer. If the peer closes early
// the shorter count is returned, so the caller must compare it with len. An error gives 0xFFFFFFFF
// even after some bytes were received.
uint32_t read_conn_data(int socket, void* buffer, uint32_t len) {
  if (!buffer) return 0xFFFFFFFFu;
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  while (got < len) {
    const ssize_t n = recv(socket, p + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0xFFFFFFFFu;
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  return got;
}

// The copy functions return 0 for success and 1 for failure, the reverse of the bool helpers they
// call.
int copy_int_value(FILE* file, uint8_t* list, uint32_t* pos) {
  if (!file || !list || !pos) return 1;
  char line[4096];
  unsigned long v = 0;
  const bool ok = read_value_line(file, line) && parse_number(line, v) && write_int_text(list, pos, v);
  return ok ? 0 : 1;
}

int copy_str_value(FILE* file, uint8_t* list, uint32_t* pos) {
  if (!file || !list || !pos) return 1;
  char line[4096];
  if (!read_value_line(file, line)) return 1;
  // The terminating zero is part of the stored value: "abc" gives a record of size 4.
  const uint32_t n = static_cast<uint32_t>(std::strlen(line)) + 1;
  return write_record_value(list, pos, line, n) ? 0 : 1;
}

// Turns hexadecimal text into bytes, with or without "0x". "0x1F2A" gives 1F 2A. One digit alone
// is taken as a byte, so "7" gives 07, but any longer odd count is refused.
int copy_byte_value(FILE* file, uint8_t* list, uint32_t* pos) {
  if (!file || !list || !pos) return 1;
  char line[4096];
  if (!read_value_line(file, line)) return 1;
  const char* digits = line;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
  const size_t n = std::strlen(digits);
  if (n == 0) return 1;
  // A line has at most 4095 characters, and longer odd counts are refused, so at most 2047 pairs
  // are stored.
  uint8_t bytes[2048];
  size_t count = 0;
  if (n == 1) {
    const int d = hex_digit(digits[0]);
    if (d < 0) return 1;
    bytes[count++] = static_cast<uint8_t>(d);
  } else {
    if (n % 2) return 1;
    for (size_t i = 0; i < n; i += 2) {
      const int hi = hex_digit(digits[i]);
      const int lo = hex_digit(digits[i + 1]);
      if (hi < 0 || lo < 0) return 1;
      bytes[count++] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  return write_record_value(list, pos, bytes, static_cast<uint32_t>(count)) ? 0 : 1;
}

// exponent_form selects the encoding: for 65537, form 1 stores the text "65537" with a newline,
// and form 2 stores the bytes 00 01 00 01. Any other form is an error.
int copy_pub_exp_value(FILE* file, uint8_t* list, uint32_t* pos, int exponent_form) {
  if (!file || !list || !pos) return 1;
  char line[4096];
  unsigned long v = 0;
  if (!read_value_line(file, line) || !parse_number(line, v)) return 1;
  if (exponent_form == 1) return write_int_text(list, pos, v) ? 0 : 1;
  if (exponent_form == 2) {
    uint8_t be[4];
    put_be32(be, static_cast<uint32_t>(v));
    return write_record_value(list, pos, be, 4) ? 0 : 1;
  }
  return 1;
}

int copy_ext_attr1_value(FILE* file, uint8_t* list, uint32_t* pos) {
  if (!file || !list || !pos) return 1;
  char line[4096];
  unsigned long v = 0;
  if (!read_value_line(file, line) || !parse_number(line, v)) return 1;
  if (*pos > kTextLimit || kTextLimit - *pos < kRecordHeader + 8) return 1;
  uint8_t be[8];
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  return write_record_value(list, pos, be, 8) ? 0 : 1;
}

// Turns a text file of names and values into a record list. On success the caller owns *out_list
// and must free it. An empty file succeeds with a list of length 0. The first bad entry discards
// everything read so far.
int read_attr_file(const char* path, uint8_t** out_list, uint32_t* out_len, uint32_t* out_count,
                   int exponent_form) {
  if (!out_list || !out_len) return 1;
  *out_list = nullptr;
  FILE* f = open_text(path);
  if (!f) {
    vorlin::diag("Error: Unable to open the attribute file %s\n", path ? path : "(null)");
    return 1;
  }
  uint8_t* list = new_list();
  if (!list) {
    vorlin::diag("Error: Unable to allocate memory for the attribute buffer");
    std::fclose(f);
    return 1;
  }
  uint32_t pos = 0;
  uint32_t count = 0;
  char name[2048];
  int rc = 0;
  while (read_entry_name(f, name)) {
    const uint32_t type = attr_name_to_type(name);
    if (type == VORLIN_UNKNOWN_ATTRIBUTE) {
      vorlin::diag("\n\tInvalid attribute type :: %s, stopping parsing of the file \n", name);
      rc = 1;
      break;
    }
    skip_to_value(f);
    // The copy function moves pos past the record, so its start is remembered for writing the type
    // afterwards.
    const uint32_t at = pos;
    int bad;
    // The type decides how the text is stored: zero-terminated string, bytes from hexadecimal,
    // exponent in the requested form, or integer text for all the rest.
    switch (type) {
      case OBJ_ATTR_LABEL:
      case OBJ_ATTR_ID:
        bad = copy_str_value(f, list, &pos);
        break;
      case OBJ_ATTR_MODULUS:
      case OBJ_ATTR_PRIME:
      case OBJ_ATTR_SUBPRIME:
      case OBJ_ATTR_BASE:
      case OBJ_ATTR_KCV:
      case OBJ_ATTR_EKCV:
      case OBJ_ATTR_CMAC_KCV:
        bad = copy_byte_value(f, list, &pos);
        break;
      case OBJ_ATTR_PUBLIC_EXPONENT:
        bad = copy_pub_exp_value(f, list, &pos, exponent_form);
        break;
      default:
        bad = copy_int_value(f, list, &pos);
        break;
    }
    if (bad) {
      vorlin::diag("\n\tError: Reading %s attribute value from file failed\n", name);
      rc = 1;
      break;
    }
    // Written only after the value was accepted, into the four bytes that write_record_value
    // leaves free at the start of the record.
    put_be32(list + at, type);
    ++count;
  }
  std::fclose(f);
  if (rc) {
    drop_list(list, out_list);
    return 1;
  }
  *out_list = list;
  *out_len = pos;
  if (out_count) *out_count = count;
  return 0;
}

// Works like read_attr_file, with a curve's number as the record type and its value stored as
// integer text. Zero from the name lookup means an unknown curve.
int read_ec_curve_config(const char* path, uint8_t** out_list, uint32_t* out_len) {
  if (!out_list || !out_len) return 1;
  *out_list = nullptr;
  FILE* f = open_text(path);
  if (!f) {
    vorlin::diag("Error: Unable to open the attribute file %s\n", path ? path : "(null)");
    return 1;
  }
  uint8_t* list = new_list();
  if (!list) {
    vorlin::diag("Error: Unable to allocate memory for the attribute buffer");
    std::fclose(f);
    return 1;
  }
  uint32_t pos = 0;
  char name[2048];
  int rc = 0;
  while (read_entry_name(f, name)) {
    const uint32_t nid = curve_name_to_type(name);
    if (nid == 0) {
      vorlin::diag("\n\tInvalid attribute type :: %s, stopping parsing of the file \n", name);
      rc = 1;
      break;
    }
    skip_to_value(f);
    const uint32_t at = pos;
    if (copy_int_value(f, list, &pos)) {
      vorlin::diag("\n\tError: Reading %s attribute value from file failed\n", name);
      rc = 1;
      break;
    }
    put_be32(list + at, nid);
  }
  std::fclose(f);
  if (rc) {
    drop_list(list, out_list);
    return 1;
  }
  *out_list = list;
  *out_len = pos;
  return 0;
}

// Follows read_attr_file, but looks names up in kUserAttrs and reads each value as an integer.
// Whether values are 0 or 1 and types are unique is not checked here; validate_user_attr_template
// does that.
int read_user_attribute_file(const char* path, uint8_t** out_list, uint32_t* out_len,
                             uint32_t* out_count) {
  if (!out_list || !out_len) return 1;
  *out_list = nullptr;
  FILE* f = open_text(path);
  if (!f) {
    vorlin::diag("Error: Unable to open the attribute file %s\n", path ? path : "(null)");
    return 1;
  }
  uint8_t* list = new_list();
  if (!list) {
    vorlin::diag("Error: Unable to allocate memory for the attribute buffer");
    std::fclose(f);
    return 1;
  }
  uint32_t pos = 0;
  uint32_t count = 0;
  char name[2048];
  int rc = 0;
  while (read_entry_name(f, name)) {
    const uint32_t type = user_attr_name_to_type(name);
    if (type == 0xFFFFFFFFu) {
      vorlin::diag("\n\tInvalid attribute type :: %s, stopping parsing of the file \n", name);
      rc = 1;
      break;
    }
    skip_to_value(f);
    const uint32_t at = pos;
    // A value that is not a valid number is an error: the file does not say what the user
    // may do, so nothing is stored in its place.
    if (copy_int_value(f, list, &pos)) {
      vorlin::diag("\n\tError: Reading %s attribute value from file failed\n", name);
      rc = 1;
      break;
    }
    put_be32(list + at, type);
    ++count;
  }
  std::fclose(f);
  if (rc) {
    drop_list(list, out_list);
    return 1;
  }
  *out_list = list;
  *out_len = pos;
  if (out_count) *out_count = count;
  return 0;
}

// Builds in memory the list that a file with a single entry of value 0 would give. The value is
// the text "0" with a newline. The caller frees the list.
uint32_t fill_disable_user_access_attribute_file(uint8_t** out_list, uint32_t* out_len) {
  if (!out_list || !out_len) return ERR_INVALID_INPUT;
  uint8_t* list = new_list();
  if (!list) {
    vorlin::diag("Error: Unable to allocate memory for the attribute buffer");
    return ERR_MEMORY_ALLOC_FAILURE;
  }
  uint32_t pos = 0;
  put_be32(list, USER_ATTR_MANAGE_BY_CO);
  write_int_text(list, &pos, 0);
  *out_list = list;
  *out_len = pos;
  return 0;
}

uint32_t validate_user_attr_template(const uint8_t* list, uint32_t len, uint32_t* out_count) {
  // An empty template is valid even with a null list. out_count may be null in this case only.
  if (len == 0) {
    if (out_count) *out_count = 0;
    return 0;
  }
  if (!list || !out_count) return ERR_INVALID_INPUT;
  bool seen[8] = {};
  uint32_t rc = 0;
  using vorlin::tmpl::Record;
  // Returning false from the callback ends the walk. rc then tells a broken rule apart from a list
  // whose records cannot be walked, which shows as an empty walked.
  const auto walked = vorlin::tmpl::for_each_record(vorlin::tmpl::RecordWalker(list, len), [&](const Record& r) {
    const char* name = user_attr_type_to_ext_name(r.type);
    // This test has to come first, because the next one uses the type as an index into seen. Entry
    // 0 of that array stays unused.
    if (r.type < 1 || r.type > 7) {
      vorlin::diag("\n\tError: Invalid user attribute %s in template\n", name);
    } else if (seen[r.type]) {
      vorlin::diag("\n\tError: Duplicate user attribute %s in template\n", name);
    } else if (r.size > 3 || vorlin::tmpl::read_decimal(r.value) > 1) {
      vorlin::diag("\n\tError: Invalid value for attribute %s\n", name);
    } else {
      seen[r.type] = true;
      return true;
    }
    rc = ERR_INVALID_INPUT;
    return false;
  });
  if (rc) return rc;
  if (!walked) return ERR_INVALID_INPUT;
  *out_count = *walked;
  return 0;
}

// The comparison is exact and case-sensitive, and it uses the file spelling rather than the
// display name.
uint32_t user_attr_name_to_type(const char* name) {
  if (!name) return 0xFFFFFFFFu;
  for (uint32_t i = 0; i < 7; ++i)
    if (std::strcmp(kUserAttrs[i].file_name, name) == 0) return i + 1;
  return 0xFFFFFFFFu;
}

const char* user_attr_type_to_ext_name(uint32_t type) {
  return (type >= 1 && type <= 7) ? kUserAttrs[type - 1].file_name : "INVALID_USER_ATTR";
}

const char* user_attr_type_to_name(uint32_t type) {
  return (type >= 1 && type <= 7) ? kUserAttrs[type - 1].display_name : "INVALID_USER_ATTR";
}

// On entry *capacity_in_out is the room in buffer, on success the number of bytes read. It stays
// unchanged on failure. A file exactly as large as the buffer is accepted.
uint32_t ReadHash(const char* directory, uint8_t* buffer, uint32_t* capacity_in_out,
                  uint32_t partition, int per_partition) {
  if (!directory || !buffer || !capacity_in_out) return 0xFFFFFFFFu;
  char path[256];
  if (per_partition)
    std::snprintf(path, sizeof path, "%s/partition_%d/hash", directory, static_cast<int>(partition));
  else
    std::snprintf(path, sizeof path, "%s/hash", directory);
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    vorlin::diag("Failed to open the hash file: %s\n", path);
    return 0xFFFFFFFFu;
  }
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
    vorlin::diag("File size read failed %s\n", path);
    std::fclose(f);
    return 0xFFFFFFFFu;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > *capacity_in_out) {
    vorlin::diag("Hash buffer is small");
    std::fclose(f);
    return 0xFFFFFFFFu;
  }
  const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), f);
  std::fclose(f);
  if (got != size) {
    vorlin::diag("Failed to read the hash : %s\n", path);
    return 0xFFFFFFFFu;
  }
  *capacity_in_out = static_cast<uint32_t>(size);
  return 0;
}

// Writes the path layout that ReadHash looks for. Only the low byte of per_partition and of
// partition counts. Unlike write_file, a len of 0 succeeds and leaves an empty file.
uint32_t SaveHash(const uint8_t* data, uint32_t len, uint32_t per_partition,
                  const char* directory, uint32_t partition) {
  if (!data || !directory) return 0xFFFFFFFFu;
  char dir[306];
  if (per_partition & 0xFF) {
    std::snprintf(dir, sizeof dir, "%s/partition_%d", directory, static_cast<int>(partition & 0xFF));
    struct stat st {};
    // Creates the partition directory when it is missing, open to its owner only. mkdir makes one
    // level, so directory itself must already exist.
    if (stat(dir, &st) != 0 && mkdir(dir, 0700) != 0) {
      vorlin::diag("Failed to create Directory %s \n", dir);
      return 0xFFFFFFFFu;
    }
  } else {
    std::snprintf(dir, sizeof dir, "%s", directory);
  }
  // The array is large enough for the longest content of dir plus "/hash", so this second step
  // cannot cut the path short.
  char path[338];
  std::snprintf(path, sizeof path, "%s/hash", dir);
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    vorlin::diag("Failed to open the file or directory does not exist %s \n", path);
    return 0xFFFFFFFFu;
  }
  const size_t put = len ? std::fwrite(data, 1, len, f) : 0;
  const int closed = std::fclose(f);
  if (put != len || closed != 0) {
    vorlin::diag("Failed to save the hash : %s\n", path);
    return 0xFFFFFFFFu;
  }
  return 0;
}

// Splits text in place, so the caller's string is modified. "2,13" gives 2 and 13; with "2" alone
// out[1] keeps its old value. A third piece is an error, but both bytes have been written by then.
uint32_t read_mvalues_from_string(char* text, uint8_t out[2]) {
  if (!text || !out) return 0xFFFFFFFFu;
  char* save = nullptr;
  int index = 0;
  for (char* piece = strtok_r(text, ",", &save); piece; piece = strtok_r(nullptr, ",", &save)) {
    if (index == 2) return 0xFFFFFFFFu;
    out[index++] = static_cast<uint8_t>(std::strtoul(piece, nullptr, 10));
  }
  return 0;
}

// A qsort-style comparison for an array of char pointers, which is why each argument is
// dereferenced once. Only the part after the last '/' counts.
int cmpstring_nodeid(const void* a, const void* b) {
  if (!a || !b) return 0;
  const char* pa = *static_cast<const char* const*>(a);
  const char* pb = *static_cast<const char* const*>(b);
  auto base = [](const char* p) -> const char* {
    if (!p) return "";
    const char* slash = std::strrchr(p, '/');
    return slash ? slash + 1 : p;
  };
  const char* na = base(pa);
  const char* nb = base(pb);
  int underscores = 0;
  for (const char* c = na; *c; ++c) underscores += (*c == '_');
  // Two underscores in the first name select the second number for both names: "key_3_12" sorts by
  // 12, and "key_7" by 7. A name without the expected form counts as 0.
  auto number = [underscores](const char* name) -> unsigned long {
    const char* k = std::strstr(name, "key_");
    if (!k) return 0;
    unsigned long first = 0;
    unsigned long second = 0;
    if (underscores == 2) {
      if (std::sscanf(k, "key_%lu_%lu", &first, &second) != 2) return 0;
      return second;
    }
    if (std::sscanf(k, "key_%lu", &first) != 1) return 0;
    return first;
  };
  const uint32_t x = static_cast<uint32_t>(number(na));
  const uint32_t y = static_cast<uint32_t>(number(nb));
  // The sign of the 32-bit difference gives the order: 3 against 12 yields -9. This holds while
  // the numbers lie less than 2^31 apart.
  return static_cast<int>(static_cast<int32_t>(x - y));
}

// Accepts decimal digits only; signs, blanks and an empty string are refused. *out is written only
// on success.
uint32_t t7fips_str_to_uint32(uint32_t* out, const char* text) {
  if (!out || !text || !*text) return ERR_INVALID_STRING_OP;
  uint64_t v = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return ERR_INVALID_STRING_OP;
    v = v * 10 + static_cast<uint64_t>(*c - '0');
    // Checking after every digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot overflow however long the text is. 4294967295 is accepted and 4294967296
    // is refused.
    if (v > 0xFFFFFFFFull) return ERR_INVALID_STRING_OP;
  }
  *out = static_cast<uint32_t>(v);
  return 0;
}

}  // extern "C"
