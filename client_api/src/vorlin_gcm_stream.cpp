// Streamed AES-GCM (encryption in parts through an HSM-side context) and decrypt-and-re-encrypt
// (one call, or the three stages of a stream; streamed GCM decryption is built on it).
#include <cstring>
#include <vector>

#include "vorlin/vorlin_sym.h"
#include "vorlin_sym_internal.h"

namespace {

using namespace vorlin::detail;

// Upper bound in bytes for one stage of a stream. The start stages hold the rounded additional
// data and the input together to it. It is a multiple of 16, so a full 16000-byte update also
// passes the whole-block check, and it stays below 0x8000, which leaves bit 15 of a length
// parameter free for a flag.
constexpr uint32_t kStreamMax = 16000;
constexpr uint16_t kReencrypt = 0x0101;
// Stage values are ORed into a base opcode as well as compared: 0x080E with kStart gives 0x180E,
// with kUpdate 0x280E and with kEnd 0x380E, the same opcodes the streamed encryption calls write
// out directly.
constexpr uint16_t kStart = 0x1000, kUpdate = 0x2000, kEnd = 0x3000;
constexpr uint16_t kCtrEnc = 0x0018, kCtrDec = 0x0118;
constexpr uint32_t kTypeDes3 = 1, kTypeAes = 2, kTypeCtr = 3;

// The result fields matter only when a stream ends, so the start and update calls use this to
// refuse a request that has any of the four set.
bool results_set(const gcm_stream_request* q) {
  return q->result_a || q->result_a_len || q->result_b || q->result_b_len;
}

// A zeroed work buffer that may receive output (wiped when done).
struct Work {
  std::vector<uint8_t> b;
  // Turns a failed allocation into false, so that the exception does not cross the C interface;
  // the caller answers ERR_DEVICE_MEMORY.
  bool make(size_t n) {
    try {
      b.assign(n, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // Runs on every return path, so decrypted bytes do not stay in freed memory. OPENSSL_cleanse is
  // used because a plain memset just before release may be optimised away.
  ~Work() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

// One side of a decrypt-and-re-encrypt request, as the parameter block carries it.
struct Side {
  // Filled by position in the branches below, so the order of these fields must not change without
  // changing every initialiser.
  uint16_t opcode = 0, p1 = 0, p2 = 0;
  uint8_t iv_field = 0;
  uint16_t aad_round = 0, tag_len = 0;
  // A branch sets at most one of the first three flags. ECB sets none of them, which is why no IV
  // is declared for it.
  bool gcm = false, ccm = false, cbc_or_ctr = false, stream_gcm = false;
};

}  // namespace

extern "C" {

// Starts a stream: declares the additional data, IV and key, plus any first whole blocks of input.
// The update and final calls send no key and find the stream through the same context value.
uint32_t Vqx2EncryptAesGcmInit(gcm_stream_request* q) {
  if (!q || !q->block || q->mode == 1) return ERR_ARGUMENTS_BAD;
  if ((q->input_len && !q->input) || results_set(q)) return ERR_ARGUMENTS_BAD;
  const gcm_iv_aad_tag* b = q->block;
  if (b->iv_len != 12 && b->iv_len != 16) return ERR_ARGUMENTS_BAD;
  if (q->input_len > kStreamMax || q->input_len % 16) return ERR_UNSUPPORTED_INPUT_LENGTH;
  const uint32_t aad_round = round_up(b->aad_len, 8);
  // The rounded length is tested alone first, so the sum cannot wrap. With 13 bytes of additional
  // data, rounded to 16, an input of 15984 still fits and one of 16000 is refused.
  if (aad_round > kStreamMax || aad_round + q->input_len > kStreamMax) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (q->context == 0) return ERR_ARGUMENTS_BAD;
  Padded pad;
  if (b->aad_len && !pad.make(b->aad, b->aad_len, 8)) return ERR_DEVICE_MEMORY;
  uint8_t work[16] = {};
  // Only an external IV is sent; otherwise the block goes out as zeros. A 12-byte IV leaves the
  // last four bytes zero.
  if (q->external_iv && b->iv) std::memcpy(work, b->iv, b->iv_len);
  SymRequest r(static_cast<uint16_t>(0x180E | dma_bit()), q->session, q->mode);
  // The shift binds tighter than the OR, so only the flag moves to bit 15: 32 bytes of input with
  // an external IV give 0x8020.
  r.desc().param1 = static_cast<uint16_t>(q->input_len | (q->external_iv ? 1u : 0u) << 15);
  // Bit 14 marks a 16-byte IV: 0x4020 for 16 bytes, 0x0020 for 12.
  r.desc().param2 = static_cast<uint16_t>(0x20 | (b->iv_len == 16 ? 1u : 0u) << 14);
  r.desc().ctx_ptr = q->context;
  r.desc().key_handle = q->key;
  AadBlock ab(b->aad_len);
  KeyBuf kb(q->key);
  r.in(ab.b, 8);
  r.in(work, 16);
  r.in(kb.b, 8);
  if (b->aad_len) r.in(pad.data(), pad.size(), b->aad_len);
  if (q->input_len) r.in(q->input, q->input_len);
  // The same 16 bytes serve as IV input and IV output. The reply always has room for 16, and only
  // iv_len of them are copied back, so a 12-byte caller buffer is not overrun.
  r.out(work, 16, 16);
  if (q->output && q->input_len) r.out(q->output, q->input_len, q->input_len);
  r.lengths();
  const uint32_t rc = r.direct(q->reqid);
  if (rc == 0 && b->iv) std::memcpy(b->iv, work, b->iv_len);
  return rc;
}

// Continues a stream with whole blocks only. The IV and additional data belong to the start, so a
// request that still carries a block is refused.
uint32_t Vqx2EncryptAesGcmUpdate(gcm_stream_request* q) {
  if (!q || q->mode == 1 || q->block || results_set(q)) return ERR_ARGUMENTS_BAD;
  if (q->input_len > kStreamMax || q->input_len % 16) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (q->context == 0) return ERR_ARGUMENTS_BAD;
  if (!q->output && q->input && q->input_len) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(0x280E | dma_bit()), q->session, q->mode);
  r.desc().command_type = 1;
  r.desc().param1 = q->input_len;
  r.desc().param2 = 0x20;
  r.desc().ctx_ptr = q->context;
  if (q->input && q->input_len) r.in(q->input, q->input_len);
  if (q->output) r.out(q->output, q->input_len, q->input_len);
  r.lengths();
  return r.direct(q->reqid);
}

// Ends the stream. This is the one encryption stage whose input need not be a multiple of 16, and
// it may be empty, in which case only the tag is declared as output.
uint32_t Vqx2EncryptAesGcmFinal(gcm_stream_request* q) {
  if (!q || q->mode == 1 || !q->block) return ERR_ARGUMENTS_BAD;
  if (q->input_len > kStreamMax) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (q->context == 0) return ERR_ARGUMENTS_BAD;
  // Exactly 16 tag bytes are declared as output further down, so any other length is refused
  // before the tag buffer is used.
  if (q->block->tag_len != 16) return ERR_INVALID_INPUT;
  if (!q->output && q->input_len) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(0x380E | dma_bit()), q->session, q->mode);
  r.desc().command_type = 1;
  r.desc().param1 = q->input_len;
  r.desc().param2 = 0x20;
  r.desc().ctx_ptr = q->context;
  if (q->input && q->input_len) r.in(q->input, q->input_len);
  if (q->input_len) r.out(q->output, q->input_len, q->input_len);
  r.out(q->block->tag, 16, 16);
  r.lengths();
  return r.direct(q->reqid);
}

// Works in four steps: describe source and destination as a Side each, pack both into the
// parameter block, declare the buffers that the form and stage need, then send and unpack. On
// entry output_len holds the capacity of output. The one-call form replaces it with the real
// length; a stream leaves it as it was.
uint32_t Vqx2DecryptAndEncrypt(decrypt_encrypt_request* q) {
  if (!q || q->mode == 1) return ERR_ARGUMENTS_BAD;
  if (!q->output_len) return ERR_ARGUMENTS_BAD;
  const uint16_t L = q->input_len;
  if (L > VORLIN_SYM_MAX_DATA) return ERR_UNSUPPORTED_INPUT_LENGTH;
  const uint16_t C = *q->output_len;
  if ((L && !q->input) || (C && !q->output) || (q->src_aad_len && !q->src_aad) || (q->src_tag_len && !q->src_tag) ||
      (q->src_nonce_len && !q->src_nonce) || (q->src_iv_len && !q->src_iv) || (q->dst_aad_len && !q->dst_aad) ||
      (q->dst_tag_len && !q->dst_tag) || (q->dst_nonce_len && !q->dst_nonce) || (q->dst_iv_len && !q->dst_iv))
    return ERR_ARGUMENTS_BAD;
  const bool stream = q->streaming == 1;
  // Outside a stream the stage is forced to 0, so a leftover stage value cannot trigger the start
  // or end handling.
  const uint16_t stage = stream ? q->stage : 0;

  // Source side.
  Side s;
  const uint16_t T = q->src_tag_len;
  if (q->src_type == kTypeDes3 && q->src_mode == VORLIN_CBC) {
    if (!q->src_iv || q->src_iv_len != 8) return ERR_ARGUMENTS_BAD;
    s = {sym_opcode(DES3_DEC), 0, 0, q->src_iv_len, 0, 0, false, false, true, false};
  } else if (q->src_type == kTypeDes3 && q->src_mode == VORLIN_ECB) {
    s = {sym_opcode(DES3_DEC), 16, 0, 0, 0, 0, false, false, false, false};
  } else if (q->src_type == kTypeAes && q->src_mode == VORLIN_CBC) {
    if (!q->src_iv || q->src_iv_len != 16) return ERR_ARGUMENTS_BAD;
    s = {sym_opcode(AES_DEC), 0, 0, q->src_iv_len, 0, 0, false, false, true, false};
  } else if (q->src_type == kTypeAes && q->src_mode == VORLIN_ECB) {
    s = {sym_opcode(AES_DEC), 16, 0, 0, 0, 0, false, false, false, false};
  } else if (q->src_type == kTypeAes && q->src_mode == VORLIN_GCM && stream) {
    // The tag length is coded only at the end: 16 gives (4 * 8 - 8) | 0x20 = 0x38, and 12 gives
    // 0x30. The start carries the IV size flag instead, and an update just 0x20.
    const uint16_t p2 = stage == kStart ? static_cast<uint16_t>(0x20 | (q->src_iv_len == 16 ? 1u : 0u) << 14)
                        : stage == kEnd ? static_cast<uint16_t>(((T / 4) * 8 - 8) | 0x20)
                                        : uint16_t{0x20};
    s = {static_cast<uint16_t>(sym_opcode(AES_GCM_DEC) | stage), L, p2, q->src_iv_len,
         static_cast<uint16_t>(round_up(q->src_aad_len, 8)), T, true, false, false, true};
  } else if (q->src_type == kTypeAes && q->src_mode == VORLIN_GCM) {
    if (!q->src_iv || !q->src_tag || (q->src_iv_len != 12 && q->src_iv_len != 16) ||
        (T != 4 && T != 8 && T != 12 && T != 16))
      return ERR_ARGUMENTS_BAD;
    // One call combines what a stream spreads over its stages. A 16-byte tag, a 12-byte IV and no
    // input give 0x8038, bit 15 marking the empty input. The IV field is 16 even for a 12-byte IV,
    // because the zero-padded block is what gets sent.
    s = {sym_opcode(AES_GCM_DEC), L,
         static_cast<uint16_t>(((T / 4) * 8 - 8) | 0x20 | (q->src_iv_len == 16 ? 1u : 0u) << 14 | (L == 0 ? 1u : 0u) << 15),
         16, static_cast<uint16_t>(round_up(q->src_aad_len, 8)), T, true, false, false, false};
  } else if (q->src_type == kTypeAes && q->src_mode == VORLIN_CCM) {
    if (const uint32_t rc = ccm_checks(T, q->src_nonce_len, q->src_aad, q->src_aad_len, L, q->src_tag, q->src_nonce))
      return rc;
    s = {sym_opcode(AES_DEC), 32, static_cast<uint16_t>(q->src_aad ? q->src_aad_len : 0), 0,
         static_cast<uint16_t>(round_up(q->src_aad_len, 8)), T, false, true, false, false};
  } else if (q->src_type == kTypeCtr) {
    if (!q->src_iv || q->src_iv_len != 16) return ERR_ARGUMENTS_BAD;
    // Changes the caller's request. It also keeps a mode left there by the caller from being read
    // by the from_gcm_stream test below.
    q->src_mode = 0xFFFFFFFFu;
    s = {kCtrDec, L, 0, q->src_iv_len, 0, 0, false, false, true, false};
  } else {
    return ERR_ARGUMENTS_BAD;
  }
  Padded src_aad;
  if (q->src_aad_len && !src_aad.make(q->src_aad, q->src_aad_len, 8)) return ERR_DEVICE_MEMORY;

  // Destination side.
  Side d;
  // Must come after the source branches, since CTR overwrites src_mode. The two branches that use
  // it stand before their plain counterparts; otherwise a later stage would be refused for lacking
  // the IV or tag that the plain forms demand.
  const bool from_gcm_stream = stream && q->src_mode == VORLIN_GCM;
  uint16_t kind = 0;
  if (q->dst_type == kTypeDes3 && q->dst_mode == VORLIN_CBC) {
    if (!q->dst_iv || q->dst_iv_len != 8) return ERR_ARGUMENTS_BAD;
    d = {sym_opcode(DES3_ENC), 0, 0, q->dst_iv_len, 0, 0, false, false, true, false};
  } else if (q->dst_type == kTypeDes3 && q->dst_mode == VORLIN_ECB) {
    d = {sym_opcode(DES3_ENC), 16, 0, 0, 0, 0, false, false, false, false};
  } else if (q->dst_type == kTypeAes && q->dst_mode == VORLIN_CBC && from_gcm_stream) {
    d = {sym_opcode(AES_ENC), L, 0, q->dst_iv_len, 0, 0, false, false, true, false};
    kind = 1;
  } else if (q->dst_type == kTypeAes && q->dst_mode == VORLIN_CBC) {
    if (!q->dst_iv || q->dst_iv_len != 16) return ERR_ARGUMENTS_BAD;
    d = {sym_opcode(AES_ENC), 0, 0, q->dst_iv_len, 0, 0, false, false, true, false};
  } else if (q->dst_type == kTypeAes && q->dst_mode == VORLIN_ECB) {
    d = {sym_opcode(AES_ENC), 16, 0, 0, 0, 0, false, false, false, false};
  } else if (q->dst_type == kTypeAes && q->dst_mode == VORLIN_GCM && from_gcm_stream) {
    d = {static_cast<uint16_t>(0x080E | stage), L, 0x20, q->dst_iv_len,
         static_cast<uint16_t>(round_up(q->dst_aad_len, 8)), 0, true, false, false, true};
    kind = 2;
  } else if (q->dst_type == kTypeAes && q->dst_mode == VORLIN_GCM) {
    if (!q->dst_iv || !q->dst_tag || (q->dst_iv_len != 12 && q->dst_iv_len != 16) || q->dst_tag_len != 16)
      return ERR_ARGUMENTS_BAD;
    // For a 12-byte IV and no input the second parameter is 0x8021; for a 16-byte IV with input it
    // is 0x4021. Bit 15 of the first parameter marks an external IV, as in the streamed start.
    d = {sym_opcode(AES_GCM_ENC), static_cast<uint16_t>(L | (q->dst_external_iv ? 1u : 0u) << 15),
         static_cast<uint16_t>(0x21 | (q->dst_iv_len == 16 ? 1u : 0u) << 14 | (L == 0 ? 1u : 0u) << 15), 16,
         static_cast<uint16_t>(round_up(q->dst_aad_len, 8)), 16, true, false, false, false};
  } else if (q->dst_type == kTypeAes && q->dst_mode == VORLIN_CCM) {
    if (const uint32_t rc = ccm_checks(q->dst_tag_len, q->dst_nonce_len, q->dst_aad, q->dst_aad_len, L, q->dst_tag,
                                       q->dst_nonce))
      return rc;
    // The external-nonce flag 0x400 shares this parameter with the length of the additional data.
    d = {sym_opcode(AES_ENC), 32,
         static_cast<uint16_t>((q->dst_external_iv ? 0x400 : 0) | (q->dst_aad ? q->dst_aad_len : 0)), 0,
         static_cast<uint16_t>(round_up(q->dst_aad_len, 8)), q->dst_tag_len, false, true, false, false};
  } else if (q->dst_type == kTypeCtr) {
    if (!q->dst_iv || q->dst_iv_len != 16) return ERR_ARGUMENTS_BAD;
    q->dst_mode = 0xFFFFFFFFu;
    d = {kCtrEnc, L, 0, q->dst_iv_len, 0, 0, false, false, true, false};
  } else {
    return ERR_ARGUMENTS_BAD;
  }
  Padded dst_aad;
  if (q->dst_aad_len && !dst_aad.make(q->dst_aad, q->dst_aad_len, 8)) return ERR_DEVICE_MEMORY;

  // The parameter block.
  uint8_t pb[64] = {};
  // Numbers are big-endian at fixed offsets, and the bytes not written (28 to 31 and 50 to 55)
  // stay zero. The first word is 4 for one call and for a start, and 1 for the later stages.
  put_be16(pb, (stream && stage != kStart) ? 1 : 4);
  put_be16(pb + 2, stream ? 1 : 4);
  pb[4] = s.iv_field;
  pb[5] = d.iv_field;
  put_be16(pb + 6, s.opcode);
  put_be16(pb + 8, s.p1);
  put_be16(pb + 10, s.p2);
  put_be16(pb + 12, d.opcode);
  put_be16(pb + 14, d.p1);
  put_be16(pb + 16, d.p2);
  // The destination's lengths come before the source's here, the reverse of the opcodes above.
  put_be16(pb + 18, (d.gcm || d.ccm) ? d.aad_round : 0);
  put_be16(pb + 20, d.tag_len);
  put_be16(pb + 22, (s.gcm || s.ccm) ? s.aad_round : 0);
  put_be16(pb + 24, (s.gcm || s.ccm) ? s.tag_len : 0);
  put_be16(pb + 26, L);
  put_be64(pb + 32, q->src_key);
  put_be64(pb + 40, q->dst_key);
  put_be16(pb + 48, kind);
  put_be64(pb + 56, q->reenc_key);

  SymRequest r(kReencrypt, q->session, q->mode);
  r.desc().command_type = 15;
  // Later stages name no key in the descriptor and rely on the context, although the parameter
  // block still carries the source key.
  r.desc().key_handle = (stream && stage != kStart) ? 0 : q->src_key;
  r.desc().ctx_ptr = stream ? q->context : 0;
  r.desc().attest = stream ? 0 : 1;

  uint8_t sb0[16], sctr0[16], db0[16], dctr0[16];
  AadBlock src_ab(q->src_aad_len), dst_ab(q->dst_aad_len);
  KeyBuf skb(q->src_key), dkb(q->dst_key);
  uint8_t src_iv[16] = {}, dst_iv[16] = {};
  // Capped at 16 so that a longer stated length cannot overrun the block; a shorter IV is padded
  // with zeros.
  if (q->src_iv) std::memcpy(src_iv, q->src_iv, std::min<size_t>(q->src_iv_len, 16));
  if (q->dst_iv && q->dst_external_iv) std::memcpy(dst_iv, q->dst_iv, std::min<size_t>(q->dst_iv_len, 16));
  const bool start = stream && stage == kStart;
  const bool one_call = !stream;

  r.in(pb, 64);
  if (s.ccm) {
    ccm_blocks(sb0, sctr0, q->src_nonce, q->src_nonce_len, T, q->src_aad != nullptr, L);
    r.in(sb0, 16);
    r.in(sctr0, 16);
  }
  if ((one_call && s.gcm) || start) {
    r.in(src_ab.b, 8);
    r.in(src_iv, 16);
  } else if (s.cbc_or_ctr) {
    r.in(q->src_iv, q->src_iv_len);
  }
  if (one_call || start) r.in(skb.b, 8);
  // In a stream, additional data goes only with the start and the source tag only with the end.
  // One call sends both, if the source is GCM or CCM.
  if (q->src_aad_len && (one_call ? (s.gcm || s.ccm) : start)) r.in(src_aad.data(), src_aad.size(), q->src_aad_len);
  if (L) r.in(q->input, L);
  if (T && (one_call ? (s.gcm || s.ccm) : stage == kEnd)) r.in(q->src_tag, T);
  if (d.gcm && (one_call || start)) r.in(dst_ab.b, 8);
  if (d.ccm) {
    ccm_blocks(db0, dctr0, q->dst_nonce, q->dst_nonce_len, q->dst_tag_len, q->dst_aad != nullptr, L);
    r.in(db0, 16);
    r.in(dctr0, 16);
  } else if (d.cbc_or_ctr && (one_call || d.iv_field)) {
    // A stream with no destination IV has iv_field 0 and takes the next branch, which keeps the
    // buffer's place in the list with length zero.
    r.in(q->dst_iv, q->dst_iv_len);
  } else if (d.cbc_or_ctr && stream) {
    r.in(q->dst_iv, 0);  // declared, empty
  } else if (d.gcm && one_call) {
    r.in(dst_iv, 16);
  }
  // In a stream the destination key travels only in the parameter block.
  if (one_call) r.in(dkb.b, 8);
  if (q->dst_aad_len && (d.ccm || (d.gcm && (one_call || start)))) r.in(dst_aad.data(), dst_aad.size(), q->dst_aad_len);

  // Outputs.
  uint8_t word[2] = {};
  uint8_t iv_out[16] = {};
  uint8_t ccm_scratch[16] = {};
  if (one_call) r.out(word, 2, 2);
  if (d.ccm) {
    // The 16-byte block comes back in three pieces: one byte, the nonce, and the rest, so 1 + 13 +
    // 2 for a 13-byte nonce. An external nonce is received into scratch, which leaves the caller's
    // copy untouched.
    uint8_t* nonce_dst = q->dst_external_iv ? ccm_scratch + 1 : q->dst_nonce;
    r.out(ccm_scratch, 1, 1);
    r.out(nonce_dst, q->dst_nonce_len, q->dst_nonce_len);
    r.out(ccm_scratch + 1 + q->dst_nonce_len, 15u - q->dst_nonce_len, 15u - q->dst_nonce_len);
  } else if (d.gcm && (one_call || start)) {
    r.out(iv_out, 16, 16);
  }
  // The output is declared as the node fills it; where that is more than the caller's capacity (the
  // rounding of the one-call and end forms) it lands in a work buffer first, and only the caller's
  // bytes are copied out.
  Work work;
  uint8_t* out_at = q->output;
  uint32_t out_size = 0;
  if (q->output && C && !(d.gcm && L == 0)) {
    out_size = C;
    // With a capacity of 20, one call declares 24 bytes and the end of a stream 32. In both cases
    // just 20 reach the caller. GCM and CCM destinations are declared at the exact capacity.
    if (one_call && !d.gcm && !d.ccm) out_size = round_up(C, 8);
    if (stream && stage == kEnd && kind != 2 && C % 16) out_size = round_up(C, 16);
    if (out_size != C) {
      if (!work.make(out_size)) return ERR_DEVICE_MEMORY;
      out_at = work.b.data();
    }
    r.out(out_at, out_size);
  }
  if (stream && stage == kEnd && s.gcm) {
    if (d.gcm) r.out(q->dst_tag_out, 16, 16);
    // Here the length fields are read as capacities, and a missing one counts as zero.
    if (q->result_b) r.out(q->result_b, q->result_b_len ? *q->result_b_len : 0);
    if (q->result_a) r.out(q->result_a, q->result_a_len ? *q->result_a_len : 0);
  }
  if (d.ccm || (d.gcm && one_call)) r.out(q->dst_tag, q->dst_tag_len, q->dst_tag_len);
  r.lengths();

  const uint32_t rc = r.direct(q->reqid);
  // The pointers differ only when the work buffer was used; otherwise the output is already in
  // place.
  if (rc == 0 && out_at != q->output && out_at) std::memcpy(q->output, out_at, C);
  if (one_call && (rc == 0 || rc == RET_RESULT_SIZE)) {
    // The length word counts the IV block and tag of an authenticated destination too; a word
    // that cannot be (below those, or above the capacity) is no length.
    const uint32_t w = get_be16(word);
    const uint32_t extra = (d.gcm || d.ccm) ? q->dst_tag_len + 16u : 0u;
    // The first test protects the unsigned subtraction. For GCM with a 16-byte tag extra is 32, so
    // a word of 64 means 32 bytes of data, while a word left at zero is refused.
    if (w < extra || w - extra > C) {
      *q->output_len = 0;
      return ERR_INVALID_LENGTH;
    }
    *q->output_len = static_cast<uint16_t>(w - extra);
  }
  // Returns the IV of the new encryption unless the caller supplied it. A dst_iv_len of 0 counts
  // as 12, so dst_iv then needs room for 12 bytes.
  if (rc == 0 && d.gcm && (one_call || start) && q->dst_external_iv != 1 && q->dst_iv) {
    std::memcpy(q->dst_iv, iv_out, std::min<size_t>(q->dst_iv_len ? q->dst_iv_len : 12, 16));
  }
  return rc;
}

// Maps a stream request onto Vqx2DecryptAndEncrypt. The block is read only at the start and the
// end, which is why an update may come without one.
static uint32_t decrypt_stream(gcm_stream_request* q, uint16_t stage) {
  uint16_t len = q->input_len;
  decrypt_encrypt_request d{};
  d.src_type = kTypeAes;
  d.src_mode = VORLIN_GCM;
  d.dst_type = kTypeAes;
  d.dst_mode = q->reenc_mode;
  d.streaming = 1;
  d.stage = stage;
  d.context = q->context;
  d.session = q->session;
  d.input = q->input;
  d.input_len = q->input_len;
  d.output = q->output;
  // A local capacity equal to the input length: output must hold that many bytes, and no length is
  // reported back to the caller.
  d.output_len = &len;
  d.reqid = q->reqid;
  d.mode = q->mode;
  d.src_key = q->key;
  d.reenc_key = q->reenc_key;
  if (stage == kStart) {
    d.src_iv = q->block->iv;
    d.src_iv_len = static_cast<uint8_t>(q->block->iv_len);
    d.src_aad = q->block->aad;
    d.src_aad_len = q->block->aad_len;
    d.dst_aad = q->reenc_aad;
    d.dst_aad_len = q->reenc_aad_len;
  }
  if (stage == kEnd) {
    d.src_tag = q->block->tag;
    d.src_tag_len = q->block->tag_len;
    d.dst_tag_out = q->reenc_tag;
    d.result_a = q->result_a;
    d.result_a_len = q->result_a_len;
    d.result_b = q->result_b;
    d.result_b_len = q->result_b_len;
  }
  return Vqx2DecryptAndEncrypt(&d);
}

// Checks a plain decrypting start and passes it on with its IV and additional data. Input without
// an output buffer is not tested here, but Vqx2DecryptAndEncrypt refuses it.
uint32_t Vqx2DecryptAesGcmInit(gcm_stream_request* q) {
  if (!q || !q->block || q->mode == 1 || results_set(q)) return ERR_ARGUMENTS_BAD;
  // A re-encrypting start answers with the IV of the re-encryption, which this structure cannot
  // carry back: such a stream is started with Vqx2DecryptAndEncrypt.
  if (q->reenc_mode != 0) return ERR_INVALID_INPUT;
  if (q->block->iv_len != 12 && q->block->iv_len != 16) return ERR_ARGUMENTS_BAD;
  const uint32_t aad = round_up(q->block->aad_len, 8);
  if (q->input_len > kStreamMax || q->input_len % 16 || aad > kStreamMax || aad + q->input_len > kStreamMax)
    return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (q->context == 0) return ERR_ARGUMENTS_BAD;
  return decrypt_stream(q, kStart);
}

uint32_t Vqx2DecryptAesGcmUpdate(gcm_stream_request* q) {
  // A block is refused only for plain decryption; with re-encryption it is tolerated, though this
  // stage does not read it.
  if (!q || q->mode == 1 || (q->block && q->reenc_mode == 0) || results_set(q)) return ERR_ARGUMENTS_BAD;
  if (q->reenc_mode != 0 && q->reenc_mode != 3) return ERR_INVALID_INPUT;
  if (q->reenc_aad || q->reenc_aad_len) return ERR_ARGUMENTS_BAD;
  if (q->input_len > kStreamMax || q->input_len % 16) return ERR_UNSUPPORTED_INPUT_LENGTH;
  // Mode 3 re-encrypts, so it needs its own key at each update, not just at the end.
  if (q->context == 0 || (q->reenc_mode == 3 && q->reenc_key == 0) || (q->input_len && !q->output))
    return ERR_ARGUMENTS_BAD;
  return decrypt_stream(q, kUpdate);
}

// Ends the stream: the expected tag goes in, and both result buffers with their lengths are
// required, whichever mode is used.
uint32_t Vqx2DecryptAesGcmFinal(gcm_stream_request* q) {
  if (!q || !q->block || q->mode == 1) return ERR_ARGUMENTS_BAD;
  if (q->reenc_mode != 0 && q->reenc_mode != 3) return ERR_INVALID_INPUT;
  if (!q->result_b || !q->result_a || !q->result_a_len || !q->result_b_len || q->reenc_aad || q->reenc_aad_len)
    return ERR_ARGUMENTS_BAD;
  if (q->input_len > kStreamMax) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (q->context == 0) return ERR_ARGUMENTS_BAD;
  // The new tag's buffer must match the mode: required when re-encrypting, refused when only
  // decrypting.
  if ((q->reenc_mode == 3 && (!q->reenc_key || !q->reenc_tag)) || (q->reenc_mode == 0 && q->reenc_tag))
    return ERR_ARGUMENTS_BAD;
  // The tag length is coded in units of four bytes, so 12 passes and 10 is refused.
  if (q->block->tag_len == 0 || q->block->tag_len % 4) return ERR_INVALID_INPUT;
  return decrypt_stream(q, kEnd);
}

}  // extern "C"
