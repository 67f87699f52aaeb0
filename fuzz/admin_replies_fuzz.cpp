// Fuzzes what the administrative requests read from replies. The first input byte picks the
// request; the rest is cut into the reply's output buffers (each a 16-bit length, then that many
// bytes) and queued on the recording test transport. Lengths and counts handed back must stay
// within what the caller gave.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scripted_replies.h"
#include "vorlin/testsend.hpp"
#include "vorlin/vorlin_admin.h"
#include "vorlin/vorlin_cert.h"
#include "vorlin/vorlin_firmware.h"

namespace {

namespace ts = vorlin::testsend;

// Aborts so that the fuzzer records the input as a crash; unlike assert, it stays active in builds
// with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

void queue(const uint8_t* p, size_t n, int replies, int outputs) { fuzz::queue_replies(p, n, replies, outputs); }

// The process id keeps fuzzers running side by side from writing to the same dump file.
const std::string& dump_path() {
  static const std::string p = "/tmp/admin_replies_fuzz_" + std::to_string(::getpid()) + ".core";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser silences stdout once for the whole process; libFuzzer reports on
  // stderr, which stays open.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  if (size < 1 || size > 40000) return 0;
  // Replies left from an earlier input would make the result depend on the order of inputs.
  ts::reset();
  // Maps any byte to one of ten requests, so 23 picks case 3; 9 goes to the default.
  const uint8_t pick = data[0] % 10;
  // Several replies are queued because some cases make more than one request.
  queue(data + 1, size - 1, 3, 3);
  constexpr uint32_t s = 0x01000001;
  switch (pick) {
    case 0: {
      // This case has no returned length to check; it exercises the parsing and the writes into
      // the caller's array.
      std::vector<PartitionInfo> out(33);
      uint32_t a5 = 0;
      (void)Vqx2GetAllPartitionInfo(s, out.data(), nullptr, nullptr, &a5, nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
    }
    case 1: {
      uint8_t count = 0, ids[33];
      uint32_t v1[33], v2[33], v3[33];
      (void)Vqx2GetPartitionCount(s, &count, ids, v1, v2, v3);
      break;
    }
    case 2: {
      std::vector<uint8_t> buf(100);
      uint32_t len = 100;
      // The length goes in as the capacity and comes back as the size of the data. It is checked
      // only on success, as in the other cases.
      if (Vqx2GetPartnPriveData(s, "P", 1, buf.data(), &len, 0) == 0) check(len <= 100);
      break;
    }
    case 3: {
      std::vector<uint8_t> buf(40);
      // The size field plays both parts too: 40 going in, the returned size coming out.
      policy_set_query q{s, 0, 40, buf.data()};
      if (Vqx2GetPolicySet(&q) == 0) check(q.size <= 40);
      break;
    }
    case 4: {
      std::vector<uint8_t> buf(300);
      uint32_t capacity = 300;
      hsm_stats_query q{buf.data(), &capacity, s, 0x0602, 1, {0}};
      if (Vqx2GetHSMStats(&q) == 0) check(capacity <= 300);
      break;
    }
    case 5: {
      std::vector<uint8_t> buf(64);
      uint32_t len = 64;
      if (Vqx2GetCert(s, 8, buf.data(), &len) == 0) check(len <= 64);
      // The first request may have changed the length, so the capacity is restored before the same
      // buffer is offered again.
      len = 64;
      if (Vqx2GetCertReq(s, 8, buf.data(), &len) == 0) check(len <= 64);
      break;
    }
    case 6: {
      // Room for the three records asked for, at 128 bytes each; a larger returned count would
      // send the caller past the end.
      std::vector<uint8_t> records(3 * 128);
      audit_log_query q{};
      q.handle = s;
      q.start = 1;
      q.wanted = 3;
      q.records = records.data();
      if (Vqx2GetAuditLogs(&q) == 0) check(q.returned <= 3);
      break;
    }
    case 7: {
      uint8_t b32[32], b256[256];
      uint64_t v = 0;
      audit_log_info info{};
      (void)Vqx2GetAuditSign(s, 1, 5, b32, b256, &v);
      (void)Vqx2GetAuditLogInfo(&info);
      break;
    }
    // The dump goes to a real file, removed whatever the result, so that no input leaves one
    // behind for the next.
    case 8: {
      (void)Vqx2GetCoreDump(s, dump_path().c_str(), 0, 1, 1);
      ::unlink(dump_path().c_str());
      break;
    }
    default: {
      uint8_t out[64];
      uint32_t olen = sizeof out, o2len = 16;
      const uint8_t cert[4] = {1, 2, 3, 4};
      uint8_t o2[16];
      if (Vqx2CertAuthPeerCertVerify(s, cert, 4, 1, out, &olen) == 0) check(olen <= 64);
      // Reuses out, which has no length of its own in this call; only the second output reports
      // one, bounded by its 16 bytes.
      if (Vqx2ValidateCert(s, 0, cert, 4, nullptr, nullptr, 0, out, o2, &o2len) == 0) check(o2len <= 16);
      break;
    }
  }
  // Drops whatever the request did not consume.
  ts::reset();
  return 0;
}
