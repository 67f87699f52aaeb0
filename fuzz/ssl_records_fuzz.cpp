// Fuzzes the TLS-offload requests: the first bytes choose the operation's codes and lengths, the
// rest is the reply the transport writes into the outputs. A decrypted record's plaintext length
// must stay within the record; nothing may be read or written outside the caller's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_ssl.h"

namespace {
namespace ts = vorlin::testsend;
// Aborting turns a broken rule into a crash, which is how libFuzzer learns that an input failed;
// unlike assert, it also fires in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initialiser runs once per process, so only the first input pays for the redirection.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  // Bytes 0 to 6 are selectors, so the minimum of 8 leaves at least one byte for the reply.
  if (size < 8 || size > 20000) return 0;
  ts::reset();
  const uint32_t cipher = data[0] % 17, hash = data[1] % 8;
  static constexpr uint32_t kVersions[] = {0, 1, 1024, 1025, 2048, 2049, 3072, 5};
  const uint32_t version = kVersions[data[2] % 8];
  const uint32_t role = data[3] & 1;
  // Low byte first, reduced to 0..599 so that pm, with its 600 bytes, covers len: bytes 0x5A 0x02
  // give 602, hence len 2.
  const uint16_t len = static_cast<uint16_t>((data[4] | data[5] << 8) % 600);
  const uint8_t pick = data[6];
  std::vector<uint8_t> reply(data + 7, data + size);
  ts::ScriptedReply r;
  r.outputs.push_back(reply);
  r.outputs.push_back(reply);
  ts::queue_reply(r);

  // out holds exactly len bytes, so a longer plaintext would overrun it; big exceeds 65535, the
  // most that the 16-bit prot can state.
  std::vector<uint8_t> record(len, 0x5A), out(len), big(70000);
  uint8_t seq[8] = {}, iv[16] = {}, c[64], s[64], ec[128], es[128], ms[48], pm[600] = {}, cr[32] = {}, sr[32] = {};
  uint16_t plain = 0, prot = 0;
  switch (pick % 4) {
    case 0: {
      const uint32_t rc = Vqx2DecryptRecord(1, 0, 16, cipher, hash, version, role, 3, seq, iv, len,
                                            record.data(), &plain, out.data(), nullptr);
      // plain starts at 0, so a call that leaves it alone passes; a bad record is held to the same
      // bound as a success.
      if (rc == 0 || rc == ERR_BAD_RECORD) check(plain <= len);
      break;
    }
    case 1:
      Vqx2EncryptRecord(1, 0, 16, cipher, hash, version, role, 3, data[5], seq, iv, len, record.data(), &prot,
                        big.data(), nullptr);
      break;
    case 2:
      // The low five bits of data[5] choose which outputs are null: 0x03 passes ec and es but
      // neither c, s nor ms.
      Vqx2OtherFull(1, 0, 16, cipher, hash, version, role, len, pm, cr, sr, seq, seq, iv, seq, seq, iv, 0, nullptr,
                    (data[5] & 1) ? ec : nullptr, (data[5] & 2) ? es : nullptr, (data[5] & 4) ? c : nullptr,
                    (data[5] & 8) ? s : nullptr, (data[5] & 16) ? ms : nullptr, nullptr);
      break;
    default:
      Vqx2Resume(1, 0, 16, cipher, hash, version, role, cr, sr, (data[5] & 16) ? ms : nullptr, seq, seq, iv, seq,
                 seq, iv, 0, nullptr, (data[5] & 1) ? ec : nullptr, (data[5] & 2) ? es : nullptr,
                 (data[5] & 4) ? c : nullptr, (data[5] & 8) ? s : nullptr, nullptr);
      break;
  }
  return 0;
}
