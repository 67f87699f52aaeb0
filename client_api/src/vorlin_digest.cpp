// Digest, MAC and random requests: hashes in one call and in parts, HMAC in parts and in one call,
// CMAC in parts, SHA-3 and SHAKE, random bytes, FIPS random bytes and the HSM's DRBG.
#include <cstring>

#include "vorlin/vorlin_sym.h"
#include "vorlin_sym_internal.h"

namespace {

using namespace vorlin::detail;

// The high byte tells the phase: 0x02 starts, 0x00 continues, 0x04 finishes. The one-call form
// sets both bits, as in 0x0206 | 0x0406 = 0x0606, and the MAC codes in the next line follow the
// same pattern.
constexpr uint16_t kHash = 0x0606, kHashStart = 0x0206, kHashUpdate = 0x0006, kHashFinish = 0x0406;
constexpr uint16_t kMac = 0x0607, kHmacStart = 0x0207, kHmacUpdate = 0x0007, kHmacFinish = 0x0407;
// The bare CMAC code. AesCmacMulticallCommon adds the phase bits, giving 0x0270 for a start and
// 0x0470 for a finish before dma_bit() is merged in.
constexpr uint16_t kCmac = 0x0070;
constexpr uint16_t kRandom = 0x0101;
constexpr uint32_t kFipsChunk = 8000;

// FIPS 180-4 initial hash values H(0), words big-endian.
constexpr uint8_t kSha512Iv[64] = {
    0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08, 0xbb, 0x67, 0xae, 0x85, 0x84, 0xca, 0xa7, 0x3b,
    0x3c, 0x6e, 0xf3, 0x72, 0xfe, 0x94, 0xf8, 0x2b, 0xa5, 0x4f, 0xf5, 0x3a, 0x5f, 0x1d, 0x36, 0xf1,
    0x51, 0x0e, 0x52, 0x7f, 0xad, 0xe6, 0x82, 0xd1, 0x9b, 0x05, 0x68, 0x8c, 0x2b, 0x3e, 0x6c, 0x1f,
    0x1f, 0x83, 0xd9, 0xab, 0xfb, 0x41, 0xbd, 0x6b, 0x5b, 0xe0, 0xcd, 0x19, 0x13, 0x7e, 0x21, 0x79};
// Sent as the full state of eight 64-bit words, 64 bytes, although a SHA-384 digest has just 48.
constexpr uint8_t kSha384Iv[64] = {
    0xcb, 0xbb, 0x9d, 0x5d, 0xc1, 0x05, 0x9e, 0xd8, 0x62, 0x9a, 0x29, 0x2a, 0x36, 0x7c, 0xd5, 0x07,
    0x91, 0x59, 0x01, 0x5a, 0x30, 0x70, 0xdd, 0x17, 0x15, 0x2f, 0xec, 0xd8, 0xf7, 0x0e, 0x59, 0x39,
    0x67, 0x33, 0x26, 0x67, 0xff, 0xc0, 0x0b, 0x31, 0x8e, 0xb4, 0x4a, 0x87, 0x68, 0x58, 0x15, 0x11,
    0xdb, 0x0c, 0x2e, 0x0d, 0x64, 0xf9, 0x8f, 0xa7, 0x47, 0xb5, 0x48, 0x1d, 0xbe, 0xfa, 0x4f, 0xa4};
// Eight 32-bit words, so 32 bytes are sent although the digest has 28.
constexpr uint8_t kSha224Iv[32] = {0xc1, 0x05, 0x9e, 0xd8, 0x36, 0x7c, 0xd5, 0x07, 0x30, 0x70, 0xdd,
                                   0x17, 0xf7, 0x0e, 0x59, 0x39, 0xff, 0xc0, 0x0b, 0x31, 0x68, 0x58,
                                   0x15, 0x11, 0x64, 0xf9, 0x8f, 0xa7, 0xbe, 0xfa, 0x4f, 0xa4};

// A view of one of the constant tables above, or null and zero for no value. It owns nothing and
// can be copied freely.
struct Iv {
  const uint8_t* p;
  uint32_t n;
};
// The initial hash value a request sends for a type: none for SHA-1 and SHA-256, the FIPS value
// for SHA-384, SHA-512 and SHA-224, an empty entry for types 7 to 11 (where `empty_for_sha3`).
Iv initial_value(int32_t t) {
  switch (t) {
    case SHA384_TYPE:
      return {kSha384Iv, 64};
    case SHA512_TYPE:
      return {kSha512Iv, 64};
    case SHA224_TYPE:
      return {kSha224Iv, 32};
    default:
      return {nullptr, 0};
  }
}
// Also the guard for the size table in vorlin_digest_size, which has entries for 0 to 11.
bool valid_type(int32_t t) { return t >= 1 && t <= 11; }
// Requests above SHA-256 carry the initial-value entry (empty for types 7 to 11).
void add_initial_value(SymRequest& r, int32_t t) {
  // Relies on the numbering of the types: those up to SHA256_TYPE get no entry at all, which is
  // different from the empty entry added for 7 to 11.
  if (t <= SHA256_TYPE) return;
  const Iv iv = initial_value(t);
  r.in(iv.p, iv.n);
}

}  // namespace

extern "C" {

uint32_t vorlin_digest_size(int32_t t) {
  // Indexed by type number. Slot 0 is a filler that valid_type() keeps out of reach, and an
  // unknown type yields 0 rather than a read outside the table.
  static constexpr uint32_t sizes[] = {0, 16, 20, 32, 48, 64, 28, 16, 32, 48, 64, 28};
  return valid_type(t) ? sizes[t] : 0;
}

uint32_t Vqx2Hash(uint32_t s, uint32_t m, int32_t t, uint16_t len, const uint8_t* data, uint8_t* digest,
                  uint32_t* reqid) {
  // Mode 1 is accepted only with a place for the request id. MD5 is refused in this one-call form,
  // while the calls that hash in parts do not test for it.
  if ((len && !data) || !digest || (m == 1 && !reqid) || t == MD5_TYPE || !valid_type(t)) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(kHash | dma_bit()), s, m);
  r.desc().command_type = 1;
  r.desc().param2 = static_cast<uint16_t>(t);
  // The initial value has to be queued before the data, because entries are sent in the order they
  // are added.
  add_initial_value(r, t);
  r.in(data, len);
  r.out(digest, vorlin_digest_size(t), 24);
  r.lengths();
  return r.direct(reqid);
}

uint32_t Vqx2HashStart(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                       uint32_t* reqid) {
  // Hashing in parts needs a non-zero context handle, which ties start, update and finish
  // together. Data is optional in this first call.
  if ((m == 1 && !reqid) || !valid_type(t) || ctx == 0) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(kHashStart | dma_bit()), s, m);
  r.desc().command_type = 1;
  r.desc().param2 = static_cast<uint16_t>(t);
  r.desc().ctx_ptr = ctx;
  add_initial_value(r, t);
  if (len && data) r.in(data, len);
  r.lengths();
  return r.direct(reqid);
}

uint32_t Vqx2HashUpdate(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                        uint32_t* reqid) {
  // Unlike start and finish, an update insists on a data pointer. The initial value is not sent
  // again, but the type is, so callers pass it in each call.
  if (!data || (m == 1 && !reqid) || !valid_type(t) || ctx == 0) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(kHashUpdate | dma_bit()), s, m);
  r.desc().command_type = 1;
  r.desc().param2 = static_cast<uint16_t>(t);
  r.desc().ctx_ptr = ctx;
  r.in(data, len);
  r.lengths();
  return r.direct(reqid);
}

uint32_t Vqx2HashFinish(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                        uint8_t* digest, uint32_t* reqid) {
  if (!digest || (m == 1 && !reqid) || !valid_type(t) || ctx == 0) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(kHashFinish | dma_bit()), s, m);
  r.desc().command_type = 1;
  r.desc().param2 = static_cast<uint16_t>(t);
  r.desc().ctx_ptr = ctx;
  if (len && data) r.in(data, len);
  // There is no parameter for the buffer size, so digest must hold vorlin_digest_size(t) bytes,
  // for example 64 for type 5. A last piece of data may be sent with the same request.
  r.out(digest, vorlin_digest_size(t), 24);
  r.lengths();
  return r.direct(reqid);
}

// Shared by the generating and the verifying start, which differ in the lowest bit of param1: 8
// generates, 9 verifies. The key handle is given in the descriptor and again as an eight-byte
// entry.
uint32_t HmacStartCommon(uint32_t s, uint32_t m, uint64_t ctx, uint64_t key, int32_t t, uint16_t len,
                         const uint8_t* data, uint32_t* reqid, uint8_t verify) {
  if (t == MD5_TYPE || (m == 1 && !reqid) || ctx == 0 || !valid_type(t)) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(kHmacStart | dma_bit()), s, m);
  r.desc().param1 = static_cast<uint16_t>(8 | verify);
  r.desc().param2 = static_cast<uint16_t>(t);
  r.desc().ctx_ptr = ctx;
  r.desc().key_handle = key;
  KeyBuf kb(key);
  // Restricted to the three types that have a real initial value. Without the range check, types 7
  // to 11 would add an empty entry, as hash requests do, and shift the layout of the key and data.
  if (t >= SHA384_TYPE && t <= SHA224_TYPE) add_initial_value(r, t);
  r.in(kb.b, 8);
  if (len && data) r.in(data, len);
  r.lengths();
  return r.direct(reqid);
}
uint32_t Vqx2HmacStart(uint32_t s, uint32_t m, uint64_t ctx, uint64_t key, int32_t t, uint16_t len,
                       const uint8_t* data, uint32_t* reqid) {
  return HmacStartCommon(s, m, ctx, key, t, len, data, reqid, 0);
}
uint32_t Vqx2HmacVerifyStart(uint32_t s, uint32_t m, uint64_t ctx, uint64_t key, int32_t t, uint16_t len,
                             const uint8_t* data, uint32_t* reqid) {
  return HmacStartCommon(s, m, ctx, key, t, len, data, reqid, 1);
}

// The key is not passed again, since the context from the start call stands for it. The verify
// flag is param1 by itself here, without the 8 that the start adds.
uint32_t HmacUpdateCommon(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                          uint32_t* reqid, uint8_t verify) {
  if (!data || t == MD5_TYPE || (m == 1 && !reqid) || !valid_type(t) || ctx == 0) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(kHmacUpdate | dma_bit()), s, m);
  r.desc().command_type = 1;
  r.desc().param1 = verify;
  r.desc().param2 = static_cast<uint16_t>(t);
  r.desc().ctx_ptr = ctx;
  // With a length of zero no data entry is added, but the request is still sent.
  if (len) r.in(data, len);
  r.lengths();
  return r.direct(reqid);
}
uint32_t Vqx2HmacUpdate(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                        uint32_t* reqid) {
  return HmacUpdateCommon(s, m, ctx, t, len, data, reqid, 0);
}
uint32_t Vqx2HmacVerifyUpdate(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                              uint32_t* reqid) {
  return HmacUpdateCommon(s, m, ctx, t, len, data, reqid, 1);
}

// When generating, mac is the output. When verifying, it is the expected value and goes in as
// input, and the request has no output entry.
uint32_t HmacFinishCommon(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                          uint8_t* mac, uint32_t mac_len, uint32_t* reqid, uint8_t verify) {
  if (!mac || t == MD5_TYPE || (m == 1 && !reqid) || !valid_type(t)) return ERR_ARGUMENTS_BAD;
  const uint32_t size = vorlin_digest_size(t);
  if (verify && (mac_len & 0xFF) != size) return ERR_ARGUMENTS_BAD;
  if (ctx == 0) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(kHmacFinish | dma_bit()), s, m);
  r.desc().command_type = 1;
  r.desc().param1 = verify;
  r.desc().param2 = static_cast<uint16_t>(t);
  r.desc().ctx_ptr = ctx;
  // The expected value travels in a fixed 64-byte field. A 32-byte MAC is followed by 32 zero
  // bytes, and the largest digest in the size table fills the field exactly.
  uint8_t expected[64] = {};
  if (verify) {
    std::memcpy(expected, mac, size);
    r.in(expected, 64);
  }
  if (len && data) r.in(data, len);
  if (!verify) r.out(mac, size, size);
  r.lengths();
  return r.direct(reqid);
}
uint32_t Vqx2HmacFinish(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                        uint8_t* mac, uint32_t* reqid) {
  return HmacFinishCommon(s, m, ctx, t, len, data, mac, 0, reqid, 0);
}
uint32_t Vqx2HmacVerifyFinish(uint32_t s, uint32_t m, uint64_t ctx, int32_t t, uint16_t len, const uint8_t* data,
                              uint32_t mac_len, const uint8_t* mac, uint32_t* reqid) {
  // Casting const away does no harm: with verify set, the common function copies from mac and does
  // not write to it.
  return HmacFinishCommon(s, m, ctx, t, len, data, const_cast<uint8_t*>(mac), mac_len, reqid, 1);
}

// A kind of 0 asks for an HMAC of type t and 1 for an AES CMAC. For a CMAC the caller's t is
// replaced, the result is 16 bytes and the data is limited to 16000 bytes.
uint32_t Vqx2Mac(uint32_t s, uint32_t m, uint32_t kind, int32_t t, uint64_t key, uint64_t len, const uint8_t* data,
                 uint8_t* mac, uint32_t* reqid, packet_info* pinfo) {
  if ((m == 1 && !reqid) || kind > 1) return ERR_ARGUMENTS_BAD;
  uint32_t size = 0;
  if (kind == 1) {
    if (len > 16000) return ERR_DATA_LEN_RANGE;
    t = AESCMAC_TYPE;
    size = 16;
  } else {
    if (t == MD5_TYPE) return ERR_ARGUMENTS_BAD;
    size = vorlin_digest_size(t);
  }
  SymRequest r(static_cast<uint16_t>(kMac | dma_bit()), s, m);
  // With neither data nor a result buffer param1 becomes 10 instead of 8, and the request then
  // carries no data and no output entry.
  r.desc().param1 = (!data && !mac) ? 10 : 8;
  r.desc().param2 = static_cast<uint16_t>(t);
  r.desc().key_handle = key;
  KeyBuf kb(key);
  if (kind == 0 && t >= SHA384_TYPE && t <= SHA224_TYPE) add_initial_value(r, t);
  r.in(kb.b, 8);
  if (data) r.in(data, static_cast<uint32_t>(len));
  if (mac) r.out(mac, size, 24);
  r.lengths();
  return r.packing(reqid, pinfo);
}
uint32_t Vqx2Hmac(uint32_t s, uint32_t m, int32_t t, uint64_t key, uint16_t len, const uint8_t* data, uint8_t* mac,
                  uint32_t* reqid, packet_info* pinfo) {
  return Vqx2Mac(s, m, 0, t, key, len, data, mac, reqid, pinfo);
}

uint32_t Vqx2MacVerify(uint32_t s, uint32_t m, uint32_t kind, int32_t t, uint64_t key, uint64_t len,
                       const uint8_t* data, uint32_t mac_len, const uint8_t* mac, uint32_t* reqid,
                       packet_info* pinfo) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  uint8_t expected[64] = {};
  if (kind == 0) {
    // The supplied MAC may be shorter than the digest but not longer. As digests have at most 64
    // bytes, this also keeps the copy below inside the expected field.
    if (mac && mac_len > vorlin_digest_size(t)) return ERR_ARGUMENTS_BAD;
  } else if (kind == 1) {
    if (mac && mac_len > 16) return ERR_ARGUMENTS_BAD;
    t = AESCMAC_TYPE;
  } else {
    return ERR_ARGUMENTS_BAD;
  }
  if (mac) std::memcpy(expected, mac, mac_len);
  if (data && !mac) return ERR_ARGUMENTS_BAD;
  const Iv iv = (kind == 0 && t >= SHA384_TYPE && t <= SHA224_TYPE) ? initial_value(t) : Iv{nullptr, 0};
  // For HMAC the initial value shares the limit of 0x3F60 = 16224 bytes with the data: SHA-512
  // with its 64-byte value leaves 16160 for data, while SHA-256 may use all of it.
  if (data && ((kind == 0 && len + iv.n > 0x3F60) || (kind == 1 && len > 16000))) return ERR_DATA_LEN_RANGE;
  SymRequest r(static_cast<uint16_t>(kMac | dma_bit()), s, m);
  // The same choice as in Vqx2Mac with the lowest bit set to mark a verification: 9 for 8 and 11
  // for 10.
  r.desc().param1 = (!data && !mac) ? 11 : 9;
  r.desc().param2 = static_cast<uint16_t>(t);
  r.desc().key_handle = key;
  KeyBuf kb(key);
  uint8_t len_block[8];
  put_be64(len_block, mac_len);
  // The two kinds lay out the expected value differently. HMAC sends 64 padded bytes and then any
  // initial value; CMAC sends the MAC length as an eight-byte block and then 16 bytes. Key and
  // data follow in both.
  if (kind == 0) {
    r.in(expected, 64);
    if (iv.n) r.in(iv.p, iv.n);
  } else {
    r.in(len_block, 8);
    r.in(expected, 16);
  }
  r.in(kb.b, 8);
  if (data) r.in(data, static_cast<uint32_t>(len));
  r.lengths();
  return r.packing(reqid, pinfo);
}

// Kinds 1 to 3 are start, update and finish for generating a CMAC, and 4 to 6 are the same steps
// for verifying one. The context must be the same throughout, and each call takes at most 16000
// bytes.
uint32_t AesCmacMulticallCommon(aes_cmac_request* q, uint32_t kind) {
  if (!q || q->session == 0 || q->context == 0 || (q->data_len && !q->data) || q->data_len > 16000)
    return ERR_ARGUMENTS_BAD;
  // An unknown kind is treated as a generating start. The six wrappers below pass 1 to 6, so this
  // matters to direct callers.
  if (kind < 1 || kind > 6) kind = 1;
  const bool start = kind == 1 || kind == 4, finish = kind == 3 || kind == 6, verify = kind >= 4;
  if (start && q->key == 0) return ERR_ARGUMENTS_BAD;
  // A finish needs a buffer of exactly 16 bytes: kind 3 writes the result to it and kind 6 reads
  // the expected value from it.
  if (finish && (!q->mac || q->mac_len != 16)) return ERR_ARGUMENTS_BAD;
  const uint16_t minor = start ? 0x0200 : finish ? 0x0400 : 0;
  SymRequest r(static_cast<uint16_t>(kCmac | minor | dma_bit()), q->session, 0);
  r.desc().param1 = verify ? 1 : 0;
  r.desc().ctx_ptr = q->context;
  // One block of zeros supplies all the filler entries. Updates and finishes use it in slices of
  // 16, 8 and 16 bytes, which add up to its 40.
  uint8_t zeros[40] = {};
  KeyBuf kb(q->key);
  if (start) {
    r.desc().key_handle = q->key;
    r.in(zeros, 16);
    r.in(kb.b, 8);
  } else {
    // The first slot carries the expected MAC in a verifying finish and zeros otherwise. The key
    // is not sent after the start, so its slot is filled with zeros too.
    r.in(kind == 6 ? q->mac : zeros, 16);
    r.in(zeros + 16, 8);
    r.in(zeros + 24, 16);
  }
  if (q->data_len && q->data) r.in(q->data, q->data_len);
  if (kind == 3) r.out(q->mac, q->mac_len, q->mac_len);
  r.lengths();
  // Set after lengths() so that 16 stands as the final reply length.
  if (kind == 3) r.desc().rlen = 16;
  const uint32_t rc = r.send(nullptr, 0);
  return transport_chain(rc, r);
}
uint32_t Vqx2AesCmacInit(aes_cmac_request* q) { return AesCmacMulticallCommon(q, 1); }
uint32_t Vqx2AesCmacUpdate(aes_cmac_request* q) { return AesCmacMulticallCommon(q, 2); }
uint32_t Vqx2AesCmacFinal(aes_cmac_request* q) { return AesCmacMulticallCommon(q, 3); }
uint32_t Vqx2AesCmacVerifyInit(aes_cmac_request* q) { return AesCmacMulticallCommon(q, 4); }
uint32_t Vqx2AesCmacVerifyUpdate(aes_cmac_request* q) { return AesCmacMulticallCommon(q, 5); }
uint32_t Vqx2AesCmacVerifyFinal(aes_cmac_request* q) { return AesCmacMulticallCommon(q, 6); }

uint32_t Vqx2SHA3(uint32_t s, uint32_t m, int32_t t, uint16_t len, const uint8_t* data, uint16_t* out_len,
                  uint8_t* out, uint32_t* reqid) {
  if ((len && !data) || (m == 1 && !reqid) || !out_len || t < SHA3_256_TYPE || t > SHAKE_256_TYPE)
    return ERR_ARGUMENTS_BAD;
  const bool shake = t >= SHAKE_128_TYPE;
  // A null out is a size query for the fixed-length digests: the size is stored and
  // RET_RESULT_SIZE returned without sending anything. SHAKE has no size of its own, so the query
  // is refused.
  if (!out) {
    if (shake) return ERR_ARGUMENTS_BAD;
    *out_len = static_cast<uint16_t>(vorlin_digest_size(t));
    return RET_RESULT_SIZE;
  }
  uint32_t n = *out_len;
  if (n == 0) return ERR_ARGUMENTS_BAD;
  if (n > 8000 || len > 8000) return ERR_INVALID_INPUT;
  // A fixed-length digest needs a large enough buffer, and any surplus is not used: with 100 bytes
  // offered for a 32-byte digest, n becomes 32. For SHAKE, n stays what the caller asked for.
  if (!shake) {
    if (n < vorlin_digest_size(t)) return ERR_ARGUMENTS_BAD;
    n = vorlin_digest_size(t);
  }
  SymRequest r(static_cast<uint16_t>(VORLIN_QD_SHA3), s, m);
  r.desc().command_type = 0;
  r.desc().timeout = 120;
  r.desc().param2 = static_cast<uint16_t>(t);
  uint8_t zeros[4] = {};
  r.in_unused(zeros, 4);
  if (data && len) r.in(data, len);
  uint8_t header[16] = {};
  r.out(header, 16, 16);
  r.out(out, n, n);
  r.lengths();
  const uint32_t rc = r.direct(reqid);
  // A pending request reports the length as well, since it is already settled when the request is
  // sent. Other errors leave the caller's value as it was.
  if (rc == 0 || rc == ERR_REQUEST_PENDING) *out_len = static_cast<uint16_t>(n);
  return rc;
}

uint32_t Vqx2Random(uint32_t s, uint32_t m, uint16_t len, uint8_t* out, uint32_t* reqid) {
  if (m == 1 && !reqid) return ERR_ARGUMENTS_BAD;
  SymRequest r(static_cast<uint16_t>(kRandom | dma_bit()), s, m);
  // Overrides the DMA mode for a request that has no input entries. The number of bytes wanted
  // goes into param1.
  r.desc().dma_mode = 0;
  r.desc().command_type = 1;
  r.desc().param1 = len;
  r.out(out, len, len);
  r.lengths();
  return r.direct(reqid);
}

// Sends a single request. The length is narrowed to 16 bits in the descriptor, so callers have to
// stay below 65536; Vqx2GenerateFipsRandom passes at most 8000.
uint32_t GenerateFipsRandom(uint32_t s, uint8_t* out, uint32_t len, packet_info* pinfo) {
  SymRequest r(static_cast<uint16_t>(VORLIN_QD_FIPS_RAND), s, 0);
  r.desc().dma_mode = 0;
  r.desc().command_type = 2;
  r.desc().timeout = 120;
  r.desc().param2 = static_cast<uint16_t>(len);
  r.out(out, len);
  r.desc().rlen = static_cast<uint16_t>(len);
  return r.packing(nullptr, pinfo);
}

uint32_t Vqx2GenerateFipsRandom(uint32_t s, uint8_t* out, uint32_t len) {
  if (!out) return ERR_INVALID_ARGUMENTS;
  // Each chunk is judged by its send result and its status: a refused chunk leaves no bytes of
  // an unfinished request behind (everything received before it is zeroed).
  uint32_t done = 0;
  while (done < len) {
    // A request for 20000 bytes runs as 8000, 8000 and 4000. A length of zero sends nothing and
    // returns success.
    const uint32_t n = std::min(kFipsChunk, len - done);
    const uint32_t rc = GenerateFipsRandom(s, out + done, n, nullptr);
    if (rc) {
      // The failed chunk is wiped along with the earlier ones: a failure in the second of three
      // 8000-byte steps clears 16000 bytes. What lies beyond has not been written.
      OPENSSL_cleanse(out, done + n);
      return rc;
    }
    done += n;
  }
  return 0;
}

// Shared by the three DRBG calls, which run it before looking at any other field. Zero and
// misaligned handles give the same error.
static uint32_t drbg_checks(uint64_t ctx) {
  if (ctx == 0 || !context_aligned(ctx)) return ERR_ILLEGAL_CONTEXT_HANDLE;
  return 0;
}

uint32_t Vqx2DrbgInit(drbg_init_request* q) {
  if (!q) return ERR_ARGUMENTS_BAD;
  if (const uint32_t rc = drbg_checks(q->context)) return rc;
  // The bound of 200 keeps the lengths within the single bytes they get in the block below. The
  // reseed interval may be up to and including 2^48.
  if (q->init_value > 200 || q->extra_input_len > 200 || q->reseed_interval > (1ull << 48) ||
      q->personalization_len > 200)
    return ERR_ARGUMENTS_BAD;
  // An input counts only when both its length and its pointer are set. The same flags then steer
  // param2, the length bytes and the entries, so these stay consistent.
  const bool extra = q->extra_input_len && q->extra_input;
  const bool pers = q->personalization_len && q->personalization;
  SymRequest r(kRandom, q->session, q->mode);
  r.desc().command_type = 1;
  r.desc().ctx_ptr = q->context;
  // Extra input is announced by bit 0x10, which turns 0x800A into 0x801A. Reseeding uses the same
  // bit with 0x800E and 0x801E.
  r.desc().param2 = extra ? 0x801A : 0x800A;
  uint8_t block[8] = {};
  if (pers) block[1] = static_cast<uint8_t>(q->personalization_len);
  if (extra) block[3] = static_cast<uint8_t>(q->extra_input_len);
  block[7] = q->option;
  uint8_t interval[8], init[8];
  put_be64(interval, q->reseed_interval);
  put_be64(init, q->init_value);
  // The entries are in fixed order: block, SHA-512 initial value, interval, extra input, init
  // value, personalization. Optional ones are left out entirely, and the length bytes in the block
  // tell which are there.
  r.in(block, 8);
  r.in(kSha512Iv, 64);
  r.in(interval, 8);
  if (extra) r.in(q->extra_input, q->extra_input_len);
  r.in(init, 8);
  if (pers) r.in(q->personalization, q->personalization_len);
  r.lengths();
  return r.direct(q->reqid);
}

uint32_t Vqx2DrbgReseed(drbg_reseed_request* q) {
  if (!q) return ERR_ARGUMENTS_BAD;
  if (const uint32_t rc = drbg_checks(q->context)) return rc;
  if (q->extra_input_len > 200 || q->additional_input_len > 200) return ERR_ARGUMENTS_BAD;
  const bool extra = q->extra_input_len && q->extra_input;
  const bool add = q->additional_input_len && q->additional_input;
  SymRequest r(kRandom, q->session, q->mode);
  r.desc().command_type = 1;
  r.desc().ctx_ptr = q->context;
  r.desc().param2 = extra ? 0x801E : 0x800E;
  uint8_t block[8] = {};
  // Additional input takes the length byte that the personalization has at initialization. The
  // interval and the init value are not sent again when reseeding.
  if (add) block[1] = static_cast<uint8_t>(q->additional_input_len);
  if (extra) block[3] = static_cast<uint8_t>(q->extra_input_len);
  block[7] = q->option;
  r.in(block, 8);
  r.in(kSha512Iv, 64);
  if (extra) r.in(q->extra_input, q->extra_input_len);
  if (add) r.in(q->additional_input, q->additional_input_len);
  r.lengths();
  return r.direct(q->reqid);
}

uint32_t Vqx2DrbgGenerate(drbg_generate_request* q) {
  if (!q) return ERR_ARGUMENTS_BAD;
  if (const uint32_t rc = drbg_checks(q->context)) return rc;
  const bool add = q->additional_input_len && q->additional_input;
  SymRequest r(kRandom, q->session, q->mode);
  r.desc().command_type = 1;
  r.desc().ctx_ptr = q->context;
  r.desc().param2 = 0x800C;
  uint8_t block[8] = {};
  // The length takes two big-endian bytes here, at offsets 0 and 1. For lengths below 256 this
  // looks the same as the single byte used for reseeding: 200 becomes 00 C8.
  if (add) put_be16(block, q->additional_input_len);
  block[7] = q->option;
  r.in(block, 8);
  r.in(kSha512Iv, 64);
  if (add) r.in(q->additional_input, q->additional_input_len);
  r.out(q->output, q->output_len, q->output_len);
  r.lengths();
  // The number of bytes to generate is also given in param1, set after lengths() has worked out
  // the descriptor's lengths from the entries.
  r.desc().param1 = q->output_len;
  return r.direct(q->reqid);
}

}  // extern "C"
