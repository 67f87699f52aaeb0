// The tools' own host helpers: password preparation and the numbering tables.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "orvtools/tools_util.h"
#include "diag.h"

namespace {

// Curves of this module by identifier (index + 1).
constexpr int kCurveNids[] = {NID_X9_62_prime192v1, NID_X9_62_prime256v1, NID_sect163k1, NID_sect163r2,
                              NID_sect233k1,        NID_sect233r1,        NID_sect283k1, NID_sect283r1,
                              NID_sect409k1,        NID_sect409r1,        NID_sect571k1, NID_sect571r1,
                              NID_secp224r1,        NID_secp384r1,        NID_secp521r1, NID_secp256k1};

struct MechRow {
  uint32_t index;
  uint32_t mechanism;
};
constexpr MechRow kWrap[] = {{4, 4242}, {5, 4240}, {6, 4241}, {7, 4180}, {8, 9}, {10, 4231}, {11, 4232}, {12, 1}};
constexpr uint32_t kSign[] = {6,  64, 65, 66, 70, 14,   67,   68,   69,   71,
                              18, 19, 20, 21, 22, 4162, 4166, 4163, 4164, 4165};
constexpr uint32_t kDerive[] = {4176, 33};

}  // namespace

uint32_t t7fips_strncpy(char* dest, const char* src, size_t destbuf_len, size_t srcstr_len) {
  if (dest == nullptr || src == nullptr || srcstr_len >= destbuf_len) return kErrInvalidStringOp;
  std::strncpy(dest, src, srcstr_len);
  dest[srcstr_len] = '\0';
  return 0;
}

uint32_t encrypt_pswd(uint32_t /*session_handle*/, const char* pswd, uint32_t pswd_len, uint8_t* enc_pswd,
                      uint32_t* enc_pswd_len) {
  if (!check_password_length(pswd, pswd_len)) return kErrArgumentsBad;
  if (enc_pswd == nullptr || enc_pswd_len == nullptr) return kErrArgumentsBad;
  if (t7fips_strncpy(reinterpret_cast<char*>(enc_pswd), pswd, 256, pswd_len) != 0) return kErrArgumentsBad;
  *enc_pswd_len = pswd_len;
  return 0;
}

int get_openssl_curve_id(int id) {
  if (id < 1 || id > static_cast<int>(std::size(kCurveNids))) {
    orv_openssl_util::diag("Invalid EC Curve ID %d\n", id);
    return 0;
  }
  return kCurveNids[id - 1];
}

uint32_t get_key_type(int evp_pkey_type) {
  switch (evp_pkey_type) {
    case EVP_PKEY_RSA: return 0;
    case EVP_PKEY_DSA: return 1;
    case EVP_PKEY_EC: return 3;
    default: return kKeyTypeAny;
  }
}

uint32_t get_wrap_mechanism(uint32_t index) {
  for (const MechRow& r : kWrap)
    if (r.index == index) return r.mechanism;
  return kNoMechanism;
}

uint32_t get_sign_mechanism(uint32_t index) { return index < std::size(kSign) ? kSign[index] : kNoMechanism; }

uint32_t get_derive_mechanism(uint32_t index) { return index < std::size(kDerive) ? kDerive[index] : kNoMechanism; }
