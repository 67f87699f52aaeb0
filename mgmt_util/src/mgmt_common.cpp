// Result texts, address conversion, the shell's clock, trimming and bit sets.
#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_server.h"
#include "mgmt/mgmt_types.h"
#include "mgmt/mgmt_report.h"

namespace {

// The table is scanned from the top and the first match wins, so a code listed twice would show
// only its first text.
struct ResultText {
  int32_t code;
  const char* text;
};

// The texts of the server link's own codes; every other code is the library's.
constexpr ResultText kResultTexts[] = {
    {MGMT_OK, "success"},
    {MGMT_ERR_INVALID, "invalid data or context or response"},
    {MGMT_ERR_CONN_LOST, "connection lost with peer"},
    {MGMT_ERR_NOMEM, "memory allocation failure"},
    {MGMT_ERR_TIMEOUT, "request or response timed out"},
    {MGMT_ERR_SSL_SETUP, "unknown"},
    {MGMT_ERR_SSL_WRITE, "ssl write failed"},
    {MGMT_ERR_SSL_READ, "ssl read failed"},
    {-9, "ssl write failed"},
    {MGMT_ERR_WAIT, "ssl write failed"},
    {MGMT_ERR_NO_CHANNEL, "no end-to-end channel to the server, and a password goes only through one"},
};

// The steady clock does not jump when the system time is set, so only differences between two
// readings mean anything.
int64_t monotonic_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Atomic because one thread may swap the clock while another reads it; it never holds null, since
// mgmt_set_clock replaces null with monotonic_us.
std::atomic<mgmt_clock_fn> g_clock{&monotonic_us};

}  // namespace

const char* result_to_string(int32_t code) {
  for (const auto& r : kResultTexts) {
    if (r.code == code) return r.text;
  }
  return Vqx2ResultAsString(static_cast<uint32_t>(code));
}

uint32_t hostname_to_ip(const char* text) { return text == nullptr ? INADDR_NONE : inet_addr(text); }

// Cuts the end only, leading blanks stay: "ab \n" has its last kept character at 1 and shrinks to
// 2. A text of blanks alone becomes empty.
void trim(std::string& text) {
  const size_t kept = text.find_last_not_of(" \t\r\n");
  text.resize(kept == std::string::npos ? 0 : kept + 1);
}

namespace {
// Rounds up without adding first, so a large count cannot wrap: 33 bits give 1 + 1 = 2 words, 64
// give 2.
constexpr uint32_t words_for(uint32_t bits) { return bits / 32 + (bits % 32 != 0 ? 1 : 0); }
}  // namespace

// The caller owns the map and releases it with bitmap_t_free. The words start at zero, and null
// means that memory ran out.
bitmap_t* bitmap_init(uint32_t bits) {
  auto map = std::unique_ptr<bitmap_t>(new (std::nothrow) bitmap_t);
  if (!map) return nullptr;
  map->words.reset(new (std::nothrow) uint32_t[words_for(bits)]());
  if (!map->words) return nullptr;
  map->bits = bits;
  return map.release();
}

// An index out of range reads as 0. Index 37 is bit 5 of word 1.
int bitmap_get(const bitmap_t* map, uint32_t index) {
  if (map == nullptr || index >= map->bits) return 0;
  return (map->words[index / 32] >> (index % 32)) & 1u;
}

void bitmap_set(bitmap_t* map, uint32_t index) {
  if (map == nullptr || index >= map->bits) return;
  map->words[index / 32] |= 1u << (index % 32);
}

void bitmap_reset(bitmap_t* map) {
  if (map == nullptr) return;
  std::fill_n(map->words.get(), words_for(map->bits), 0u);
}

void bitmap_t_free(bitmap_t* map) { delete map; }

int64_t mgmt_now_us() { return g_clock.load()(); }

// Returns the clock that was in place, so a caller can put it back later; null selects the steady
// clock.
mgmt_clock_fn mgmt_set_clock(mgmt_clock_fn fn) { return g_clock.exchange(fn != nullptr ? fn : &monotonic_us); }

uint32_t wire_u32(uint32_t raw) { return be32toh(raw); }

// Copies the bytes because p may not be aligned for a uint32_t; the byte order is left alone,
// which is the job of wire_u32.
uint32_t raw_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int write_to_file(const char* path, const char* text) {
  FILE* f = path != nullptr ? std::fopen(path, "w") : nullptr;
  if (f == nullptr) {
    shell_error("Could not open file \"%s\" for writing. Error: %s\n", path != nullptr ? path : "", std::strerror(errno));
    return -1;
  }
  const size_t len = text != nullptr ? std::strlen(text) : 0;
  const bool ok = std::fwrite(text, 1, len, f) == len;
  // fclose comes first so the file is closed even after a short write, and its result counts
  // because buffered data may only reach the disk here.
  if (std::fclose(f) != 0 || !ok) {
    shell_error("Error writing data to file: \"%s\"\n", path);
    return -1;
  }
  return 0;
}

// Returns 0, -1, or -3 for a file that is too large; after a failure, out may hold the part read
// so far.
int read_from_file(const char* path, std::string& out) {
  out.clear();
  FILE* f = path != nullptr ? open_regular_file(path, "rb") : nullptr;
  if (f == nullptr) {
    shell_error("Could not open file \"%s\" for reading. Error: %s\n", path != nullptr ? path : "", std::strerror(errno));
    return -1;
  }
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
    // Authentication data and token files are small; a file past 16 MiB is not one of them.
    if (out.size() + n > (16u << 20)) {
      std::fclose(f);
      shell_error("Memory allocation error when trying to read data from file: %s\n", path);
      return -3;
    }
    out.append(buf, n);
  }
  // The error flag must be taken before fclose, which ends the stream.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    shell_error("Error reading file: \"%s\"\n", path);
    return -1;
  }
  if (out.empty()) {
    shell_error("No data was read from file: \"%s\"\n", path);
    return -1;
  }
  return 0;
}
