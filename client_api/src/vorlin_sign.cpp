// Generic sign and verify commands and the attestation appendix.
#include "vorlin/vorlin_sign.h"

#include <algorithm>
#include <cstring>

#include "vorlin/vorlin_opcodes.h"
#include "vorlin_internal.h"

namespace {

using namespace vorlin::detail;

// Packs sign and verify calls into one wire format, a 40-byte command followed by the data, and
// turns the outcome into one result code. The named entry points differ in mechanism and flags and
// hand over to a shared sign or verify routine, which checks pointers and lengths, fills the
// command, queues the buffers in wire order, sends, and evaluates the reply header. The
// attestation call works on a descriptor the caller has already filled: it adds one output, sends
// the descriptor itself, then gathers the outputs into one buffer.
constexpr uint32_t kCommand = 40;
constexpr uint32_t kReplyHeader = RESPONSE_HEADER_SIZE;
constexpr uint32_t kFixedMechFlags = 1;

// The 20-byte CommandHeaderWithSession at the start of both commands.
void command_header(uint8_t* cmd, uint32_t flags, uint32_t session_handle) {
  // Bytes 0 to 7 and 16 to 19 are not written here and keep the zeros of the caller's array; the
  // fields specific to each command start at offset 20.
  put_be32(cmd + 8, flags);
  put_be32(cmd + 12, masked(session_handle));
}

// Data sizes as the 16-bit request fields carry them.
uint16_t as_u16(uint32_t v) { return static_cast<uint16_t>(v); }

// Turns an address stored in a descriptor back into a pointer. A stored 0 comes back as null,
// which appendAttestation treats as an output without a buffer.
uint8_t* out_addr(uint64_t a) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a)); }

}  // namespace

extern "C" {

// On entry *signature_len is the room in signature and sets both the output size and the expected
// reply length. After success or RET_RESULT_SIZE it holds the size from the reply, so a caller can
// retry with a buffer of that size. Other errors leave it unchanged.
uint32_t Vqx2SignCommon(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                        uint8_t* signature, uint32_t* signature_len, uint64_t key_handle,
                        uint32_t mechanism, uint32_t flags) {
  if (!signature || !signature_len || !message) return ERR_INVALID_INPUT;
  if (message_len > VORLIN_SIGN_MAX_DATA) return ERR_BUFFER_TOO_BIG;
  if (as_u16(message_len + kCommand) > VORLIN_SIGN_MAX_DATA) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[kCommand] = {};
  command_header(cmd, flags, session_handle);
  // Offset 24, which holds the second data length in a verify command, stays zero because a sign
  // command carries one data block.
  put_be32(cmd + 20, message_len);
  put_be32(cmd + 28, mechanism);
  put_be64(cmd + 32, key_handle);

  Request r(QD_SIGN);
  r.desc().sess_handle = masked(session_handle);
  r.desc().key_handle = key_handle;
  r.in(cmd, sizeof cmd);
  r.in(message, message_len);
  // The length covers the command as well: a 20-byte message gives 60.
  r.data_len(message_len + kCommand);
  uint8_t reply[kReplyHeader] = {};
  r.out(reply, sizeof reply);
  r.out(signature, *signature_len);
  r.reply_len(*signature_len + kReplyHeader);
  const uint32_t rc = r.send(nullptr);
  const uint32_t res = full_chain(rc, r, reply);
  // The reply's buffer size is the signature's length, or the length a larger buffer needs.
  if (res == 0 || res == RET_RESULT_SIZE) *signature_len = get_be32(reply + 12);
  return res;
}

uint32_t Vqx2Sign(uint32_t h, const uint8_t* m, uint32_t m_len, uint8_t* sig, uint32_t* sig_len,
                  uint64_t key, uint32_t mech) {
  return Vqx2SignCommon(h, m, m_len, sig, sig_len, key, mech, 0);
}

// Passes the caller's flags through, where Vqx2Sign sends 0.
uint32_t Vqx2Sign2(uint32_t h, const uint8_t* m, uint32_t m_len, uint8_t* sig, uint32_t* sig_len,
                   uint64_t key, uint32_t mech, uint32_t flags) {
  return Vqx2SignCommon(h, m, m_len, sig, sig_len, key, mech, flags);
}

// Fixes both the mechanism and the flag word, which is 1 here and not the 0 of Vqx2Sign.
uint32_t Vqx2RsaSign(uint32_t h, const uint8_t* m, uint32_t m_len, uint8_t* sig, uint32_t* sig_len, uint64_t key) {
  return Vqx2SignCommon(h, m, m_len, sig, sig_len, key, VORLIN_MECH_SHA1_RSA_PKCS, kFixedMechFlags);
}

uint32_t Vqx2DsaSign(uint32_t h, const uint8_t* m, uint32_t m_len, uint8_t* sig, uint32_t* sig_len, uint64_t key) {
  return Vqx2SignCommon(h, m, m_len, sig, sig_len, key, VORLIN_MECH_DSA_SHA1, kFixedMechFlags);
}

uint32_t Vqx2EcdsaSign(uint32_t h, const uint8_t* m, uint32_t m_len, uint8_t* sig, uint32_t* sig_len, uint64_t key) {
  return Vqx2SignCommon(h, m, m_len, sig, sig_len, key, VORLIN_MECH_ECDSA_SHA1, kFixedMechFlags);
}

// Puts the signature ahead of the message, in the length fields and in the data, although the
// parameters come the other way round. The reply is a header alone, so the verdict is the returned
// code.
uint32_t Vqx2VerifyCommon(uint32_t session_handle, const uint8_t* message, uint32_t message_len,
                          const uint8_t* signature, uint32_t signature_len, uint64_t key_handle,
                          uint32_t mechanism, uint32_t flags) {
  if (!message || !signature) return ERR_INVALID_INPUT;
  // Each length is bounded before the sum is tested because a 32-bit sum can wrap: 0xFFFFFFFF + 1
  // gives 0 and would pass the last test by itself.
  if (message_len > VORLIN_SIGN_MAX_DATA || signature_len > VORLIN_SIGN_MAX_DATA ||
      message_len + signature_len > VORLIN_SIGN_MAX_DATA)
    return ERR_BUFFER_TOO_BIG;
  if (as_u16(signature_len + kCommand) > VORLIN_SIGN_MAX_DATA ||
      as_u16(signature_len + kCommand + message_len) > VORLIN_SIGN_MAX_DATA)
    return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[kCommand] = {};
  command_header(cmd, flags, session_handle);
  put_be32(cmd + 20, signature_len);
  put_be32(cmd + 24, message_len);
  put_be32(cmd + 28, mechanism);
  // The command carries only the low half of the key handle.
  put_be32(cmd + 36, static_cast<uint32_t>(key_handle));

  Request r(QD_VERIFY);
  r.desc().sess_handle = masked(session_handle);
  // The descriptor gets the full 64-bit handle. For 0x0000000100000002 the command holds just 2,
  // with its bytes 32 to 35 left at zero.
  r.desc().key_handle = key_handle;
  r.in(cmd, sizeof cmd);
  r.in(signature, signature_len);
  r.in(message, message_len);
  r.data_len(kCommand + signature_len + message_len);
  uint8_t reply[kReplyHeader] = {};
  r.out(reply, sizeof reply);
  r.reply_len(kReplyHeader);
  const uint32_t rc = r.send(nullptr);
  return full_chain(rc, r, reply);
}

uint32_t Vqx2Verify(uint32_t h, const uint8_t* m, uint32_t m_len, const uint8_t* sig, uint32_t sig_len,
                    uint64_t key, uint32_t mech) {
  return Vqx2VerifyCommon(h, m, m_len, sig, sig_len, key, mech, 0);
}

uint32_t Vqx2Verify2(uint32_t h, const uint8_t* m, uint32_t m_len, const uint8_t* sig, uint32_t sig_len,
                     uint64_t key, uint32_t mech, uint32_t flags) {
  return Vqx2VerifyCommon(h, m, m_len, sig, sig_len, key, mech, flags);
}

uint32_t Vqx2RsaVerify(uint32_t h, const uint8_t* m, uint32_t m_len, const uint8_t* sig, uint32_t sig_len,
                       uint64_t key) {
  return Vqx2VerifyCommon(h, m, m_len, sig, sig_len, key, VORLIN_MECH_SHA1_RSA_PKCS, kFixedMechFlags);
}

uint32_t Vqx2DsaVerify(uint32_t h, const uint8_t* m, uint32_t m_len, const uint8_t* sig, uint32_t sig_len,
                       uint64_t key) {
  return Vqx2VerifyCommon(h, m, m_len, sig, sig_len, key, VORLIN_MECH_DSA_SHA1, kFixedMechFlags);
}

uint32_t Vqx2EcdsaVerify(uint32_t h, const uint8_t* m, uint32_t m_len, const uint8_t* sig, uint32_t sig_len,
                         uint64_t key) {
  return Vqx2VerifyCommon(h, m, m_len, sig, sig_len, key, VORLIN_MECH_ECDSA_SHA1, kFixedMechFlags);
}

// Extends the caller's descriptor in place and does not restore it afterwards. With R as the reply
// length on entry, the buffer ends up as R bytes of reply followed by the attestation. The checks
// come before the first change, so a refused call leaves the descriptor as it was.
uint32_t appendAttestation(api_request_desc* desc, uint8_t* attestation, uint32_t* attestation_len) {
  if (!desc || !attestation || !attestation_len) return ERR_INVALID_INPUT;
  const uint32_t reply = desc->rlen;
  if (*attestation_len < reply + VORLIN_ATTESTATION_SIZE) return ERR_BUFFER_TOO_SMALL;
  if (reply > VORLIN_ATTESTATION_MAX_REPLY) return ERR_BUFFER_TOO_BIG;
  if (desc->outcnt >= VORLIN_MAX_BUFFERS) return ERR_INVALID_INPUT;

  // Taken before the count grows, so the gathering loop below leaves out the slot added for the
  // attestation.
  const uint16_t outputs = desc->outcnt;
  // The attestation gets its final place at once, behind the R bytes that the loop fills in after
  // the send.
  desc->outptr[outputs] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(attestation + reply));
  desc->outsize[outputs] = VORLIN_ATTESTATION_SIZE;
  desc->out_used[outputs] = 0;
  desc->outcnt = static_cast<uint16_t>(outputs + 1);
  desc->rlen = desc->param2 = static_cast<uint16_t>(reply + VORLIN_ATTESTATION_SIZE);
  desc->attest = 1;
  const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon(desc, HSM_VQX1_OPERATION,
                                                         desc->req_type ? VORLIN_NON_BLOCKING : VORLIN_BLOCKING,
                                                         0, nullptr);

  // The request's own outputs go in front of the attestation, in order, never past offset R.
  uint32_t at = 0;
  // With R = 100 and outputs of 60 and 50 bytes, the first copy takes 60 and the second min(50,
  // 40) = 40, which ends the loop. If the outputs add up to less than R, the bytes in between are
  // not written.
  for (uint16_t j = 0; j < outputs && at < reply; ++j) {
    const uint32_t n = std::min(desc->outsize[j], reply - at);
    // memmove allows an output to overlap the attestation buffer. An output without a buffer
    // becomes zeros, so the ones after it keep their offsets.
    if (const uint8_t* src = out_addr(desc->outptr[j]))
      std::memmove(attestation + at, src, n);
    else
      std::memset(attestation + at, 0, n);
    at += n;
  }
  *attestation_len = reply + VORLIN_ATTESTATION_SIZE;
  // The gathering and the length update happen whatever rc is, so a caller has to test rc before
  // using the buffer.
  return rc;
}

}  // extern "C"
