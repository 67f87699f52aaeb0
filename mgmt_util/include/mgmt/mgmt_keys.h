// Key commands of the shell: key listings with the partition's key-handle digest (findAllKeys),
// key information (getKeyInfo), the key-difference map over the servers (getKeyDiffMap), copying
// a key between servers as a masked object (syncKey), the partition's fixed key (storeFixedKey),
// and the attribute and sharing commands (getAttribute, setAttribute, listAttributes, shareKey).
//
// Per-server functions take the server first and return 0, a negative shell code
// (result_to_string) or an HSM or library code; each sets cmd_ctx to its server right before its
// library call. Actions take the parser's values record, print their outcome and return 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_server.h"

// Handles per listing request, and the flag bits of a listed key.
constexpr uint32_t kKeyChunk = 900;
constexpr uint8_t kKeyFlagSession = 0x01;  // shown as t; a difference map skips these keys
constexpr uint8_t kKeyFlagShared = 0x02;   // s
constexpr uint8_t kKeyFlagOwned = 0x04;    // o
// A key deleted on the cluster (a tombstone, until every server has removed it): shown as d, and
// left out of a difference map as session keys are.
constexpr uint8_t kKeyFlagTombstoned = 0x08;
// The largest reply the request path carries: sizes a reply asks the shell to allocate are taken
// only up to this.
constexpr uint32_t kMgmtMaxReply = 0xFFFF;
// Room for one masked key.
constexpr uint32_t kMaskedKeyRoom = 6000;

int32_t findAllKeysCommand(mgmt_server* server, uint16_t user, const char* path);
int32_t findAllKeysWithHashCommand(mgmt_server* server, uint16_t user, const char* path);
int32_t do_findallkeys(mgmt_server* server, uint16_t user, const char* path, bool digest);
int32_t getKeyHashCommand(mgmt_server* server, uint32_t hash_type, uint8_t* hash);
void logExtraKeyInfo(uint8_t flags, FILE* out);
int32_t getKeyInfoCommand(mgmt_server* server, uint64_t key, uint32_t* sessions, uint8_t* session_count,
                          uint16_t* users, uint8_t* user_count, uint8_t* m_value);
// The server's keys without session keys into its key list (allocated when missing); the count
// is stored even on failure.
int32_t get_node_keys(mgmt_server* server, uint16_t user, uint64_t* list, int32_t* count);
int32_t dump_key_sync_info(mgmt_server* source, uint16_t user, const char* path);
int32_t dump_key_sync_info_for_kh(mgmt_server* source, uint64_t key, uint16_t user, const char* path);
int32_t do_extractObject(mgmt_server* server, uint64_t handle, uint8_t* out, uint32_t* len, uint32_t type);
int32_t do_insertObject(mgmt_server* server, uint64_t* handle, const uint8_t* object, uint32_t len, uint32_t type);
int32_t extractMaskedKeyObject(mgmt_server* server, uint64_t handle, uint8_t* out, uint32_t* len);
int32_t insertMaskedKeyObject(mgmt_server* server, uint64_t* handle, const uint8_t* object, uint32_t len);
int32_t extractMaskedKeyObjectWithUserInfo(mgmt_server* server, uint64_t key, uint8_t* out, uint32_t* len);
int32_t insertMaskedKeyObjectWithUserInfo(mgmt_server* server, uint64_t* key, const uint8_t* object, uint32_t len);
int32_t key_sync_by_node(mgmt_server* source, mgmt_server* destination, uint64_t key);
int32_t store_fixed_key(mgmt_server* server, const char* path);
int32_t store_fixed_key_on_all_nodes(const char* path);

int32_t findallkeys_end_cmd_func(libcommand_args* values);
int32_t getkeyinfo_end_func(libcommand_args* values);
int32_t global_getkeydiffmap_end_func(libcommand_args* values);
int32_t server_getkeydiffmap_end_func(libcommand_args* values);
int32_t synckey_cmd_end_func(libcommand_args* values);
int32_t storefixedkey_end_cmd_func(libcommand_args* values);

// Attributes and sharing.
// The template buffer of a wrap or unwrap template: reserved word, count, total length (12 plus
// the attribute bytes), then the attributes; at most 4096 attribute bytes.
constexpr uint32_t kTemplateBuffer = 4108;
int32_t shareKeyCommand(mgmt_server* server, uint64_t key, uint8_t share, const uint16_t* users, uint8_t count);
int32_t setAttributeCommand(mgmt_server* server, uint64_t key, uint32_t type, const uint8_t* value, uint32_t len);
// One attribute, or every attribute for 512: *value is a new zero-filled buffer of *len + 1 bytes
// (freed by the caller with std::free).
int32_t getAttributeCommand(mgmt_server* server, uint64_t key, uint32_t type, uint8_t** value, uint32_t* len);
// The bytes setAttribute sends for the typed text: 0, or 0x40000206 / 0x4000020F / 0x40000101.
int32_t getAttributeValue(uint32_t type, const char* text, std::vector<uint8_t>* value);
// The template buffer of an attribute file (empty on failure).
std::vector<uint8_t> read_template_file(const char* path);
void dumpAttribute(FILE* out, const uint8_t* value, uint32_t len, const char* name);
void dumpTemplate(FILE* out, const char* name, const uint8_t* tmpl, uint32_t len);

int32_t setattribute_cmd_end_func(libcommand_args* values);
int32_t getattribute_cmd_end_func(libcommand_args* values);
int32_t listattributes_cmd_end_func(libcommand_args* values);
int32_t sharekey_cmd_end_func(libcommand_args* values);
