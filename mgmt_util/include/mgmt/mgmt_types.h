// Shared pieces of the management shell: the transport result codes and their texts, byte
// buffers that wipe themselves, the shell's clock, and small helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orv/cleansing.h"
#include "orv/text.h"  // t7fips_const_time_strncmp
#include "vorlin/vorlin_result.h"

// Result codes of the shell's server link; every function of the link returns a byte count, 0,
// one of these, or a positive HSM or library result code.
enum mgmt_result : int32_t {
  MGMT_OK = 0,
  MGMT_ERR_INVALID = -1,    // invalid argument, failed connect, short write, invalid reply
  MGMT_ERR_CONN_LOST = -2,  // peer closed, socket-level failure, or server not connected
  MGMT_ERR_NOMEM = -3,      // memory or context allocation failure
  MGMT_ERR_TIMEOUT = -4,
  MGMT_ERR_SSL_SETUP = -5,  // TLS could not be attached; an end-to-end step could not be taken
  MGMT_ERR_SSL_WRITE = -7,
  MGMT_ERR_SSL_READ = -8,
  MGMT_ERR_WAIT = -10,  // waiting for input failed
  // A password-bearing request for a server without its end-to-end channel, which the
  // configuration does not put in unencrypted mode: nothing was sent.
  MGMT_ERR_NO_CHANNEL = -11,
};

// The text of a shell result: the link's own texts for its negative codes, else the client API
// library's text of the code.
const char* result_to_string(int32_t code);

// The IPv4 address of a dotted text as inet_addr gives it (network byte order); no name
// resolution.
uint32_t hostname_to_ip(const char* text);

// Removes trailing spaces, tabs, carriage returns and line feeds in place.
void trim(std::string& text);

// A set of a fixed number of bits, held in 32-bit words. bitmap_init gives null when the set
// cannot be allocated; bitmap_get answers 0 and bitmap_set does nothing for an index outside the
// set; bitmap_reset clears every bit; bitmap_t_free takes null too.
struct bitmap_t {
  uint32_t bits = 0;
  std::unique_ptr<uint32_t[]> words;
};
bitmap_t* bitmap_init(uint32_t bits);
int bitmap_get(const bitmap_t* map, uint32_t index);
void bitmap_set(bitmap_t* map, uint32_t index);
void bitmap_reset(bitmap_t* map);
void bitmap_t_free(bitmap_t* map);

// Every reply, request and packet buffer of the shell wipes itself when freed (replies carry the
// partition's password-encryption key, login data and key material).
using WipedBytes = orv::CleansedBytes;

// The shell's clock in microseconds: the monotonic clock, unless a test installs its own. Keep-
// alive idleness and silence are measured on it.
using mgmt_clock_fn = int64_t (*)();
int64_t mgmt_now_us();
// Installs fn (null: the monotonic clock again); returns the previous one.
mgmt_clock_fn mgmt_set_clock(mgmt_clock_fn fn);
