// The commands an application may send through the daemon: one table (command_table.cpp) of every
// command the client library builds, by message type, command type and opcode, with every place a
// key handle sits in it and the role of that key, whether the daemon answers or refuses it itself,
// whether the command names a session that the daemon replaces by its channel's, and how it is
// routed. What is not in the table, or does not parse as its row says, is never forwarded: a
// server picks the command it runs by the command type and opcode and reads its keys where that
// command has them, so the daemon can judge a request only when it reads it the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlin/wire_types.h"

// What the key at a position is to the command.
enum class key_role : uint8_t {
  key,           // the key the command works with
  object,        // the object a management command reads, changes, copies or deletes
  base,          // the base key of a derivation or a split
  wrapping,      // the key that wraps
  wrapped,       // the key that is wrapped
  unwrapping,    // the key that unwraps
  source,        // decrypt-and-re-encrypt: the key that decrypts
  destination,   // decrypt-and-re-encrypt: the key that encrypts again
  reencryption,  // decrypt-and-re-encrypt: the re-encryption key of a stream
};
const char* key_role_name(key_role r);

// Who deals with a command.
enum class command_handling : uint8_t {
  forward,  // routed to one server
  cluster,  // run on every server by the cluster-operation engine
  daemon,   // answered by the daemon itself (sessions, applications, login, versions)
  destroy,  // the daemon deletes a session key of the application's own or tombstones a token key
  refuse,   // refused: the daemon handles it nowhere, or cannot read what it touches
};

// How a forwarded command finds its server (a session key of the application's own that the
// command names pins it to that key's server first).
enum class command_route : uint8_t {
  balanced,   // any server, by the load balancer
  preferred,  // the preferred server (management information, searches, tokens, users)
  one_node,   // wrapping: one server that may use both keys
};

// What a command does with the HSM context its request buffer names (`ctx_ptr`). The daemon hands
// an application the contexts it allocates under numbers of its own (a context of the daemon's one
// application on a server is every local process's there): the number names the context only for
// the application it was given to, and the daemon puts the server's handle in its place.
enum class context_use : uint8_t {
  none,       // the command names no context: the field must be 0
  works_in,   // it works in one of the application's contexts (a stream's part, a generator)
  allocates,  // it allocates one (the field: a base context of the application's own, or 0)
  frees,      // it frees one of the application's contexts
};
const char* context_use_name(context_use c);

// A key position: a big-endian handle at `offset` of the command data (the bytes after the
// request buffer and its descriptors), `width` 8 or 4 bytes; or the request buffer's key field.
inline constexpr size_t kRequestBufferKeyField = ~size_t{0};
struct key_position {
  size_t offset = 0;
  uint8_t width = 8;
  key_role role = key_role::key;
};

// Every key position of one request, with the handle found there. A layout that yields more than
// kMaxKeyPositions positions does not parse: nothing is ever dropped from the list.
inline constexpr int kMaxKeyPositions = 8;
struct command_keys {
  key_position at[kMaxKeyPositions];
  uint64_t handle[kMaxKeyPositions];
  int count = 0;
};

// The command data of one request and the request buffer that describes it.
struct command_view {
  const hsm_request_buffer& rb;
  uint16_t opcode;  // as the header carries it (a DMA form with bit 7)
  const uint8_t* data;
  size_t len;
};

// Collects the key positions of a layout; false once there would be more than the list holds.
class layout_out {
 public:
  explicit layout_out(command_keys& k) : k_(k) { k_.count = 0; }
  [[nodiscard]] bool key(size_t offset, key_role role, uint8_t width = 8);
  [[nodiscard]] bool buffer_key(key_role role = key_role::key) { return key(kRequestBufferKeyField, role); }
  bool uses_buffer_key() const;
  // What the command does with the context field (a layout that reads a mode to know it).
  void context(context_use c) { ctx_ = c; }
  context_use context() const { return ctx_; }

 private:
  command_keys& k_;
  context_use ctx_ = context_use::none;
};

// A layout that reads the command's own fields (modes, lengths) to find its keys: false when the
// command does not parse exactly as the server would read it.
using layout_parser = bool (*)(const command_view& v, layout_out& out);

// A layout: a parser, or fixed positions in a command of at least `min` bytes. The request
// buffer's key field is a key position only where the layout says so; elsewhere it must be 0.
struct command_layout {
  layout_parser parse = nullptr;
  uint16_t min = 0;
  uint8_t nkeys = 0;
  struct fixed {
    uint16_t offset;
    uint8_t width;
    key_role role;
  } keys[3] = {};
  bool buffer_key = false;
  context_use ctx = context_use::none;  // a parser sets its own (layout_out::context)
};

struct command_row {
  uint8_t msg_type;       // the header's message type the library sends the command in
  uint16_t command_type;  // the request buffer's command type (its command class)
  uint16_t opcode;
  bool dma;               // the opcode with bit 7 set (the DMA form) is the same command
  const char* name;
  command_handling handling;
  bool session;           // the command names its session at command offset 12: the channel's is written there
  command_route route;
  command_layout layout;
};

// Every row, in the table's order.
std::span<const command_row> command_rows();

// The commands the daemon refuses, by family, each with the reason: every refusing row is named
// by exactly one family (by its name), and a family may name a form of a command that the table
// refuses without a row of its own (`form`). The README's "Operations left out" names every
// family; the tests hold the table, this list and the README to each other.
struct refused_family {
  const char* family;
  const char* reason;
  std::span<const char* const> rows;  // names of its refusing rows
  const char* form = nullptr;         // a refused form of a forwarded row, where it has no row
};
std::span<const refused_family> refused_families();
// The row of a triple (a DMA opcode finds a row that allows it), or null.
const command_row* find_command(uint8_t msg_type, uint16_t command_type, uint16_t opcode);

// The message type a command travels to its server in: the row's, but 'W' for the library's
// decrypt-and-re-encrypt ('q'), whose number is also that of a server's hang-recovery notice
// (113): a plain reply in kind could not be told from it. The daemon's own build of the library
// sends that command as 'W' as well.
uint8_t server_message_type(uint8_t msg_type);

// The command type a request body names (0 when the body has no request buffer).
uint16_t body_command_type(const uint8_t* body, size_t body_len);

// Every size the request declares matches the bytes that came: at most 32 descriptors of each
// kind, in order, inside the body, the inputs adding up to exactly the bytes after them, and the
// request buffer's data length equal to them. The end-to-end packet carries the first `dlen` input
// bytes and a server takes those as the command: a request that sent more than that would be read
// here over bytes no server sees.
bool request_sizes_consistent(const uint8_t* body, size_t body_len);

enum class plan_status {
  ok,                 // `row` and `keys` describe the request
  no_request_buffer,  // the body is shorter than a request buffer
  not_in_table,       // no row has this message type, command type and opcode
  refused,            // the row refuses the command
  malformed,          // the request does not parse as its row says
};

struct request_plan {
  const command_row* row = nullptr;
  hsm_request_buffer rb{};
  size_t command_at = 0;  // offset of the command data in the body
  command_keys keys;
  // The context the request names (the request buffer's field, at body offset kContextField) and
  // what the command does with it: a command that names none has 0 there, one that works in or
  // frees a context a number that is not 0.
  context_use ctx = context_use::none;
  uint64_t ctx_handle = 0;
  // The request buffer's key field names a key that the row does not read. The packet does not
  // carry the field to the server (a triple-DES extension names the key the command reads), so it
  // is no key position of a row that reads its keys in the command: there it may only repeat one
  // of them. The daemon refuses such a request once its keys are judged.
  bool key_field_unread = false;
};
inline constexpr size_t kContextField = 24;

// The number an application knows a context by, for the daemon's context id (1 to 32000), and
// back (0: no number the daemon gives out).
inline constexpr uint64_t context_number(uint16_t ctx_id) { return uint64_t{ctx_id} << 4; }
inline constexpr uint16_t context_id_of(uint64_t number) {
  return (number & 0xF) == 0 && number != 0 && (number >> 4) <= 32000 ? static_cast<uint16_t>(number >> 4) : 0;
}

// Reads a request (header and body) by the table.
plan_status plan_request(const qyv_msg_fixed& h, const uint8_t* body, size_t body_len, request_plan* out);
