// Symmetric cipher requests: AES (ECB, CBC, counter mode, GCM and CCM in one call), Triple-DES,
// RC4 through an HSM-side context, and end-to-end record submission.
#include <cstring>

#include "vorlin/vorlin_sym.h"
#include "vorlin_sym_internal.h"

namespace {

using namespace vorlin::detail;

// These opcodes are complete and go to SymRequest or Request as they stand. The block ciphers, the
// RC4 data requests, GCM and CCM build theirs with sym_opcode() instead.
constexpr uint16_t kAesCtrEnc = 0x0018;
constexpr uint16_t kAesCtrDec = 0x0118;
constexpr uint16_t kRc4Init = 0x0901;
constexpr uint16_t kE2eSubmit = 0x300D;

// AES or Triple-DES in CBC or ECB mode (the by-cipher-mode shape). `block` is 16 or 8.
uint32_t block_cipher(uint16_t minor, bool encrypt, uint32_t block, uint32_t session, uint32_t mode, uint16_t L,
                      const uint8_t* in, uint8_t* out, uint32_t cipher_mode, const uint8_t* iv, uint64_t key,
                      uint32_t* reqid, packet_info* pinfo, bool round_out_always, bool direct) {
  SymRequest r(sym_opcode(minor), session, mode);
  // The mode is shifted past the low three bits of param1; the CCM requests place VORLIN_CCM with
  // the same shift. The CBC-only helpers aes_direct and sized_cbc do not set param1 at all.
  r.desc().param1 = static_cast<uint16_t>(cipher_mode << 3);
  r.desc().key_handle = key;
  // The key handle travels twice, in the descriptor and as an 8-byte input segment. Segments are
  // added in the order of the in() calls, so swapping two of these lines changes the request
  // layout.
  KeyBuf kb(key);
  // ECB takes no IV, so the segment is left out rather than sent empty, and the key becomes the
  // first input.
  if (cipher_mode == VORLIN_CBC) r.in(iv, block);
  r.in(kb.b, 8);
  r.in(in, L);
  const uint32_t rounded = round_up(L, block);
  // A null `out` gives a request with no output segment. Only des3_by_mode can bring one here,
  // because aes_by_mode refuses it.
  if (out) {
    // CBC encryption yields whole blocks, so the output segment is rounded up while its third
    // argument keeps the data length. With block 16 and L = 20 the segment is 32 bytes, and the
    // caller's buffer must hold all 32. AES ECB and AES CBC decryption register exactly L bytes.
    // Triple-DES sets round_out_always, so L = 10 registers 16 bytes in either mode and direction.
    if ((encrypt && cipher_mode == VORLIN_CBC) || round_out_always) {
      r.out(out, rounded, L);
    } else {
      r.out(out, L, L);
    }
  }
  // lengths() comes after the last segment in each SymRequest built here; add a new in() or out()
  // above it, not below.
  r.lengths();
  return direct ? r.direct(reqid) : r.packing(reqid, pinfo);
}

// Checks the arguments, then leaves the request to block_cipher. The order of the checks decides
// which error the caller sees: an unknown cipher mode with an oversized L reports the length,
// because the mode is tested last.
uint32_t aes_by_mode(bool encrypt, uint32_t session, uint32_t mode, uint16_t L, const uint8_t* in, uint8_t* out,
                     uint32_t cipher_mode, const uint8_t* iv, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  if (!in || !out) return ERR_ARGUMENTS_BAD;
  // Each mode except ECB needs an IV, which is why the ECB entry points can pass nullptr for it.
  if (cipher_mode != VORLIN_ECB && !iv) return ERR_ARGUMENTS_BAD;
  // A mode 1 request is identified to the caller by its request id, so there must be somewhere to
  // store it. Other modes may leave `reqid` null as far as this check goes.
  if (mode == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (cipher_mode != VORLIN_CBC && cipher_mode != VORLIN_ECB) return ERR_ARGUMENTS_BAD;
  return block_cipher(encrypt ? AES_ENC : AES_DEC, encrypt, 16, session, mode, L, in, out, cipher_mode, iv, key,
                      reqid, pinfo, false, false);
}

// CBC with a fixed layout of IV, key, data, sent with direct() and so without a packet_info.
// Unlike block_cipher it registers an output in both directions, so `out` is not optional here.
uint32_t aes_direct(bool encrypt, uint32_t session, uint32_t mode, uint16_t L, const uint8_t* in, uint8_t* out,
                    const uint8_t* iv, uint64_t key, uint32_t* reqid) {
  if (mode == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  // CBC ciphertext is a whole number of 16-byte blocks, so L = 40 is refused here before a request
  // is built. Encryption accepts any length up to the limit.
  if (!encrypt && L % 16) return ERR_ILLEGAL_INPUT_LENGTH;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  SymRequest r(sym_opcode(encrypt ? AES_ENC : AES_DEC), session, mode);
  r.desc().key_handle = key;
  KeyBuf kb(key);
  r.in(iv, 16);
  r.in(kb.b, 8);
  r.in(in, L);
  if (encrypt) {
    // Encrypting 20 bytes registers 32 bytes of output, so `out` needs room for L rounded up to
    // the next 16. Decryption registers exactly L, which the check above has made a multiple of
    // 16.
    r.out(out, round_up(L, 16), L);
  } else {
    r.out(out, L, L);
  }
  r.lengths();
  return r.direct(reqid);
}

// The caller-sized forms (Vqx2EncryptAes2 ... Vqx2Decrypt3Des2): CBC, output sized by *output_len.
uint32_t sized_cbc(uint16_t minor, uint32_t iv_len, uint32_t session, uint32_t mode, uint16_t L, const uint8_t* in,
                   uint8_t* out, const uint64_t* output_len, const uint8_t* iv, uint64_t key, uint32_t* reqid,
                   packet_info* pinfo) {
  // The callers have already checked L and that output_len is not null; this helper reads
  // *output_len without testing it. iv_len is 16 for AES and 8 for Triple-DES.
  SymRequest r(sym_opcode(minor), session, mode);
  r.desc().key_handle = key;
  KeyBuf kb(key);
  r.in(iv, iv_len);
  r.in(kb.b, 8);
  r.in(in, L);
  if (out) {
    // The caller's size is used unchanged for the segment, with no rounding to the block size.
    // output_len is only read, so the caller's value is the same after the call.
    const uint32_t n = static_cast<uint32_t>(*output_len);
    r.out(out, n, n);
  }
  r.lengths();
  // With no output buffer the reply length is forced to zero. This has to follow lengths(), so
  // that zero is the value the request is sent with.
  if (!out) r.desc().rlen = 0;
  return r.packing(reqid, pinfo);
}

// The Triple-DES counterpart of aes_direct, with an 8-byte IV and 8-byte blocks. Encrypting L = 10
// registers 16 bytes of output; decryption registers exactly L.
uint32_t des3_direct(bool encrypt, uint32_t session, uint32_t mode, uint16_t L, const uint8_t* in, uint8_t* out,
                     const uint8_t* iv, uint64_t key, uint32_t* reqid) {
  if (mode == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  SymRequest r(sym_opcode(encrypt ? DES3_ENC : DES3_DEC), session, mode);
  r.desc().key_handle = key;
  KeyBuf kb(key);
  r.in(iv, 8);
  r.in(kb.b, 8);
  r.in(in, L);
  if (encrypt) {
    r.out(out, round_up(L, 8), L);
  } else {
    r.out(out, L, L);
  }
  r.lengths();
  return r.direct(reqid);
}

// Passes round_out_always as true, so both directions and both modes register an output rounded up
// to 8 bytes. The caller's buffer must be that large even when decrypting. A null `out` is let
// through and gives a request without an output segment.
uint32_t des3_by_mode(bool encrypt, uint32_t session, uint32_t mode, uint16_t L, const uint8_t* in, uint8_t* out,
                      uint32_t cipher_mode, const uint8_t* iv, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  if (mode == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (cipher_mode != VORLIN_CBC && cipher_mode != VORLIN_ECB) return ERR_ARGUMENTS_BAD;
  return block_cipher(encrypt ? DES3_ENC : DES3_DEC, encrypt, 8, session, mode, L, in, out, cipher_mode, iv, key,
                      reqid, pinfo, true, false);
}

// Counter mode turns the block cipher into a key stream, so L needs no block alignment and the
// output is exactly as long as the input: 21 bytes in, 21 bytes out. The counter block is always
// 16 bytes.
uint32_t aes_ctr(bool encrypt, uint32_t session, uint32_t mode, uint16_t L, const uint8_t* in, uint8_t* out,
                 const uint8_t* ctr, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  if (mode == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  SymRequest r(encrypt ? kAesCtrEnc : kAesCtrDec, session, mode);
  // Here param1 carries the data length, whereas in block_cipher it carries the cipher mode.
  r.desc().param1 = L;
  r.desc().key_handle = key;
  KeyBuf kb(key);
  r.in(ctr, 16);
  r.in(kb.b, 8);
  r.in(in, L);
  if (out) r.out(out, L, L);
  r.lengths();
  return r.packing(reqid, pinfo);
}


}  // namespace

extern "C" {

// The || binds tighter than the conditional operator, so the result is 1 for 'W' or 'q' and 0 for
// any other value.
int is_crypto_cmd(uint8_t msg_type) { return msg_type == 'W' || msg_type == 'q' ? 1 : 0; }

uint32_t Vqx2EncryptAesByCipherMode(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint32_t cm,
                                    const uint8_t* iv, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  return aes_by_mode(true, s, m, L, in, out, cm, iv, key, reqid, pinfo);
}
uint32_t Vqx2DecryptAesByCipherMode(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint32_t cm,
                                    const uint8_t* iv, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  return aes_by_mode(false, s, m, L, in, out, cm, iv, key, reqid, pinfo);
}
// The null IV passes aes_by_mode because ECB is exempt from its IV check. The output is registered
// at exactly L bytes.
uint32_t Vqx2EncryptAesECB(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint64_t key,
                           uint32_t* reqid, packet_info* pinfo) {
  return aes_by_mode(true, s, m, L, in, out, VORLIN_ECB, nullptr, key, reqid, pinfo);
}
uint32_t Vqx2DecryptAesECB(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint64_t key,
                           uint32_t* reqid, packet_info* pinfo) {
  return aes_by_mode(false, s, m, L, in, out, VORLIN_ECB, nullptr, key, reqid, pinfo);
}
// Behaves the same as Vqx2EncryptAesCBC: both call aes_direct with the same arguments, so a change
// there reaches both names. The decrypt pair is arranged alike.
uint32_t Vqx2EncryptAes(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, const uint8_t* iv,
                        uint64_t key, uint32_t* reqid) {
  return aes_direct(true, s, m, L, in, out, iv, key, reqid);
}
uint32_t Vqx2DecryptAes(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, const uint8_t* iv,
                        uint64_t key, uint32_t* reqid) {
  return aes_direct(false, s, m, L, in, out, iv, key, reqid);
}
uint32_t Vqx2EncryptAesCBC(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, const uint8_t* iv,
                           uint64_t key, uint32_t* reqid) {
  return aes_direct(true, s, m, L, in, out, iv, key, reqid);
}
uint32_t Vqx2DecryptAesCBC(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, const uint8_t* iv,
                           uint64_t key, uint32_t* reqid) {
  return aes_direct(false, s, m, L, in, out, iv, key, reqid);
}
// `olen` must be non-null even when `out` is null, since the check does not look at `out`. It
// gives the size of `out` and is not updated with the size produced.
uint32_t Vqx2EncryptAes2(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint64_t* olen,
                         const uint8_t* iv, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  if ((m == 1 && !reqid) || !olen) return ERR_ARGUMENTS_BAD;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  return sized_cbc(AES_ENC, 16, s, m, L, in, out, olen, iv, key, reqid, pinfo);
}
uint32_t Vqx2DecryptAes2(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint64_t* olen,
                         const uint8_t* iv, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  // Tested before the size limit and before `olen`, so a length that is not a multiple of 16 is
  // reported first, even if those are wrong too.
  if (L % 16) return ERR_ILLEGAL_INPUT_LENGTH;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (!olen) return ERR_ARGUMENTS_BAD;
  return sized_cbc(AES_DEC, 16, s, m, L, in, out, olen, iv, key, reqid, pinfo);
}
// Shares des3_direct with Vqx2Encrypt3DesCBC, so the two names give the same request; the decrypt
// pair does as well.
uint32_t Vqx2Encrypt3Des(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, const uint8_t* iv,
                         uint64_t key, uint32_t* reqid) {
  return des3_direct(true, s, m, L, in, out, iv, key, reqid);
}
uint32_t Vqx2Decrypt3Des(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, const uint8_t* iv,
                         uint64_t key, uint32_t* reqid) {
  return des3_direct(false, s, m, L, in, out, iv, key, reqid);
}
uint32_t Vqx2Encrypt3DesCBC(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, const uint8_t* iv,
                            uint64_t key, uint32_t* reqid) {
  return des3_direct(true, s, m, L, in, out, iv, key, reqid);
}
uint32_t Vqx2Decrypt3DesCBC(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, const uint8_t* iv,
                            uint64_t key, uint32_t* reqid) {
  return des3_direct(false, s, m, L, in, out, iv, key, reqid);
}
// The same contract as Vqx2EncryptAes2, with an 8-byte IV: *olen sizes the output segment and is
// not written back.
uint32_t Vqx2Encrypt3Des2(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint64_t* olen,
                          const uint8_t* iv, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  if ((m == 1 && !reqid) || !olen) return ERR_ARGUMENTS_BAD;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  return sized_cbc(DES3_ENC, 8, s, m, L, in, out, olen, iv, key, reqid, pinfo);
}
uint32_t Vqx2Decrypt3Des2(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint64_t* olen,
                          const uint8_t* iv, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (!olen) return ERR_ARGUMENTS_BAD;
  return sized_cbc(DES3_DEC, 8, s, m, L, in, out, olen, iv, key, reqid, pinfo);
}
uint32_t Vqx2Encrypt3DesByCipherMode(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out,
                                     uint32_t cm, const uint8_t* iv, uint64_t key, uint32_t* reqid,
                                     packet_info* pinfo) {
  return des3_by_mode(true, s, m, L, in, out, cm, iv, key, reqid, pinfo);
}
uint32_t Vqx2Decrypt3DesByCipherMode(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out,
                                     uint32_t cm, const uint8_t* iv, uint64_t key, uint32_t* reqid,
                                     packet_info* pinfo) {
  return des3_by_mode(false, s, m, L, in, out, cm, iv, key, reqid, pinfo);
}
// block_cipher adds no IV segment for ECB, so the nullptr is never read. Being Triple-DES, the
// output is still registered rounded up to 8 bytes.
uint32_t Vqx2Encrypt3DesECB(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint64_t key,
                            uint32_t* reqid, packet_info* pinfo) {
  return des3_by_mode(true, s, m, L, in, out, VORLIN_ECB, nullptr, key, reqid, pinfo);
}
uint32_t Vqx2Decrypt3DesECB(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out, uint64_t key,
                            uint32_t* reqid, packet_info* pinfo) {
  return des3_by_mode(false, s, m, L, in, out, VORLIN_ECB, nullptr, key, reqid, pinfo);
}
uint32_t Vqx2EncryptAesCtr(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out,
                           const uint8_t* ctr, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  return aes_ctr(true, s, m, L, in, out, ctr, key, reqid, pinfo);
}
uint32_t Vqx2DecryptAesCtr(uint32_t s, uint32_t m, uint16_t L, const uint8_t* in, uint8_t* out,
                           const uint8_t* ctr, uint64_t key, uint32_t* reqid, packet_info* pinfo) {
  return aes_ctr(false, s, m, L, in, out, ctr, key, reqid, pinfo);
}

// Loads the key into the context at `ctx`. Vqx2EncryptRc4 sends the context but no key, so this
// has to run first for the same context. The request has no output segment.
uint32_t Vqx2InitializeRc4(uint32_t s, uint32_t m, uint64_t ctx, uint64_t key, uint32_t* reqid) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (!context_aligned(ctx)) return ERR_ILLEGAL_CONTEXT_HANDLE;
  SymRequest r(kRc4Init, s, m);
  // Set after the constructor so that this value is the one sent, whatever DMA mode the request
  // started with.
  r.desc().dma_mode = 0;
  r.desc().ctx_ptr = ctx;
  r.desc().key_handle = key;
  KeyBuf kb(key);
  r.in(kb.b, 8);
  r.lengths();
  return r.direct(reqid);
}

uint32_t Vqx2EncryptRc4(uint32_t s, uint32_t m, uint64_t ctx, uint32_t update, uint16_t L, const uint8_t* in,
                        uint8_t* out, uint32_t* reqid) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  // Zero is refused separately from misalignment here, while Vqx2InitializeRc4 tests the alignment
  // alone.
  if (ctx == 0 || !context_aligned(ctx)) return ERR_ILLEGAL_CONTEXT_HANDLE;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (update > 1) return ERR_ARGUMENTS_BAD;
  // `update` picks the opcode: 1 for the variant that updates the context, 0 for the one that does
  // not. RC4 combines data with a key stream, so the same request both encrypts and decrypts, and
  // the output is as long as the input.
  SymRequest r(sym_opcode(update ? RC4_ENC_DEC_WITH_CTX_UPDATE : RC4_ENC_DEC), s, m);
  r.desc().command_type = 1;
  r.desc().ctx_ptr = ctx;
  r.in(in, L);
  r.out(out, L, L);
  r.lengths();
  return r.direct(reqid);
}

// Shared by the GCM encrypt entry points that report a ciphertext length. Inputs go in as AAD
// block, IV, key, padded AAD, plaintext; outputs are IV, ciphertext, tag. Without `ext` the
// caller's `iv` is itself registered as 16 bytes for input and output, so it must be a writable
// 16-byte buffer even when iv_len is 12. `tag` must hold 16 bytes.
uint32_t Vqx2EncryptAesGcmCommon(uint32_t s, uint32_t m, uint8_t* iv, uint64_t iv_len, uint8_t ext, uint64_t key,
                                 uint16_t A, const uint8_t* aad, uint16_t P, const uint8_t* plain, uint8_t* cipher,
                                 uint64_t* cipher_len, uint8_t* tag, uint32_t* reqid, packet_info* pinfo) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (!iv || !cipher_len) return ERR_ARGUMENTS_BAD;
  if (!tag) return ERR_ARGUMENTS_BAD;
  if (P > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (iv_len != 12 && iv_len != 16) return ERR_ARGUMENTS_BAD;
  // With `ext` the reply's IV lands in a stack buffer and is copied back before returning. A mode
  // 1 request may still be running at that point, so the combination is refused.
  if (ext && m == 1) return ERR_ARGUMENTS_BAD;
  Padded pad;
  // The AAD is sent from a copy padded to a multiple of 8, for example 13 bytes in a 16-byte
  // segment. The true length still goes along, in the AAD block and as the third argument of in().
  if (A && !pad.make(aad, A, 8)) return ERR_DEVICE_MEMORY;
  uint8_t work[16] = {};
  uint8_t* ivbuf = iv;
  if (ext) {
    // Copies only the 12 or 16 bytes the caller promised; a 12-byte IV leaves the last four bytes
    // of the block zero.
    std::memcpy(work, iv, iv_len);
    ivbuf = work;
  }
  SymRequest r(sym_opcode(AES_GCM_ENC), s, m);
  // Bit 15 of param1 marks `ext` and the bits below hold the length: P = 100 with `ext` set gives
  // 0x8064.
  r.desc().param1 = static_cast<uint16_t>(P | (ext ? 1u : 0u) << 15);
  // Bit 14 marks a 16-byte IV and bit 15 an empty plaintext. A 12-byte IV with data gives 0x0021;
  // a 16-byte IV with P = 0 gives 0xC021.
  r.desc().param2 = static_cast<uint16_t>(0x21 | (iv_len == 16 ? 1u : 0u) << 14 | (P == 0 ? 1u : 0u) << 15);
  r.desc().key_handle = key;
  AadBlock ab(A);
  KeyBuf kb(key);
  r.in(ab.b, 8);
  r.in(ivbuf, 16);
  r.in(kb.b, 8);
  if (A) r.in(pad.data(), pad.size(), A);
  if (P) r.in(plain, P);
  // The ciphertext segment is the smaller of P and the caller's capacity: P = 100 with *cipher_len
  // = 64 registers 64. With a null `cipher` or an empty plaintext there is no ciphertext segment,
  // and the reply is just IV and tag.
  const uint32_t ct = (cipher && P) ? static_cast<uint32_t>(std::min<uint64_t>(P, *cipher_len)) : 0;
  // The reply is IV (16) . ciphertext . tag (16). A packed request declares a 2-byte length word
  // before it (it only sizes the provider's reply buffer); a request this build delivers itself
  // declares the outputs as the reply fills them.
  uint8_t word[2] = {};
  if (pinfo) r.out(word, 2, 2);
  r.out(ivbuf, 16, 16);
  if (ct) r.out(cipher, ct, ct);
  r.out(tag, 16, 16);
  r.lengths();
  const uint32_t rc = r.packing(reqid, pinfo);
  // With a pinfo the request has only been packed, so no result exists yet and neither *cipher_len
  // nor `iv` is touched here. On failure both keep the caller's values when `ext` is set.
  if (!pinfo && rc == 0) {
    *cipher_len = ct;
    if (ext) std::memcpy(iv, work, iv_len);
  }
  // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
  // optimised away. It runs on success and failure alike.
  OPENSSL_cleanse(work, sizeof work);
  return rc;
}

// Fixes the IV length at 12, but the buffer rule of the common function still holds: `iv` is read
// and written as 16 bytes.
uint32_t Vqx2EncryptAesGcm2(uint32_t s, uint32_t m, uint8_t* iv, uint64_t key, uint16_t A, const uint8_t* aad,
                            uint16_t P, const uint8_t* plain, uint8_t* cipher, uint64_t* cl, uint8_t* tag,
                            uint32_t* reqid, packet_info* pinfo) {
  return Vqx2EncryptAesGcmCommon(s, m, iv, 12, 0, key, A, aad, P, plain, cipher, cl, tag, reqid, pinfo);
}
uint32_t Vqx2EncryptAesGcm3(uint32_t s, uint32_t m, uint8_t* iv, uint64_t iv_len, uint64_t key, uint16_t A,
                            const uint8_t* aad, uint16_t P, const uint8_t* plain, uint8_t* cipher, uint64_t* cl,
                            uint8_t* tag, uint32_t* reqid) {
  return Vqx2EncryptAesGcmCommon(s, m, iv, iv_len, 0, key, A, aad, P, plain, cipher, cl, tag, reqid, nullptr);
}
uint32_t Vqx2EncryptAesGcmWithExternalIV(uint32_t s, uint32_t m, uint8_t* iv, uint64_t iv_len, uint8_t ext,
                                         uint64_t key, uint16_t A, const uint8_t* aad, uint16_t P,
                                         const uint8_t* plain, uint8_t* cipher, uint64_t* cl, uint8_t* tag,
                                         uint32_t* reqid) {
  // Refuses mode 1 whatever `ext` is; the common function would refuse it only when `ext` is set.
  if (m == 1) return ERR_ARGUMENTS_BAD;
  return Vqx2EncryptAesGcmCommon(s, m, iv, iv_len, ext, key, A, aad, P, plain, cipher, cl, tag, reqid, nullptr);
}

// The inputs follow the encrypt order with the tag added last; plaintext is the only output.
// `plain_len` must be non-null even when `plain` is null, and it is read as the buffer size but
// never updated.
uint32_t Vqx2DecryptAesGcmCommon(uint32_t s, uint32_t m, const uint8_t* iv, uint64_t iv_len, uint64_t key,
                                 uint16_t A, const uint8_t* aad, uint16_t C, const uint8_t* cipher, uint16_t T,
                                 const uint8_t* tag, uint8_t* plain, uint64_t* plain_len, uint32_t* reqid,
                                 packet_info* pinfo) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (!plain_len) return ERR_ARGUMENTS_BAD;
  if (C > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (iv_len != 12 && iv_len != 16) return ERR_ARGUMENTS_BAD;
  // The tag length is encoded below in units of four bytes, so zero or a length such as 10 cannot
  // be expressed.
  if (T == 0 || T % 4) return ERR_INVALID_INPUT;
  Padded pad;
  if (A && !pad.make(aad, A, 8)) return ERR_DEVICE_MEMORY;
  uint8_t work[16] = {};
  // The IV is copied into a zeroed 16-byte block, so a 12-byte IV is never read past its end and
  // the caller's buffer is not modified.
  if (iv) std::memcpy(work, iv, iv_len);
  SymRequest r(sym_opcode(AES_GCM_DEC), s, m);
  r.desc().param1 = C;
  // The tag length goes in as (T / 4) * 8 - 8: T = 16 gives 0x18 and, with 0x20 added, 0x38; T =
  // 12 gives 0x30. Bits 14 and 15 mark a 16-byte IV and an empty ciphertext, as in encryption.
  r.desc().param2 = static_cast<uint16_t>(((T / 4) * 8 - 8) | 0x20 | (iv_len == 16 ? 1u : 0u) << 14 |
                                          (C == 0 ? 1u : 0u) << 15);
  r.desc().key_handle = key;
  AadBlock ab(A);
  KeyBuf kb(key);
  r.in(ab.b, 8);
  r.in(work, 16);
  r.in(kb.b, 8);
  if (A) r.in(pad.data(), pad.size(), A);
  if (C) r.in(cipher, C);
  r.in(tag, T);
  if (plain) {
    const uint32_t n = static_cast<uint32_t>(*plain_len);
    r.out(plain, n, n);
  }
  r.lengths();
  return r.packing(reqid, pinfo);
}

uint32_t Vqx2DecryptAesGcm2(uint32_t s, uint32_t m, const uint8_t* iv, uint64_t key, uint16_t A, const uint8_t* aad,
                            uint16_t C, const uint8_t* cipher, uint16_t T, const uint8_t* tag, uint8_t* plain,
                            uint64_t* pl, uint32_t* reqid, packet_info* pinfo) {
  return Vqx2DecryptAesGcmCommon(s, m, iv, 12, key, A, aad, C, cipher, T, tag, plain, pl, reqid, pinfo);
}
uint32_t Vqx2DecryptAesGcm3(uint32_t s, uint32_t m, const uint8_t* iv, uint64_t iv_len, uint64_t key, uint16_t A,
                            const uint8_t* aad, uint16_t C, const uint8_t* cipher, uint16_t T, const uint8_t* tag,
                            uint8_t* plain, uint64_t* pl, uint32_t* reqid) {
  return Vqx2DecryptAesGcmCommon(s, m, iv, iv_len, key, A, aad, C, cipher, T, tag, plain, pl, reqid, nullptr);
}

// The direct form of GCM encryption: no IV length, capacity or `ext`. `iv` is a 16-byte buffer
// that the reply overwrites, `cipher` must hold P bytes and `tag` 16. Bit 14 of param2 stays
// clear, as for a 12-byte IV in the common function.
uint32_t Vqx2EncryptAesGcm(uint32_t s, uint32_t m, uint8_t* iv, uint64_t key, uint16_t A, const uint8_t* aad,
                           uint16_t P, const uint8_t* plain, uint8_t* cipher, uint8_t* tag, uint32_t* reqid) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (P > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  Padded pad;
  if (A && !pad.make(aad, A, 8)) return ERR_DEVICE_MEMORY;
  SymRequest r(sym_opcode(AES_GCM_ENC), s, m);
  r.desc().param1 = P;
  r.desc().param2 = static_cast<uint16_t>(0x21 | (P == 0 ? 1u : 0u) << 15);
  r.desc().key_handle = key;
  AadBlock ab(A);
  KeyBuf kb(key);
  r.in(ab.b, 8);
  r.in(iv, 16);
  r.in(kb.b, 8);
  if (A) r.in(pad.data(), pad.size(), A);
  if (P) r.in(plain, P);
  r.out(iv, 16, 16);
  if (P) r.out(cipher, P, P);
  r.out(tag, 16, 16);
  r.lengths();
  return r.direct(reqid);
}

// Reads 16 bytes straight from `iv`, where Vqx2DecryptAesGcmCommon works from a copy. `plain` must
// hold C bytes; with C = 0 no output segment is added and only the tag and AAD are processed.
uint32_t Vqx2DecryptAesGcm(uint32_t s, uint32_t m, const uint8_t* iv, uint64_t key, uint16_t A, const uint8_t* aad,
                           uint16_t C, const uint8_t* cipher, uint16_t T, const uint8_t* tag, uint8_t* plain,
                           uint32_t* reqid) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (C > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (T == 0 || T % 4) return ERR_INVALID_INPUT;
  Padded pad;
  if (A && !pad.make(aad, A, 8)) return ERR_DEVICE_MEMORY;
  SymRequest r(sym_opcode(AES_GCM_DEC), s, m);
  r.desc().param1 = C;
  r.desc().param2 = static_cast<uint16_t>(((T / 4) * 8 - 8) | 0x20 | (C == 0 ? 1u : 0u) << 15);
  r.desc().key_handle = key;
  AadBlock ab(A);
  KeyBuf kb(key);
  r.in(ab.b, 8);
  r.in(iv, 16);
  r.in(kb.b, 8);
  if (A) r.in(pad.data(), pad.size(), A);
  if (C) r.in(cipher, C);
  r.in(tag, T);
  if (C) r.out(plain, C, C);
  r.lengths();
  return r.direct(reqid);
}

// CCM encryption for both public forms. The reply opens with a 16-byte block that holds the nonce,
// and `whole` decides whether the caller gets all of it or just the N nonce bytes.
uint32_t Vqx2EncryptAesCommon(uint32_t s, uint32_t m, uint64_t key, uint16_t N, uint8_t* nonce, uint16_t A,
                              const uint8_t* aad, uint16_t P, const uint8_t* plain, uint8_t* cipher, uint16_t T,
                              uint8_t* tag, uint8_t ext, uint8_t whole, uint32_t* reqid) {
  // Without `whole`, part of the reply goes to a stack buffer, which a mode 1 request could
  // outlive.
  if (!whole && m == 1) return ERR_ARGUMENTS_BAD;
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (const uint32_t rc = ccm_checks(T, N, aad, A, P, tag, nonce)) return rc;
  if (P > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  // One flag drives the CCM blocks, param2 and the AAD segment, so all three agree on whether
  // there is AAD.
  const bool send_aad = A && aad;
  Padded pad;
  if (send_aad && !pad.make(aad, A, 8)) return ERR_DEVICE_MEMORY;
  uint8_t b0[16], ctr0[16];
  ccm_blocks(b0, ctr0, nonce, N, T, send_aad, P);
  SymRequest r(sym_opcode(AES_ENC), s, m);
  r.desc().param1 = VORLIN_CCM << 3;
  // The `ext` flag shares the field with the AAD length: 20 bytes of AAD with `ext` set gives
  // 0x414.
  r.desc().param2 = static_cast<uint16_t>((ext ? 0x400 : 0) | (send_aad ? A : 0));
  r.desc().key_handle = key;
  KeyBuf kb(key);
  r.in(b0, 16);
  r.in(ctr0, 16);
  r.in(kb.b, 8);
  if (send_aad) r.in(pad.data(), pad.size(), A);
  if (P) r.in(plain, P);
  uint8_t scratch[16];
  std::memcpy(scratch, b0, 16);
  // The 16-byte block is split into 1, N and 15 - N bytes; N = 12 gives 1 + 12 + 3. With `whole`
  // set, the pieces are contiguous in `nonce`, which must therefore hold 16 bytes, and the
  // returned nonce starts at nonce[1]. Otherwise `nonce` receives just its N bytes and the rest
  // falls into `scratch`.
  if (whole) {
    r.out(nonce, 1, 1);
    r.out(nonce + 1, N, N);
    r.out(nonce + 1 + N, 15 - N, 15 - N);
  } else {
    r.out(scratch, 1, 1);
    r.out(nonce, N, N);
    r.out(scratch + 1 + N, 15 - N, 15 - N);
  }
  if (P) r.out(cipher, P, P);
  r.out(tag, T, T);
  r.lengths();
  return r.direct(reqid);
}

uint32_t Vqx2EncryptAesCCM(uint32_t s, uint32_t m, uint64_t key, uint16_t N, uint8_t* nonce, uint16_t A,
                           const uint8_t* aad, uint16_t P, const uint8_t* plain, uint8_t* cipher, uint16_t T,
                           uint8_t* tag, uint8_t ext, uint32_t* reqid) {
  return Vqx2EncryptAesCommon(s, m, key, N, nonce, A, aad, P, plain, cipher, T, tag, ext, 0, reqid);
}
uint32_t Vqx2EncryptAesCCM2(uint32_t s, uint32_t m, uint64_t key, uint16_t N, uint8_t* nonce, uint16_t A,
                            const uint8_t* aad, uint16_t P, const uint8_t* plain, uint8_t* cipher, uint16_t T,
                            uint8_t* tag, uint8_t ext, uint32_t* reqid) {
  return Vqx2EncryptAesCommon(s, m, key, N, nonce, A, aad, P, plain, cipher, T, tag, ext, 1, reqid);
}

// Mirrors the encrypt side, but the tag is the last input and no nonce block is returned, so
// `nonce` stays const. With C = 0 the request has no output segment.
uint32_t Vqx2DecryptAesCommon(uint32_t s, uint32_t m, uint64_t key, uint16_t N, const uint8_t* nonce, uint16_t A,
                              const uint8_t* aad, uint16_t C, const uint8_t* cipher, uint16_t T, const uint8_t* tag,
                              uint8_t* plain, uint32_t* reqid) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  if (const uint32_t rc = ccm_checks(T, N, aad, A, C, tag, nonce)) return rc;
  if (C > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  const bool send_aad = A && aad;
  Padded pad;
  if (send_aad && !pad.make(aad, A, 8)) return ERR_DEVICE_MEMORY;
  uint8_t b0[16], ctr0[16];
  ccm_blocks(b0, ctr0, nonce, N, T, send_aad, C);
  SymRequest r(sym_opcode(AES_DEC), s, m);
  r.desc().param1 = VORLIN_CCM << 3;
  r.desc().param2 = send_aad ? A : 0;
  r.desc().key_handle = key;
  KeyBuf kb(key);
  r.in(b0, 16);
  r.in(ctr0, 16);
  r.in(kb.b, 8);
  if (send_aad) r.in(pad.data(), pad.size(), A);
  if (C) r.in(cipher, C);
  r.in(tag, T);
  if (C) r.out(plain, C, C);
  r.lengths();
  return r.direct(reqid);
}
uint32_t Vqx2DecryptAesCCM(uint32_t s, uint32_t m, uint64_t key, uint16_t N, const uint8_t* nonce, uint16_t A,
                           const uint8_t* aad, uint16_t C, const uint8_t* cipher, uint16_t T, const uint8_t* tag,
                           uint8_t* plain, uint32_t* reqid) {
  return Vqx2DecryptAesCommon(s, m, key, N, nonce, A, aad, C, cipher, T, tag, plain, reqid);
}

// Builds on Request rather than SymRequest, so the descriptor fields and lengths that lengths()
// handles elsewhere are filled in by hand. There are exactly two inputs and two outputs: an 8-byte
// prefix and a record each way.
static uint32_t e2e_submit(uint32_t h, uint32_t m, const uint8_t* prefix, const uint8_t* record, uint32_t len,
                           uint8_t* out_prefix, uint8_t* out_record, uint32_t out_len, void* e1, void* e2,
                           uint32_t timeout, uint32_t* reqid) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  // A record shorter than its 8-byte header would give a wrapped length.
  if (len < 8) return ERR_ARGUMENTS_BAD;
  Request r(kE2eSubmit);
  r.desc().timeout = timeout;
  r.desc().command_type = 0xEEE0;
  r.desc().dma_mode = global_dma_mode.load();
  r.desc().sess_handle = h;
  r.desc().req_type = m;
  // param1 leaves out the record's 8-byte header, while dlen below adds the 8-byte prefix. A
  // record of 108 bytes gives param1 = 100 and dlen = 116.
  r.desc().param1 = static_cast<uint16_t>(len - 8);
  r.desc().param2 = 0x20A7;
  r.desc().e2e_ptr1 = reinterpret_cast<uintptr_t>(e1);
  r.desc().e2e_ptr2 = reinterpret_cast<uintptr_t>(e2);
  r.in(prefix, 8);
  r.in(record, len);
  r.out(out_prefix, 8);
  r.out(out_record, out_len);
  r.desc().dlen = static_cast<uint16_t>(len + 8);
  r.desc().rlen = static_cast<uint16_t>(out_len + 8);
  // Each segment is used in full, so the used sizes equal the declared ones. The bound of 2
  // matches the two in() and two out() calls above; adding a segment means raising it.
  for (unsigned i = 0; i < 2; ++i) r.desc().in_used[i] = r.desc().insize[i];
  for (unsigned i = 0; i < 2; ++i) r.desc().out_used[i] = r.desc().outsize[i];
  // Any non-zero mode becomes 1 here, although req_type carries `m` unchanged. The request id is
  // copied out before the result is evaluated, so that step does not depend on success.
  const uint32_t rc = r.send(nullptr, m ? 1 : 0);
  copy_req_id(r, reqid);
  return transport_chain(rc, r);
}

// Sends null for both extra pointers; Vqx2E2ESubmitRecordErr is the form that passes them on.
uint32_t Vqx2E2ESubmitRecord(uint32_t h, uint32_t m, const uint8_t* prefix, const uint8_t* record, uint32_t len,
                             uint8_t* out_prefix, uint8_t* out_record, uint32_t out_len, uint32_t timeout,
                             uint32_t* reqid) {
  if (!prefix || !record || !out_prefix || !out_record) return ERR_ARGUMENTS_BAD;
  return e2e_submit(h, m, prefix, record, len, out_prefix, out_record, out_len, nullptr, nullptr, timeout, reqid);
}
uint32_t Vqx2E2ESubmitRecordErr(uint32_t h, uint32_t m, const uint8_t* prefix, const uint8_t* record, uint32_t len,
                                uint8_t* out_prefix, uint8_t* out_record, uint32_t out_len, void* e1, void* e2,
                                uint32_t timeout, uint32_t* reqid) {
  // Both extra pointers are required in this form; a caller without them uses Vqx2E2ESubmitRecord.
  if (!prefix || !record || !out_prefix || !out_record || !e1 || !e2) return ERR_ARGUMENTS_BAD;
  return e2e_submit(h, m, prefix, record, len, out_prefix, out_record, out_len, e1, e2, timeout, reqid);
}

}  // extern "C"
