// Fuzzes what an HSM returns to the provider's cryptographic commands: the first byte picks the
// processor (and, for GCM encryption, the tag length), the next four the header status; the rest
// is the payload. Accepted replies keep the invariants their processors promise.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/des3.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/mac.h"
#include "orvelant/zeph1/random.h"
#include "orvelant/zeph1/rsa.h"
#include "provider_replies.h"

// Turns one input into a single HSM reply and runs it through the response processor chosen by the
// low four bits of the selector. A refused reply ends the run quietly. For most processors an
// accepted one is held to a relation between output and payload length, and check aborts the
// process when it fails. The status must be reduced before a case builds its reply, because the
// reply lambda reads it by reference.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant::zeph1;
  using provider_fuzz::check;
  auto in = provider_fuzz::read_reply_input(data, size);
  if (!in) return 0;
  const uint8_t which = in->which;
  uint32_t status = in->status;
  // Small statuses are the ones the processors tell apart.
  if ((status & 0x80000000u) != 0) status &= 0x1FF;
  const std::vector<uint8_t>& bytes = in->payload;
  // The header stores the payload length in 16 bits, so a longer payload would no longer match its
  // own header.
  if (bytes.size() > 0xFFFF) return 0;
  auto reply = [&] { return provider_fuzz::reply_of(status, bytes); };
  const size_t n = bytes.size();
  namespace aes = aes_encrypt_decrypt;
  namespace des3 = des3_encrypt_decrypt;
  namespace rp = rsa::rsa_pkcs;
  namespace e = ecdsa::sign_verify;
  namespace cm = cmac::sign_verify;
  switch (which % 16) {
    case 0: {
      // The high four bits are free for this because the switch uses only the low four: a selector
      // of 0xC0 gives case 0 with tag length 12.
      const size_t tag = (which >> 4);  // 0..15
      auto out = aes::aes_gcm::process_encrypt_response(reply(), tag);
      // Testing n >= 32 first keeps the subtraction from wrapping. With 48 payload bytes and a tag
      // of 12, the output must hold 28 bytes.
      if (out) check(n >= 32 && out->output.size() == n - 32 + tag);
      break;
    }
    case 1: {
      auto out = aes::aes_cbc::process_cbc_decrypt_response(reply());
      if (out) check(out->size() == n);
      break;
    }
    case 2: (void)aes::common::process_encrypt_init_response_for_aes_key(reply()); break;
    case 3: (void)des3::common::process_decrypt_init_response_for_des3_key(reply()); break;
    case 4: {
      auto len = rp::RsaPkcsEncryptInit::process_encrypt_init_response(reply());
      if (len) check(n >= 2);
      break;
    }
    case 5: {
      auto out = rp::RsaPkcsDecrypt::process_response(reply());
      if (out) check(n >= 2 && out->size() + 2 <= n);
      break;
    }
    case 6: {
      auto out = rsa::rsa_pkcs_oaep::process_rsa_pkcs_oaep_encryption_response(reply());
      // Adding 2 on the left, not subtracting it from n, keeps the bound correct for payloads
      // under two bytes.
      if (out) check(out->size() + 2 <= n);
      break;
    }
    case 7: {
      auto sig = e::EcdsaSign::process_response(reply());
      if (sig) {
        // The length is read first because the conversion below consumes the signature. A prime
        // length of 32 must give 64 raw bytes.
        const uint16_t L = sig->prime_length();
        auto raw = std::move(*sig).into_concatenated_non_der_encoded_byte_array();
        check(raw && raw->size() == 2u * L);
      }
      break;
    }
    case 8: {
      auto sig = e::EcdsaSign::process_response(reply());
      if (sig) (void)std::move(*sig).into_concatenated_der_encoded_byte_array();
      break;
    }
    case 9: {
      auto prime = e::EcdsaSignInit::process_response_and_get_prime_length(reply());
      if (prime) check(n >= 2);
      break;
    }
    case 10: (void)e::EcdsaVerifyInit::process_response(reply()); break;
    case 11: {
      auto mac = cm::process_cmac_sign_response(reply());
      if (mac) check(mac->size() <= 16);
      break;
    }
    case 12: {
      auto ok = cm::CmacVerify::process_response(reply());
      // Verification has no output to return, so a reply that carries payload must not be
      // accepted.
      if (ok) check(n == 0);
      break;
    }
    case 13: (void)cm::CmacSignInit::process_response(reply()); break;
    case 14: {
      auto out = get_generate_random_response(reply());
      if (out) check(out->size() == n);
      break;
    }
    // Reached only when the low four bits are 15.
    default: {
      auto out = rsa::rsa_no_padding::PublicKeyRsaNoPaddingDecrypt::process_response(reply());
      if (out) check(out->size() == n);
      break;
    }
  }
  return 0;
}
