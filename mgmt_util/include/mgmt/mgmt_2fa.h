// Authentication data of the user commands: per server, the password encrypted for that server
// and, with two factors, the Base64 SHA-256 digest of it; the JSON file the operator gets the
// digests from and returns signed (with the user's public key for creation and password change);
// and the Base64 helpers (OpenSSL's block encoding).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mgmt/mgmt_server.h"
#include "mgmt/mgmt_types.h"

constexpr uint32_t kAuthdataPswdCapacity = 256;
constexpr int kAuthdataCreateUser = 0;
constexpr int kAuthdataLogin = 1;
constexpr int kAuthdataChangePswd = 2;

struct authdata_entry {
  int32_t server_id = 0;
  WipedBytes enc_pswd;  // empty: no entry was built for this server
  uint32_t enc_pswd_len = 0;
  char hsm_id[20] = {};
  std::string digest;      // Base64 of SHA-256(enc_pswd), two factors only
  std::string signature;   // Base64, from the signed file; empty until read
  bool has_signature = false;
};
using authdata_list = std::vector<authdata_entry>;

int base64_encoded_sz(int n);
int base64_encode(const uint8_t* src, int len, char* dst, int dst_size);
int base64_decoded_sz(int n);
int base64_decode(const char* src, int len, uint8_t* dst, int dst_size);

int encrypt_pswd_for_authdata(mgmt_server* server, const char* pswd, authdata_entry* entry);
int create_enc_pswd_digest_for_2fa(mgmt_server* server, authdata_entry* entry);
int generate_authdata_on_single_node(mgmt_server* server, const char* pswd, bool two_fa, authdata_entry* entry);
// One entry per server id 0 .. count-1 (entries is resized to count).
int generate_authdata_on_all_nodes(const char* pswd, bool two_fa, authdata_list& entries, int count);
int write_authdata_to_file_as_json(const authdata_list& entries, const char* path);
const char* get_prompt_for_operation(int op);
int get_signed_authdata_filename_from_user(int op, const char* initial, std::string& out);
int read_authdata_from_json(int op, const char* path, authdata_list& entries, std::string* public_key);
authdata_entry* get_authdata_from_hsm_id(authdata_list& entries, const char* hsm_id);
// The file exchange: write, ask for the signed file, read it back. public_key null for a login.
int get_signed_authdata_from_user(const char* path, std::string* public_key, int op, authdata_list& entries);
void free_all_authdata(authdata_list& entries);

// A text wiped before it is released.
void cleanse_string(std::string& s);
