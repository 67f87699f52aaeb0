/*
 * Small helpers for the daemon: bounded string and memory copies, an intrusive circular list, IPv4
 * comparison, names for log output, monotonic time and directory creation. The t7fips string and
 * copy functions check their arguments before writing and return 0 or an error code, leaving the
 * destination untouched on an error. The list functions share one convention, a head that is
 * itself a link, and do no locking or allocation.
 */
#include "qyvd/daemon_utils.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qyvd/daemon_log.h"
#include "qyvd/result_codes.h"

// The test is on src_len, not on the real length of src: with dest_size 8 a src_len of 8 is
// refused even for "ab", since the terminator needs a byte. Copying stops early at a terminator in
// src.
uint32_t t7fips_strncpy(char* dest, const char* src, size_t dest_size, size_t src_len) {
  if (dest == nullptr || src == nullptr || src_len >= dest_size) return ERR_INVALID_STRING_OP;
  size_t n = strnlen(src, src_len);
  memcpy(dest, src, n);
  dest[n] = '\0';
  return 0;
}

uint32_t t7fips_strncat(char* dest, const char* src, size_t dest_size, size_t src_len) {
  if (dest == nullptr || src == nullptr) return ERR_INVALID_STRING_OP;
  // A dest with no terminator inside dest_size gives cur equal to dest_size, which the next test
  // refuses. With dest_size 8 and "abc" in place, src_len 4 fits (3 + 4 = 7) and 5 does not.
  size_t cur = strnlen(dest, dest_size);
  if (cur + src_len >= dest_size) return ERR_INVALID_STRING_OP;
  size_t n = strnlen(src, src_len);
  memcpy(dest + cur, src, n);
  dest[cur + n] = '\0';
  return 0;
}

uint32_t t7fips_str_to_uint8(uint8_t* dest, const char* text) {
  if (dest == nullptr || text == nullptr || *text == '\0') return ERR_INVALID_STRING_OP;
  unsigned value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return ERR_INVALID_STRING_OP;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // Testing after each digit keeps value from overflowing on long input: "256" goes 2, 25, 256
    // and is refused. Leading zeros pass, so "007" gives 7.
    if (value > 255) return ERR_INVALID_STRING_OP;
  }
  *dest = static_cast<uint8_t>(value);
  return 0;
}

uint32_t t7fips_memcpy(void* dest, const void* src, size_t dest_size, size_t src_size) {
  if (dest == nullptr || (src == nullptr && src_size != 0) || dest_size < src_size) return ERR_INVALID_MEMCPY_OP;
  // memmove lets the two ranges overlap. A null src is accepted when src_size is 0, so the call is
  // skipped then.
  if (src_size != 0) memmove(dest, src, src_size);
  return 0;
}

void* t7fips_calloc(size_t size) {
  if (size == 0) return nullptr;
  return calloc(1, size);
}

// An empty list is a head linked to itself, so links never hold null. A walk ends when it comes
// back to the head, and vorlin_list_first on an empty list returns the head, not an entry.
void vorlin_list_init(vorlin_list_head* head) { head->prev = head->next = head; }
vorlin_list_head* vorlin_list_first(vorlin_list_head* head) { return head->next; }
vorlin_list_head* list_next(vorlin_list_head* link) { return link->next; }

// Also right for an empty list, where prev and next are both the head.
static void list_link_between(vorlin_list_head* link, vorlin_list_head* prev, vorlin_list_head* next) {
  next->prev = link;
  link->next = next;
  link->prev = prev;
  prev->next = link;
}

void list_add(vorlin_list_head* link, vorlin_list_head* head) { list_link_between(link, head, head->next); }
void list_add_tail(vorlin_list_head* link, vorlin_list_head* head) { list_link_between(link, head->prev, head); }

void list_del(vorlin_list_head* link) {
  link->next->prev = link->prev;
  link->prev->next = link->next;
  // The removed link no longer leads into the list, so a walk that deletes must fetch the next
  // link first.
  link->next = reinterpret_cast<vorlin_list_head*>(static_cast<uintptr_t>(0x55555555));
  link->prev = reinterpret_cast<vorlin_list_head*>(static_cast<uintptr_t>(0xAAAAAAAA));
}

bool list_empty(const vorlin_list_head* head) { return head->next == head; }

// Compares parsed addresses, not text. Input that is not dotted IPv4 gives false, even when both
// strings are the same.
bool compare_ip(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  struct in_addr x, y;
  if (inet_pton(AF_INET, a, &x) != 1 || inet_pton(AF_INET, b, &y) != 1) return false;
  return x.s_addr == y.s_addr;
}

const char* optype_to_str(uint16_t opcode) {
  switch (opcode) {
    case 15: return "Import Public Key";
    case 23:
    case 155: return "Key Generation";
    case 25: return "Keypair Generation";
    case 27:
    case 226: return "Import Private/Secret Key";
    case 69: return "Key Derivation";
    case 130:
    case 241: return "Insert Masked Object";
    default: return "Invalid Optype";
  }
}

const char* get_component_name(uint32_t type) {
  static const char* const names[] = {"SERVER",          "CLIENT",         "MGMT_UTIL",
                                      "JCE_PROVIDER",    "PKCS11_LIBRARY", "OPENSSL_ENGINE",
                                      "KEY_MGMT_UTIL",   "CNG_PROVIDER",   "KSP_PROVIDER"};
  // The bound follows the table, so a name appended there is picked up without another change.
  // Types from 9 up give "UNKNOWN".
  return type < sizeof names / sizeof names[0] ? names[type] : "UNKNOWN";
}

void monotonic_timeval(struct timeval* out) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  out->tv_sec = ts.tv_sec;
  out->tv_usec = ts.tv_nsec / 1000;
}

int get_monotonic_time(struct timespec* out) {
  if (out == nullptr || clock_gettime(CLOCK_MONOTONIC, out) != 0) {
    DLOG_ERR("Failed to get monotonic time\n");
    return 1;
  }
  return 0;
}

long monotonic_seconds_since(const struct timespec* since) {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  long s = static_cast<long>(now.tv_sec - since->tv_sec);
  // Borrows a second when the nanoseconds run backwards: from 10.9 s to 12.1 s is 2 by seconds, 1
  // in whole elapsed time.
  if (now.tv_nsec < since->tv_nsec) --s;
  return s;
}

bool is_accessable_directory(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return access(path, W_OK | X_OK) == 0;
}

int make_dirs(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::string p(path);
  // Cuts the path at each slash and at its end, parents first: "/a/b" makes "/a" and then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    // Skips the empty pieces that doubled or trailing slashes produce.
    if (part.empty() || part.back() == '/') continue;
    // EEXIST also covers a plain file of that name, so the stat below confirms that it is a
    // directory.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    struct stat st;
    if (stat(part.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
  }
  return 0;
}
