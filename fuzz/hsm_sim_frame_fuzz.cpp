// The simulator's parsers of incoming messages: the message header, the plain command body, the
// end-to-end record prefix and command packet, and the commands a node runs on them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hsm_sim/config.h"
#include "hsm_sim/frame.h"
#include "hsm_sim/node.h"

namespace {

hsm_sim::NodeCore& node() {
  static hsm_sim::NodeCore* n = [] {
    hsm_sim::Settings s;
    hsm_sim::NodeConfig c;
    return new hsm_sim::NodeCore(c, s);
  }();
  return *n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hsm_sim;
  std::span<const uint8_t> in(data, size);
  auto h = Header::parse(in);
  if (!h) return 0;
  auto body = in.subspan(kHeaderSize);
  if (body.size() > h->in_len) body = body.first(h->in_len);
  ParseError err;
  if (auto cmd = parse_plain_command(*h, body, err)) {
    (void)node().run(*cmd, Origin{1, 0});
  }
  if (auto rest = skip_extended_header(*h, body, err)) {
    std::span<const uint8_t> record;
    (void)parse_record_prefix(*rest, record, err);
  }
  if (auto p = parse_packet(body, err)) {
    (void)node().run(p->cmd, Origin{1, 0});
    (void)build_reply_packet(*p, 0, p->cmd.data);
  }
  return 0;
}
