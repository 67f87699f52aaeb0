// User operations with the smart card as second factor.
#include "mgmt/mgmt_scard_users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_scard.h"
#include "mgmt/mgmt_users.h"
#include "vorlin/vorlin_login.h"
#include "mgmt/mgmt_report.h"

namespace {

// User type codes that the word tables below map to. type_of returns 0 for an unknown word, so a
// code added here must not be 0.
constexpr uint32_t kCryptoUser = 1, kCryptoOfficer = 2, kApplianceUser = 5, kPreOfficer = 6;
constexpr uint32_t kEncBuffer = 256;
constexpr int8_t kFips3 = 3;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Wipes a fixed kRsaSignatureSize bytes before delete[], so a signature put into a SigPtr must
// come from new[] and be at least that long.
struct SigFree {
  void operator()(uint8_t* p) const {
    if (p != nullptr) OPENSSL_cleanse(p, kRsaSignatureSize);
    delete[] p;
  }
};
using SigPtr = std::unique_ptr<uint8_t[], SigFree>;

// Which user-type words an operation takes, and their types.
struct TypeWord {
  const char* word;
  uint32_t type;
};
// createUser takes AU but not PO: "PO" finds no entry here and is refused, although the other
// table accepts it.
constexpr TypeWord kCreateTypes[] = {{"CO", kCryptoOfficer}, {"CU", kCryptoUser}, {"preCO", kPreOfficer},
                                     {"PRECO", kPreOfficer}, {"AU", kApplianceUser}};
// Shared by change_passwd and loginHSMCommand. AU is absent, so both refuse it as an invalid type.
constexpr TypeWord kChangeTypes[] = {{"CO", kCryptoOfficer}, {"CU", kCryptoUser}, {"PO", kPreOfficer},
                                     {"preCO", kPreOfficer}, {"PRECO", kPreOfficer}};

// The array size is deduced, so entries can be added to a table without touching this code. The
// match is exact and case sensitive: "CO" gives kCryptoOfficer, while "co" or a null word gives 0.
template <size_t N>
uint32_t type_of(const TypeWord (&table)[N], const char* word) {
  for (const TypeWord& t : table) {
    if (word != nullptr && std::strcmp(word, t.word) == 0) return t.type;
  }
  return 0;
}

// 0 "1fa", 1 "2fa", -1 any other word.
int factor_of(const char* word) {
  if (word == nullptr) return -1;
  if (std::strcmp(word, "1fa") == 0) return 0;
  if (std::strcmp(word, "2fa") == 0) return 1;
  return -1;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The password encrypted for the server under its PEK (the key file's without one).
uint32_t encrypt_for(mgmt_server* s, const char* pswd, uint32_t pswd_len, WipedBytes& out) {
  out.assign(kEncBuffer, 0);
  // In and out: the room in the buffer goes in, the ciphertext length comes back, and the buffer
  // is then cut to that length.
  uint32_t len = kEncBuffer;
  const uint32_t rc = !all_zero(s->pek, sizeof s->pek)
                          ? encrypt_pswd2(s->api_session, pswd, pswd_len, out.data(), &len, s->pek, sizeof s->pek,
                                          s->login_nonce)
                          : encrypt_pswd(s->api_session, pswd, pswd_len, out.data(), &len, s->login_nonce);
  // A failure leaves `out` empty, so half-written ciphertext can't be signed or sent by mistake.
  out.resize(rc == 0 ? len : 0);
  return rc;
}

// The texts of one operation's smart-card step.
struct CardTexts {
  const char* warning;
  const char* no_key_file;
  const char* init_failed;
  const char* no_memory;
  const char* convert_failed;
  const char* no_signature;
  // The only code that differs per operation: createUser reports a missing signature as -5,
  // changePswd as -1.
  int32_t no_signature_rc;
  const char* mismatch;
};

// The card's signature over `data`, checked with the key file's public key: 0 with the key block
// and signature filled, or the failure (printed). The link is shut again whatever happens.
int32_t card_factor(const CardTexts& t, bool one_fa, const char* key_file, const uint8_t* data, uint32_t len,
                    uint8_t* key_block, SigPtr& sig) {
  // The card is used even though the user asked for "1fa"; the callers come here in that case only
  // when the partition is in FIPS state 3.
  if (one_fa) std::printf("%s\n", t.warning);
  if (key_file == nullptr || *key_file == '\0') {
    shell_error("%s\n", t.no_key_file);
    return -1;
  }
  if (scard_init() != 0) {
    shell_error("%s\n", t.init_failed);
    return -1;
  }
  // Declared after scard_init has succeeded, so a failed start is not shut down, while each later
  // return closes the link through the destructor.
  struct Shut {
    ~Shut() { scard_shutdown(); }
  } shut;
  EVP_PKEY* raw = nullptr;
  // The converter's own code goes back to the caller unchanged; -3 only selects the out-of-memory
  // text.
  if (const int rc = convert_rsa_pem_to_bytes(key_file, key_block, &raw)) {
    shell_error("%s\n", rc == -3 ? t.no_memory : t.convert_failed);
    return rc;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  // Ownership passes to the caller's SigPtr, because the signature must outlive this function and
  // still be valid when the request is sent.
  sig.reset(scard_get_signature(data, len));
  if (!sig) {
    shell_error("%s\n", t.no_signature);
    return t.no_signature_rc;
  }
  // Checking here catches a key file that does not belong to the card before the key block and
  // signature go to the server together. Only 1 means verified; other values, errors included,
  // count as a mismatch.
  if (verify_sc_signature(data, len, sig.get(), key.get()) != 1) {
    shell_error("%s\n", t.mismatch);
    return -1;
  }
  return 0;
}

}  // namespace

int32_t createUserCommand(mgmt_server* s, const char* type, const char* name, const char* pswd, const char* factor,
                          const char* key_file) {
  if (s == nullptr || type == nullptr || name == nullptr || pswd == nullptr || factor == nullptr) {
    shell_error("createUser failed: invalid arguments\n");
    return -1;
  }
  set_cmd_ctx(s);
  const uint32_t t = type_of(kCreateTypes, type);
  if (t == 0) {
    shell_error("createUser failed: invalid user type specified\n");
    return -1;
  }
  const int fa = factor_of(factor);
  if (fa < 0) {
    shell_error("createUser failed: invalid dual factor type specified\n");
    return -1;
  }
  // Only an explicit "2fa" is refused. With "1fa" these two types go on, skip the partition query
  // below and never need the card.
  if (fa == 1 && (t == kApplianceUser || t == kPreOfficer)) {
    shell_error("createUser failed: 2FA is not supported for this usertype\n");
    return -1;
  }
  // Encryption has to come before the card step, because the card signs the ciphertext and not the
  // password itself.
  WipedBytes enc;
  if (encrypt_for(s, pswd, static_cast<uint32_t>(std::strlen(pswd)), enc) != 0) {
    shell_error("createUser failed: password encryption failed\n");
    return -1;
  }
  uint8_t key_block[kRsaKeyBlockSize] = {};
  SigPtr sig;
  bool with_card = false;
  if (t != kApplianceUser && t != kPreOfficer) {
    PartitionInfo info{};
    if (const int32_t rc = getPartitionInfo(s, s->partition_name, &info)) return rc;
    // FIPS state 3 overrides the user's choice. With state 3 and "1fa", fa is 0 and with_card is
    // still true, so card_factor prints its warning; with state 2 and "1fa" the card is left out.
    with_card = info.FipsState == kFips3 || fa == 1;
    if (with_card) {
      static constexpr CardTexts kTexts{"Warning: Ignoring the option '1fa' as the partition is in fips state 3",
                                        "createUser failed: smartcard public key file is missing",
                                        "createUser failed: smart card initialize failed",
                                        "createUser failed: memory allocation failure",
                                        "createUser failed",
                                        "createUser failed: unable to get signature fordual factor",
                                        -5,
                                        "createUser failed: SmartCard signature verification failed"};
      if (const int32_t rc = card_factor(kTexts, fa == 0, key_file, enc.data(), static_cast<uint32_t>(enc.size()),
                                         key_block, sig)) {
        return rc;
      }
    }
  }
  // Key block and signature are passed both or not at all. Null for both tells the request that
  // this user has no card factor.
  return do_createUser(s, s->api_session, t, name, static_cast<uint32_t>(std::strlen(name)), enc.data(),
                       static_cast<uint32_t>(enc.size()), with_card ? key_block : nullptr,
                       with_card ? sig.get() : nullptr, server_uses_e2e(s));
}

// Name and password come with explicit lengths here, unlike the other two commands, which measure
// them with strlen. The server must not be null, since its fields are read without a check.
int32_t change_passwd(mgmt_server* s, const char* type, const char* name, uint32_t name_len, const char* pswd,
                      uint32_t pswd_len, const char* factor, const char* key_file) {
  set_cmd_ctx(s);
  const uint32_t t = type_of(kChangeTypes, type);
  if (t == 0) {
    shell_error("changePswd failed: invalid user type specified\n");
    return -1;
  }
  const int fa = factor_of(factor);
  if (fa < 0) {
    shell_error("changePswd failed: invalid dual factor type specified\n");
    return -1;
  }
  WipedBytes enc;
  if (const uint32_t rc = encrypt_for(s, pswd, pswd_len, enc)) {
    shell_error("changePswd failed: password encryption failure: %s\n", Vqx2ResultAsString(rc));
    return -1;
  }
  // The partition is queried for every type here, pre-officers included, so in FIPS state 3 they
  // need the card too. createUser and loginHSM skip this for pre-officers.
  PartitionInfo info{};
  if (const int32_t rc = getPartitionInfo(s, s->partition_name, &info)) {
    shell_error("changePswd failed: unable to get partition info\n");
    return rc;
  }
  uint8_t key_block[kRsaKeyBlockSize] = {};
  SigPtr sig;
  const bool with_card = info.FipsState == kFips3 || fa == 1;
  if (with_card) {
    static constexpr CardTexts kTexts{"Warning: Ignoring the option '1fa' as the partition isin fips state 3",
                                      "changePswd failed: smartcard public key file is missing",
                                      "changePswd failed: scard initialize for dual factor failure",
                                      "changePswd failed: memory allocation failure",
                                      "changePswd failed",
                                      "changePswd failed: unable to get signature for dual factor",
                                      -1,
                                      "changePswd failed: SmartCard signature verification failed"};
    if (const int32_t rc =
            card_factor(kTexts, fa == 0, key_file, enc.data(), static_cast<uint32_t>(enc.size()), key_block, sig)) {
      return rc;
    }
  }
  set_cmd_ctx(s);
  const auto rc = static_cast<int32_t>(Vqx2ChangeUserPswd(s->api_session, t, name, name_len, enc.data(),
                                                          static_cast<uint32_t>(enc.size()),
                                                          with_card ? key_block : nullptr,
                                                          with_card ? sig.get() : nullptr));
  if (rc != 0) shell_error("changePswd failed: %s\n", result_to_string(rc));
  return rc;
}

// Login takes no key file: the card's signature goes to the server without a local check against a
// public key, and no key block is sent.
int32_t loginHSMCommand(mgmt_server* s, const char* type, const char* name, const char* pswd, bool encrypt,
                        const char* factor) {
  set_cmd_ctx(s);
  const uint32_t t = type_of(kChangeTypes, type);
  if (t == 0) {
    shell_error("loginHSM failed: invalid user type, supported user types are CO/CU/PO/PRECO/preCO\n");
    return -1;
  }
  const int fa = factor_of(factor);
  if (fa < 0) {
    shell_error("loginHSM failed: invalid dual factor type specified\n");
    return -1;
  }
  if (fa == 1 && (t == kApplianceUser || t == kPreOfficer)) {
    shell_error("loginHSM failed: 2FA is not supported for this usertype\n");
    return -1;
  }
  WipedBytes bytes;
  if (encrypt) {
    if (encrypt_for(s, pswd, static_cast<uint32_t>(std::strlen(pswd)), bytes) != 0) {
      shell_error("loginHSM failed: password encryption failure\n");
      return -1;
    }
  } else {
    // Without encryption the raw password bytes are sent, without the terminating zero, and those
    // same bytes are what the card signs.
    bytes.assign(pswd, pswd + std::strlen(pswd));
  }
  SigPtr sig;
  if (t != kApplianceUser && t != kPreOfficer) {
    PartitionInfo info{};
    if (const int32_t rc = getPartitionInfo(s, s->partition_name, &info)) {
      shell_error("loginHSM failed: unable to partition info\n");
      return rc;
    }
    if (info.FipsState == kFips3 || fa == 1) {
      if (fa == 0) std::printf("Warning: Ignoring the option '1fa' as the partition is in fips state 3\n");
      if (scard_init() != 0) {
        shell_error("loginHSM failed: scard initialize for dual factor failure\n");
        return -1;
      }
      // The signed bytes must be exactly those passed to Vqx2LoginHSM2 below, so `bytes` may not
      // change after this call. The link is shut before the result is tested, which covers both
      // outcomes.
      sig.reset(scard_get_signature(bytes.data(), static_cast<uint32_t>(bytes.size())));
      scard_shutdown();
      if (!sig) {
        shell_error("loginHSM failed: unable to get signature for dual factor\n");
        return -1;
      }
    }
  }
  set_cmd_ctx(s);
  const auto rc = static_cast<int32_t>(Vqx2LoginHSM2(s->api_session, t, name, static_cast<uint32_t>(std::strlen(name)),
                                                     bytes.data(), static_cast<uint32_t>(bytes.size()), sig.get()));
  if (rc != 0) {
    shell_error("loginHSM failed: %s\n", result_to_string(rc));
    return rc;
  }
  // Login state is recorded only after the server has accepted the login. The type is kept as the
  // word typed, so "PRECO" and "preCO" stay distinct, and snprintf cuts text that is too long for
  // its field.
  s->logged_in.store(1);
  std::snprintf(s->user_name, sizeof s->user_name, "%s", name);
  std::snprintf(s->user_type, sizeof s->user_type, "%s", type);
  return 0;
}
