// Input bytes of the key commands, written from the wire format, for the simulator's own tests
// (the client library is not used here): templates and their records, and one builder per command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orv/wire.h"
#include "test_support.h"

namespace hsm_sim::test {

// Template records.
inline Bytes rec(uint32_t type, std::span<const uint8_t> value) {
  // Type, length, value, with no padding: a 2-byte value makes a 10-byte record.
  Bytes b;
  orv::WireWriter(b).u32be(type).u32be(static_cast<uint32_t>(value.size())).bytes(value);
  return b;
}
// The string's bytes only, without a terminating zero.
inline Bytes rec(uint32_t type, const std::string& s) {
  return rec(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Integers travel as decimal text ending in a newline, so 4 becomes the two bytes "4\n" and not a
// binary word.
inline Bytes rec_int(uint32_t type, uint32_t v) { return rec(type, std::to_string(v) + "\n"); }
// The character '1' or '0' followed by a zero byte, always 2 bytes long.
inline Bytes rec_bool(uint32_t type, bool v) { return rec(type, Bytes{static_cast<uint8_t>(v ? '1' : '0'), 0}); }
// No count is written, so the number of ids follows from the record's length: two ids give a value
// of 8 + 4 = 12 bytes.
inline Bytes rec_users(std::vector<uint16_t> ids) {
  Bytes v = {'u', 's', 'e', 'r', 's', ':', 0, 0};
  orv::WireWriter w(v);
  for (uint16_t id : ids) w.u16be(id);
  return rec(0x80000000, v);
}

// The count and the bytes must stay in step, so records go in through add, one record per call.
struct Tmpl {
  Bytes bytes;
  uint32_t count = 0;
  Tmpl& add(const Bytes& r) {
    bytes.insert(bytes.end(), r.begin(), r.end());
    ++count;
    return *this;
  }
  // The Object header, then the records.
  Bytes object() const {
    // The last header word is the size including these 12 header bytes, so 30 bytes of records are
    // announced as 42.
    Bytes b;
    orv::WireWriter(b).u32be(0).u32be(count).u32be(static_cast<uint32_t>(bytes.size() + 12)).bytes(bytes);
    return b;
  }
};

// A secret-key template: class 4, key type, token, value length (0: none), label, and the usage
// flags a generated key needs to be derived from and read back.
inline Tmpl secret_template(uint32_t key_type, uint32_t value_len, bool token, const std::string& label = "",
                            bool sensitive = true) {
  // A zero value length or an empty label leaves the record out altogether instead of sending an
  // empty one.
  Tmpl t;
  t.add(rec_int(0x0, 4)).add(rec_int(0x100, key_type)).add(rec_int(0x1, token ? 1 : 0));
  if (value_len) t.add(rec_int(0x161, value_len));
  if (!label.empty()) t.add(rec(0x3, label));
  t.add(rec_bool(0x10C, true)).add(rec_bool(0x103, sensitive)).add(rec_bool(0x162, true));
  return t;
}

// CommandHeaderWithSession.
inline Bytes session_cmd(uint32_t session, uint32_t word0 = 0, uint32_t word1 = 0, uint32_t flags = 0,
                         uint32_t common = 0) {
  // Five words, 20 bytes. Only the low 30 bits of the session are sent, so 0xC0000001 goes out as
  // 1.
  Bytes b;
  orv::WireWriter(b).u32be(word0).u32be(word1).u32be(flags).u32be(session & 0x3FFFFFFF).u32be(common);
  return b;
}

// The object command: session header, reserved word, handle.
inline Bytes object_cmd(uint32_t session, uint64_t handle, uint32_t flags = 0, uint32_t common = 0) {
  // Adds 12 bytes to the session header, which puts the 64-bit handle at offset 24.
  Bytes b = session_cmd(session, 0, 0, flags, common);
  orv::WireWriter(b).u32be(0).u64be(handle);
  return b;
}

inline std::vector<Bytes> generate_key_inputs(uint32_t session, uint32_t mech, const Tmpl& t) {
  Bytes c = session_cmd(session, 0, 0, 0, 4u << 8);
  orv::WireWriter(c).u32be(mech);
  return {c, t.object()};
}

// The public template must come before the private one; the two have the same form, so only their
// order tells them apart.
inline std::vector<Bytes> generate_pair_inputs(uint32_t session, uint32_t mech, const Tmpl& pub, const Tmpl& priv) {
  Bytes c = session_cmd(session, 0, 0, 0, 4u << 8);
  orv::WireWriter(c).u32be(mech).u16be(0).u16be(0);
  return {c, pub.object(), priv.object()};
}

// The value's length travels in a buffer of its own, between the template and the value.
inline std::vector<Bytes> create_object_inputs(uint32_t session, const Tmpl& t, const Bytes& value) {
  Bytes len;
  orv::WireWriter(len).u32be(static_cast<uint32_t>(value.size()));
  return {session_cmd(session, 0, 0, 0, 4u << 8), t.object(), len, value};
}

// The opcode only selects how the start position is written. Opcode 205 takes its low 32 bits in
// the first word; others take the high half, then the low half. A start of 0x100000002 becomes 2
// and 0 for 205, and 1 and 2 otherwise.
inline std::vector<Bytes> find_inputs(uint32_t session, uint16_t opcode, uint64_t start, const Tmpl& t) {
  Bytes c = opcode == 205 ? session_cmd(session, static_cast<uint32_t>(start), 0)
                          : session_cmd(session, static_cast<uint32_t>(start >> 32), static_cast<uint32_t>(start));
  return {c, t.object()};
}

inline Bytes get_attribute_input(uint32_t session, uint64_t handle, uint32_t type) {
  Bytes b = object_cmd(session, handle, 0, 4u << 8);
  orv::WireWriter(b).u32be(type).u32be(0);
  return b;
}

// Sends bare records: the count and size go in a separate buffer, and the size leaves out the 12
// header bytes that object() would count.
inline std::vector<Bytes> set_attribute_inputs(uint32_t session, uint64_t handle, const Tmpl& t) {
  Bytes sizes;
  orv::WireWriter(sizes).u32be(t.count).u32be(static_cast<uint32_t>(t.bytes.size()));
  return {object_cmd(session, handle), sizes, t.bytes};
}

// The parameter buffer of a derivation: header, then TLV records.
inline Bytes kdf_params(uint64_t counter_bits, uint32_t mode, uint64_t l_bits,
                        const std::vector<std::pair<uint32_t, Bytes>>& tlvs) {
  Bytes b;
  orv::WireWriter w(b);
  // The zero runs keep the fields at fixed offsets: counter width at 8, mode at 16, output length
  // at 24. The records start at 32.
  w.u8(1).zeros(7).u64be(counter_bits).u32be(mode).u8(1).zeros(3).u64be(l_bits);
  for (const auto& [type, v] : tlvs) w.u32be(type).u32be(static_cast<uint32_t>(v.size())).bytes(v);
  return b;
}

inline std::vector<Bytes> derive_inputs(uint32_t session, uint32_t prf, uint64_t base, const Bytes& params,
                                        const Tmpl& t) {
  Bytes c = session_cmd(session);
  // The size written here must be that of the parameter buffer sent next, so both are taken from
  // the same object.
  orv::WireWriter(c).u32be(prf).u64be(base).u32be(static_cast<uint32_t>(params.size())).u32be(0);
  return {c, params, t.object()};
}

// Password and salt each follow their own length, and the iteration count closes the buffer. A
// 3-byte password and an 8-byte salt give 4 + 3 + 4 + 8 + 4 = 23 bytes.
inline std::vector<Bytes> pbe_inputs(uint32_t session, uint32_t mech, const std::string& pw, const Bytes& salt,
                                     uint32_t iterations, const Tmpl& t) {
  Bytes c = session_cmd(session);
  orv::WireWriter(c).u32be(mech);
  Bytes b;
  orv::WireWriter w(b);
  w.u32be(static_cast<uint32_t>(pw.size())).raw(pw.data(), pw.size());
  w.u32be(static_cast<uint32_t>(salt.size())).bytes(salt).u32be(iterations);
  return {c, b, t.object()};
}

// Only the low 27 bits of the handle are sent. Unlike rec_users, this list carries a count, in a
// single byte, so it can describe at most 255 users.
inline Bytes share_input(uint32_t session, uint64_t handle, bool share, const std::vector<uint16_t>& users) {
  Bytes b = object_cmd(session, handle & 0x7FFFFFF, 0, share ? 1 : 0);
  const std::string tag = "users:";
  orv::WireWriter w(b);
  w.raw(tag.data(), tag.size()).u8(0).u8(0).u8(static_cast<uint8_t>(users.size()));
  for (uint16_t u : users) w.u16be(u);
  return b;
}

inline Bytes split_input(uint32_t session, uint64_t base, uint32_t parts) {
  Bytes b = session_cmd(session, 0, 0, 0, 4u << 8);
  orv::WireWriter(b).u32be(0).u32be(parts).u64be(base);
  // The fields end after 36 bytes; zeros fill the rest of the fixed 448-byte input.
  b.resize(448, 0);
  return b;
}

}  // namespace hsm_sim::test
