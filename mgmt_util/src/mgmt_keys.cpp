// Key listings and digests, key information, the key-difference map, key synchronisation and the
// partition's fixed key.
#include "mgmt/mgmt_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_commands.h"
#include "mgmt/mgmt_request.h"
#include "mgmt_internal.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_objects.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;

namespace {

constexpr uint32_t kResultMore = 183;  // more keys than this reply carries: success
constexpr uint32_t kDigestSha256 = 3;
constexpr uint32_t kFixedKeyShare = 31;
constexpr uint8_t kFixedKeyShareType = 3;
constexpr uint32_t kCertHsm = 2;
constexpr uint32_t kCertRoom = 4096;
constexpr uint32_t kRsaEncryptFailed = 173;

// A null entry counts as not connected, so callers may pass a table slot directly. The flag is
// atomic and is read afresh on each call.
bool connected(const mgmt_server* s) { return s != nullptr && s->connected.load() != 0; }

// A listing reply can succeed with two codes: 0 means the list is complete, kResultMore means
// there is more to fetch. The paging loops need the code itself as well, to decide whether to go
// on.
bool listing_ok(uint32_t rc) { return rc == 0 || rc == kResultMore; }

struct FileCloser {
  // stdout can sit in a File like an opened file, because the closer leaves it open. Code that
  // picks between the two then needs no separate clean-up path.
  void operator()(FILE* f) const {
    if (f != nullptr && f != stdout) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The number of keys of the user on the server (a request without buffers).
uint32_t count_keys(mgmt_server* s, uint16_t user, uint32_t* count) {
  *count = 0;
  // The requests in these functions are preceded by set_cmd_ctx for the same server whose session
  // they use; keep the pair together when adding a request.
  set_cmd_ctx(s);
  return Vqx2FindAllKeysFromIndexAsCount(s->api_session, 0, user, nullptr, nullptr, count);
}

// One chunk of at most kKeyChunk handles from `start`.
uint32_t fetch_chunk(mgmt_server* s, uint16_t user, uint32_t start, uint32_t want, uint64_t* handles,
                     uint8_t* flags, uint32_t* got) {
  *got = want;
  set_cmd_ctx(s);
  // got goes in as the number of keys wanted and comes out as the number the reply reports.
  // Callers cap it at kKeyChunk before they index their buffers with it.
  return Vqx2FindAllKeysFromIndexAsCount(s->api_session, start, user, handles, flags, got);
}

// The server's key list (allocated when missing): null when memory ran out.
uint64_t* key_list_of(mgmt_server* s) {
  // The list is allocated on first use and stays with the server, so later commands reuse it. Its
  // room is kMgmtKeyListSize handles, the bound get_node_keys works to.
  if (s->key_list == nullptr) {
    s->key_list = static_cast<uint64_t*>(std::calloc(kMgmtKeyListSize, sizeof(uint64_t)));
  }
  return s->key_list;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// findAllKeys

void logExtraKeyInfo(uint8_t flags, FILE* out) {
  // Flags of 0 print nothing, not even brackets. An owned and shared key prints "(o,s)": after 'o'
  // the shared bit is still left, so a comma follows; after 's' nothing is left and the bracket
  // closes.
  if (flags == 0) return;
  std::fputc('(', out);
  uint32_t left = flags;
  // The order of this table fixes the order of the letters in the output, whatever the bit values
  // are.
  const struct {
    uint8_t bit;
    char letter;
  } kLetters[] = {{kKeyFlagOwned, 'o'}, {kKeyFlagSession, 't'}, {kKeyFlagShared, 's'}, {kKeyFlagTombstoned, 'd'}};
  for (const auto& l : kLetters) {
    if ((left & l.bit) == 0) continue;
    left &= ~uint32_t{l.bit};
    std::fputc(l.letter, out);
    if (left != 0) std::fputc(',', out);
  }
  std::fputc(')', out);
}

int32_t getKeyHashCommand(mgmt_server* server, uint32_t hash_type, uint8_t* hash) {
  // The caller's buffer must be large enough for the digest of hash_type, since no length is
  // passed along; do_findallkeys pairs kDigestSha256 with 32 bytes.
  if (hash == nullptr) {
    shell_error("getKeyHash failed: invalid inputs, 'hash' is NULL\n");
    return MGMT_ERR_INVALID;
  }
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2GetPartnKeyHandlesHash(server->api_session, hash_type, hash);
  if (rc != 0) shell_error("getKeyHash failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
  return static_cast<int32_t>(rc);
}

// Asks for the key count first, then fetches and prints the handles chunk by chunk, and last adds
// the digest if wanted. A null path prints to stdout. Chunks already written stay in the output
// when a later one fails, and the error code is returned.
int32_t do_findallkeys(mgmt_server* server, uint16_t user, const char* path, bool digest) {
  File out(stdout);
  if (path != nullptr) {
    // Append mode lets the runs for several servers collect in one file; findallkeys_end_cmd_func
    // removes the old file beforehand.
    out.reset(std::fopen(path, "a"));
    if (!out) {
      shell_error("findAllKeys failed: cannot open file '%s', %s\n", path, std::strerror(errno));
      return MGMT_ERR_INVALID;
    }
  }
  uint32_t total = 0;
  uint32_t rc = count_keys(server, user, &total);
  if (!listing_ok(rc)) {
    shell_error("findAllKeys failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  std::fprintf(out.get(), "Keys on server %d(%s):\n", server->index, server_name(server));
  std::fprintf(out.get(), "Number of keys found %d\n", static_cast<int32_t>(total));
  // An empty list ends here, so no digest is requested or printed for it.
  if (total == 0) return 0;
  std::vector<uint64_t> handles;
  std::vector<uint8_t> flags;
  try {
    // The two buffers run in parallel, flags[i] belonging to handles[i], and are reused for each
    // chunk, so memory use does not grow with the number of keys.
    handles.resize(kKeyChunk);
    flags.resize(kKeyChunk);
  } catch (const std::bad_alloc&) {
    shell_error("findAllKeys failed: memory allocation failure\n");
    return MGMT_ERR_NOMEM;
  }
  uint32_t fetched = 0;
  rc = 0;
  // fetched is both the progress and the next start index. With a chunk size of 100 and 250 keys,
  // the requests would start at 0, 100 and 200 and ask for 100, 100 and 50.
  while (fetched < total) {
    uint32_t got = 0;
    rc = fetch_chunk(server, user, fetched, std::min(total - fetched, kKeyChunk), handles.data(), flags.data(), &got);
    // A reply with no keys must end the loop even when its code is a success: fetched would not
    // advance and the same request would repeat forever.
    if (!listing_ok(rc) || got == 0) break;
    got = std::min(got, kKeyChunk);  // never past the chunk, whatever the reply claims
    std::fprintf(out.get(), "number of keys matched from start index %d::%d\n", static_cast<int32_t>(fetched),
                 static_cast<int32_t>(got));
    for (uint32_t i = 0; i < got; ++i) {
      if (i != 0) std::fputc(',', out.get());
      std::fprintf(out.get(), "%llu", static_cast<unsigned long long>(handles[i]));
      logExtraKeyInfo(flags[i], out.get());
    }
    std::fputc('\n', out.get());
    fetched += got;
    // A plain 0 says the list is complete, even if fewer keys came than were counted, as when keys
    // disappear between the count and the fetch.
    if (rc == 0) break;
  }
  // The loop may end on kResultMore once the counted total is reached. That is a success and must
  // not reach the caller as an error.
  if (rc == kResultMore) rc = 0;
  if (rc != 0) {
    shell_error("findAllKeys failed %s\n", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  if (!digest) return 0;
  // SHA-256 gives 32 bytes, printed below as 64 hex digits.
  uint8_t hash[32] = {};
  const int32_t hrc = getKeyHashCommand(server, kDigestSha256, hash);
  if (hrc == 0) {
    std::fprintf(out.get(), "Key Hash:\n0x");
    for (uint8_t b : hash) std::fprintf(out.get(), "%02x", b);
    std::fputc('\n', out.get());
  }
  std::fputc('\n', out.get());
  // A failed digest request fails the whole command, although the key list has been printed by
  // then.
  return hrc;
}

int32_t findAllKeysCommand(mgmt_server* server, uint16_t user, const char* path) {
  return do_findallkeys(server, user, path, false);
}

int32_t findAllKeysWithHashCommand(mgmt_server* server, uint16_t user, const char* path) {
  return do_findallkeys(server, user, path, true);
}

// Works on the current server if there is one, otherwise on each server in the table. The outcome
// is handed to note_result, while the return value is 0 either way.
int32_t findallkeys_end_cmd_func(libcommand_args* values) {
  uint32_t user = 0, digest = 0;
  libcommand_uint32val(values, 1, &user);
  libcommand_uint32val(values, 4, &digest);
  const char* path = libcommand_string(values, 3);
  // Removing the file once, before the first server, gives a fresh listing although do_findallkeys
  // appends. Doing it per server would keep only the last server's keys.
  if (path != nullptr) std::remove(path);
  const auto list = [&](mgmt_server* s) {
    return digest != 0 ? findAllKeysWithHashCommand(s, static_cast<uint16_t>(user), path)
                       : findAllKeysCommand(s, static_cast<uint16_t>(user), path);
  };
  if (mgmt_server* s = current_server()) {
    if (note_result(list(s)) == 0) std::printf("findAllKeys success\n");
    return 0;
  }
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    // An unconnected server is recorded as a failure, but the remaining servers are still listed.
    if (!connected(s)) {
      shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    if (note_result(list(s)) == 0) std::printf("findAllKeys success on server %d(%s)\n", s->index, server_name(s));
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// getKeyInfo

int32_t getKeyInfoCommand(mgmt_server* server, uint64_t key, uint32_t* sessions, uint8_t* session_count,
                          uint16_t* users, uint8_t* user_count, uint8_t* m_value) {
  if (server == nullptr) {
    shell_error("getKeyInfo failed: Invalid Server\n");
    return MGMT_ERR_INVALID;
  }
  set_cmd_ctx(server);
  // The two count arguments carry the room of their arrays into the request and the reported
  // numbers out of it, so they must be set before each call.
  const uint32_t rc =
      Vqx2GetKeyInfo(server->api_session, key, sessions, session_count, users, user_count, m_value, nullptr);
  if (rc != 0) {
    shell_error("getKeyInfo failed on server %d(%s): %s\n", server->index, server_name(server),
                result_to_string(static_cast<int32_t>(rc)));
  }
  return static_cast<int32_t>(rc);
}

namespace {

// Room for session ids and for user ids in one request. It is a uint8_t because the counts are
// passed in that type.
constexpr uint8_t kInfoRoom = 8;

// ns and nu are the counts as reported and may exceed the arrays, so the loops stop at kInfoRoom
// while the printed totals do not. With ns 12, the heading says 12 sessions and 8 ids follow.
void print_key_info(FILE* out, const mgmt_server* s, const uint32_t* sessions, uint8_t ns, const uint16_t* users,
                    uint8_t nu, uint8_t m) {
  std::fprintf(out, "Key Info on server %d(%s):\n", s->index, server_name(s));
  // A key with no sessions attached is shown as a token key; one or more sessions make it a
  // session key.
  if (ns != 0) {
    std::fprintf(out, "\n\tSession Key, shared by following %d session(s):\n", ns);
    for (uint8_t i = 0; i < std::min(ns, kInfoRoom); ++i) std::fprintf(out, "\n\t\t 0x%x", sessions[i]);
  } else {
    std::fprintf(out, "\n\tToken/Flash Key,");
  }
  std::fprintf(out, "\n");
  // The first user is the owner and the rest share the key. With nu 3, users[0] is printed as
  // owner, then "2 user(s)" with users[1] and users[2].
  if (nu != 0) {
    std::fprintf(out, "\n\tOwned by user %d\n", users[0]);
    if (nu > 1) {
      std::fprintf(out, "\n\talso, shared to following %d user(s):\n", nu - 1);
      for (uint8_t i = 1; i < std::min(nu, kInfoRoom); ++i) std::fprintf(out, "\n\t\t %d", users[i]);
    }
  } else {
    std::fprintf(out, "\n\tAlso, global Key, accessible by all users");
  }
  if (m > 1) std::fprintf(out, "\n\t %d Users need to approve to use/manage this key", m);
  // M is the number of approvals needed and N the number of users of the key. With m 3 and nu 2
  // the approvals can't be gathered, hence the warning.
  if (nu < m) std::fprintf(out, "\n\t This key is unusable as M > N. Better delete this.");
  std::fprintf(out, "\n");
}

}  // namespace

int32_t getkeyinfo_end_func(libcommand_args* values) {
  uint64_t key = 0;
  libcommand_uint64val(values, 2, &key);
  const char* path = libcommand_string(values, 3);
  File out(stdout);
  if (path != nullptr) {
    // The file is opened once, before any server is asked, so "w" replaces old contents and yet
    // the servers all write to the same stream one after another.
    out.reset(std::fopen(path, "w"));
    if (!out) {
      shell_error("getKeyInfo failed: Unable to open file %s\n", path);
      note_result(-1);
      return 0;
    }
  }
  const auto one = [&](mgmt_server* s) {
    // These are set up anew for each server: the previous reply has overwritten the counts, and
    // they must again state the full room before the next request.
    uint32_t sessions[kInfoRoom] = {};
    uint16_t users[kInfoRoom] = {};
    uint8_t ns = kInfoRoom, nu = kInfoRoom, m = 0;
    if (note_result(getKeyInfoCommand(s, key, sessions, &ns, users, &nu, &m)) == 0)
      print_key_info(out.get(), s, sessions, ns, users, nu, m);
  };
  if (mgmt_server* s = current_server()) {
    one(s);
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
    one(s);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// getKeyDiffMap

int32_t get_node_keys(mgmt_server* server, uint16_t user, uint64_t* list, int32_t* count) {
  *count = 0;
  // The caller's list must hold kMgmtKeyListSize handles. The count is already 0 here, so an early
  // return leaves the caller with an empty list.
  uint32_t total = 0;
  uint32_t rc = count_keys(server, user, &total);
  if (!listing_ok(rc)) {
    shell_error("findAllKeys failed on server %d(%s): %s\n", server->index, server_name(server),
                result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  if (total == 0) return 0;
  // Too many keys are refused instead of cut off: a shortened list would make keys look absent
  // from this server in the difference map.
  if (total > kMgmtKeyListSize) {
    shell_error("findAllKeys failed: unable to handle %d of keys\n", static_cast<int32_t>(total));
    return MGMT_ERR_INVALID;
  }
  std::vector<uint64_t> handles;
  std::vector<uint8_t> flags;
  try {
    handles.resize(kKeyChunk);
    flags.resize(kKeyChunk);
  } catch (const std::bad_alloc&) {
    shell_error("findAllKeys failed: memory allocation failure\n");
    return MGMT_ERR_NOMEM;
  }
  uint32_t fetched = 0, kept = 0;
  rc = 0;
  while (fetched < total) {
    uint32_t got = 0;
    rc = fetch_chunk(server, user, fetched, std::min(total - fetched, kKeyChunk), handles.data(), flags.data(), &got);
    if (!listing_ok(rc) || got == 0) break;
    got = std::min(got, kKeyChunk);
    // The second bound protects the list even if the replies carry more keys than were first
    // counted.
    for (uint32_t i = 0; i < got && kept < kMgmtKeyListSize; ++i) {
      // Session and tombstoned keys are dropped, so the map compares only the others. If the
      // middle one of three keys is a session key, the list holds the first and third, with kept 2
      // and got 3.
      if ((flags[i] & (kKeyFlagSession | kKeyFlagTombstoned)) == 0) list[kept++] = handles[i];
    }
    // The start index counts keys on the server, dropped ones included. Advancing by kept instead
    // would fetch some keys twice.
    fetched += got;
    if (rc == 0) break;
  }
  *count = static_cast<int32_t>(kept);
  // The count has been stored before the error check, so after a failure midway the list and count
  // still describe the keys kept up to then.
  if (rc == kResultMore) rc = 0;
  if (rc != 0) {
    shell_error("findAllKeys failed on server %d(%s): %s\n", server->index, server_name(server),
                result_to_string(static_cast<int32_t>(rc)));
  }
  return static_cast<int32_t>(rc);
}

namespace {

// Collects the keys of one server into its key list.
int32_t collect(mgmt_server* s, uint16_t user) {
  // The list belongs to the server and is overwritten by each collection, so lists built from it
  // must be made afterwards.
  uint64_t* list = key_list_of(s);
  if (list == nullptr) {
    shell_error("getKeyDiffMap failed: memory allocation failure\n");
    return MGMT_ERR_NOMEM;
  }
  s->key_count = 0;
  return get_node_keys(s, user, list, &s->key_count);
}

// The sorted key lists of every server of the table, by index, for look-ups in O(log n).
struct SortedLists {
  std::vector<std::pair<const mgmt_server*, std::vector<uint64_t>>> lists;
  // Run this after the servers have been collected, and once per object, since it appends. It
  // sorts copies: the servers' own lists keep their order, which is the order dump_key_sync_info
  // prints in.
  void build() {
    for (int i = 0; i < kMgmtMaxServers; ++i) {
      const mgmt_server* s = qyv_servers[i];
      if (s == nullptr) continue;
      std::vector<uint64_t> v;
      // A server without a key list gets an empty entry, so no key is shown as present on it.
      if (s->key_list != nullptr) v.assign(s->key_list, s->key_list + s->key_count);
      std::sort(v.begin(), v.end());
      lists.emplace_back(s, std::move(v));
    }
  }
  void print_line(FILE* out, uint64_t key) const {
    std::fprintf(out, "%lu\t\t", static_cast<unsigned long>(key));
    for (const auto& [s, v] : lists) {
      // binary_search relies on the sorting done in build. Node ids come out in table order, with
      // a comma after each: a key held by nodes 0 and 2 prints "0,2,".
      if (std::binary_search(v.begin(), v.end(), key)) std::fprintf(out, "%d,", static_cast<int32_t>(s->node_id));
    }
    std::fputc('\n', out);
  }
};

// A failure is told through rc along with an empty File, so callers must check rc before writing.
// An existing file is added to, not replaced.
File open_map_output(const char* path, int32_t* rc) {
  *rc = 0;
  if (path == nullptr) return File(stdout);
  File f(std::fopen(path, "a"));
  if (!f) {
    shell_error("getKeyDiffMap failed: unable to open file '%s': %s\n", path, std::strerror(errno));
    *rc = MGMT_ERR_INVALID;
  }
  return f;
}

}  // namespace

int32_t dump_key_sync_info(mgmt_server* source, uint16_t user, const char* path) {
  int32_t rc = 0;
  File out = open_map_output(path, &rc);
  if (rc != 0) return rc;
  // The source must be in this table, because this loop is what fills its key list. A failure on
  // one server ends the command before any of the map is written, since a missing list would read
  // as missing keys.
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    if (mgmt_server* s = qyv_servers[i]; s != nullptr) {
      if ((rc = collect(s, user)) != 0) return rc;
    }
  }
  // This count goes to the terminal even when the map itself goes to a file.
  std::printf("Number of keys found %d\n", source->key_count);
  std::fprintf(out.get(), "Key Handle\tSynced On\n");
  SortedLists sorted;
  sorted.build();
  // Only keys held by the source get a line; a key that exists solely on another server does not
  // show up.
  for (int32_t k = 0; k < source->key_count; ++k) sorted.print_line(out.get(), source->key_list[k]);
  return 0;
}

int32_t dump_key_sync_info_for_kh(mgmt_server* source, uint64_t key, uint16_t user, const char* path) {
  int32_t rc = 0;
  File out = open_map_output(path, &rc);
  if (rc != 0) return rc;
  // The source is collected first, so that a key it lacks is reported without asking the other
  // servers.
  if ((rc = collect(source, user)) != 0) return rc;
  const uint64_t* first = source->key_list;
  // A linear search, because the server's list is in the order it was received, not sorted.
  if (std::find(first, first + source->key_count, key) == first + source->key_count) {
    shell_error("Given key %lu doesn't exist on the source node\n", static_cast<unsigned long>(key));
    return 0;
  }
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    // The source was collected above; asking it again would only repeat the requests.
    if (s == nullptr || s == source) continue;
    if ((rc = collect(s, user)) != 0) return rc;
  }
  std::fprintf(out.get(), "Key Handle\tSynced On\n");
  SortedLists sorted;
  sorted.build();
  sorted.print_line(out.get(), key);
  return 0;
}

namespace {

void key_diff_map(mgmt_server* source, uint32_t user, uint64_t key, const char* path) {
  // Key 0 selects the map of all keys of the source; another value limits it to that one key.
  if (key == 0) {
    dump_key_sync_info(source, static_cast<uint16_t>(user), path);
  } else {
    dump_key_sync_info_for_kh(source, key, static_cast<uint16_t>(user), path);
  }
}

}  // namespace

int32_t global_getkeydiffmap_end_func(libcommand_args* values) {
  uint32_t id = 0, user = 0;
  uint64_t key = 0;
  libcommand_uint32val(values, 1, &id);
  libcommand_uint32val(values, 2, &user);
  libcommand_uint64val(values, 3, &key);
  // The range check comes before the cast, so an id too large for an int can't turn into a
  // negative index.
  mgmt_server* source = id < kMgmtMaxServers ? get_server_by_id(static_cast<int>(id)) : nullptr;
  if (source == nullptr) {
    shell_error("Server with given Id %d doesn't exist\n", static_cast<int32_t>(id));
    note_result(-1);
    return 0;
  }
  if (!connected(source)) shell_error("Server %d(%s) is disconnected\n", source->index, server_name(source));
  note_result(-1);
  key_diff_map(source, user, key, libcommand_string(values, 4));
  return 0;
}

int32_t server_getkeydiffmap_end_func(libcommand_args* values) {
  mgmt_server* source = current_server();
  if (source == nullptr) {
    shell_error("Not in SERVER MODE, something went wrong???\n");
    note_result(-1);
    return 0;
  }
  uint32_t user = 0;
  uint64_t key = 0;
  // The arguments sit one place earlier than in the global command, which takes a server id first.
  libcommand_uint32val(values, 1, &user);
  libcommand_uint64val(values, 2, &key);
  key_diff_map(source, user, key, libcommand_string(values, 3));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Masked objects and syncKey

int32_t do_extractObject(mgmt_server* server, uint64_t handle, uint8_t* out, uint32_t* len, uint32_t type) {
  set_cmd_ctx(server);
  // len holds the room of out on entry and the object's length on return.
  const uint32_t rc = Vqx2ExtractMaskedObject(server->api_session, handle, type, out, len);
  if (rc != 0) shell_error("extractObject failed : %s\n", result_to_string(static_cast<int32_t>(rc)));
  return static_cast<int32_t>(rc);
}

int32_t do_insertObject(mgmt_server* server, uint64_t* handle, const uint8_t* object, uint32_t len, uint32_t type) {
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2InsertMaskedObject(server->api_session, handle, object, len, type);
  if (rc != 0) shell_error("insertObject failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
  return static_cast<int32_t>(rc);
}

int32_t extractMaskedKeyObject(mgmt_server* server, uint64_t handle, uint8_t* out, uint32_t* len) {
  // Type 0 is used for keys in both directions, here and in insertMaskedKeyObject; the two have to
  // agree.
  return do_extractObject(server, handle, out, len, 0);
}

int32_t insertMaskedKeyObject(mgmt_server* server, uint64_t* handle, const uint8_t* object, uint32_t len) {
  return do_insertObject(server, handle, object, len, 0);
}

int32_t extractMaskedKeyObjectWithUserInfo(mgmt_server* server, uint64_t key, uint8_t* out, uint32_t* len) {
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2ExtractMaskedObjectWithUserInfo(server->api_session, key, out, len, nullptr);
  if (rc != 0) shell_error("extractMaskedKeyObject failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
  return static_cast<int32_t>(rc);
}

int32_t insertMaskedKeyObjectWithUserInfo(mgmt_server* server, uint64_t* key, const uint8_t* object, uint32_t len) {
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2InsertMaskedObjectWithUserInfo(server->api_session, key, object, len, 0, nullptr);
  if (rc != 0) shell_error("insertMaskedKeyObject failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
  return static_cast<int32_t>(rc);
}

// Copies one key by extracting it in masked form from the source and inserting that object at the
// destination. The destination is not contacted when the extraction fails. The callees report the
// server's error, and this adds which half failed.
int32_t key_sync_by_node(mgmt_server* source, mgmt_server* destination, uint64_t key) {
  if (source == nullptr || destination == nullptr) {
    shell_error("syncKey failed: invalid inputs\n");
    return MGMT_ERR_INVALID;
  }
  WipedBytes masked(kMaskedKeyRoom);
  uint32_t len = kMaskedKeyRoom;
  int32_t rc = extractMaskedKeyObjectWithUserInfo(source, key, masked.data(), &len);
  if (rc != 0) {
    shell_error("syncKey failed: unable to extract Key Object\n");
    return rc;
  }
  // The insert takes the handle by pointer, so it gets a copy that starts out as the source's
  // handle. The value it leaves there is not used.
  uint64_t handle = key;
  // The length comes from a reply, so it is capped at the buffer's size and the insert is never
  // told to read past it.
  rc = insertMaskedKeyObjectWithUserInfo(destination, &handle, masked.data(), std::min(len, kMaskedKeyRoom));
  if (rc != 0) shell_error("syncKey failed: unable to insert Key Object\n");
  return rc;
}

int32_t synckey_cmd_end_func(libcommand_args* values) {
  mgmt_server* source = current_server();
  if (source == nullptr) {
    shell_error("Not in SERVER MODE, something went wrong???\n");
    note_result(-1);
    return 0;
  }
  uint64_t key = 0;
  uint32_t dest_id = 0;
  libcommand_uint64val(values, 2, &key);
  libcommand_uint32val(values, 5, &dest_id);
  mgmt_server* dest = dest_id < kMgmtMaxServers ? get_server_by_id(static_cast<int>(dest_id)) : nullptr;
  if (dest == nullptr) {
    shell_error("syncKey failed: no server/node with the given id %d\n", static_cast<int32_t>(dest_id));
    note_result(-1);
    return 0;
  }
  if (note_result(key_sync_by_node(source, dest, key)) == 0) std::printf("syncKey success\n");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// storeFixedKey

namespace {

// These deleters let store_fixed_key return early from any step without releasing the OpenSSL
// objects by hand.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

// The largest RSA modulus OpenSSL works with is 16384 bits: its PKCS #1 v1.5 block carries at
// most 2048 - 11 bytes.
constexpr int kMaxFixedKeyFile = 16384 / 8 - 11;

// Checks and reads the file, fetches the server's certificate, encrypts the file's contents under
// its public key and sends the result. The steps run in this order so that a bad file is rejected
// before the server is asked, and no share is sent unless all the earlier steps worked.
int32_t store_fixed_key(mgmt_server* server, const char* path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    shell_error("storeFixedKey failed: unable to allocate BIO\n");
    return MGMT_ERR_NOMEM;
  }
  // The size and the errors are those of this file: a directory or FIFO is named as such, and a
  // size is never cut to 32 bits.
  errno = 0;
  FILE* f = open_regular_file(path, "rb", true);
  if (f == nullptr) {
    // EINVAL is taken to mean that the path is something other than a regular file; errno was
    // cleared beforehand so that an old value can't be mistaken for it.
    if (errno == EINVAL) {
      shell_error("storeFixedKey failed: '%s' is not a regular file\n", path);
    } else {
      shell_error("storeFixedKey failed: unable to open file '%s':%s\n", path, std::strerror(errno));
    }
    return MGMT_ERR_INVALID;
  }
  const int64_t size = get_file_size(f);
  // Saved before fclose, which may change errno and so spoil the message below.
  const int size_errno = errno;
  std::fclose(f);
  if (size < 0) {
    shell_error("storeFixedKey failed: unable to open file '%s':%s\n", path, std::strerror(size_errno));
    return MGMT_ERR_INVALID;
  }
  if (size == 0) {
    shell_error("storeFixedKey failed: memory allocation failure\n");
    return MGMT_ERR_NOMEM;
  }
  // The key is sent encrypted under the partition certificate's RSA key (PKCS #1 v1.5): no file
  // longer than the largest RSA block can hold is read at all.
  if (size > kMaxFixedKeyFile) {
    shell_error("storeFixedKey failed: file '%s' is too large (%lld bytes, at most %d)\n", path,
                static_cast<long long>(size), kMaxFixedKeyFile);
    return MGMT_ERR_INVALID;
  }
  WipedBytes fixed(static_cast<size_t>(size));
  uint32_t got = 0;
  // The file is opened again by path here and may have changed since it was measured, so a read of
  // 0 bytes is refused too, and got is the length that is encrypted later.
  if (read_file(path, fixed.data(), static_cast<uint32_t>(size), &got) != 0 || got == 0) {
    shell_error("storeFixedKey failed: file '%s' is empty!!!\n", path);
    return MGMT_ERR_NOMEM;
  }
  std::vector<uint8_t> cert(kCertRoom);
  uint32_t cert_len = kCertRoom;
  set_cmd_ctx(server);
  if (const uint32_t rc = Vqx2GetCert(server->api_session, kCertHsm, cert.data(), &cert_len); rc != 0) {
    shell_error("storeFixedKey failed: unable to fetch certificate, %s\n", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  // The reported length is capped at the buffer's room. An empty certificate fails here as well,
  // because writing 0 bytes does not return a positive number.
  if (BIO_write(bio.get(), cert.data(), static_cast<int>(std::min(cert_len, kCertRoom))) <= 0) {
    shell_error("storeFixedKey failed: unable to write certificate\n");
    return MGMT_ERR_INVALID;
  }
  std::unique_ptr<X509, X509Free> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // X509_get_pubkey returns a reference of its own, which is why the key has its own deleter. Text
  // that is not a PEM certificate gives a null x509, then a null key, and is caught by the check
  // below.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(x509 ? X509_get_pubkey(x509.get()) : nullptr);
  // Without an RSA public key there is nothing to encrypt the fixed key with: nothing is sent.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    shell_error("storeFixedKey failed: the certificate holds no RSA public key\n");
    return MGMT_ERR_INVALID;
  }
  // For RSA this size is the modulus in bytes, 256 for a 2048-bit key, which is exactly what one
  // encryption produces. enc_len goes in as room and comes back as the length written.
  std::vector<uint8_t> encrypted(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
  size_t enc_len = encrypted.size();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The calls depend on their order: padding can only be set after the init. The real size limit
  // applies here too, as a 2048-bit key takes at most 256 - 11 = 245 bytes, so a longer file can
  // pass the earlier check and still fail now.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &enc_len, fixed.data(), got) != 1) {
    shell_error("\nRsa pub encrypt failed on host\n");
    return kRsaEncryptFailed;
  }
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2StoreKBKShare(server->api_session, kFixedKeyShare, static_cast<uint32_t>(enc_len),
                                        kFixedKeyShareType, encrypted.data(), static_cast<uint32_t>(enc_len), nullptr, 0);
  if (rc != 0) shell_error("storeFixedKey failed: %s\n", result_to_string(static_cast<int32_t>(rc)));
  return static_cast<int32_t>(rc);
}

int32_t store_fixed_key_on_all_nodes(const char* path) {
  fanout_spec spec;
  // Each server gets its own run, because the encryption uses the certificate fetched from that
  // server; one encrypted result can't be shared among them. The lambda copies only the pointer,
  // so path must stay valid until run_on_all_nodes returns.
  spec.run = [path](mgmt_server* s) { return store_fixed_key(s, path); };
  spec.success = [](const mgmt_server* s) {
    std::printf("storeFixedKey success on server %d(%s)\n", s->index, server_name(s));
  };
  spec.failure = [](const mgmt_server* s) {
    shell_error("storeFixedKey failed on server %d(%s)\n", s->index, server_name(s));
  };
  return run_on_all_nodes(spec);
}

int32_t storefixedkey_end_cmd_func(libcommand_args* values) {
  const char* path = libcommand_string(values, 1);
  if (path == nullptr) return 0;
  // With a current server the key goes to that one alone, otherwise to all nodes.
  if (mgmt_server* s = current_server()) {
    if (note_result(store_fixed_key(s, path)) == 0) std::printf("storeFixedKey success on %d(%s)\n", s->index, server_name(s));
    return 0;
  }
  store_fixed_key_on_all_nodes(path);
  return 0;
}
