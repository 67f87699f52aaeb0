// Authentication data and its file for the two-factor user commands.
#include "mgmt/mgmt_2fa.h"

#include <json-c/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_openssl.h"
#include "mgmt_internal.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;

namespace {

// json_object_put drops one reference. The root object owns every child added to it, so releasing
// the root through this deleter frees the whole tree, and child pointers must not be put
// separately.
struct JsonFree {
  void operator()(json_object* o) const { json_object_put(o); }
};
struct TokenerFree {
  void operator()(json_tokener* t) const { json_tokener_free(t); }
};

// ORs every byte into one accumulator, without stopping at the first non-zero byte. An empty range
// counts as all zero.
bool all_zero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// The two prompts differ in one demand: this one also asks for the public key, which
// read_authdata_from_json insists on for creating a user and changing a password, but not for
// login.
constexpr const char* kPromptWithKey =
    "Generate Base64-encoded signatures for SHA256 digests in the authentication data\nfile. To generate the "
    "signatures, use the RSA private key, which is the second factor of\nauthentication for this user. Paste the "
    "signatures and the corresponding public key\ninto the authentication data file and provide the file path "
    "below.\n\nLeave this field blank to use the path initially provided.";
constexpr const char* kPromptLogin =
    "Generate Base64-encoded signatures for SHA256 digests in the authentication data\nfile. To generate the "
    "signatures, use the RSA private key, which is the second factor of\nauthentication for this user. Paste the "
    "signatures into the authentication data file and\nprovide the file path below.\n\nLeave this field blank to "
    "use the path initially provided.";

}  // namespace

// The wipe must come before clear(), which sets the size to 0 and would leave nothing to
// overwrite. OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be
// optimised away.
void cleanse_string(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Four characters for each started group of three bytes, not counting a NUL. A 32-byte digest
// gives (34 / 3) * 4 = 44.
int base64_encoded_sz(int n) { return ((n + 2) / 3) * 4; }
// An upper bound, because padding is counted as data: 44 characters give 33, although they may
// stand for only 32 bytes.
int base64_decoded_sz(int n) { return n * 3 / 4; }

// Returns the number of characters written without the NUL, or -1 after reporting the error.
int base64_encode(const uint8_t* src, int len, char* dst, int dst_size) {
  if (src == nullptr) {
    shell_error("Source buffer must not be NULL.\n");
    return -1;
  }
  if (dst == nullptr) {
    shell_error("Destination buffer must not be NULL.\n");
    return -1;
  }
  const int need = base64_encoded_sz(len) + 1;  // with the NUL the encoder writes
  // A negative length can still yield a small need, so it has to be tested on its own. For 32
  // bytes need is 45, and a buffer of 44 is refused.
  if (len < 0 || need > dst_size) {
    shell_error("Destination buffer is too small (expected=%d > actual=%d).\n", need, dst_size);
    return -1;
  }
  return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(dst), src, len);
}

// Returns the byte count from EVP_DecodeBlock, or -1. That count includes the zero bytes produced
// by '=' padding, so 44 characters holding a 32-byte value return 33; a caller that needs the
// exact length must subtract the padding.
int base64_decode(const char* src, int len, uint8_t* dst, int dst_size) {
  if (src == nullptr) {
    shell_error("Source buffer must not be NULL.\n");
    return -1;
  }
  if (dst == nullptr) {
    shell_error("Destination buffer must not be NULL.\n");
    return -1;
  }
  const int need = base64_decoded_sz(len);
  if (len < 0 || need > dst_size) {
    shell_error("Destination buffer is too small (expected=%d > actual=%d).\n", need, dst_size);
    return -1;
  }
  return EVP_DecodeBlock(dst, reinterpret_cast<const unsigned char*>(src), len);
}

// Encrypts the password for one server's session and login nonce, so the result belongs to that
// server alone. The entry is changed only on success.
int encrypt_pswd_for_authdata(mgmt_server* server, const char* pswd, authdata_entry* entry) {
  WipedBytes buf(kAuthdataPswdCapacity, 0);
  uint32_t len = kAuthdataPswdCapacity;
  const auto pswd_len = static_cast<uint32_t>(std::strlen(pswd));
  uint32_t rc = 0;
  // A pek with any non-zero byte selects encrypt_pswd2, which takes that key as an extra input;
  // otherwise encrypt_pswd is used. Both receive the buffer capacity in len and report the length
  // used through it.
  if (!all_zero(server->pek, sizeof server->pek)) {
    rc = encrypt_pswd2(server->api_session, pswd, pswd_len, buf.data(), &len, server->pek, sizeof server->pek,
                       server->login_nonce);
  } else {
    rc = encrypt_pswd(server->api_session, pswd, pswd_len, buf.data(), &len, server->login_nonce);
  }
  if (rc != 0) {
    shell_error("Password encryption failed for server %d(%s)\n", server->index, server_name(server));
    return -1;
  }
  // Cut to the reported length so that the vector's size and enc_pswd_len agree. A non-empty
  // enc_pswd is also what marks an entry as filled for the functions below.
  buf.resize(len);
  entry->enc_pswd = std::move(buf);
  entry->enc_pswd_len = len;
  return 0;
}

// The digest covers the encrypted password, not the clear text, so encrypt_pswd_for_authdata must
// have filled the entry first.
int create_enc_pswd_digest_for_2fa(mgmt_server* /*server*/, authdata_entry* entry) {
  uint8_t digest[32];
  unsigned int dlen = 0;
  if (EVP_Digest(entry->enc_pswd.data(), entry->enc_pswd_len, digest, &dlen, EVP_sha256(), nullptr) != 1) return -1;
  // Exactly enough for a SHA-256 digest: 32 bytes become 44 Base64 characters plus the NUL.
  char text[45];
  if (base64_encode(digest, static_cast<int>(dlen), text, sizeof text) < 0) {
    shell_error("Base64 encoding failed for encrypted password digest\n");
    return -1;
  }
  entry->digest = text;
  return 0;
}

int generate_authdata_on_single_node(mgmt_server* server, const char* pswd, bool two_fa, authdata_entry* entry) {
  entry->server_id = server->index;
  // Zeroed before the copy, which takes at most 15 bytes and adds no NUL of its own. hsm_id is
  // later used as a C string, both in the JSON output and in the lookup.
  std::memset(entry->hsm_id, 0, sizeof entry->hsm_id);
  std::memcpy(entry->hsm_id, server->partition_info.name,
              strnlen(reinterpret_cast<const char*>(server->partition_info.name), 15));
  if (const int rc = encrypt_pswd_for_authdata(server, pswd, entry)) return rc;
  if (two_fa) {
    if (const int rc = create_enc_pswd_digest_for_2fa(server, entry)) {
      shell_error("Failed to generate authentication data for server %d(%s)\n", server->index, server_name(server));
      return rc;
    }
  }
  return 0;
}

// The slot number in entries equals the server number. A missing or disconnected server leaves its
// slot unfilled and the loop goes on, while a failed encryption or digest ends the loop and keeps
// the slots filled so far. The result can therefore be 0 with unfilled slots.
int generate_authdata_on_all_nodes(const char* pswd, bool two_fa, authdata_list& entries, int count) {
  free_all_authdata(entries);
  // A negative count would turn into a huge size_t, so it is treated as 0.
  entries.resize(static_cast<size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    mgmt_server* s = get_server_by_id(i);
    if (s == nullptr) continue;
    if (s->connected.load() == 0) {
      shell_error("Server %d(%s) is disconnected\n", s->index, server_name(s));
      note_result(-1);
      continue;
    }
    if (const int rc = generate_authdata_on_single_node(s, pswd, two_fa, &entries[static_cast<size_t>(i)])) return rc;
  }
  return 0;
}

int write_authdata_to_file_as_json(const authdata_list& entries, const char* path) {
  std::unique_ptr<json_object, JsonFree> root(json_object_new_object());
  // json_object_object_add and json_object_array_add take over the reference they are given, so
  // the values created inline and each o need no release here.
  json_object_object_add(root.get(), "Version", json_object_new_string("1.0"));
  json_object_object_add(root.get(), "PublicKey", json_object_new_string(""));
  json_object* data = json_object_new_array();
  for (const authdata_entry& e : entries) {
    if (e.enc_pswd.empty()) continue;
    // Connection state is checked again, so a server that dropped after its data was generated is
    // left out of the file.
    const mgmt_server* s = get_server_by_id(e.server_id);
    if (s == nullptr || s->connected.load() == 0) continue;
    json_object* o = json_object_new_object();
    json_object_object_add(o, "HsmId", json_object_new_string(e.hsm_id));
    json_object_object_add(o, "Digest", json_object_new_string(e.digest.c_str()));
    // Written empty for the user to fill in, like PublicKey above; read_authdata_from_json picks
    // both up again.
    json_object_object_add(o, "Signature", json_object_new_string(""));
    json_object_array_add(data, o);
  }
  json_object_object_add(root.get(), "Data", data);
  // Slashes of the Base64 digests stay as they are, so that they can be copied from the file.
  const char* text = json_object_to_json_string_ext(root.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  // text points into a buffer owned by root, so it must be written out before root is released.
  if (const int rc = write_to_file(path, text)) return rc;
  std::printf("\nAuthentication data written to: \"%s\"\n", path);
  return 0;
}

// Returns nullptr for an unknown operation, which the caller uses as its validity check before
// asking anything.
const char* get_prompt_for_operation(int op) {
  switch (op) {
    case kAuthdataCreateUser:
    case kAuthdataChangePswd:
      return kPromptWithKey;
    case kAuthdataLogin:
      return kPromptLogin;
    default:
      return nullptr;
  }
}

int get_signed_authdata_filename_from_user(int op, const char* initial, std::string& out) {
  const char* prompt = get_prompt_for_operation(op);
  if (prompt == nullptr) {
    shell_error("Unknown 2FA operation type: %d\n", op);
    return -1;
  }
  std::printf("\n%s\nEnter filename: ", prompt);
  // The prompt does not end in a newline, so without the flush it might not appear before the read
  // blocks.
  std::fflush(stdout);
  std::string line;
  if (!mgmt_read_line(line)) {
    shell_error("Unable to process user response\n");
    return -1;
  }
  trim(line);
  if (!line.empty()) {
    out = line;
    return 0;
  }
  if (initial == nullptr) {
    shell_error("Memory allocation failure for signed authdata file\n");
    return -3;
  }
  // A blank answer means the signatures were pasted into the file that was just written.
  out = initial;
  return 0;
}

// Unfilled slots are skipped, so a server that got no authentication data cannot be matched. If
// two entries carry the same id, the first one wins. The pointer is valid only until entries is
// resized or cleared.
authdata_entry* get_authdata_from_hsm_id(authdata_list& entries, const char* hsm_id) {
  for (authdata_entry& e : entries) {
    if (!e.enc_pswd.empty() && std::strncmp(e.hsm_id, hsm_id, sizeof e.hsm_id) == 0) return &e;
  }
  return nullptr;
}

int read_authdata_from_json(int op, const char* path, authdata_list& entries, std::string* public_key) {
  std::string text;
  if (const int rc = read_from_file(path, text)) return rc;
  // Trailing white space has to go, because the check below compares the parser's end position
  // with the length of the text.
  trim(text);
  if (text.empty()) {
    shell_error("Authdata file is empty: \"%s\"\n", path);
    return -1;
  }
  std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new());
  if (!tok) return -1;
  std::unique_ptr<json_object, JsonFree> root(json_tokener_parse_ex(tok.get(), text.c_str(), static_cast<int>(text.size())));
  const json_tokener_error err = json_tokener_get_error(tok.get());
  if (err != json_tokener_success && err != json_tokener_continue) {
    shell_error("JSON parsing error: %s\n", json_tokener_error_desc(err));
    return -1;
  }
  // json_tokener_continue means the text ended inside a value, such as a missing closing brace. An
  // end position short of the text's size means something follows the first complete value.
  if (!root || err == json_tokener_continue || json_tokener_get_parse_end(tok.get()) < text.size()) {
    shell_error("JSON parsing could not be completed. Check JSON file for syntax errors.\n");
    return -1;
  }
  if (op == kAuthdataCreateUser || op == kAuthdataChangePswd) {
    json_object* pk = nullptr;
    // The empty string that the file was first written with counts as missing. A value of another
    // type falls through to the next check and gets its own message.
    if (!json_object_object_get_ex(root.get(), "PublicKey", &pk) ||
        (json_object_is_type(pk, json_type_string) && json_object_get_string_len(pk) == 0)) {
      shell_error("You must provide the public key for this operation\n");
      return -1;
    }
    if (!json_object_is_type(pk, json_type_string)) {
      shell_error("The public key must be a PEM encoded string\n");
      return -1;
    }
    if (public_key != nullptr) *public_key = json_object_get_string(pk);
  }
  json_object* data = nullptr;
  if (!json_object_object_get_ex(root.get(), "Data", &data) || !json_object_is_type(data, json_type_array)) {
    shell_error("Could not load Data from file: %s\n", path);
    return -1;
  }
  const size_t n = json_object_array_length(data);
  // Entries are updated as the loop runs, so an error at a later index leaves earlier signatures
  // stored. If an HsmId appears twice, the later signature replaces the earlier one.
  for (size_t i = 0; i < n; ++i) {
    json_object* el = json_object_array_get_idx(data, i);
    if (el == nullptr || !json_object_is_type(el, json_type_object)) {
      shell_error("Unable to load index %d of Data\n", static_cast<int>(i));
      return -1;
    }
    json_object* id = nullptr;
    if (!json_object_object_get_ex(el, "HsmId", &id)) {
      shell_error("HsmId is required for each entry of Data in the authentication data file\n");
      return -1;
    }
    if (!json_object_is_type(id, json_type_string)) {
      shell_error("HsmId must be a valid JSON string\n");
      return -1;
    }
    const char* hsm_id = json_object_get_string(id);
    authdata_entry* e = get_authdata_from_hsm_id(entries, hsm_id);
    if (e == nullptr) {
      shell_error("HsmId: \"%s\" does not match any of the HSMs connected when the authentication data was generated\n",
                  hsm_id);
      return -1;
    }
    json_object* sig = nullptr;
    if (!json_object_object_get_ex(el, "Signature", &sig)) {
      shell_error("No signature found for HsmId: \"%s\"\n", hsm_id);
      return -1;
    }
    if (!json_object_is_type(sig, json_type_string)) {
      shell_error("Provide a Base64 encoded string for the signature for HsmId: \"%s\"\n", hsm_id);
      return -1;
    }
    cleanse_string(e->signature);
    e->signature = json_object_get_string(sig);
    e->has_signature = true;
  }
  cleanse_string(text);
  return 0;
}

// The file is written first, then the user signs and names it, then it is read back into the same
// entries. The entries must already hold their digests, and must stay unchanged in between because
// the HsmId values are matched against them.
int get_signed_authdata_from_user(const char* path, std::string* public_key, int op, authdata_list& entries) {
  if (const int rc = write_authdata_to_file_as_json(entries, path)) return rc;
  std::string signed_path;
  if (const int rc = get_signed_authdata_filename_from_user(op, path, signed_path)) return rc;
  return read_authdata_from_json(op, signed_path.c_str(), entries, public_key);
}

void free_all_authdata(authdata_list& entries) {
  for (authdata_entry& e : entries) {
    cleanse_string(e.signature);
    e.digest.clear();
  }
  entries.clear();  // the encrypted passwords wipe themselves
}
