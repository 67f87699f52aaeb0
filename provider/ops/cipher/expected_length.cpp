/*
 * Works out the output length expected for a number of input bytes, by picking the arithmetic that
 * belongs to a rule and tracing the question and the answer. expected_length and
 * expected_length_debug both switch on the rule, one for the number and the other for a printable
 * description, and two small helpers supply direction and name. No state is kept here: the caller
 * passes in the total and the count of pending bytes.
 */
#include "orvelant/ops/cipher/expected_length.h"

namespace orvelant::ops::cipher {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a rule is added. The return after it covers values outside the enumeration.
bool encrypting(LengthRule rule) {
  switch (rule) {
    case LengthRule::EcbEncrypt:
    case LengthRule::CbcEncrypt:
    case LengthRule::CtrEncrypt:
    case LengthRule::GcmEncrypt:
    case LengthRule::Des3EcbEncrypt:
    case LengthRule::Des3CbcEncrypt: return true;
    case LengthRule::EcbDecrypt:
    case LengthRule::CbcDecrypt:
    case LengthRule::CtrDecrypt:
    case LengthRule::GcmDecrypt:
    case LengthRule::Des3EcbDecrypt:
    case LengthRule::Des3CbcDecrypt: return false;
  }
  return false;
}

// The AES rules gain an Aes prefix that their enumerators lack, while the triple-DES names keep
// theirs as it stands.
std::string_view name_of(LengthRule rule) {
  switch (rule) {
    case LengthRule::EcbEncrypt: return "AesEcbEncryptExpectedLength";
    case LengthRule::EcbDecrypt: return "AesEcbDecryptExpectedLength";
    case LengthRule::CbcEncrypt: return "AesCbcEncryptExpectedLength";
    case LengthRule::CbcDecrypt: return "AesCbcDecryptExpectedLength";
    case LengthRule::CtrEncrypt: return "AesCtrEncryptExpectedLength";
    case LengthRule::CtrDecrypt: return "AesCtrDecryptExpectedLength";
    case LengthRule::GcmEncrypt: return "AesGcmEncryptExpectedLength";
    case LengthRule::GcmDecrypt: return "AesGcmDecryptExpectedLength";
    case LengthRule::Des3EcbEncrypt: return "Des3EcbEncryptExpectedLength";
    case LengthRule::Des3EcbDecrypt: return "Des3EcbDecryptExpectedLength";
    case LengthRule::Des3CbcEncrypt: return "Des3CbcEncryptExpectedLength";
    case LengthRule::Des3CbcDecrypt: return "Des3CbcDecryptExpectedLength";
  }
  return "ExpectedLength";
}

}  // namespace

// The result depends on total; input_length goes into the trace lines alone. With 5 bytes pending
// and 20 new ones, total is 25, and an update under Des3EcbEncrypt answers 24.
LengthResult expected_length(LengthRule rule, const LengthParams& p, uint64_t total, uint64_t input_length,
                             bool is_final, std::string_view target) {
  const std::string_view direction = encrypting(rule) ? "Encrypt" : "Decrypt";
  // AES-CTR encryption writes no line before the calculation and has its own wording after it.
  if (rule != LengthRule::CtrEncrypt) {
    ORV_TRACE(target, "Computing {} Length. Expected Input Length: {}, is_final: {}", direction, input_length, is_final);
  }
  LengthResult r;
  switch (rule) {
    case LengthRule::EcbEncrypt: r = aes_ecb_encrypt_length(total, is_final, p.padded, target); break;
    case LengthRule::EcbDecrypt: r = aes_ecb_decrypt_length(total, is_final, p.padded, target); break;
    case LengthRule::CbcEncrypt: r = aes_cbc_encrypt_length(total, is_final, p.padded); break;
    case LengthRule::CbcDecrypt: r = aes_cbc_decrypt_length(total, is_final, p.padded, target); break;
    // Both directions share one calculation, and the flag merely selects the text logged when the
    // maximum is exceeded.
    case LengthRule::CtrEncrypt:
    case LengthRule::CtrDecrypt:
      r = aes_ctr_length(total, is_final, p.max_length, encrypting(rule), target);
      break;
    case LengthRule::GcmEncrypt:
    case LengthRule::GcmDecrypt:
      r = aes_gcm_length(total, is_final, p.max_length, p.tag_length, p.iv_in_data, encrypting(rule), target);
      break;
    // The functions called without target refuse silently; those that take it log the reason
    // first.
    case LengthRule::Des3EcbEncrypt: r = des3_ecb_encrypt_length(total, is_final, p.padded); break;
    case LengthRule::Des3EcbDecrypt: r = des3_ecb_decrypt_length(total, is_final, p.padded); break;
    case LengthRule::Des3CbcEncrypt: r = des3_cbc_encrypt_length(total, is_final, p.padded); break;
    case LengthRule::Des3CbcDecrypt: r = des3_cbc_decrypt_length(total, is_final, p.padded, target); break;
  }
  // A refusal has to leave before the traces below, which read the value.
  if (!r) return r;
  if (rule == LengthRule::CtrEncrypt) {
    ORV_TRACE(target, "Expected encrypt length: {}, Expected Input Length: {}, is_final: {}", *r, input_length,
              is_final);
  } else {
    ORV_TRACE(target, "Expected {} Length: {}. Expected Input Length: {}, is_final: {}", direction, *r, input_length,
              is_final);
  }
  return r;
}

std::string expected_length_debug(LengthRule rule, const LengthParams& p, size_t pending) {
  // Doubled braces print as single ones, so 5 pending bytes read as PendingBuffer { len: 5 }. The
  // count alone is shown, not the bytes.
  const std::string buffer = fmt::format("PendingBuffer {{ len: {} }}", pending);
  switch (rule) {
    case LengthRule::EcbEncrypt:
    case LengthRule::EcbDecrypt:
      // AES-ECB shows its padding as Some(Pkcs7Padding) or None, where the next group prints true
      // or false.
      return fmt::format("{} {{ pending_buffer: {}, padding: {} }}", name_of(rule), buffer,
                         p.padded ? "Some(Pkcs7Padding)" : "None");
    case LengthRule::CbcEncrypt:
    case LengthRule::CbcDecrypt:
    case LengthRule::Des3EcbEncrypt:
    case LengthRule::Des3EcbDecrypt:
    case LengthRule::Des3CbcEncrypt:
    case LengthRule::Des3CbcDecrypt:
      return fmt::format("{} {{ pending_buffer: {}, padding: {} }}", name_of(rule), buffer, p.padded);
    case LengthRule::CtrEncrypt:
    case LengthRule::CtrDecrypt:
      return fmt::format("{} {{ pending_buffer: {}, max_length: {} }}", name_of(rule), buffer, p.max_length);
    case LengthRule::GcmEncrypt:
    case LengthRule::GcmDecrypt:
      return fmt::format("{} {{ pending_buffer: {}, tag_length_in_bytes: {}, max_length: {}, orvelant_special: {} }}",
                         name_of(rule), buffer, p.tag_length, p.max_length, p.iv_in_data);
  }
  return std::string(name_of(rule));
}

}  // namespace orvelant::ops::cipher
