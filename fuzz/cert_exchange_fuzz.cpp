// Fuzzes the opening of a peer's key-exchange blob: the first input byte chooses between the input
// as the whole blob and a valid blob (signed by the peer's key) with the input's bytes XORed into
// it; a blob that opens is taken on to the key agreement. A blob opens only with the peer's own
// ephemeral key in it (a signature may have another valid encoding; the key may not change).
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cert_exchange.h"

namespace {

struct Keys {
  certx::Pkey peer{EVP_EC_gen("P-256")};
  std::vector<uint8_t> peer_random = std::vector<uint8_t>(certx::kRandom, 0x11);
  std::vector<uint8_t> own_random = std::vector<uint8_t>(certx::kRandom, 0x22);
  certx::Pkey peer_ephemeral;
  std::vector<uint8_t> valid;
  Keys() { valid = certx::make_blob(peer.get(), peer_random, own_random, &peer_ephemeral); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys* k = new Keys();
  if (size < 1 || size > 4096 || k->valid.empty()) return 0;
  std::vector<uint8_t> blob;
  if ((data[0] & 1) == 0) {
    blob.assign(data + 1, data + size);
  } else {
    blob = k->valid;
    for (size_t i = 1; i < size; ++i) blob[(i - 1) % blob.size()] ^= data[i];
  }
  auto point = certx::open_blob(k->peer.get(), blob, k->peer_random, k->own_random);
  if (point) {
    // The point sits after the tag and its 2-byte length.
    if (!std::equal(point->begin(), point->end(), k->valid.begin() + 6)) __builtin_trap();
    certx::Pkey mine(EVP_EC_gen("P-256"));
    (void)certx::agree(mine.get(), *point, k->own_random, k->peer_random);
  }
  return 0;
}
