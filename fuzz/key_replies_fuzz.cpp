// Fuzzes what the key-management requests read from replies. The first input byte picks the
// request; the rest is cut into the reply's output buffers (each a 16-bit length, then that many
// bytes) and queued on the recording test transport. Outputs must stay within their buffers and
// the counts and lengths handed back within what the caller gave.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "scripted_replies.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_objects.h"

namespace {

namespace ts = vorlin::testsend;
using Bytes = std::vector<uint8_t>;

// Aborting makes libFuzzer report a crash and save the input; unlike assert, the test also stays
// on in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

void queue(const uint8_t* p, size_t n, int replies, int outputs) { fuzz::queue_replies(p, n, replies, outputs); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser, so stdout is redirected once, on the first input, and not on each run.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  // A lone selector byte is accepted: the request then runs with no bytes to cut replies from.
  if (size < 1 || size > 40000) return 0;
  ts::reset();
  const uint8_t pick = data[0];
  // Two replies of three outputs are asked for because the attribute case makes two calls in a
  // row.
  queue(data + 1, size - 1, 2, 3);
  // The low three bits choose the request, so a case that also takes arguments from pick gets its
  // variety from the higher bits.
  switch (pick % 8) {
    case 0: {
      uint32_t len = 0, count = 0;
      // The returned template belongs to the caller and is released with free; a null return skips
      // both the check and the free.
      if (uint8_t* t = GetTemplate(1, 9, &len, &count)) {
        check(len <= 4096);
        std::free(t);
      }
      break;
    }
    case 1: {
      uint32_t sessions[8];
      uint16_t users[8];
      uint8_t ns = pick >> 4, nu = 8, m = 0, m2 = 0;
      (void)Vqx2GetKeyInfoWithMValue(1, 9, sessions, &ns, users, &nu, &m, &m2, nullptr);
      break;
    }
    case 2: {
      uint64_t handles[50];
      Bytes kd(64);
      SplitKeyRecord s{};
      s.session = 1;
      s.key = 9;
      // With the low bits fixed at 2, the shift leaves 0 to 31, so parts runs from 1 to 32 and
      // fits the 50 handles; pick 0xFA gives 31 + 1 = 32.
      s.parts = 1 + (pick >> 3) % 50;
      s.handles = handles;
      s.key_data = kd.data();
      s.key_data_len = 64;
      s.params.key_type = 0x1F;
      s.params.value_len = 16;
      s.params.token = 1;
      s.params.usage_explicit = 0xFF;
      s.params.splittable = 0xFF;
      s.params.is_split = 0xFF;
      // Saved first, because the call can overwrite parts with the number it hands back.
      const uint32_t asked = s.parts;
      if (VqxSplitSecretKey(&s) == 0) check(s.parts <= asked);
      break;
    }
    case 3: {
      uint64_t handles[16];
      // Never above the 16 handles; as pick % 8 is 3 here, the capacity is 4 or 12 (pick 0x0B
      // gives 1 + 11).
      uint32_t count = 1 + pick % 16;
      const uint32_t cap = count;
      (void)Vqx2FindKey2(1, 0, 4, 0x1F, 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                         handles, &count);
      // The return code is ignored, so the bound must hold after a failed call too.
      check(count <= cap);
      break;
    }
    case 4: {
      uint64_t handles[16];
      uint8_t flags[16];
      uint32_t count = 1 + pick % 16;
      const uint32_t cap = count;
      (void)Vqx2FindAllKeysFromIndexAsCount(1, 0, 0, handles, flags, &count);
      check(count <= cap);
      break;
    }
    case 5: {
      Bytes list(100);
      uint32_t len = 100;
      (void)Vqx2GetAllAttributes(1, 9, list.data(), &len);
      Bytes value(32);
      uint32_t vlen = 32;
      (void)Vqx2GetAttribute(1, 9, 3, value.data(), &vlen);
      break;
    }
    case 6: {
      const uint8_t host[32] = {};
      Bytes out(64), second(128);
      // Both lengths go in as buffer capacities and are compared with them only when the call
      // succeeds.
      uint32_t len = 64, second_len = 128;
      if (Vqx2DeriveStandardKeyCommon(1, 28, pick & 0x80 ? 1 : 0, host, nullptr, 0, out.data(), &len, second.data(),
                                      &second_len) == 0) {
        check(len <= 64 && second_len <= 128);
      }
      break;
    }
    // Reached only when pick % 8 is 7.
    default: {
      uint64_t pub = 0, priv = 0;
      Bytes attest(952);
      uint32_t reqid = 0;
      (void)Vqx2GenerateKeyPair4(1, 0, 2048, 65537, 0, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, 1, nullptr, 0,
                                 nullptr, 0, nullptr, 0, 1, 1, 0, &pub, &priv, attest.data(), &reqid);
      break;
    }
  }
  // Each case leaves by break, not return, so this reset runs before the next input.
  ts::reset();
  return 0;
}
