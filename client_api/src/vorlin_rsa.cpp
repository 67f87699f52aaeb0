// RSA requests: PKCS#1 v1.5, OAEP, PSS, modular exponentiation and raw operations.
#include "vorlin/vorlin_rsa.h"

#include <cstdio>

#include "vorlin_pk_internal.h"
#include "diag.h"

namespace {

using namespace vorlin::detail;
using namespace vorlin::detail::pk;

// OAEP, PSS and the exponentiation calls share minors 0 and 8, so the minor alone does not tell
// them apart. OAEP and PSS put a selector in param2, 2 or 3 in its low two bits, while plain
// modular exponentiation puts the exponent length there.
constexpr uint16_t kMinorOaepPss = 0, kMinorRemove = 1, kMinorRemoveCrt = 2, kMinorPad = 3, kMinorPadCrt = 4,
                   kMinorOaepPssCrt = 8;

// The major code of a modulus length: 4 for 17-128, 2 for 129-512, 0 (refused) otherwise. The CRT
// form of the status-returning functions needs an even length of at least 34.
uint16_t size_class(uint16_t len, bool crt_form = false) {
  // An odd length fails here before the range test, so in CRT form 34 and 130 are accepted while
  // 33 and 129 give 0. Callers test for 0 before they build a Request.
  if (crt_form && (len & 1u)) return 0;
  // The lower bound doubles from 17 to 34 in CRT form, while the upper bounds stay the same. A
  // length of 128 still gives major 4, and 130 gives 2 in either form.
  if (len >= (crt_form ? 34 : 17) && len <= 128) return 4;
  if (len >= 129 && len <= 512) return 2;
  return 0;
}

// The minor sits in the byte above the major, because the shift binds tighter than the OR. Major 4
// with minor 2 gives 0x0204 before dma_bit() is merged in.
uint16_t opcode(uint16_t major, uint16_t minor) { return static_cast<uint16_t>(major | minor << 8 | dma_bit()); }

// Output buffer 0 is the caller's length variable (its first two bytes receive the reply's
// big-endian length), output 1 the result buffer of `size` bytes when there is one.
void length_prefixed(Request& r, void* length_var, uint8_t* result, uint32_t size) {
  // The length goes first so that it is output 0. It is passed as void* because some callers keep
  // a 16-bit length and others a 64-bit one; two bytes are registered in both cases, so the rest
  // of a wide variable is not part of the reply.
  r.out(length_var, 2);
  if (result) r.out(result, size);
  // rlen counts the two length bytes as well as the result. A 256-byte result buffer gives 258,
  // and a null result gives 2, which asks for the length alone.
  r.desc().rlen = static_cast<uint16_t>(2 + (result ? size : 0));
  r.desc().attest = 1;
}

// The length rule: status rule, then on 0 or RET_RESULT_SIZE the variable takes the reply's
// length; with `restore` a blocking request that failed gets the entry value back.
template <typename T>
uint32_t length_rule(uint32_t rc, const Request& r, uint32_t* req_id, T* var, T entry, bool restore,
                     uint32_t request_type) {
  // The status has to be settled first, since it decides whether the two bytes in *var are a reply
  // length or leftovers. On success the whole variable is rewritten: reply bytes 01 00 become 256.
  // The caller must have copied `entry` before sending, because the send can overwrite the start
  // of *var.
  const uint32_t res = status_rule(rc, r, req_id);
  if (res == 0 || res == RET_RESULT_SIZE) {
    *var = static_cast<T>(reply_length(var));
  } else if (restore && request_type == 0) {
    *var = entry;
  }
  return res;
}

// The result is 1 for a nonblocking request type and 0 for type 0, the blocking one. Any nonzero
// type collapses to 1, so send() sees just these two values.
uint32_t blocking_flag(uint32_t request_type) { return request_type != 0 ? 1u : 0u; }

// Context mode: the result pointer holds the context's handle.
uint64_t context_at(const uint8_t* result) {
  // memcpy is used because the byte pointer need not be aligned for a 64-bit read. The caller must
  // have stored the eight-byte handle in the buffer before the call; a null pointer yields handle
  // 0.
  uint64_t c = 0;
  if (result) std::memcpy(&c, result, sizeof c);
  return c;
}

// A status-returning request that names a key: key buffer and data in, one output of the
// modulus length.
uint32_t key_and_data(uint16_t op, uint32_t h, uint32_t rt, uint64_t key, uint16_t mod_len, uint16_t param2,
                      const uint8_t* data, uint16_t data_len, uint8_t* result, uint32_t* req_id) {
  // The lengths are taken as given, so range checks belong to the callers. There is no length
  // prefix here: the reply is exactly mod_len bytes, and the result buffer must hold that many.
  Request r(op);
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = mod_len;
  r.desc().param2 = param2;
  // The extra 8 is the key buffer that goes ahead of the data, so dlen equals the sum of the two
  // input buffers. For 100 bytes of data it is 108.
  r.desc().dlen = static_cast<uint16_t>(data_len + 8);
  r.desc().rlen = mod_len;
  // The key goes in as the first input and the data as the second. kb is a named local at function
  // scope, so its bytes stay valid until send() has returned.
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  r.in(data, data_len);
  r.out(result, mod_len);
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

uint32_t pkcs1v15_enc_status(bool crt_form, uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len,
                             uint16_t data_len, const uint8_t* data, uint8_t* result, uint32_t* req_id) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  // Only the plain form checks the block type. In CRT form the value goes on to param2 as it came,
  // cut to 16 bits.
  if (!crt_form && bt > VORLIN_RSA_BT2) return ERR_ILLEGAL_BLOCK_TYPE;
  // PKCS#1 v1.5 padding takes at least 11 bytes, so the longest data is mod_len - 11: for a
  // 256-byte modulus 245 passes and 246 is refused. The arithmetic is signed, so a modulus of 10
  // bytes or fewer gives a bound of zero or less and even empty data is refused instead of the
  // bound wrapping to a huge value.
  if (static_cast<int32_t>(data_len) >= static_cast<int32_t>(mod_len) - 10) return ERR_DATA_LEN_RANGE;
  // This test comes after the data length test, so a very short modulus is reported as
  // ERR_DATA_LEN_RANGE, while one of 600 bytes with short data gets ERR_ILLEGAL_INPUT_LENGTH.
  const uint16_t major = size_class(mod_len, crt_form);
  if (!major) return ERR_ILLEGAL_INPUT_LENGTH;
  return key_and_data(opcode(major, crt_form ? kMinorPadCrt : kMinorPad), h, rt, key, mod_len,
                      static_cast<uint16_t>(bt), data, data_len, result, req_id);
}

uint32_t pkcs1v15_dec_status(bool crt_form, uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len,
                             const uint8_t* input, uint8_t* result, uint32_t ctx_mode, uint16_t* length,
                             uint32_t* req_id) {
  // The request type and block type are checked for the plain form only. The CRT form goes
  // straight to the length test, which is stricter there: even and at least 34.
  if (!crt_form) {
    if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
    if (bt > VORLIN_RSA_BT2) return ERR_ILLEGAL_BLOCK_TYPE;
  }
  const uint16_t major = size_class(mod_len, crt_form);
  if (!major) return ERR_ILLEGAL_INPUT_LENGTH;
  Request r(opcode(major, crt_form ? kMinorRemoveCrt : kMinorRemove));
  setup(r, h, rt, ctx_mode == 1 ? kContextMode : kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = mod_len;
  r.desc().param2 = static_cast<uint16_t>(bt);
  r.desc().dlen = static_cast<uint16_t>(mod_len + 8);
  // The reply is sized for the two-byte length plus a full modulus, because the recovered data
  // length is not known beforehand. A 256-byte modulus gives 258.
  r.desc().rlen = static_cast<uint16_t>(mod_len + 2);
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  r.in(input, mod_len);
  // In context mode `result` is read, not written: it holds the context handle, and no output
  // buffers are registered. Otherwise the length must be added before the data, to match the order
  // of the reply.
  if (ctx_mode == 1) {
    r.desc().ctx_ptr = context_at(result);
  } else {
    r.out(length, 2);
    r.out(result, mod_len);
  }
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

}  // namespace

extern "C" {

uint32_t Vqx2Pkcs1v15Enc(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len, uint16_t data_len,
                         const uint8_t* data, uint8_t* result, uint32_t* req_id) {
  return pkcs1v15_enc_status(false, h, rt, key, bt, mod_len, data_len, data, result, req_id);
}

// Differs from the plain call in three ways: the CRT minor, the even length of at least 34, and no
// block type check.
uint32_t Vqx2Pkcs1v15CrtEnc(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len, uint16_t data_len,
                            const uint8_t* data, uint8_t* result, uint32_t* req_id) {
  return pkcs1v15_enc_status(true, h, rt, key, bt, mod_len, data_len, data, result, req_id);
}

uint32_t Vqx2Pkcs1v15Dec(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len, const uint8_t* input,
                         uint8_t* result, uint32_t ctx_mode, uint16_t* length, uint32_t* req_id) {
  return pkcs1v15_dec_status(false, h, rt, key, bt, mod_len, input, result, ctx_mode, length, req_id);
}

uint32_t Vqx2Pkcs1v15CrtDec(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len,
                            const uint8_t* input, uint8_t* result, uint32_t ctx_mode, uint16_t* length,
                            uint32_t* req_id) {
  return pkcs1v15_dec_status(true, h, rt, key, bt, mod_len, input, result, ctx_mode, length, req_id);
}

uint32_t Vqx2Pkcs1v15EncCommon(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint8_t crt, uint8_t recover,
                               uint16_t data_len, const uint8_t* data, uint8_t* result, uint64_t* length,
                               uint32_t* req_id, packet_info* info) {
  // The checks come before the Request is built, so a refused call sends nothing. `length` must be
  // present because it is both the capacity on entry and an output buffer.
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt > VORLIN_RSA_BT2) return ERR_ILLEGAL_BLOCK_TYPE;
  if (!length) return ERR_ARGUMENTS_BAD;
  // Message recovery belongs to signatures, while block type 2 is the encryption padding of PKCS#1
  // v1.5, so the two cannot be combined.
  if (recover == 1 && bt == VORLIN_RSA_BT2) return ERR_ARGUMENTS_BAD;
  // There is no modulus length among the parameters, so size_class() cannot be used and the major
  // is fixed at 2. For the same reason the data length is not compared with the modulus here.
  Request r(opcode(2, crt ? kMinorPadCrt : kMinorPad));
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  // param1 carries the recovery flag in its top bit in place of a modulus length: recover 1 gives
  // 0x8000 and recover 0 gives 0.
  r.desc().param1 = static_cast<uint16_t>(recover << 15);
  r.desc().param2 = static_cast<uint16_t>(bt);
  r.desc().dlen = static_cast<uint16_t>(data_len + 8);
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  r.in(data, data_len);
  // *length is read here as the size of the result buffer, so the caller must set it before the
  // call. With 256 and a non-null result, rlen becomes 258.
  length_prefixed(r, length, result, static_cast<uint32_t>(*length));
  // The flag given to send() is 0 whatever rt is; the request type reaches the request through
  // setup(). The calls that take a packet_info follow this pattern, with packing_rule() in place
  // of status_rule().
  return packing_rule(r.send(info, 0), r, req_id, info);
}

uint32_t Vqx2Pkcs1v15Enc2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t data_len, const uint8_t* data,
                          uint8_t* result, uint64_t* length, uint32_t* req_id, packet_info* info) {
  return Vqx2Pkcs1v15EncCommon(h, rt, key, bt, 0, 0, data_len, data, result, length, req_id, info);
}

uint32_t Vqx2Pkcs1v15CrtEnc2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t data_len,
                             const uint8_t* data, uint8_t* result, uint64_t* length, uint32_t* req_id,
                             packet_info* info) {
  return Vqx2Pkcs1v15EncCommon(h, rt, key, bt, 1, 0, data_len, data, result, length, req_id, info);
}

// The one wrapper that lets the caller choose `recover`. It has no packet_info parameter and
// passes null for it.
uint32_t Vqx2Pkcs1v15SignRecover(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint8_t crt, uint8_t recover,
                                 uint16_t data_len, const uint8_t* data, uint8_t* result, uint64_t* length,
                                 uint32_t* req_id) {
  return Vqx2Pkcs1v15EncCommon(h, rt, key, bt, crt, recover, data_len, data, result, length, req_id, nullptr);
}

uint32_t Vqx2Pkcs1v15Dec2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len,
                          const uint8_t* input, uint8_t* result, uint32_t ctx_mode, uint16_t* length,
                          uint32_t* req_id, packet_info* info) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt > VORLIN_RSA_BT2) return ERR_ILLEGAL_BLOCK_TYPE;
  // The null check applies in context mode too, because *length is read in both branches below.
  if (!length) return ERR_ARGUMENTS_BAD;
  const uint16_t major = size_class(mod_len);
  if (!major) return ERR_ILLEGAL_INPUT_LENGTH;
  Request r(opcode(major, kMinorRemove));
  setup(r, h, rt, ctx_mode == 1 ? kContextMode : kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = mod_len;
  r.desc().param2 = static_cast<uint16_t>(bt);
  r.desc().dlen = static_cast<uint16_t>(mod_len + 8);
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  r.in(input, mod_len);
  if (ctx_mode == 1) {
    r.desc().ctx_ptr = context_at(result);
    // In context mode rlen is the caller's length alone. The other branch adds two bytes for the
    // length prefix, so 256 becomes 258 there.
    r.desc().rlen = *length;
  } else {
    length_prefixed(r, length, result, *length);
  }
  return packing_rule(r.send(info, 0), r, req_id, info);
}

uint32_t Vqx2Pkcs1v15DecCommon(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t mode, uint8_t crt,
                               uint16_t mod_len, const uint8_t* input, uint16_t compare_len, const uint8_t* compare,
                               uint32_t ctx_mode, uint8_t* result, uint64_t* length, uint32_t* req_id,
                               packet_info* info) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt > VORLIN_RSA_BT2) return ERR_ILLEGAL_BLOCK_TYPE;
  // The wrappers use mode 0 for decryption, 1 for recovery and 2 for verification. Verification
  // returns no data and its wrapper passes a null length, so the pointer is demanded for the other
  // two.
  if (!length && (mode == 0 || mode == 1)) return ERR_ARGUMENTS_BAD;
  // The plain length rule is used even when `crt` is set, so odd lengths and those from 17 to 33
  // pass here, unlike in Vqx2Pkcs1v15CrtDec.
  const uint16_t major = size_class(mod_len);
  if (!major) return ERR_ILLEGAL_INPUT_LENGTH;
  Request r(opcode(major, crt ? kMinorRemoveCrt : kMinorRemove));
  setup(r, h, rt, ctx_mode == 1 ? kContextMode : kNamesKey);
  r.desc().key_handle = key;
  // The mode sits in the bits from 14 up. size_class() has limited mod_len to 512, so the fields
  // do not overlap: 256 with mode 2 gives 0x8100, and with mode 1 0x4100.
  r.desc().param1 = static_cast<uint16_t>(mod_len | mode << 14);
  r.desc().param2 = static_cast<uint16_t>(bt);
  KeyBuffer kb(key);
  // Static storage keeps these bytes valid beyond the call, unlike the local key buffer.
  static const uint8_t kTwoZeros[2] = {0, 0};
  r.in(kb.b, 8);
  // Verification registers no outputs, so the outcome is the return code alone. The expected data,
  // when given, goes between the key and the signature, and two zero bytes close the input.
  if (mode == 2) {
    if (compare) {
      r.in(compare, compare_len);
      r.in(input, mod_len);
      r.in(kTwoZeros, 2);
      // The 10 is the 8-byte key plus the two zero bytes. With 51 bytes to compare and a 256-byte
      // signature, dlen is 317; without comparison data it is 266.
      r.desc().dlen = static_cast<uint16_t>(compare_len + mod_len + 10);
    } else {
      r.in(input, mod_len);
      r.in(kTwoZeros, 2);
      r.desc().dlen = static_cast<uint16_t>(mod_len + 10);
    }
  } else {
    r.in(input, mod_len);
    r.desc().dlen = static_cast<uint16_t>(mod_len + 8);
    if (ctx_mode == 1) {
      r.desc().ctx_ptr = context_at(result);
      r.desc().rlen = static_cast<uint16_t>(*length);
    } else {
      length_prefixed(r, length, result, static_cast<uint32_t>(*length));
    }
  }
  return packing_rule(r.send(info, 0), r, req_id, info);
}

uint32_t Vqx2Pkcs1v15CrtDec2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint16_t mod_len,
                             const uint8_t* input, uint8_t* result, uint32_t ctx_mode, uint64_t* length,
                             uint32_t* req_id, packet_info* info) {
  return Vqx2Pkcs1v15DecCommon(h, rt, key, bt, 0, 1, mod_len, input, 0, nullptr, ctx_mode, result, length, req_id,
                               info);
}

uint32_t Vqx2Pkcs1v15Verify(uint32_t h, uint32_t rt, uint8_t crt, uint64_t key, uint16_t mod_len, uint16_t data_len,
                            const uint8_t* data, const uint8_t* signature, uint32_t* req_id) {
  // The order changes on the way: the signature becomes `input`, whose length is mod_len, and the
  // data becomes `compare`. The block type is fixed at 1, the signature padding.
  return Vqx2Pkcs1v15DecCommon(h, rt, key, VORLIN_RSA_BT1, 2, crt, mod_len, signature, data_len, data, 0, nullptr,
                               nullptr, req_id, nullptr);
}

uint32_t Vqx2Pkcs1v15VerifyRecover(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint8_t crt, uint16_t mod_len,
                                   const uint8_t* input, uint8_t* result, uint32_t ctx_mode, uint64_t* length,
                                   uint32_t* req_id) {
  return Vqx2Pkcs1v15DecCommon(h, rt, key, bt, 1, crt, mod_len, input, 0, nullptr, ctx_mode, result, length, req_id,
                               nullptr);
}

uint32_t Vqx2Pkcs1v22Enc(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint8_t crt,
                         uint16_t mod_len, uint16_t data_len, const uint8_t* data, uint8_t* result,
                         uint32_t* req_id) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt != VORLIN_RSA_OAEP) return ERR_ARGUMENTS_BAD;
  // OAEP needs two hash lengths plus two bytes, and the test below is strict. A 256-byte modulus
  // with a 32-byte hash gives a bound of 191, so at most 190 bytes fit. With 128 and a 64-byte
  // hash the signed bound is -1, and even empty data is refused.
  const int32_t bound = static_cast<int32_t>(mod_len) - 2 * static_cast<int32_t>(hash_size(hash)) - 1;
  if (static_cast<int32_t>(data_len) >= bound) return ERR_DATA_LEN_RANGE;
  // In param2 the top bit is set for encryption and signing and clear for decryption and
  // verification. The low two bits are 2 for OAEP and 3 for PSS, and the hash code starts at bit
  // 2, so a hash code of 5 would give 0x8016 here.
  return key_and_data(opcode(4, crt ? kMinorOaepPssCrt : kMinorOaepPss), h, rt, key, mod_len,
                      static_cast<uint16_t>(0x8002u | hash << 2), data, data_len, result, req_id);
}

uint32_t Vqx2Pkcs1v22Enc2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint8_t crt,
                          uint16_t data_len, const uint8_t* data, uint8_t* result, uint64_t* length,
                          uint32_t* req_id, packet_info* info) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  // Without a modulus length the OAEP limit cannot be worked out here, so just the padding type
  // and the length pointer are checked, and param1 is not set.
  if (bt != VORLIN_RSA_OAEP || !length) return ERR_ARGUMENTS_BAD;
  Request r(opcode(4, crt ? kMinorOaepPssCrt : kMinorOaepPss));
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param2 = static_cast<uint16_t>(0x8002u | hash << 2);
  r.desc().dlen = static_cast<uint16_t>(data_len + 8);
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  r.in(data, data_len);
  length_prefixed(r, length, result, static_cast<uint32_t>(*length));
  return packing_rule(r.send(info, 0), r, req_id, info);
}

uint32_t Vqx2Pkcs1v22Dec(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint8_t crt,
                         uint16_t mod_len, const uint8_t* input, uint8_t* result, uint32_t* length,
                         uint32_t ctx_mode, uint32_t* req_id) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt != VORLIN_RSA_OAEP) return ERR_ARGUMENTS_BAD;
  Request r(opcode(4, crt ? kMinorOaepPssCrt : kMinorOaepPss));
  setup(r, h, rt, ctx_mode == 1 ? kContextMode : kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = mod_len;
  r.desc().param2 = static_cast<uint16_t>(0x0002u | hash << 2);
  r.desc().dlen = static_cast<uint16_t>(mod_len + 8);
  r.desc().rlen = mod_len;
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  r.in(input, mod_len);
  if (ctx_mode == 1) {
    r.desc().ctx_ptr = context_at(result);
  } else {
    // This reply has its own layout: data first, then a four-byte length, together mod_len bytes.
    // A 256-byte modulus gives 252 + 4. The test on mod_len keeps the subtraction from wrapping to
    // a huge buffer size when it is below 4.
    r.out(result, mod_len >= 4 ? mod_len - 4u : 0u);
    r.out(length, 4);
  }
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

uint32_t Vqx2Pkcs1v22Dec2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint8_t crt,
                          uint16_t mod_len, const uint8_t* input, uint8_t* result, uint64_t* length,
                          uint32_t ctx_mode, uint32_t* req_id, packet_info* info) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt != VORLIN_RSA_OAEP || !length) return ERR_ARGUMENTS_BAD;
  Request r(opcode(4, crt ? kMinorOaepPssCrt : kMinorOaepPss));
  setup(r, h, rt, ctx_mode == 1 ? kContextMode : kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = mod_len;
  r.desc().param2 = static_cast<uint16_t>(0x0002u | hash << 2);
  r.desc().dlen = static_cast<uint16_t>(mod_len + 8);
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  r.in(input, mod_len);
  if (ctx_mode == 1) {
    r.desc().ctx_ptr = context_at(result);
    // As in the v1.5 counterpart, context mode takes the reply size from *length and registers no
    // outputs, so `length` is required in both modes.
    r.desc().rlen = static_cast<uint16_t>(*length);
  } else {
    length_prefixed(r, length, result, static_cast<uint32_t>(*length));
  }
  return packing_rule(r.send(info, 0), r, req_id, info);
}

uint32_t Vqx2Pkcs1v22Sign(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint8_t crt,
                          uint16_t mod_len, uint16_t hash_len, const uint8_t* hash_data, uint8_t* signature,
                          uint32_t* req_id) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  // PSS signs a finished digest, so its length must match the chosen hash exactly; a 20-byte
  // digest with a 32-byte hash is refused before anything is sent.
  if (bt != VORLIN_RSA_PSS || hash_len != hash_size(hash)) return ERR_ARGUMENTS_BAD;
  return key_and_data(opcode(4, crt ? kMinorOaepPssCrt : kMinorOaepPss), h, rt, key, mod_len,
                      static_cast<uint16_t>(0x8003u | hash << 2), hash_data, hash_len, signature, req_id);
}

uint32_t Vqx2Pkcs1v22SignCommon(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint8_t crt,
                                uint16_t hash_len, const uint8_t* hash_data, uint8_t salt_flag, uint32_t salt_len,
                                uint8_t* signature, uint64_t* length, uint32_t* req_id) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt != VORLIN_RSA_PSS || hash_len != hash_size(hash) || !length) return ERR_ARGUMENTS_BAD;
  // Saved before the send, because the reply lands in the first two bytes of the same variable.
  // length_rule() puts this value back when a blocking request fails, so the caller's capacity
  // survives for another try.
  const uint64_t entry = *length;
  Request r(opcode(4, crt ? kMinorOaepPssCrt : kMinorOaepPss));
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = salt_flag ? 0x8000u : 0u;
  r.desc().param2 = static_cast<uint16_t>(0x8003u | hash << 2);
  // The salt length travels as an eight-byte field of its own. A 32-byte hash gives 40 without it
  // and 48 with it, and param1 has its top bit set in the second case.
  r.desc().dlen = static_cast<uint16_t>(hash_len + (salt_flag ? 16 : 8));
  uint8_t salt[8];
  put_be64(salt, salt_len);
  KeyBuffer kb(key);
  // When present, the salt length goes before the key, so the key is the first input only without
  // it. If salt_flag is 0, salt_len has no effect on the request.
  if (salt_flag) r.in(salt, 8);
  r.in(kb.b, 8);
  r.in(hash_data, hash_len);
  length_prefixed(r, length, signature, static_cast<uint32_t>(*length));
  return length_rule<uint64_t>(r.send(nullptr, blocking_flag(rt)), r, req_id, length, entry, true, rt);
}

uint32_t Vqx2Pkcs1v22Sign2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint8_t crt,
                           uint16_t hash_len, const uint8_t* hash_data, uint8_t* signature, uint64_t* length,
                           uint32_t* req_id) {
  return Vqx2Pkcs1v22SignCommon(h, rt, key, bt, hash, crt, hash_len, hash_data, 0, 0, signature, length, req_id);
}

uint32_t Vqx2Pkcs1v22SignWithSalt(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint8_t crt,
                                  uint16_t hash_len, const uint8_t* hash_data, uint8_t salt_flag, uint32_t salt_len,
                                  uint8_t* signature, uint64_t* length, uint32_t* req_id) {
  return Vqx2Pkcs1v22SignCommon(h, rt, key, bt, hash, crt, hash_len, hash_data, salt_flag, salt_len, signature,
                                length, req_id);
}

uint32_t Vqx2Pkcs1v22Verify(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint16_t mod_len,
                            uint16_t hash_len, const uint8_t* hash_data, const uint8_t* signature, uint8_t* result,
                            uint32_t* req_id) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt != VORLIN_RSA_PSS || hash_len != hash_size(hash)) return ERR_ARGUMENTS_BAD;
  // Verification has no CRT choice, so the minor is fixed at the plain one.
  Request r(opcode(4, kMinorOaepPss));
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = mod_len;
  r.desc().param2 = static_cast<uint16_t>(0x0003u | hash << 2);
  r.desc().dlen = static_cast<uint16_t>(mod_len + hash_len + 8);
  r.desc().rlen = mod_len;
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  // The signature goes before the hash, the reverse of the parameter order. Both lengths are added
  // into dlen, while param1 holds the signature's length alone.
  r.in(signature, mod_len);
  r.in(hash_data, hash_len);
  r.out(result, mod_len);
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

uint32_t Vqx2Pkcs1v22VerifyCommon(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash,
                                  uint16_t sig_len, uint16_t hash_len, const uint8_t* hash_data, uint8_t salt_flag,
                                  uint32_t salt_len, const uint8_t* signature, uint8_t* result, uint64_t* length,
                                  uint32_t* req_id) {
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (bt != VORLIN_RSA_PSS || hash_len != hash_size(hash) || !length) return ERR_ARGUMENTS_BAD;
  const uint64_t entry = *length;
  Request r(opcode(4, kMinorOaepPss));
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  // The signature length shares param1 with the salt flag in the top bit: 256 with a salt length
  // gives 0x8100. dlen for a 32-byte hash is then 256 + 32 + 8 + 8 = 304.
  r.desc().param1 = static_cast<uint16_t>(sig_len | (salt_flag ? 0x8000u : 0u));
  r.desc().param2 = static_cast<uint16_t>(0x0003u | hash << 2);
  r.desc().dlen = static_cast<uint16_t>(sig_len + hash_len + 8 + (salt_flag ? 8 : 0));
  uint8_t salt[8];
  put_be64(salt, salt_len);
  KeyBuffer kb(key);
  if (salt_flag) r.in(salt, 8);
  r.in(kb.b, 8);
  r.in(signature, sig_len);
  r.in(hash_data, hash_len);
  length_prefixed(r, length, result, static_cast<uint32_t>(*length));
  return length_rule<uint64_t>(r.send(nullptr, blocking_flag(rt)), r, req_id, length, entry, true, rt);
}

uint32_t Vqx2Pkcs1v22Verify2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint16_t sig_len,
                             uint16_t hash_len, const uint8_t* hash_data, const uint8_t* signature, uint8_t* result,
                             uint64_t* length, uint32_t* req_id) {
  return Vqx2Pkcs1v22VerifyCommon(h, rt, key, bt, hash, sig_len, hash_len, hash_data, 0, 0, signature, result, length,
                                  req_id);
}

namespace {
// The two members that receive into an area of their own: the area holds 520 bytes, so a
// longer signature (whose recovered block would not fit) is refused.
uint32_t verify_with_salt_area(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash, uint16_t sig_len,
                               uint16_t hash_len, const uint8_t* hash_data, uint8_t salt_flag, uint32_t salt_len,
                               const uint8_t* signature, uint64_t start_len, uint32_t* req_id) {
  // The receiving area and its length are locals that vanish on return, so a request that
  // completes later would write into dead stack memory. Request type 1 is therefore refused here,
  // ahead of the checks in Vqx2Pkcs1v22VerifyCommon.
  if (rt == 1) return ERR_ARGUMENTS_BAD;
  // start_len is checked as well because it becomes the registered size of the area: 520 is
  // accepted and 521 refused.
  if (sig_len > VORLIN_PSS_VERIFY_AREA || start_len > VORLIN_PSS_VERIFY_AREA) return ERR_ARGUMENTS_BAD;
  uint8_t area[VORLIN_PSS_VERIFY_AREA] = {};
  uint64_t length = start_len;
  // The recovered block and its length are dropped on return; the caller gets the status alone.
  return Vqx2Pkcs1v22VerifyCommon(h, rt, key, bt, hash, sig_len, hash_len, hash_data, salt_flag, salt_len, signature,
                                  area, &length, req_id);
}
}  // namespace

uint32_t Vqx2Pkcs1v22VerifyWithSalt(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash,
                                    uint16_t sig_len, uint16_t hash_len, const uint8_t* hash_data, uint8_t salt_flag,
                                    uint32_t salt_len, const uint8_t* signature, uint32_t* req_id) {
  // The signature length doubles as the capacity of the area, so a 256-byte signature asks for a
  // reply of 258 bytes with its length prefix.
  return verify_with_salt_area(h, rt, key, bt, hash, sig_len, hash_len, hash_data, salt_flag, salt_len, signature,
                               sig_len, req_id);
}

uint32_t Vqx2Pkcs1v22VerifyWithSalt2(uint32_t h, uint32_t rt, uint64_t key, uint32_t bt, uint32_t hash,
                                     uint16_t hash_len, const uint8_t* hash_data, uint8_t salt_flag,
                                     uint32_t salt_len, const uint8_t* signature, uint16_t sig_len,
                                     uint32_t* req_id) {
  // Here the capacity is 512 whatever the signature length, which makes rlen 514. The parameter
  // order also differs from the sibling call, with sig_len after the signature.
  return verify_with_salt_area(h, rt, key, bt, hash, sig_len, hash_len, hash_data, salt_flag, salt_len, signature,
                               512, req_id);
}

namespace {
uint32_t mod_exp(bool crt, uint32_t h, uint32_t rt, uint16_t base_len, const uint8_t* base, uint16_t exp_len,
                 const uint8_t* exponent, uint16_t mod_len, const uint8_t* modulus, uint8_t* result,
                 uint32_t* req_id) {
  // The length rule is the plain one for both forms, so the CRT call also takes odd lengths from
  // 17 up.
  const uint16_t major = size_class(mod_len);
  if (!major) return ERR_ILLEGAL_INPUT_LENGTH;
  Request r(opcode(major, crt ? kMinorOaepPssCrt : kMinorOaepPss));
  // No key handle or key buffer is used: all three numbers come from the caller's memory, which is
  // what kHostValues marks here in place of kNamesKey.
  setup(r, h, rt, kHostValues);
  r.desc().param1 = mod_len;
  r.desc().param2 = exp_len;
  r.desc().dlen = static_cast<uint16_t>(base_len + exp_len + mod_len);
  r.desc().rlen = mod_len;
  // The inputs go in as modulus, exponent, base, the reverse of the parameter order. param1 and
  // param2 give the first two lengths. For a 256-byte modulus and base with a 3-byte exponent,
  // dlen is 515.
  r.in(modulus, mod_len);
  r.in(exponent, exp_len);
  r.in(base, base_len);
  r.out(result, mod_len);
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}
}  // namespace

uint32_t Vqx2ModExp(uint32_t h, uint32_t rt, uint16_t base_len, const uint8_t* base, uint16_t exp_len,
                    const uint8_t* exponent, uint16_t mod_len, const uint8_t* modulus, uint8_t* result,
                    uint32_t* req_id) {
  return mod_exp(false, h, rt, base_len, base, exp_len, exponent, mod_len, modulus, result, req_id);
}

uint32_t Vqx2ModExpCrt(uint32_t h, uint32_t rt, uint16_t base_len, const uint8_t* base, uint16_t exp_len,
                       const uint8_t* exponent, uint16_t mod_len, const uint8_t* modulus, uint8_t* result,
                       uint32_t* req_id) {
  return mod_exp(true, h, rt, base_len, base, exp_len, exponent, mod_len, modulus, result, req_id);
}

uint32_t Vqx2ModExpWithKeyOnHSM(uint32_t h, uint32_t rt, uint64_t key, uint8_t crt, uint16_t data_len,
                                const uint8_t* data, uint16_t mod_len, uint8_t* result, uint32_t* req_id,
                                packet_info* info) {
  // The major is fixed at 4 and no length is checked against size_class(). The reply has no length
  // prefix, so `result` must hold mod_len bytes.
  Request r(opcode(4, crt ? kMinorOaepPssCrt : kMinorOaepPss));
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = mod_len;
  r.desc().dlen = static_cast<uint16_t>(data_len + 8);
  r.desc().rlen = mod_len;
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  r.in(data, data_len);
  r.out(result, mod_len);
  return packing_rule(r.send(info, 0), r, req_id, info);
}

uint32_t Vqx2ModExpWithKeyOnHSMCommon(uint32_t h, uint32_t rt, uint64_t key, uint8_t crt, uint16_t op_mode,
                                      uint16_t data_len, const uint8_t* data, uint16_t* length, uint8_t* result,
                                      uint32_t* req_id) {
  // op_mode is written unchanged to param1, where other requests carry the modulus length, so
  // values outside this list are turned away first.
  switch (op_mode) {
    case VORLIN_RSA_RAW_OP:
    case VORLIN_RSA_RAW_VERIFY_RECOVER:
    case VORLIN_RSA_RAW_SIGN_RECOVER:
    case VORLIN_RSA_RAW_PUBLIC:
    case VORLIN_RSA_RAW_PRIVATE:
      break;
    default:
      return ERR_ARGUMENTS_BAD;
  }
  if (!length) {
    vorlin::diag("mod lenth can't be NULL.\n");
    return ERR_ARGUMENTS_BAD;
  }
  Request r(opcode(4, crt ? kMinorOaepPssCrt : kMinorOaepPss));
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = op_mode;
  r.desc().dlen = static_cast<uint16_t>(data_len + 8);
  KeyBuffer kb(key);
  r.in(kb.b, 8);
  // Null or empty data is still registered, as a null buffer of size 0, so the input list keeps
  // two entries in either case.
  r.in(data && data_len ? data : nullptr, data && data_len ? data_len : 0u);
  // Copied before the send, because `length` itself is output 0 and the reply overwrites it.
  const uint16_t size = *length;
  r.out(length, 2);
  // Unlike length_prefixed(), a size of 0 also leaves the result out. The request then asks for
  // the length alone, with rlen 2.
  if (result && size) r.out(result, size);
  r.desc().rlen = static_cast<uint16_t>(2 + (result && size ? size : 0));
  r.desc().attest = 1;
  // Restoring is switched off, so after a failure other than RET_RESULT_SIZE the variable is not
  // reset and the caller should set it again before a retry. On RET_RESULT_SIZE it takes the
  // length from the reply.
  return length_rule<uint16_t>(r.send(nullptr, blocking_flag(rt)), r, req_id, length, size, false, rt);
}

uint32_t Vqx2RawRSAPubOpWithKeyOnHSM(uint32_t h, uint32_t rt, uint64_t key, uint8_t crt, uint8_t mode_flag,
                                     uint16_t data_len, const uint8_t* data, uint16_t* length, uint8_t* result,
                                     uint32_t* req_id) {
  // A nonzero mode_flag names the public operation explicitly; zero sends the general raw mode,
  // the same one the private call sends for zero.
  return Vqx2ModExpWithKeyOnHSMCommon(h, rt, key, crt, mode_flag ? VORLIN_RSA_RAW_PUBLIC : VORLIN_RSA_RAW_OP,
                                      data_len, data, length, result, req_id);
}

uint32_t Vqx2RawRSAPrivOpWithKeyOnHSM(uint32_t h, uint32_t rt, uint64_t key, uint8_t crt, uint8_t mode_flag,
                                      uint16_t data_len, const uint8_t* data, uint16_t* length, uint8_t* result,
                                      uint32_t* req_id) {
  return Vqx2ModExpWithKeyOnHSMCommon(h, rt, key, crt, mode_flag ? VORLIN_RSA_RAW_PRIVATE : VORLIN_RSA_RAW_OP,
                                      data_len, data, length, result, req_id);
}

uint32_t Vqx2RawRSASignRecoveryWithKeyOnHSM(uint32_t h, uint32_t rt, uint64_t key, uint8_t crt, uint16_t data_len,
                                            const uint8_t* data, uint16_t* length, uint8_t* result,
                                            uint32_t* req_id) {
  // The operation is fixed here, so there is no mode_flag; checks and length handling are those of
  // the common call.
  return Vqx2ModExpWithKeyOnHSMCommon(h, rt, key, crt, VORLIN_RSA_RAW_SIGN_RECOVER, data_len, data, length, result,
                                      req_id);
}

uint32_t Vqx2RawRSAVerifyRecoveryWithKeyOnHSM(uint32_t h, uint32_t rt, uint64_t key, uint8_t crt, uint16_t data_len,
                                              const uint8_t* data, uint16_t* length, uint8_t* result,
                                              uint32_t* req_id) {
  return Vqx2ModExpWithKeyOnHSMCommon(h, rt, key, crt, VORLIN_RSA_RAW_VERIFY_RECOVER, data_len, data, length, result,
                                      req_id);
}

}  // extern "C"
