// Fuzzes what the end-to-end channel reads from the peer: the encrypted request and reply
// framing, complete records with their headers, and the window of read sequence numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "e2e_test_util.h"
#include "orv/e2e.h"

namespace {

orv::e2e_test::Pair& pair() {
  static orv::e2e_test::Pair p = orv::e2e_test::make_memory_pair();
  return p;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  orv::e2e_test::Pair& p = pair();
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {  // an encrypted request as the firmware end receives it
      auto rec = orv::E2eEncRecord::parse(in);
      if (rec) {
        check(rec->body.size() >= orv::kE2eOverhead && rec->body.size() <= orv::kE2eMaxBody);
        auto o = p.server->open_body(rec->body, rec->write_seq);
        check(!o);  // nobody can forge a tag
      }
      break;
    }
    case 1: {  // an encrypted reply as a client receives it
      auto rec = orv::E2eReplyRecord::parse(in);
      if (rec) {
        check(rec->body.size() + orv::E2eReplyRecord::kSeqSize == in.size());
        check(!p.client->open_body(rec->body, rec->seq));
      }
      break;
    }
    case 2: {  // a complete record with header, under a sequence number from the input
      if (in.size() < 8) break;
      orv::WireReader r(in);
      uint64_t seq = 0;
      check(r.u64be(seq));
      check(!p.client->open(r.rest(), seq));
      break;
    }
    case 3: {
      auto m = orv::E2eInitMsg::parse(in);
      check(!m || in.size() == orv::E2eInitMsg::kSize);
      break;
    }
    case 4: {  // the window: each accepted number is seen, and check() predicts accept()
      orv::E2eSeqWindow w(1);
      orv::WireReader r(in);
      uint16_t step = 0;
      uint64_t last_start = w.start();
      while (r.u16be(step)) {
        const uint64_t n = last_start + step - 64;  // around the window start, both sides
        const bool predicted = w.check(n).has_value();
        const bool accepted = w.accept(n).has_value();
        check(predicted == accepted);
        if (accepted) check(w.seen(n));
        check(w.start() >= last_start);
        last_start = w.start();
      }
      break;
    }
  }
  return 0;
}
