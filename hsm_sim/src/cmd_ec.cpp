// Elliptic-curve commands of the public-key engine: point addition, doubling and multiplication
// on host values, multiplication by a key on the node (ECDH), ECDSA and EdDSA signatures and
// verifications. Values are big-endian in buffers of the padded length T (the prime length L
// rounded up to 8). See README.md, "Public-key engine".
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>

#include "hsm_sim/codes.h"
#include "orv/bytes.h"
#include "pk_engine.h"

namespace hsm_sim {
namespace {

using pk::answer;
using pk::Bytes;
using pk::Point;

constexpr uint16_t kNamesKey = 4, kHostValues = 1;
constexpr char kDom2Prefix[] = "SigEd25519 no Ed25519 collisions";

size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

// The curve identifier of a point or ECDSA request: low four bits in param1, bits 4-6 in param2's
// top three bits, the form (single-coordinate, Edwards) in opcode bits 10-11.
uint32_t curve_id(const Command& c, bool with_form) {
  uint32_t id = (c.param1 & 0xFu) | ((c.param2 >> 13) & 7u) << 4;
  if (with_form) id |= ((c.opcode >> 10) & 3u) << 7;
  return id;
}

std::span<const uint8_t> chunk(const Command& c, size_t at, size_t len) {
  if (at > c.data.size() || len > c.data.size() - at) return {};
  return std::span<const uint8_t>(c.data).subspan(at, len);
}

// An output value in its padded buffer.
void put_value(Bytes& out, std::span<const uint8_t> v, size_t T) {
  Bytes b(T, 0);
  std::copy(v.begin(), v.begin() + std::min(v.size(), T), b.begin());
  out.insert(out.end(), b.begin(), b.end());
}

// Result x and y, each in T bytes, cut to what the request has room for.
Reply point_reply(const Command& c, const Point& p, size_t T) {
  Bytes out;
  put_value(out, p.x, T);
  put_value(out, p.y, T);
  out.resize(std::min<size_t>(out.size(), c.rlen));
  return answer(rc::kOk, std::move(out));
}

bool prime_matches(int nid, std::span<const uint8_t> prime) {
  const Bytes p = pk::ec_prime(nid);
  return !p.empty() && prime.size() >= p.size() && std::equal(p.begin(), p.end(), prime.begin());
}

Reply point_add(NodeState&, const Command& c, const Origin&) {
  const auto curve = pk::curve_by_id(curve_id(c, false));
  if (!curve.nid || curve.nid == NID_X25519 || curve.nid == NID_ED25519) return answer(pk::kUnsupportedCurve);
  const size_t L = curve.L, T = round8(L);
  if (c.data.size() != 5 * T) return answer(pk::kBadLength);
  if (!prime_matches(curve.nid, chunk(c, 4 * T, L))) return answer(pk::kUnsupportedPrime);
  auto v = [&](size_t i) { return Bytes(c.data.begin() + i * T, c.data.begin() + i * T + L); };
  auto r = pk::ec_add(curve.nid, {v(0), v(1)}, {v(2), v(3)});
  if (!r) return answer(r.error());
  return point_reply(c, *r, T);
}

Reply point_double(NodeState&, const Command& c, const Origin&) {
  const auto curve = pk::curve_by_id(curve_id(c, false));
  if (!curve.nid || curve.nid == NID_X25519 || curve.nid == NID_ED25519) return answer(pk::kUnsupportedCurve);
  const size_t L = curve.L, T = round8(L);
  if (c.data.size() != 3 * T) return answer(pk::kBadLength);
  if (!prime_matches(curve.nid, chunk(c, 2 * T, L))) return answer(pk::kUnsupportedPrime);
  const Point p{Bytes(c.data.begin(), c.data.begin() + L), Bytes(c.data.begin() + T, c.data.begin() + T + L)};
  auto r = pk::ec_add(curve.nid, p, p);
  if (!r) return answer(r.error());
  return point_reply(c, *r, T);
}

// The scalar of a key on the node, big-endian of L bytes (EC keys of the curve, X25519 keys).
std::expected<Bytes, uint32_t> key_scalar(const EVP_PKEY* key, int nid, size_t L) {
  if (!key) return std::unexpected(rc::kKeyTypeInconsistent);
  if (nid == NID_X25519) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_X25519) return std::unexpected(rc::kKeyTypeInconsistent);
    Bytes k(32);
    size_t n = 32;
    if (EVP_PKEY_get_raw_private_key(key, k.data(), &n) != 1 || n != 32) {
      ERR_clear_error();
      return std::unexpected(rc::kKeyTypeInconsistent);
    }
    std::reverse(k.begin(), k.end());
    return k;
  }
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || keys::ec_nid(key) != nid) return std::unexpected(rc::kKeyTypeInconsistent);
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    ERR_clear_error();
    return std::unexpected(rc::kKeyTypeInconsistent);
  }
  Bytes out(L);
  BN_bn2binpad(d, out.data(), static_cast<int>(L));
  BN_clear_free(d);
  return out;
}

// Multiplication: host scalar (class 1: x, y, prime, scalar) or the scalar of a key on the node
// (class 4: x, y, key handle, prime). Single-coordinate curves (X25519) use x alone.
Reply point_mul(NodeState& st, const Command& c, const Origin&) {
  const auto curve = pk::curve_by_id(curve_id(c, true));
  if (!curve.nid || curve.nid == NID_ED25519) return answer(pk::kUnsupportedCurve);
  const size_t L = curve.L, T = round8(L);
  const bool on_node = c.command_type == kNamesKey;
  if (c.data.size() != (on_node ? 3 * T + 8 : 4 * T)) return answer(pk::kBadLength);
  const size_t prime_at = on_node ? 2 * T + 8 : 2 * T;
  if (curve.nid != NID_X25519 && !prime_matches(curve.nid, chunk(c, prime_at, L))) {
    return answer(pk::kUnsupportedPrime);
  }
  Bytes scalar;
  Wipe wipe{scalar};
  if (on_node) {
    auto obj = pk::key_for(st, c, orv::get_be64(c.data.data() + 2 * T));
    if (!obj) return answer(obj.error());
    auto s = key_scalar((*obj)->pkey.get(), curve.nid, L);
    if (!s) return answer(s.error());
    scalar = std::move(*s);
  } else {
    scalar.assign(c.data.begin() + 3 * T, c.data.begin() + 3 * T + L);
  }
  const Bytes x(c.data.begin(), c.data.begin() + L);
  if (curve.nid == NID_X25519) {
    auto u = pk::x25519_mul(scalar, x);
    if (!u) return answer(u.error());
    return point_reply(c, {*u, Bytes(L, 0)}, T);
  }
  const Bytes y(c.data.begin() + T, c.data.begin() + T + L);
  auto r = pk::ec_mul(curve.nid, scalar, {x, y});
  if (!r) return answer(r.error());
  return point_reply(c, *r, T);
}

// The prime-length probe answer: RET_RESULT_SIZE (or another code) with a big-endian u16.
Reply probe(const Command& c, uint32_t code, uint32_t value) {
  Bytes out(2);
  orv::put_be16(out.data(), static_cast<uint16_t>(value));
  out.resize(std::min<size_t>(2, c.rlen));
  return answer(code, std::move(out));
}

// ECDSA signature: header (L, hash length), k (T), key handle, hash (rounded to 8). An all-zero
// k lets the node draw one. The packet form (attest flag) answers the signature's length (2L)
// first; L = 0, or an L other than the key's, is the probe: RET_RESULT_SIZE with 2L.
Reply ecdsa_sign(NodeState& st, const Command& c, const Origin&) {
  const size_t L = c.param1 >> 8, T = round8(L);
  const auto head = chunk(c, 0, 8);
  const auto kh = chunk(c, 8 + T, 8);
  if (head.empty() || kh.empty()) return answer(pk::kBadLength);
  auto obj = pk::key_for(st, c, orv::get_be64(kh.data()));
  if (!obj) return answer(obj.error());
  const EVP_PKEY* key = (*obj)->pkey.get();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return answer(rc::kKeyTypeInconsistent);
  const uint32_t keyL = pk::prime_length_of_nid(keys::ec_nid(key));
  if (L != keyL) return probe(c, rc::kResultSize, 2 * keyL);
  const size_t hash_len = orv::get_be64(head.data()) & 0xFFFF;
  const auto k = chunk(c, 8, L);
  const auto hash = chunk(c, 16 + T, hash_len);
  if (hash.size() != hash_len) return answer(pk::kBadLength);
  auto sig = pk::ecdsa_sign(key, hash, k);
  if (!sig) return answer(sig.error());
  Bytes out;
  if (c.attest) {
    out.resize(2);
    orv::put_be16(out.data(), static_cast<uint16_t>(2 * L));
  }
  put_value(out, sig->first, T);
  put_value(out, sig->second, T);
  if (out.size() > c.rlen) return probe(c, rc::kResultSize, 2 * L);
  return answer(rc::kOk, std::move(out));
}

// ECDSA verification: header (hash length), s, r, then the public point (class 1) or the key
// handle (class 4), then the hash. With a key and L = 0: the probe, answered with the key
// sanity code and the prime length.
Reply ecdsa_verify(NodeState& st, const Command& c, const Origin&) {
  const size_t L = c.param1 >> 8, T = round8(L);
  const auto head = chunk(c, 0, 8);
  if (head.empty()) return answer(pk::kBadLength);
  const size_t hash_len = orv::get_be64(head.data()) & 0xFFFF;
  int nid = 0;
  Point q;
  size_t hash_at = 0;
  if (c.command_type == kNamesKey) {
    const auto kh = chunk(c, 8 + 2 * T, 8);
    if (kh.empty()) return answer(pk::kBadLength);
    auto obj = pk::key_for(st, c, orv::get_be64(kh.data()));
    if (!obj) return answer(obj.error());
    const EVP_PKEY* key = (*obj)->pkey.get();
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return answer(rc::kKeyTypeInconsistent);
    nid = keys::ec_nid(key);
    if (L == 0) return probe(c, pk::kKeySanityOk, pk::prime_length_of_nid(nid));
    auto p = pk::ec_public_point(key);
    if (!p) return answer(rc::kKeyTypeInconsistent);
    q = std::move(*p);
    hash_at = 16 + 2 * T;
  } else {
    const auto curve = pk::curve_by_id(curve_id(c, false));
    if (!curve.nid || curve.nid == NID_X25519 || curve.nid == NID_ED25519) return answer(pk::kUnsupportedCurve);
    nid = curve.nid;
    const auto x = chunk(c, 8 + 2 * T, L), y = chunk(c, 8 + 3 * T, L);
    if (x.size() != L || y.size() != L) return answer(pk::kBadLength);
    q = {Bytes(x.begin(), x.end()), Bytes(y.begin(), y.end())};
    hash_at = 8 + 4 * T;
  }
  if (L != pk::prime_length_of_nid(nid)) return answer(pk::kBadLength);
  const auto s = chunk(c, 8, L), r = chunk(c, 8 + T, L), hash = chunk(c, hash_at, hash_len);
  if (s.size() != L || r.size() != L || hash.size() != hash_len) return answer(pk::kBadLength);
  return answer(pk::ecdsa_verify(nid, q, hash, r, s));
}

// The dom2 pieces at `pos` when the header announces them (length 34 + context length): the
// prefix text, flag, context length and context, then zero padding to a multiple of 8. Gives
// the dom2 bytes (empty when none) and moves `pos` past them; nullopt when they do not check.
std::optional<Bytes> read_dom2(const Command& c, size_t& pos, size_t dom_len) {
  if (dom_len == 0) return Bytes{};
  const auto d = chunk(c, pos, dom_len);
  if (d.size() != dom_len || dom_len < 34 || std::memcmp(d.data(), kDom2Prefix, 32) != 0 || d[32] > 1 ||
      d[33] + 34u != dom_len)
    return std::nullopt;
  const size_t padded = round8(dom_len);
  const auto pad = chunk(c, pos + dom_len, padded - dom_len);
  if (pad.size() != padded - dom_len || std::any_of(pad.begin(), pad.end(), [](uint8_t b) { return b != 0; }))
    return std::nullopt;
  pos += padded;
  return Bytes(d.begin(), d.end());
}

// EdDSA signature: header (dom2 length, message length), key handle, 120 zero bytes, the dom2
// pieces, the message. Answers the signature's length (64) and R, S; L = 0 is the probe.
Reply eddsa_sign(NodeState& st, const Command& c, const Origin&) {
  const size_t L = c.param1 >> 8;
  const auto head = chunk(c, 0, 8), kh = chunk(c, 8, 8);
  if (head.empty() || kh.empty()) return answer(pk::kBadLength);
  auto obj = pk::key_for(st, c, orv::get_be64(kh.data()));
  if (!obj) return answer(obj.error());
  const EVP_PKEY* key = (*obj)->pkey.get();
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return answer(rc::kKeyTypeInconsistent);
  if (L != 32) return probe(c, rc::kResultSize, 64);
  const uint64_t h = orv::get_be64(head.data());
  const size_t msg_len = h & 0xFFFF, dom_len = (h >> 16) & 0xFFFF;
  size_t pos = 16 + 120;
  auto dom = read_dom2(c, pos, dom_len);
  if (!dom) return answer(rc::kInvalidInput);
  const auto msg = chunk(c, pos, msg_len);
  if (msg.size() != msg_len || pos + msg_len != c.data.size()) return answer(pk::kBadLength);
  if (!dom->empty() && (*dom)[32] == 1 && msg_len != 64) return answer(pk::kBadLength);
  auto sig = pk::ed25519_sign(key, *dom, msg);
  if (!sig) return answer(sig.error());
  Bytes out(2);
  orv::put_be16(out.data(), 64);
  out.insert(out.end(), sig->begin(), sig->end());
  if (out.size() > c.rlen) return probe(c, rc::kResultSize, 64);
  return answer(rc::kOk, std::move(out));
}

// EdDSA verification: header, the signature (2T), the key handle (class 4) or the public key
// (class 1, T bytes), the dom2 pieces, the message. With a key and L = 0: the probe
// (RET_RESULT_SIZE with the prime length).
Reply eddsa_verify(NodeState& st, const Command& c, const Origin&) {
  const size_t L = c.param1 >> 8, T = round8(L);
  const auto head = chunk(c, 0, 8);
  if (head.empty()) return answer(pk::kBadLength);
  Bytes pub;
  size_t pos = 8 + 2 * T;
  if (c.command_type == kNamesKey) {
    const auto kh = chunk(c, pos, 8);
    if (kh.empty()) return answer(pk::kBadLength);
    auto obj = pk::key_for(st, c, orv::get_be64(kh.data()));
    if (!obj) return answer(obj.error());
    auto p = pk::ed25519_public((*obj)->pkey.get());
    if (!p) return answer(rc::kKeyTypeInconsistent);
    if (L == 0) return probe(c, rc::kResultSize, 32);
    pub = std::move(*p);
    pos += 8;
  } else {
    const auto curve = pk::curve_by_id(curve_id(c, false) | 0x100);
    if (curve.nid != NID_ED25519) return answer(pk::kUnsupportedCurve);
    const auto p = chunk(c, pos, L);
    if (p.size() != L) return answer(pk::kBadLength);
    pub.assign(p.begin(), p.end());
    pos += T;
  }
  if (L != 32) return answer(pk::kBadLength);
  const uint64_t h = orv::get_be64(head.data());
  const size_t msg_len = h & 0xFFFF, dom_len = (h >> 16) & 0xFFFF;
  auto dom = read_dom2(c, pos, dom_len);
  if (!dom) return answer(rc::kInvalidInput);
  const auto msg = chunk(c, pos, msg_len);
  if (msg.size() != msg_len || pos + msg_len != c.data.size()) return answer(pk::kBadLength);
  return answer(pk::ed25519_verify(pub, *dom, msg, chunk(c, 8, 64)));
}

void add(CommandTable& t, uint16_t op, const char* name, CommandHandler h, uint16_t cls, bool dma) {
  t.add({op, name, h, false, cls});
  if (dma) t.add({static_cast<uint16_t>(op | 0x80), name, h, false, cls});
}

}  // namespace

void register_ec_commands(CommandTable& t) {
  add(t, 0x001E, "ec point add", point_add, kHostValues, true);
  add(t, 0x101E, "ec point double", point_double, kHostValues, true);
  for (uint16_t form : {0, 1, 2}) {
    const auto op = static_cast<uint16_t>(0x201E | form << 10);
    add(t, op, "ec point multiply", point_mul, kHostValues, true);
    add(t, op, "ec point multiply by key", point_mul, kNamesKey, true);
  }
  add(t, 0x601E, "ecdsa sign", ecdsa_sign, kNamesKey, false);
  add(t, 0x701E, "ecdsa verify", ecdsa_verify, kHostValues, false);
  add(t, 0x701E, "ecdsa verify with key", ecdsa_verify, kNamesKey, false);
  add(t, 0x681E, "eddsa sign", eddsa_sign, kNamesKey, false);
  add(t, 0x781E, "eddsa verify", eddsa_verify, kHostValues, false);
  add(t, 0x781E, "eddsa verify with key", eddsa_verify, kNamesKey, false);
}

}  // namespace hsm_sim
