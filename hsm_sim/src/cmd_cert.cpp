// Certificate authentication (command class 9, message type 0x58), numbered apart from the
// management commands: certificate retrieval by type (sub-command 4, the type in param2). The
// node answers the PEM file its configuration names for the type: a 4-byte big-endian length,
// then the certificate (no ResponseHeader). A type the node does not hold is answered with the
// firmware's "not installed" code for it.
#include <fstream>
#include <iterator>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

constexpr uint16_t kGetCert = 4;

uint32_t not_installed(uint32_t type) {
  switch (type) {
    case 4: return rc::kPartitionOwnerCertNotInstalled;
    case 8: return rc::kPartitionCertNotInstalled;
    case 2: return rc::kHsmCertNotInstalled;
    default: return rc::kVorlinCertNotInstalled;
  }
}

Reply get_cert(NodeState& st, const Command& c, const Origin& /*o*/) {
  const uint32_t type = c.param2;
  switch (type) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: break;
    default: return status_only(rc::kInvalidInput);
  }
  if (!st.sessions.contains(c.sess_handle & kHandleMask)) return status_only(rc::kSessionHandleInvalid);
  // A certificate stored on the node since (certificate store or rotation) comes first.
  if (const std::vector<uint8_t>* stored = stored_certificate(st, type)) {
    std::vector<uint8_t> out;
    orv::WireWriter(out).u32be(static_cast<uint32_t>(stored->size())).bytes(*stored);
    return Reply{rc::kOk, std::move(out)};
  }
  auto it = st.cfg.certificates.find(type);
  if (it == st.cfg.certificates.end()) return status_only(not_installed(type));
  std::ifstream in(it->second, std::ios::binary);
  const std::vector<uint8_t> pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) return status_only(not_installed(type));
  if (pem.empty()) return status_only(not_installed(type));
  std::vector<uint8_t> out;
  orv::WireWriter(out).u32be(static_cast<uint32_t>(pem.size())).bytes(pem);
  return Reply{rc::kOk, std::move(out)};
}

}  // namespace

void register_cert_commands(CommandTable& t) {
  t.add({kGetCert, "get certificate", get_cert, false, admin_op::kCertClass});
}

}  // namespace hsm_sim
