// Certificate-authentication requests (command class 9).
#include "vorlin/vorlin_cert.h"

#include <algorithm>
#include <cstdio>

#include "vorlin_internal.h"
#include "diag.h"

using namespace vorlin::detail;

namespace {

// A reply of a 4-byte big-endian length, then that many bytes into out (capacity *len). On
// success *len is the length; a length beyond the buffer gives ERR_BUFFER_TOO_SMALL and leaves
// *len alone. Transport rule.
uint32_t length_prefixed(uint16_t sub, uint32_t handle, uint32_t param2, uint8_t* out, uint32_t* len) {
  uint8_t length[4] = {};
  Request r(sub);
  r.desc().command_type = VORLIN_CERT_COMMAND_TYPE;
  r.desc().sess_handle = masked(handle);
  r.out(length, sizeof length);
  r.out(out, *len);
  r.desc().param2 = static_cast<uint16_t>(param2);
  // The sum is formed in 64 bits and capped to the 16-bit field. With *len at 0xFFFFFFFF a 32-bit
  // sum would wrap to 3; here it becomes 0xFFFF.
  r.desc().rlen = static_cast<uint16_t>(std::min<uint64_t>(uint64_t{*len} + sizeof length, 0xFFFF));
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  if (rc != 0) return rc;
  const uint32_t received = get_be32(length);
  if (received > *len) return ERR_BUFFER_TOO_SMALL;
  *len = received;
  return 0;
}

}  // namespace

// cert_type must be exactly one of the bits 1 to 64, so a combination such as 3 is refused. It is
// checked before the pointers and travels in param2. *len is the capacity on entry and the
// received length on success.
extern "C" uint32_t Vqx2GetCert(uint32_t handle, uint32_t cert_type, uint8_t* out, uint32_t* len) {
  switch (cert_type) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: break;
    default: return RET_INVALID_INPUT;
  }
  if (out == nullptr || len == nullptr) {
    vorlin::diag("Invalid certificate ");
    return ERR_ARGUMENTS_BAD;
  }
  return length_prefixed(VORLIN_CERT_GET, handle, cert_type, out, len);
}

namespace {

constexpr uint32_t kMaxCertRequest = 8192;

Request& cert_request(Request& r, uint32_t handle) {
  r.desc().command_type = VORLIN_CERT_COMMAND_TYPE;
  r.desc().sess_handle = masked(handle);
  return r;
}

bool fits16(uint64_t n) { return n <= 0xFFFF; }

}  // namespace

// Sends a 28-byte command block followed by the certificate, and receives a 20-byte head followed
// by the data. Both totals must fit 16 bits, which allows at most 65507 certificate bytes and an
// *out_len of at most 65515 on entry.
extern "C" uint32_t Vqx2CertAuthPeerCertVerify(uint32_t handle, const uint8_t* cert, uint32_t cert_len,
                                               uint8_t cert_type, uint8_t* out, uint32_t* out_len) {
  if (cert == nullptr || out == nullptr || out_len == nullptr || cert_len == 0) return ERR_INVALID_INPUT;
  const uint32_t capacity = *out_len;
  if (!fits16(uint64_t{cert_len} + 28) || !fits16(uint64_t{capacity} + 20)) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[28] = {};
  put_be32(cmd + 12, masked(handle));
  put_be32(cmd + 20, cert_len);
  cmd[24] = cert_type;
  uint8_t head[20] = {};
  Request r(VORLIN_CERT_PEER_VERIFY);
  cert_request(r, handle);
  r.in(cmd, sizeof cmd);
  r.in(cert, cert_len);
  r.data_len(cert_len + 28);
  r.out(head, sizeof head);
  r.out(out, capacity);
  r.reply_len(capacity + 20);
  const uint32_t rc = full_chain(r.send(nullptr), r, head);
  // RET_RESULT_SIZE is let through so that the caller learns the reported length. With a capacity
  // of 100 and 300 reported, that code sets *out_len to 300, while a result of 0 becomes
  // ERR_BUFFER_TOO_SMALL and leaves *out_len at 100.
  if (rc != 0 && rc != RET_RESULT_SIZE) return rc;
  const uint32_t reported = get_be32(head + 12);
  if (rc == 0 && reported > capacity) return ERR_BUFFER_TOO_SMALL;
  *out_len = reported;
  return rc;
}

// The first argument is not used; the request is built from handle 0. Null data is accepted when
// len is 0, and then only the command block is sent.
extern "C" uint32_t Vqx2CertAuthSecureBoot(uint32_t /*ignored*/, const uint8_t* data, uint32_t len) {
  if (data == nullptr && len != 0) return ERR_INVALID_INPUT;
  if (!fits16(uint64_t{len} + 24)) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[24] = {};
  put_be32(cmd + 16, len);
  uint8_t reply[16] = {};
  Request r(VORLIN_CERT_SECURE_BOOT);
  cert_request(r, 0);
  r.in(cmd, sizeof cmd);
  if (len) r.in(data, len);
  r.data_len(len + 24);
  r.out(reply, sizeof reply);
  r.reply_len(sizeof reply);
  return full_chain(r.send(nullptr), r, reply);
}

// Accepts the types of Vqx2GetCert except 1 and 16. The certificate is the whole payload, with no
// command block before it, so its type travels in param2.
extern "C" uint32_t Vqx2StoreCert(uint32_t handle, uint32_t cert_type, const uint8_t* cert, uint32_t len) {
  switch (cert_type) {
    case 2: case 4: case 8: case 32: case 64: break;
    default: return RET_INVALID_INPUT;
  }
  if (cert == nullptr || len == 0) return ERR_INVALID_INPUT;
  if (!fits16(len)) return ERR_BUFFER_TOO_BIG;
  Request r(VORLIN_CERT_STORE);
  cert_request(r, handle);
  r.in(cert, len);
  r.desc().dlen = static_cast<uint16_t>(len);
  r.desc().param2 = static_cast<uint16_t>(cert_type);
  return transport_chain(r.send(nullptr), r);
}

// Shares the store sub-command with Vqx2StoreCert. There param2 holds the certificate type; here
// it holds VORLIN_CERT_ROTATE, so the type moves into the command block, which also carries the
// three lengths that mark where one part ends and the next begins.
extern "C" uint32_t Vqx2RotateCert(uint32_t handle, uint32_t cert_type, const uint8_t* part1, uint32_t part1_len,
                                   const uint8_t* part2, uint32_t part2_len, const uint8_t* part3,
                                   uint32_t part3_len, uint32_t word) {
  if (!part1 || !part2 || !part3 || !part1_len || !part2_len || !part3_len || (cert_type != 32 && cert_type != 4))
    return RET_INVALID_INPUT;
  // The true sum: three 32-bit lengths added in 16 bits could wrap below the limit.
  const uint64_t total = 40ull + part1_len + part2_len + part3_len;
  // The parts may total 8152 bytes at most, since 40 + 8152 = 8192, so the later cast of total to
  // 16 bits loses nothing.
  if (total > kMaxCertRequest) return ERR_BUFFER_TOO_BIG;
  uint8_t cmd[40] = {};
  put_be16(cmd + 20, static_cast<uint16_t>(cert_type));
  put_be32(cmd + 24, word);
  put_be32(cmd + 28, part1_len);
  put_be32(cmd + 32, part2_len);
  put_be32(cmd + 36, part3_len);
  Request r(VORLIN_CERT_STORE);
  cert_request(r, handle);
  r.in(cmd, sizeof cmd);
  r.in(part1, part1_len);
  r.in(part2, part2_len);
  r.in(part3, part3_len);
  r.desc().dlen = static_cast<uint16_t>(total);
  r.desc().param2 = VORLIN_CERT_ROTATE;
  return transport_chain(r.send(nullptr), r);
}

extern "C" uint32_t Vqx2GetCertReq(uint32_t handle, uint32_t subject, uint8_t* out, uint32_t* len) {
  if (subject != 2 && subject != 8) {
    vorlin::diag("\n\tCert Subject is neither PARTITION nor HSM for GET_CERT_REQ command");
    return RET_INVALID_INPUT;
  }
  if (out == nullptr || len == nullptr) return ERR_INVALID_INPUT;
  return length_prefixed(VORLIN_CERT_REQUEST, handle, subject, out, len);
}

// The language does not enforce the array size in the signature, so the caller must really supply
// 64 bytes.
extern "C" uint32_t Vqx2GetSourceRandom(uint32_t handle, uint32_t selector, uint8_t out[64]) {
  if (out == nullptr) return ERR_INVALID_INPUT;
  Request r(VORLIN_CERT_SOURCE_RANDOM);
  cert_request(r, handle);
  r.desc().param1 = static_cast<uint16_t>(selector & 0xFF);
  r.out(out, 64);
  r.desc().rlen = 64;
  return transport_chain(r.send(nullptr), r);
}

extern "C" uint32_t Vqx2ValidateCert(uint32_t handle, uint32_t selector, const uint8_t* cert, uint32_t cert_len,
                                     const uint8_t* random, const uint8_t* extra, uint32_t extra_len,
                                     uint8_t* out64, uint8_t* out2, uint32_t* out2_len) {
  if ((cert == nullptr && cert_len != 0) || (out2 != nullptr && out2_len == nullptr)) return ERR_INVALID_INPUT;
  uint8_t cert_len_be[4], extra_len_be[4], out2_len_be[4] = {};
  put_be32(cert_len_be, cert_len);
  put_be32(extra_len_be, extra_len);
  uint64_t dlen = 4ull + cert_len, rlen = 0;
  // Records which optional parts are in the request: 1 for random, 2 for extra, 4 for out64, 8 for
  // out2. With a 1000-byte cert, random, and an out2 of 500 bytes, dlen is 4 + 1000 + 64 = 1068,
  // rlen is 4 + 500 = 504 and present is 9.
  uint16_t present = 0;
  Request r(VORLIN_CERT_VALIDATE);
  cert_request(r, handle);
  r.in(cert_len_be, 4);
  r.in(cert, cert_len);
  if (random) {
    r.in(random, 64);
    dlen += 64;
    present |= 1;
  }
  // The pointer decides, not the length: a non-null extra with extra_len 0 still adds a zero
  // length word and sets its bit.
  if (extra) {
    r.in(extra_len_be, 4);
    r.in(extra, extra_len);
    dlen += 4ull + extra_len;
    present |= 2;
  }
  if (out64) {
    r.out(out64, 64);
    rlen += 64;
    present |= 4;
  }
  const uint32_t capacity = out2 ? *out2_len : 0;
  if (out2) {
    r.out(out2_len_be, 4);
    r.out(out2, capacity);
    rlen += 4ull + capacity;
    present |= 8;
  }
  // Tested after the parts are gathered but before send, so an oversized request never goes out.
  if (!fits16(dlen) || !fits16(rlen)) return ERR_BUFFER_TOO_BIG;
  r.desc().param1 = static_cast<uint16_t>(selector & 0xFF);
  r.desc().param2 = present;
  r.desc().dlen = static_cast<uint16_t>(dlen);
  r.desc().rlen = static_cast<uint16_t>(rlen);
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  if (rc != 0) return rc;
  if (out2) {
    const uint32_t received = get_be32(out2_len_be);
    if (received > capacity) return ERR_BUFFER_TOO_SMALL;
    *out2_len = received;
  }
  return 0;
}
