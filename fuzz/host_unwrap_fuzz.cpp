// Wrapped keys and PSS encodings come from HSMs and files: the unwrap and verify helpers must
// refuse anything malformed without reading or writing outside their buffers, and leave nothing
// of a failed unwrap behind. Input: byte 0 selects the operation and key size, the next 32 bytes
// are the key, the rest is the wrapped data (or hash and encoding).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvtools/openssl_util.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool all_zero(const std::vector<uint8_t>& v, size_t n) {
  for (size_t i = 0; i < n && i < v.size(); ++i)
    if (v[i] != 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The helpers print one line per refusal.
  FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 33 || size > 33 + 9000) return 0;
  const uint8_t sel = data[0];
  static constexpr size_t kKeyLens[] = {16, 24, 32, 20};
  const size_t keylen = kKeyLens[sel & 3];
  const uint8_t* key = data + 1;
  const uint8_t* in = data + 33;
  const size_t n = size - 33;
  std::vector<uint8_t> out(n + 16, 0xEE);
  switch ((sel >> 2) & 3) {
    case 0: {
      const size_t m = KW_AD(key, keylen, nullptr, in, n, out.data());
      check(m == 0 || m + 8 == n);
      if (m == 0 && n >= 16 && n % 8 == 0 && keylen != 20) check(all_zero(out, n - 8));
      break;
    }
    case 1: {
      const size_t m = KWP_AD(key, keylen, nullptr, in, n, out.data());
      check(m <= (n >= 8 ? n - 8 : 0));
      if (m == 0 && n >= 16 && n % 8 == 0 && keylen != 20) check(all_zero(out, n));
      break;
    }
    case 2: {
      uint32_t klen = 0xFFFFFFFFu;
      const uint32_t mech = (sel & 0x10) ? kMechAesKeyWrapPad : kMechAesKeyWrapPkcsPad;
      const uint32_t rc = unwrap_key_on_host(0, static_cast<uint32_t>(n), in, static_cast<uint32_t>(keylen), key, &klen,
                                             out.data(), nullptr, mech);
      if (rc == 0) check(klen <= n);
      break;
    }
    default: {
      // hash (64 bytes) then an encoding of mod_size bytes.
      if (n < 64 + 128) return 0;
      const int mod_size = static_cast<int>(std::min<size_t>(n - 64, 512));
      const uint32_t type = 2 + (sel >> 4) % 5;
      (void)ls_verify_rsa_pss_padding(in + 64, in, type, mod_size, static_cast<int>(sel % 70));
      break;
    }
  }
  return 0;
}
