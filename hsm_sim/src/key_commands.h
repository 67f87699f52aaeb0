// What the key command families (cmd_keygen.cpp, cmd_objects.cpp) share: reading the command
// records they start with, the caller, building a new object from a creation template, the
// attestations, and the reply forms. Every value is read from the command's input bytes; the
// end-to-end packet carries neither buffer descriptors nor the descriptor's key handle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "commands.h"
#include "key_store.h"
#include "orv/wire.h"

namespace hsm_sim::keys {

inline constexpr size_t kSessionHeaderSize = 20;
inline constexpr size_t kObjectHeaderSize = 12;
inline constexpr size_t kKeyGenAttestSize = 952;
inline constexpr size_t kKeyInfoForAttestSize = 336;
inline constexpr size_t kAttestationSize = 256;

// CommandHeaderWithSession: two reserved words, flags, the masked session handle, and the
// common-flags word (common_flag bits 0-7, get_new_attrs 8-11, get_nd_attrs 12, option 15).
struct SessionHeader {
  uint32_t word0 = 0;
  uint32_t word1 = 0;
  uint32_t flags = 0;
  uint32_t session = 0;
  uint32_t common = 0;
  uint8_t common_flag() const { return static_cast<uint8_t>(common & 0xFF); }
};
std::optional<SessionHeader> read_session_header(orv::WireReader& r);

// The object command (32 bytes): session header, a reserved word, the object handle.
struct ObjectCommand {
  SessionHeader h;
  uint64_t handle = 0;
};
std::optional<ObjectCommand> read_object_command(orv::WireReader& r);

// The object command at the start of a command and the caller it names, or the status to answer.
struct ObjectRequest {
  ObjectCommand cmd;
  Caller caller;
};
std::expected<ObjectRequest, uint32_t> read_object_request(NodeState& st, orv::WireReader& r);

// An Object header and the template it announces (obj_size - 12 bytes, attr_count records).
std::expected<ParsedTemplate, uint32_t> read_object_template(orv::WireReader& r);

// The reply body: a ResponseHeader with `code`, then `rest`.
Reply reply_with(uint32_t code, std::span<const uint8_t> rest = {});

// Builds the attributes, owners and lifetime of a new object from its creation template. The
// class and key type come from the command; the template may repeat them but not contradict them.
// Material and the values only the node sets (local, key-generation mechanism, KCV ...) are left
// to the caller.
struct NewObject {
  KeyObject obj;
  bool session_object = false;
};
std::expected<NewObject, uint32_t> object_from_template(NodeState& st, const Caller& c,
                                                        const ParsedTemplate& t, uint32_t object_class,
                                                        uint32_t key_type);
// The values a node sets on the objects it makes (local, sensitive and extractable history, the
// mechanism, and for AES and Triple-DES keys the KCV).
void mark_generated(KeyObject& o, uint32_t mechanism, bool local);

// The key type a secret-key template asks for, and the value length it gives or implies;
// RET_TEMPLATE_INCONSISTENT or RET_KEY_SIZE_RANGE when they do not fit together.
struct SecretShape {
  uint32_t key_type = 0;
  uint32_t length = 0;
};
std::expected<SecretShape, uint32_t> secret_shape(const ParsedTemplate& t, std::optional<uint32_t> key_type);

// Stores the public values of an asymmetric key in its attributes.
void set_public_values(KeyObject& o, const EVP_PKEY* k, std::optional<uint32_t> curve_attr);

// The 336-byte KeyInfoForAttest of an object (zeros for none).
std::vector<uint8_t> key_info_for_attest(const NodeState& st, const KeyObject* o);
// A KeyGenAttest of a generation: opcode, the two handles, the two objects' records, and the
// firmware key's signature over everything before it. RET_FUNCTION_FAILED without a firmware key.
std::expected<std::vector<uint8_t>, uint32_t> key_gen_attest(NodeState& st, uint16_t opcode,
                                                             const KeyObject* first,
                                                             const KeyObject* second);

// Lays out a reply whose outputs are: the normal output (`normal`, padded to `normal_size`), then
// zero bytes up to where a trailer starts, then `trailer` (an attestation) when given. The
// trailer sits at the end of the requested length (rlen); RET_RESULT_SIZE when it does not fit.
std::expected<std::vector<uint8_t>, uint32_t> with_trailer(const Command& c, std::vector<uint8_t> normal,
                                                           std::optional<std::vector<uint8_t>> trailer);
// The 256-byte attestation appendix: the firmware key's signature over the normal output, which
// fills the requested length less 256 bytes.
std::expected<std::vector<uint8_t>, uint32_t> with_attestation(NodeState& st, const Command& c,
                                                               std::vector<uint8_t> normal);

// A reply carrying new object handles: the node's index goes into the header's op_flags.
Reply creation_reply(const NodeState& st, std::vector<uint8_t> data);

}  // namespace hsm_sim::keys
