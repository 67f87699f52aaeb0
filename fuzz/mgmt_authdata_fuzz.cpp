// Arbitrary signed authentication-data files: the reader of the two-factor commands parses the
// bytes as the operator's JSON for each operation, matches HSM ids against three entries and keeps
// signatures and the public key; each signature then goes through the Base64 decoder and the
// public key through the key-block conversion, as the per-server operations do.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mgmt/mgmt_2fa.h"
#include "mgmt/mgmt_openssl.h"

namespace {
std::string g_dir;
std::string g_path;

// The scratch file and its directory go when the run ends (libFuzzer ends a run through exit()).
void remove_scratch() {
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
  }
  char dir[] = "/tmp/mgmt_authdata_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  g_path = g_dir + "/authdata.json";
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  authdata_list entries(3);
  const char* ids[] = {"PARTITION_1", "P2", ""};
  for (int i = 0; i < 3; ++i) {
    entries[static_cast<size_t>(i)].server_id = i;
    entries[static_cast<size_t>(i)].enc_pswd.assign(48, static_cast<uint8_t>(i));
    entries[static_cast<size_t>(i)].enc_pswd_len = 48;
    std::strncpy(entries[static_cast<size_t>(i)].hsm_id, ids[i], sizeof entries[0].hsm_id - 1);
  }
  std::string public_key;
  const int op = data[0] % 4;  // 3: an unknown operation
  if (read_authdata_from_json(op, g_path.c_str(), entries, &public_key) == 0) {
    for (const authdata_entry& e : entries) {
      if (!e.has_signature) continue;
      const int cap = base64_decoded_sz(static_cast<int>(e.signature.size())) + 1;
      WipedBytes sig(static_cast<size_t>(cap));
      base64_decode(e.signature.data(), static_cast<int>(e.signature.size()), sig.data(), cap);
    }
    uint8_t block[kRsaKeyBlockSize];
    EVP_PKEY* key = nullptr;
    if (convert_rsa_pem_string_to_bytes(public_key, block, &key) == 0) EVP_PKEY_free(key);
  }
  free_all_authdata(entries);
  return 0;
}
