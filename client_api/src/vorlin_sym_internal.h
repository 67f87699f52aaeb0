// Private helpers of the symmetric, digest and MAC requests: the descriptor defaults of these
// commands, zero-padded copies, and the two ways of ending a request.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "vorlin/vorlin_sym.h"
#include "vorlin_internal.h"
#include "vorlin_state.h"

namespace vorlin::detail {

constexpr uint32_t kSymTimeout = 10;
constexpr uint16_t kSymMajor = 0x0E;

inline uint16_t dma_bit() { return static_cast<uint16_t>((global_dma_mode.load() & 1u) << 7); }
inline uint16_t sym_opcode(uint16_t minor) { return static_cast<uint16_t>(kSymMajor | minor << 8 | dma_bit()); }
inline uint32_t round_up(uint32_t n, uint32_t m) { return (n + m - 1) / m * m; }

// A request of these families: command class 4, time-out 10 s, the library's DMA mode, the masked
// session handle and the request mode.
class SymRequest : public Request {
 public:
  SymRequest(uint16_t opcode, uint32_t session, uint32_t mode) : Request(opcode) {
    desc().timeout = kSymTimeout;
    desc().command_type = 4;
    desc().dma_mode = global_dma_mode.load();
    desc().sess_handle = masked(session);
    desc().req_type = mode;
  }
  void in(const void* p, uint32_t size, uint32_t used = 0) {
    desc().in_used[desc().incnt] = used ? used : size;
    Request::in(p, size);
  }
  void out(void* p, uint32_t size, uint32_t used = 0) {
    desc().out_used[desc().outcnt] = used;
    Request::out(p, size);
  }
  // An input declared with no used length.
  void in_unused(const void* p, uint32_t size) {
    desc().in_used[desc().incnt] = 0;
    Request::in(p, size);
  }
  // Sums the declared sizes into dlen and rlen.
  void lengths() {
    uint32_t in = 0, out = 0;
    for (unsigned i = 0; i < desc().incnt; ++i) in += desc().insize[i];
    for (unsigned i = 0; i < desc().outcnt; ++i) out += desc().outsize[i];
    desc().dlen = static_cast<uint16_t>(in);
    desc().rlen = static_cast<uint16_t>(out);
  }

  // Direct form: request identifier stored, then the send result, else the status.
  uint32_t direct(uint32_t* reqid) {
    const uint32_t rc = send(nullptr, desc().req_type ? 1 : 0);
    copy_req_id(*this, reqid);
    return transport_chain(rc, *this);
  }
  // Packing form: with a packet_info the send result as it is; without one, the direct rule (so
  // that a refused request is not read as success by the socket builds).
  uint32_t packing(uint32_t* reqid, packet_info* pinfo) {
    if (pinfo) return send(pinfo, 0);
    return direct(reqid);
  }
};

// A caller's buffer zero-padded to a multiple of `m` when its length is not one already.
class Padded {
 public:
  // false when the copy cannot be allocated.
  bool make(const uint8_t* p, uint32_t len, uint32_t m) {
    ptr_ = p;
    size_ = round_up(len, m);
    if (size_ == len || !p) return true;
    try {
      copy_.assign(size_, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::memcpy(copy_.data(), p, len);
    ptr_ = copy_.data();
    return true;
  }
  ~Padded() {
    if (!copy_.empty()) OPENSSL_cleanse(copy_.data(), copy_.size());
  }
  const uint8_t* data() const { return ptr_; }
  uint32_t size() const { return size_; }

 private:
  const uint8_t* ptr_ = nullptr;
  uint32_t size_ = 0;
  std::vector<uint8_t> copy_;
};

// A key handle as its 8-byte big-endian input.
struct KeyBuf {
  uint8_t b[8];
  explicit KeyBuf(uint64_t k) { put_be64(b, k); }
};
// The 8-byte AAD length block: the length as big-endian u16, six zero bytes.
struct AadBlock {
  uint8_t b[8] = {};
  explicit AadBlock(uint16_t n) { put_be16(b, n); }
};

// CCM blocks B0 and Ctr0 (NIST SP 800-38C) from the nonce (N bytes), tag length T, AAD presence
// and data length.
inline void ccm_blocks(uint8_t* b0, uint8_t* ctr0, const uint8_t* nonce, uint16_t N, uint16_t T, bool aad,
                       uint16_t len) {
  std::memset(b0, 0, 16);
  std::memset(ctr0, 0, 16);
  b0[0] = static_cast<uint8_t>((14 - N) | ((T - 2) / 2) << 3 | (aad ? 0x40 : 0));
  std::memcpy(b0 + 1, nonce, N);
  uint32_t v = len;
  for (int i = 15; i > N && v; --i, v >>= 8) b0[i] = static_cast<uint8_t>(v);
  ctr0[0] = static_cast<uint8_t>(14 - N);
  std::memcpy(ctr0 + 1, nonce, N);
}
// The CCM limits: tag 4..16 and even, nonce 7..13, AAD at most 1023 when given, AAD and data at
// most 16000 (ERR_ILLEGAL_INPUT_LENGTH); tag and nonce given (ERR_INVALID_INPUT).
inline uint32_t ccm_checks(uint16_t T, uint16_t N, const uint8_t* aad, uint16_t A, uint16_t len, const void* tag,
                           const void* nonce) {
  if (T < 4 || T > 16 || T % 2 || N < 7 || N > 13) return ERR_ILLEGAL_INPUT_LENGTH;
  if (aad && A > 1023) return ERR_ILLEGAL_INPUT_LENGTH;
  if (static_cast<uint32_t>(A) + len > 16000) return ERR_ILLEGAL_INPUT_LENGTH;
  if (!tag || !nonce) return ERR_INVALID_INPUT;
  return 0;
}

// A context handle is aligned when it is a multiple of 8, or of 16 when bit 63 is set.
inline bool context_aligned(uint64_t h) { return (h >> 63) ? h % 16 == 0 : h % 8 == 0; }

}  // namespace vorlin::detail
