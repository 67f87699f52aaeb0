// Elliptic-curve requests: point arithmetic, ECDH on the HSM, ECDSA and EdDSA.
#include "vorlin/vorlin_ec.h"

#include <cstring>

#include "vorlin_pk_internal.h"

namespace {

using namespace vorlin::detail;
using namespace vorlin::detail::pk;

constexpr uint16_t kMajor = 0x1E;
// The low byte is kMajor in each opcode. Vqx2PointMulCommon and its HSM-key counterpart OR the
// curve family into bits 10 and up of kPointMul, so family 1 sends 0x241E and family 2 sends
// 0x281E. The EdDSA opcodes differ from the ECDSA ones by the same 0x0800 bit.
constexpr uint16_t kPointAdd = 0x001E, kPointDouble = 0x101E, kPointMul = 0x201E, kEcdsaSign = 0x601E,
                   kEcdsaVerify = 0x701E, kEddsaSign = 0x681E, kEddsaVerify = 0x781E;
// The largest T is 72, from L = 66. The size is itself a multiple of 8, so a caller-supplied
// length of up to 80 still fits after round8. Hash values of up to 64 bytes share the same area
// type.
constexpr uint32_t kArea = 80;  // work areas of the host-value functions: room for T = 72
constexpr uint32_t kNoCurve = 0xFFFFFFFFu;
// Together with the 8-byte header and the 8-byte key buffer, this block makes up the 136 bytes
// that Vqx2EdDSASign starts its dlen from.
constexpr uint32_t kEdZeros = 120;
// The array holds 32 characters and a terminating zero. Dom2::append passes 32 as the length, so
// the zero stays out of the request.
constexpr char kDom2Prefix[] = "SigEd25519 no Ed25519 collisions";

static_assert(kMajor == (kPointAdd & 0xFF));

// Rounds up to the next multiple of 8: 20 gives 24, 66 gives 72, and 0 and 32 stay as they are.
uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }

// Bits 7 and up of a curve number select its family. 130 and 133 fall in family 1, whose points
// may come without y; 258 falls in family 2.
bool single_coordinate(uint32_t curve) { return (curve >> 7) == 1; }
bool edwards(uint32_t curve) { return (curve >> 7) == 2; }

// The curve number is split over two descriptor fields: bits 0-3 go here, bits 4-6 into the top
// three bits of param2. Curve 23 (0x17) gives param1 = 7 and param2 = 0x2000. Bit 7 and above are
// dropped by both helpers, so 2, 130 and 258 look alike here and the request has to tell them
// apart by opcode or flag.
uint16_t curve_param1(uint32_t curve) { return static_cast<uint16_t>(curve & 0xF); }
uint16_t curve_param2(uint32_t curve) { return static_cast<uint16_t>(((curve >> 4) & 7) << 13); }

// Length 0 is accepted as well as the digest sizes. It rounds to 0, so the hash then adds nothing
// to dlen.
bool valid_hash_len(uint32_t n) {
  switch (n) {
    case 0: case 16: case 20: case 28: case 32: case 48: case 64: return true;
    default: return false;
  }
}

// L is the real byte length of a field element and T is L rounded up to 8. Requests carry T bytes
// per value and give L as the used part. Both stay 0 for an unknown curve.
struct Lengths {
  uint32_t L = 0;
  uint32_t T = 0;
};
Lengths lengths(uint32_t curve) {
  Lengths l;
  l.L = vorlin_ec_curve_lengths(curve, &l.T);
  return l;
}

// A zeroed work area holding a caller's L-byte value.
struct Area {
  uint8_t b[kArea] = {};
  Area() = default;
  // A null value leaves the area zeroed, which lets callers build one for an optional argument. n
  // must not exceed kArea; callers ensure this before constructing. The bytes from n up to the
  // padded length stay zero.
  Area(const uint8_t* v, uint32_t n) {
    if (v) std::memcpy(b, v, n);
  }
};

// Copies the L used bytes and not the padded T, so the caller's buffer needs room for L bytes
// only. A null destination is skipped.
void copy_back(uint8_t* dst, const Area& a, uint32_t n) {
  if (dst) std::memcpy(dst, a.b, n);
}

uint32_t blocking_flag(uint32_t rt) { return rt != 0 ? 1u : 0u; }

// The 8-byte header of the ECDSA and EdDSA requests: first << 16 | second, big-endian.
struct Header8 {
  uint8_t b[8];
  // second has to stay below 65536 or it would run into first. With first = 32 and second = 20 the
  // bytes are 00 00 00 00 00 20 00 14.
  Header8(uint64_t first, uint64_t second) { put_be64(b, first << 16 | second); }
};

// The RFC 8032 dom2 pieces as input buffers: prefix, flag, context length, context, padding.
struct Dom2 {
  uint8_t flag = 0;
  uint8_t ctx_len = 0;
  uint8_t pad[8] = {};
  uint32_t total = 0;  // 34 + context length
  uint32_t pad_len = 0;
  // A null context counts as length 0 whatever context_len says. A 5-byte context gives total = 39
  // and one padding byte; no context gives total = 34 and six padding bytes. Both come to 40
  // bytes.
  Dom2(uint32_t mode, const uint8_t* context, uint8_t context_len) {
    flag = mode == VORLIN_EDDSA_PREHASH ? 1 : 0;
    ctx_len = context ? context_len : 0;
    total = 34u + ctx_len;
    const uint32_t rem = total % 8;
    pad_len = rem ? 8 - rem : 0;
  }
  // context must be the pointer the constructor saw, since ctx_len was derived from it. Empty
  // context and empty padding add no buffer at all. The order of the pieces is the layout dom2
  // prescribes, with the padding last.
  void append(Request& r, const uint8_t* context) const {
    r.in(kDom2Prefix, 32);
    r.in(&flag, 1);
    r.in(&ctx_len, 1);
    if (ctx_len) r.in(context, ctx_len);
    if (pad_len) r.in(pad, pad_len);
  }
  // The padded size, a multiple of 8, is what counts towards dlen. The request header carries
  // total, without the padding, so the two must not be swapped.
  uint32_t bytes() const { return total + pad_len; }
};

// The message-length rules of the EdDSA requests.
uint32_t eddsa_message_checks(uint32_t mode, uint8_t context_len, const uint8_t* message, uint16_t message_len) {
  // A prehashed message is a digest of exactly 64 bytes. The test is skipped when no message is
  // given, which leaves the length-query form of the calls usable.
  if (mode == VORLIN_EDDSA_PREHASH && message && message_len != 64) return ERR_ARGUMENTS_BAD;
  if (mode == VORLIN_EDDSA_PURE && message_len > VORLIN_EDDSA_MAX_MESSAGE) return ERR_ILLEGAL_INPUT_LENGTH;
  // The context length is taken off the limit in each mode, pure mode included, and also when the
  // context pointer is null.
  if (message_len > VORLIN_EDDSA_MAX_MESSAGE - context_len) return ERR_ILLEGAL_INPUT_LENGTH;
  return 0;
}

// The signature inputs of the verifications: R and S apart when S is given, else the whole
// signature (2T).
void signature_inputs(Request& r, const uint8_t* signature, const uint8_t* S, uint32_t T) {
  if (S) {
    r.in(signature, T);
    r.in(S, T);
  } else {
    r.in(signature, 2 * T);
  }
}

// The dom2 pieces when they apply, then the message when given; the bytes added.
uint32_t dom2_and_message(Request& r, const Dom2& dom, bool with_dom, const uint8_t* context, const uint8_t* message,
                          uint16_t message_len) {
  uint32_t n = 0;
  if (with_dom) {
    dom.append(r, context);
    n += dom.bytes();
  }
  if (message) {
    r.in(message, message_len);
    n += message_len;
  }
  return n;
}

}  // namespace

extern "C" {

// An unknown curve yields 0 for both lengths, which the callers use as their test for a valid
// curve. Among the listed lengths only 20, 28 and 66 are changed by the padding, to 24, 32 and 72.
// padded may be null.
uint32_t vorlin_ec_curve_lengths(uint32_t curve, uint32_t* padded) {
  uint32_t L = 0;
  switch (curve) {
    case 0: case 16: case 32: L = 24; break;
    case 1: case 17: case 33: L = 28; break;
    case 2: case 18: case 34: case 50: case 130: case 258: L = 32; break;
    case 3: case 19: L = 48; break;
    case 4: L = 66; break;
    case 5: case 133: L = 56; break;
    case 7: case 23: L = 40; break;
    case 8: case 24: L = 64; break;
    case 22: L = 20; break;
    default: L = 0;
  }
  if (padded) *padded = round8(L);
  return L;
}

// Works directly on the caller's buffers, which must already be padded: each length argument has
// to equal T, not L. For curve 4 that means 72-byte buffers holding 66-byte values. Vqx2PointAdd
// is the form for unpadded values.
uint32_t Vqx2PointAddcommon(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime, uint16_t prime_len,
                            const uint8_t* x1, uint16_t x1_len, const uint8_t* y1, uint16_t y1_len, const uint8_t* x2,
                            uint16_t x2_len, const uint8_t* y2, uint16_t y2_len, uint8_t* rx, uint16_t rx_len,
                            uint8_t* ry, uint16_t ry_len, uint32_t* req_id) {
  if (curve == kNoCurve) return ERR_ARGUMENTS_BAD;
  const Lengths l = lengths(curve);
  if (!prime || !x1 || !y1 || !x2 || !y2 || !rx || !ry) return ERR_ARGUMENTS_BAD;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  // An unknown curve has T = 0, so any non-zero length is refused here.
  for (uint32_t n : {prime_len, x1_len, y1_len, x2_len, y2_len, rx_len, ry_len})
    if (n != l.T) return ERR_ARGUMENTS_BAD;
  Request r(static_cast<uint16_t>(kPointAdd | dma_bit()));
  setup(r, h, rt, kHostValues);
  r.desc().param1 = curve_param1(curve);
  r.desc().param2 = curve_param2(curve);
  // The prime goes last, although it comes first in the parameter list. The order of these inputs
  // is the layout of the request and must match what dlen counts.
  for (const uint8_t* v : {x1, y1, x2, y2, prime}) in_used(r, v, l.T, l.L);
  out_used(r, rx, l.T, l.L);
  out_used(r, ry, l.T, l.L);
  // Five padded inputs and two padded outputs: for curve 0, with T = 24, dlen is 120 and rlen is
  // 48.
  r.desc().dlen = static_cast<uint16_t>(5 * l.T);
  r.desc().rlen = static_cast<uint16_t>(2 * l.T);
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

// Follows the same rules as Vqx2PointAddcommon with a single input point, so three values go out
// instead of five. For curve 2, with T = 32, dlen is 96 and rlen is 64.
uint32_t Vqx2PointDoubleCommon(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime, uint16_t prime_len,
                               const uint8_t* x, uint16_t x_len, const uint8_t* y, uint16_t y_len, uint8_t* rx,
                               uint16_t rx_len, uint8_t* ry, uint16_t ry_len, uint32_t* req_id) {
  if (curve == kNoCurve) return ERR_ARGUMENTS_BAD;
  const Lengths l = lengths(curve);
  if (!prime || !x || !y || !rx || !ry) return ERR_ARGUMENTS_BAD;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  for (uint32_t n : {prime_len, x_len, y_len, rx_len, ry_len})
    if (n != l.T) return ERR_ARGUMENTS_BAD;
  Request r(static_cast<uint16_t>(kPointDouble | dma_bit()));
  setup(r, h, rt, kHostValues);
  r.desc().param1 = curve_param1(curve);
  r.desc().param2 = curve_param2(curve);
  for (const uint8_t* v : {x, y, prime}) in_used(r, v, l.T, l.L);
  out_used(r, rx, l.T, l.L);
  out_used(r, ry, l.T, l.L);
  r.desc().dlen = static_cast<uint16_t>(3 * l.T);
  r.desc().rlen = static_cast<uint16_t>(2 * l.T);
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

namespace {
// The y input of a single-coordinate request without y: one byte 1 in a zeroed area (used 1).
const uint8_t kOneY[kArea] = {1};
}  // namespace

// Multiplies a point by a scalar supplied by the host. Family 1 curves may leave out y and ry; for
// other curves both are required and their lengths are checked. Buffers are T bytes long, as in
// the other common functions.
uint32_t Vqx2PointMulCommon(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* scalar, uint16_t scalar_len,
                            const uint8_t* prime, uint16_t prime_len, const uint8_t* x, uint16_t x_len,
                            const uint8_t* y, uint16_t y_len, uint8_t* rx, uint16_t rx_len, uint8_t* ry,
                            uint16_t ry_len, uint32_t* req_id) {
  if (curve == kNoCurve) return ERR_ARGUMENTS_BAD;
  const Lengths l = lengths(curve);
  const bool single = single_coordinate(curve);
  if (!prime || !x || !rx || !scalar) return ERR_ARGUMENTS_BAD;
  if (!single && (!y || !ry)) return ERR_ARGUMENTS_BAD;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  for (uint32_t n : {scalar_len, prime_len, x_len, rx_len})
    if (n != l.T) return ERR_ARGUMENTS_BAD;
  if (!single && (y_len != l.T || ry_len != l.T)) return ERR_ARGUMENTS_BAD;
  // The family bits that curve_param1 and curve_param2 drop travel in the opcode here.
  Request r(static_cast<uint16_t>(kPointMul | (curve >> 7) << 10 | dma_bit()));
  setup(r, h, rt, kHostValues);
  // Bit 6 marks a single-coordinate curve, so curve 130 sends 0x42 where curve 2 sends 0x02.
  r.desc().param1 = static_cast<uint16_t>(curve_param1(curve) | (single ? 0x40 : 0));
  // L shares the field with the curve bits. Its largest value, 66, stays far below bit 13 where
  // those start; curve 23 gives 0x2000 | 40 = 0x2028.
  r.desc().param2 = static_cast<uint16_t>(curve_param2(curve) | l.L);
  in_used(r, x, l.T, l.L);
  // The y position is filled in either case, with the constant 1 when the caller has no y. That
  // keeps the layout fixed and lets dlen count four values unconditionally.
  if (y) in_used(r, y, l.T, l.L);
  else in_used(r, kOneY, l.T, 1);
  in_used(r, prime, l.T, l.T);
  in_used(r, scalar, l.T, l.L);
  out_used(r, rx, l.T, l.L);
  if (ry) out_used(r, ry, l.T, l.L);
  r.desc().dlen = static_cast<uint16_t>(4 * l.T);
  // rlen stays at two values even when ry is left out and only one output buffer is attached.
  r.desc().rlen = static_cast<uint16_t>(2 * l.T);
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

// Takes the same padded, T-byte buffers as Vqx2PointAddcommon and passes its arguments on
// unchanged; the doubling and multiplication forms below do likewise.
uint32_t Vqx2PointAddWithLen(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime, uint16_t prime_len,
                             const uint8_t* x1, uint16_t x1_len, const uint8_t* y1, uint16_t y1_len,
                             const uint8_t* x2, uint16_t x2_len, const uint8_t* y2, uint16_t y2_len, uint8_t* rx,
                             uint16_t rx_len, uint8_t* ry, uint16_t ry_len, uint32_t* req_id) {
  return Vqx2PointAddcommon(h, rt, curve, prime, prime_len, x1, x1_len, y1, y1_len, x2, x2_len, y2, y2_len, rx,
                            rx_len, ry, ry_len, req_id);
}

uint32_t Vqx2PointDoubleWithLen(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime, uint16_t prime_len,
                                const uint8_t* x, uint16_t x_len, const uint8_t* y, uint16_t y_len, uint8_t* rx,
                                uint16_t rx_len, uint8_t* ry, uint16_t ry_len, uint32_t* req_id) {
  return Vqx2PointDoubleCommon(h, rt, curve, prime, prime_len, x, x_len, y, y_len, rx, rx_len, ry, ry_len, req_id);
}

uint32_t Vqx2PointMulWithLen(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* scalar, uint16_t scalar_len,
                             const uint8_t* prime, uint16_t prime_len, const uint8_t* x, uint16_t x_len,
                             const uint8_t* y, uint16_t y_len, uint8_t* rx, uint16_t rx_len, uint8_t* ry,
                             uint16_t ry_len, uint32_t* req_id) {
  return Vqx2PointMulCommon(h, rt, curve, scalar, scalar_len, prime, prime_len, x, x_len, y, y_len, rx, rx_len, ry,
                            ry_len, req_id);
}

// Takes values of exactly L bytes and does the padding itself: each is copied into a zeroed area,
// the common function runs on the areas, and the first L bytes of the results are copied back.
uint32_t Vqx2PointAdd(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime, const uint8_t* x1,
                      const uint8_t* y1, const uint8_t* x2, const uint8_t* y2, uint8_t* rx, uint8_t* ry,
                      uint32_t* req_id) {
  // The results land in local areas that are gone after return, so the reply has to be in before
  // the copy back. The mode rt == 1 is therefore turned away here.
  if (rt == 1 || !prime || !x1 || !y1 || !x2 || !y2 || !rx || !ry) return ERR_ARGUMENTS_BAD;
  const Lengths l = lengths(curve);
  // This also catches kNoCurve, which has no entry in the length table.
  if (!l.L) return ERR_ARGUMENTS_BAD;
  const Area p(prime, l.L), a(x1, l.L), b(y1, l.L), c(x2, l.L), d(y2, l.L);
  Area ox, oy;
  const uint16_t T = static_cast<uint16_t>(l.T);
  const uint32_t res = Vqx2PointAddcommon(h, rt, curve, p.b, T, a.b, T, b.b, T, c.b, T, d.b, T, ox.b, T, oy.b, T,
                                          req_id);
  // The copy happens whatever res is. After a failure the caller's buffers are overwritten too,
  // with zeros if nothing reached the areas, so the return code must be checked before the point
  // is used.
  copy_back(rx, ox, l.L);
  copy_back(ry, oy, l.L);
  return res;
}

// Pads and copies back in the same way as Vqx2PointAdd, including the overwriting of rx and ry
// after a failure.
uint32_t Vqx2PointDouble(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime, const uint8_t* x,
                         const uint8_t* y, uint8_t* rx, uint8_t* ry, uint32_t* req_id) {
  if (rt == 1 || !prime || !x || !y || !rx || !ry) return ERR_ARGUMENTS_BAD;
  const Lengths l = lengths(curve);
  if (!l.L) return ERR_ARGUMENTS_BAD;
  const Area p(prime, l.L), a(x, l.L), b(y, l.L);
  Area ox, oy;
  const uint16_t T = static_cast<uint16_t>(l.T);
  const uint32_t res = Vqx2PointDoubleCommon(h, rt, curve, p.b, T, a.b, T, b.b, T, ox.b, T, oy.b, T, req_id);
  copy_back(rx, ox, l.L);
  copy_back(ry, oy, l.L);
  return res;
}

// The unpadded form of Vqx2PointMulCommon. The sixth parameter is ignored, and y and ry may be
// null for single-coordinate curves.
uint32_t Vqx2PointMul(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* scalar, const uint8_t* prime,
                      uint32_t /*unused*/, const uint8_t* x, const uint8_t* y, uint8_t* rx, uint8_t* ry,
                      uint32_t* req_id) {
  if (rt == 1 || !scalar || !prime || !x || !rx) return ERR_ARGUMENTS_BAD;
  const bool single = single_coordinate(curve);
  if (!single && (!y || !ry)) return ERR_ARGUMENTS_BAD;
  const Lengths l = lengths(curve);
  if (!l.L) return ERR_ARGUMENTS_BAD;
  // y may be null here, and b is then all zeros. The call below passes null rather than that area,
  // so that the common function substitutes 1; sending b would state y = 0.
  const Area k(scalar, l.L), p(prime, l.L), a(x, l.L), b(y, l.L);
  Area ox, oy;
  const uint16_t T = static_cast<uint16_t>(l.T);
  // The scalar's used length is L; its buffer has the padded length like every other value.
  const uint32_t res = Vqx2PointMulCommon(h, rt, curve, k.b, T, p.b, T, a.b, T, y ? b.b : nullptr, T, ox.b, T,
                                          ry ? oy.b : nullptr, T, req_id);
  copy_back(rx, ox, l.L);
  if (ry) copy_back(ry, oy, l.L);
  return res;
}

// The same multiplication with the scalar named by a key handle. No scalar bytes come from the
// host; the handle goes into the descriptor and, as an 8-byte buffer, into the inputs.
uint32_t Vqx2PointMulWithScalarOnHSMCommon(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime,
                                           uint16_t prime_len, uint64_t key, const uint8_t* x, uint16_t x_len,
                                           const uint8_t* y, uint16_t y_len, uint8_t* rx, uint16_t rx_len, uint8_t* ry,
                                           uint16_t ry_len, uint32_t* req_id, packet_info* info) {
  if (curve == kNoCurve) return ERR_ARGUMENTS_BAD;
  const Lengths l = lengths(curve);
  const bool single = single_coordinate(curve);
  if (!prime || !x || !rx) return ERR_ARGUMENTS_BAD;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  if (!single && (!y || !ry)) return ERR_ARGUMENTS_BAD;
  for (uint32_t n : {prime_len, x_len, rx_len})
    if (n != l.T) return ERR_ARGUMENTS_BAD;
  if (!single && (y_len != l.T || ry_len != l.T)) return ERR_ARGUMENTS_BAD;
  Request r(static_cast<uint16_t>(kPointMul | (curve >> 7) << 10 | dma_bit()));
  // kNamesKey replaces the kHostValues of the other point functions because the request refers to
  // a stored key.
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = static_cast<uint16_t>(curve_param1(curve) | (single ? 0x40 : 0));
  // Unlike the host-scalar request, param2 holds the curve bits alone, without L.
  r.desc().param2 = curve_param2(curve);
  KeyBuffer kb(key);
  in_used(r, x, l.T, l.L);
  if (y) in_used(r, y, l.T, l.L);
  else in_used(r, kOneY, l.T, 1);
  // The key buffer comes before the prime, whereas the host-scalar request sends the prime first
  // and the scalar last.
  r.in(kb.b, 8);
  in_used(r, prime, l.T, l.L);
  out_used(r, rx, l.T, l.L);
  if (ry) out_used(r, ry, l.T, l.L);
  // Three padded values plus the 8-byte key buffer: 104 for curve 2. The y position is counted
  // even when it holds the constant 1.
  r.desc().dlen = static_cast<uint16_t>(3 * l.T + 8);
  r.desc().rlen = static_cast<uint16_t>(2 * l.T);
  return packing_rule(r.send(info, 0), r, req_id, info);
}

// Pads L-byte values into local areas for the HSM-key multiplication. As in Vqx2PointMul, a
// missing y is passed on as null so that the constant 1 is sent.
uint32_t Vqx2PointMulWithScalarOnHSM(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime, uint64_t key,
                                     const uint8_t* x, const uint8_t* y, uint8_t* rx, uint8_t* ry, uint32_t* req_id,
                                     packet_info* info) {
  if (rt == 1 || !prime || !x || !rx) return ERR_ARGUMENTS_BAD;
  const bool single = single_coordinate(curve);
  if (!single && (!y || !ry)) return ERR_ARGUMENTS_BAD;
  const Lengths l = lengths(curve);
  if (!l.L) return ERR_ARGUMENTS_BAD;
  const Area p(prime, l.L), a(x, l.L), b(y, l.L);
  Area ox, oy;
  const uint16_t T = static_cast<uint16_t>(l.T);
  const uint32_t res = Vqx2PointMulWithScalarOnHSMCommon(h, rt, curve, p.b, T, key, a.b, T, y ? b.b : nullptr, T,
                                                         ox.b, T, ry ? oy.b : nullptr, T, req_id, info);
  copy_back(rx, ox, l.L);
  if (ry) copy_back(ry, oy, l.L);
  return res;
}

uint32_t Vqx2PointMulWithScalarOnHSMWithLen(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* prime,
                                            uint16_t prime_len, uint64_t key, const uint8_t* x, uint16_t x_len,
                                            const uint8_t* y, uint16_t y_len, uint8_t* rx, uint16_t rx_len,
                                            uint8_t* ry, uint16_t ry_len, uint32_t* req_id) {
  return Vqx2PointMulWithScalarOnHSMCommon(h, rt, curve, prime, prime_len, key, x, x_len, y, y_len, rx, rx_len, ry,
                                           ry_len, req_id, nullptr);
}

// Signs a hash with a key on the HSM, using a k supplied by the caller. Values are unpadded, and
// r_out and s_out each need L bytes. The hash pointer is required even when hash_len is 0.
uint32_t Vqx2ECDSASign(uint32_t h, uint32_t rt, uint32_t curve, uint64_t key, const uint8_t* k, uint32_t k_len,
                       const uint8_t* hash, uint32_t hash_len, uint8_t* r_out, uint8_t* s_out, uint32_t* req_id) {
  // Tested first, so an unsupported hash size gets its own code whatever else is wrong with the
  // call.
  if (!valid_hash_len(hash_len)) return ERR_UNSUPPORTED_INPUT_LENGTH;
  const Lengths l = lengths(curve);
  if (curve == kNoCurve || !l.L) return ERR_ARGUMENTS_BAD;
  // r is needed as much as s: the reply's first half has to land somewhere.
  if (!k || !hash || !s_out || !r_out) return ERR_ARGUMENTS_BAD;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  // k_len is compared with L, not with the padded T that the point functions ask for.
  if (k_len != l.L) return ERR_ARGUMENTS_BAD;
  const uint32_t hr = round8(hash_len);
  const Area ka(k, l.L), ha(hash, hash_len);
  Area ra, sa;
  const Header8 head(l.L, hash_len);
  KeyBuffer kb(key);
  Request r(kEcdsaSign);
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  // The upper byte is the value length and the low bits are the curve: curve 4 gives 0x4204.
  r.desc().param1 = static_cast<uint16_t>(l.L << 8 | curve_param1(curve));
  r.desc().param2 = curve_param2(curve);
  // The request order is header, k, key buffer, hash. The reply is split into r and then s, each
  // padded to T.
  r.in(head.b, 8);
  in_used(r, ka.b, l.T, l.L);
  r.in(kb.b, 8);
  in_used(r, ha.b, hr, hash_len);
  out_used(r, ra.b, l.T, l.L);
  out_used(r, sa.b, l.T, l.L);
  // The 16 covers the header and the key buffer. Curve 4 with a 64-byte hash gives 72 + 64 + 16 =
  // 152 and an rlen of 144.
  r.desc().dlen = static_cast<uint16_t>(l.T + hr + 16);
  r.desc().rlen = static_cast<uint16_t>(2 * l.T);
  const uint32_t res = status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
  copy_back(r_out, ra, l.L);
  copy_back(s_out, sa, l.L);
  return res;
}

// Signs without being told the curve: the caller supplies the value length through prime_len, and
// the reply writes a length back to the same place. k, hash, r_out and s_out may each be null.
uint32_t Vqx2ECDSASign2(uint32_t h, uint32_t rt, uint64_t key, const uint8_t* k, uint16_t* prime_len,
                        const uint8_t* hash, uint16_t hash_len, uint8_t* r_out, uint8_t* s_out, uint32_t* req_id,
                        packet_info* info) {
  // Bounds the length before it sizes the copies into the areas below.
  if (!prime_len || *prime_len > kArea) return ERR_ARGUMENTS_BAD;
  if (!valid_hash_len(hash_len)) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  // L is taken before the send, because the reply may overwrite *prime_len. The copies afterwards
  // must use L and not read the pointer again.
  const uint32_t L = *prime_len, T = round8(L), hr = round8(hash_len);
  const Area ka(k, L), ha(hash, hash_len);
  Area ra, sa;
  const Header8 head(L, hash_len);
  KeyBuffer kb(key);
  Request r(kEcdsaSign);
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = static_cast<uint16_t>(L << 8);
  r.in(head.b, 8);
  // A missing k is passed on as null and not as an area of zeros, which would be taken for a
  // value. Its T bytes are counted in dlen all the same; the hash is treated likewise.
  in_used(r, k ? ka.b : nullptr, T, L);
  r.in(kb.b, 8);
  in_used(r, hash ? ha.b : nullptr, hr, hash_len);
  // The 2-byte length comes ahead of r and s in the reply, which is why rlen is 2T + 2, or 66 for
  // L = 32.
  r.out(prime_len, 2);
  if (r_out) out_used(r, ra.b, T, L);
  if (s_out) out_used(r, sa.b, T, L);
  r.desc().dlen = static_cast<uint16_t>(T + hr + 16);
  r.desc().rlen = static_cast<uint16_t>(2 * T + 2);
  // Within these functions attest is set exactly when the reply includes a length written to
  // prime_len.
  r.desc().attest = 1;
  const uint32_t res = packing_rule(r.send(info, 0), r, req_id, info);
  // When the caller passes info, r_out and s_out are left untouched.
  if (!info) {
    copy_back(r_out, ra, L);
    copy_back(s_out, sa, L);
  }
  return res;
}

// Verifies with a public key given as coordinates. There are no output buffers, so the outcome is
// in the return code alone. All values are L bytes and are padded here.
uint32_t Vqx2ECDSAVerify(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* px, const uint8_t* py,
                         const uint8_t* hash, uint32_t hash_len, const uint8_t* r_in, const uint8_t* s_in,
                         uint32_t* req_id) {
  if (!valid_hash_len(hash_len)) return ERR_UNSUPPORTED_INPUT_LENGTH;
  const Lengths l = lengths(curve);
  if (curve == kNoCurve || !l.L) return ERR_ARGUMENTS_BAD;
  if (!hash || !r_in || !s_in || !px || !py) return ERR_ARGUMENTS_BAD;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  const uint32_t hr = round8(hash_len);
  const Area sa(s_in, l.L), ra(r_in, l.L), xa(px, l.L), ya(py, l.L), ha(hash, hash_len);
  const Header8 head(0, hash_len);
  Request r(kEcdsaVerify);
  setup(r, h, rt, kHostValues);
  r.desc().param1 = static_cast<uint16_t>(l.L << 8 | curve_param1(curve));
  r.desc().param2 = curve_param2(curve);
  r.in(head.b, 8);
  // s goes before r, the reverse of the parameter order and of the signing reply.
  for (const Area* a : {&sa, &ra, &xa, &ya}) in_used(r, a->b, l.T, l.L);
  in_used(r, ha.b, hr, hash_len);
  // Four padded values, the padded hash and the header: curve 2 with a 32-byte hash gives 128 + 32
  // + 8 = 168.
  r.desc().dlen = static_cast<uint16_t>(4 * l.T + hr + 8);
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

// Shared by the two verifications that name a key on the HSM. partial permits requests with
// missing pieces, and probe asks for the key's value length when the caller does not know it.
uint32_t Vqx2EcdsaVerifyCommon(uint32_t h, uint32_t rt, uint16_t* prime_len, uint64_t key, const uint8_t* hash,
                               uint16_t hash_len, const uint8_t* r_in, const uint8_t* s_in, uint8_t partial,
                               uint8_t probe, uint32_t* req_id, packet_info* info) {
  if (!valid_hash_len(hash_len)) return ERR_UNSUPPORTED_INPUT_LENGTH;
  if (!prime_len) return ERR_ARGUMENTS_BAD;
  const uint32_t L = *prime_len;
  const bool complete = hash && r_in && s_in;
  // Only a complete request that is not marked partial goes through the blocking-mode check; a
  // partial one skips it.
  if (complete && !partial && refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  // Without partial, the length and all three values are mandatory. A length query with L = 0
  // therefore needs partial set.
  if ((L == 0 || !complete) && !partial) return ERR_ARGUMENTS_BAD;
  if (L > kArea && (r_in || s_in)) return ERR_INVALID_MEMCPY_OP;
  const uint32_t T = round8(L), hr = round8(hash_len);
  const uint32_t copy = L > kArea ? 0 : L;
  const Area sa(s_in, copy), ra(r_in, copy), ha(hash, hash_len);
  const Header8 head(0, hash_len);
  KeyBuffer kb(key);
  Request r(kEcdsaVerify);
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = static_cast<uint16_t>(L << 8);
  r.in(head.b, 8);
  in_used(r, sa.b, T, L);
  in_used(r, ra.b, T, L);
  r.in(kb.b, 8);
  in_used(r, hash ? ha.b : nullptr, hr, hash_len);
  r.desc().dlen = static_cast<uint16_t>(2 * T + hr + 16);
  // The query takes effect only for an unknown length. With L = 0 the signature values contribute
  // no bytes, and the reply is the 2-byte length alone.
  if (probe && L == 0) {
    r.out(prime_len, 2);
    r.desc().rlen = 2;
    r.desc().attest = 1;
  }
  return packing_rule(r.send(info, 0), r, req_id, info);
}

// Enables the probe, so with *prime_len = 0 and partial set the length is delivered into the
// caller's variable.
uint32_t Vqx2EcdsaGetPrimeLenAndVerify(uint32_t h, uint32_t rt, uint16_t* prime_len, uint64_t key,
                                       const uint8_t* hash, uint16_t hash_len, const uint8_t* r, const uint8_t* s,
                                       uint8_t partial, uint32_t* req_id) {
  return Vqx2EcdsaVerifyCommon(h, rt, prime_len, key, hash, hash_len, r, s, partial, 1, req_id, nullptr);
}

uint32_t Vqx2ECDSAVerify2(uint32_t h, uint32_t rt, uint16_t prime_len, uint64_t key, const uint8_t* hash,
                          uint16_t hash_len, const uint8_t* r, const uint8_t* s, uint8_t partial, uint32_t* req_id,
                          packet_info* info) {
  // A local copy serves as the pointer argument. The probe is off, so no output buffer is attached
  // to it.
  uint16_t len = prime_len;
  return Vqx2EcdsaVerifyCommon(h, rt, &len, key, hash, hash_len, r, s, partial, 0, req_id, info);
}

// Calling with *prime_len = 0 asks for the length; message and R must then be null. Otherwise
// *prime_len gives the size of each signature half. After success it holds the length taken from
// the reply.
uint32_t Vqx2EdDSASign(uint32_t h, uint32_t rt, uint16_t* prime_len, uint64_t key, uint32_t mode,
                       const uint8_t* context, uint8_t context_len, const uint8_t* message, uint16_t message_len,
                       uint8_t* R, uint8_t* S, uint32_t* req_id) {
  if (const uint32_t rc = eddsa_message_checks(mode, context_len, message, message_len)) return rc;
  if (!prime_len) return ERR_ARGUMENTS_BAD;
  const uint32_t L = *prime_len, T = round8(L);
  if (L == 0 && (message || R)) return ERR_ARGUMENTS_BAD;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  static const uint8_t kZeros[kEdZeros] = {};
  const Dom2 dom(mode, context, context_len);
  // A length query leaves the dom2 pieces out even in the modes that use them, and the header then
  // shows 0 for their size.
  const bool with_dom = mode != VORLIN_EDDSA_PURE && L != 0;
  const Header8 head(with_dom ? dom.total : 0, message_len);
  KeyBuffer kb(key);
  Request r(kEddsaSign);
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  r.desc().param1 = static_cast<uint16_t>(L << 8);
  r.desc().attest = 1;
  r.in(head.b, 8);
  r.in(kb.b, 8);
  r.in(kZeros, kEdZeros);
  uint32_t dlen = 136;
  // For L = 32 in prehash mode with a 5-byte context, this adds 40 + 64 to the 136, giving 240.
  dlen += dom2_and_message(r, dom, with_dom, context, message, message_len);
  r.out(prime_len, 2);
  // R alone receives the whole signature and must have room for 2T bytes. With S given as well,
  // each takes its own half of T bytes.
  if (R && !S) {
    r.out(R, 2 * T);
  } else {
    if (R) r.out(R, T);
    if (S) r.out(S, T);
  }
  r.desc().dlen = static_cast<uint16_t>(dlen);
  r.desc().rlen = static_cast<uint16_t>(2 * T + 2);
  const uint32_t res = status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
  // The reply carries the signature's length, twice the prime length.
  if (res == 0 || res == RET_RESULT_SIZE) *prime_len = static_cast<uint16_t>(reply_length(prime_len) / 2);
  return res;
}

// Verifies with a key on the HSM. A zero *prime_len is the query form and a non-zero one a real
// verification; the two checks on L keep the forms from mixing.
uint32_t Vqx2EdDSAVerifyCommon(uint32_t h, uint32_t rt, uint32_t* prime_len, uint64_t key, uint32_t mode,
                               const uint8_t* context, uint8_t context_len, const uint8_t* message,
                               uint16_t message_len, const uint8_t* signature, const uint8_t* S, uint8_t probe,
                               uint32_t* req_id) {
  if (!prime_len) return ERR_ARGUMENTS_BAD;
  if (const uint32_t rc = eddsa_message_checks(mode, context_len, message, message_len)) return rc;
  const uint32_t L = *prime_len;
  if (L == 0 && (signature || message || message_len)) return ERR_ARGUMENTS_BAD;
  // S may be null, in which case signature must hold both halves. An empty message may come with a
  // null pointer.
  if (L != 0 && (!signature || (message_len && !message))) return ERR_ARGUMENTS_BAD;
  if (refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  // The probe reply is written over the caller's variable, so its value is kept for restoring
  // after the send.
  const uint32_t entry = *prime_len;
  const uint32_t T = round8(L);
  const Dom2 dom(mode, context, context_len);
  const bool with_dom = mode != VORLIN_EDDSA_PURE && L != 0;
  const Header8 head(with_dom ? dom.total : 0, message_len);
  KeyBuffer kb(key);
  Request r(kEddsaVerify);
  setup(r, h, rt, kNamesKey);
  r.desc().key_handle = key;
  // The low bits are fixed at 2, the same value curve_param1 gives for curve 258.
  r.desc().param1 = static_cast<uint16_t>(L << 8 | 2);
  r.in(head.b, 8);
  signature_inputs(r, signature, S, T);
  r.in(kb.b, 8);
  // The signature plus 16 bytes for the header and the key buffer: 80 for L = 32, before dom2 and
  // message are added.
  uint32_t dlen = 2 * T + 16;
  dlen += dom2_and_message(r, dom, with_dom, context, message, message_len);
  r.desc().dlen = static_cast<uint16_t>(dlen);
  if (probe) {
    r.out(prime_len, 2);
    r.desc().rlen = 2;
    r.desc().attest = 1;
  }
  const uint32_t res = status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
  // For a probe this status is the expected answer: it means the length has arrived, and it is
  // turned into the code that tells the caller so.
  if (res == RET_RESULT_SIZE && probe) {
    *prime_len = reply_length(prime_len);
    return RET_KEY_OPERATION_SANITY_OK;
  }
  // Reached when no length was obtained. With rt == 0 the caller gets back the value it passed in.
  if (rt == 0) *prime_len = entry;
  return res;
}

uint32_t Vqx2EdDSAGetPrimeLenAndVerify(uint32_t h, uint32_t rt, uint32_t* prime_len, uint64_t key, uint32_t mode,
                                       const uint8_t* context, uint8_t context_len, const uint8_t* message,
                                       uint16_t message_len, const uint8_t* signature, const uint8_t* S,
                                       uint32_t* req_id) {
  if (!prime_len) return ERR_ARGUMENTS_BAD;
  // The query is chosen by the caller's own zero length, so the same function serves for asking
  // and then for verifying. The null test above has to come before this read.
  return Vqx2EdDSAVerifyCommon(h, rt, prime_len, key, mode, context, context_len, message, message_len, signature, S,
                               *prime_len == 0 ? 1 : 0, req_id);
}

uint32_t Vqx2EdDSAVerifyWithKeyOnHSM(uint32_t h, uint32_t rt, uint32_t prime_len, uint64_t key, uint32_t mode,
                                     const uint8_t* context, uint8_t context_len, const uint8_t* message,
                                     uint16_t message_len, const uint8_t* signature, const uint8_t* S,
                                     uint32_t* req_id) {
  // The common function takes a pointer, so the by-value length is given a local copy. Nothing is
  // returned through it.
  uint32_t len = prime_len;
  return Vqx2EdDSAVerifyCommon(h, rt, &len, key, mode, context, context_len, message, message_len, signature, S, 0,
                               req_id);
}

// Verifies with a public key supplied by the host. Among the curves that have a length only 258
// passes the family test, so L and T are both 32.
uint32_t Vqx2EdDSAVerify(uint32_t h, uint32_t rt, uint32_t curve, const uint8_t* public_key, uint32_t mode,
                         const uint8_t* context, uint8_t context_len, const uint8_t* message, uint16_t message_len,
                         const uint8_t* signature, const uint8_t* S, uint32_t* req_id) {
  if (const uint32_t rc = eddsa_message_checks(mode, context_len, message, message_len)) return rc;
  const Lengths l = lengths(curve);
  if ((message_len && !message) || curve == kNoCurve || !l.L) return ERR_ARGUMENTS_BAD;
  if (!edwards(curve) || !signature || !public_key || refused_nonblocking(rt, req_id)) return ERR_ARGUMENTS_BAD;
  const Dom2 dom(mode, context, context_len);
  // No test of L is needed as in the HSM-key form, because a zero length has already been refused.
  const bool with_dom = mode != VORLIN_EDDSA_PURE;
  const Header8 head(with_dom ? dom.total : 0, message_len);
  const Area pk(public_key, l.L);
  Request r(kEddsaVerify);
  setup(r, h, rt, kHostValues);
  r.desc().param1 = static_cast<uint16_t>(l.L << 8 | curve_param1(curve));
  r.desc().param2 = curve_param2(curve);
  r.in(head.b, 8);
  signature_inputs(r, signature, S, l.T);
  // The public key takes the position that the key buffer has in the HSM-key request, after the
  // signature and before the dom2 pieces.
  in_used(r, pk.b, l.T, l.L);
  // Signature and public key make three values, plus the header: 104 for T = 32. A 10-byte message
  // in pure mode brings it to 114.
  uint32_t dlen = 3 * l.T + 8;
  dlen += dom2_and_message(r, dom, with_dom, context, message, message_len);
  r.desc().dlen = static_cast<uint16_t>(dlen);
  return status_rule(r.send(nullptr, blocking_flag(rt)), r, req_id);
}

}  // extern "C"
