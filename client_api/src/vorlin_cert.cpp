// Certificate-authentication requests (command class 9).
#include "vorlin/vorlin_cert.h"

#include <algorithm>
#include <cstdio>

#include "vorlin_internal.h"

using namespace vorlin::detail;

extern "C" uint32_t Vqx2GetCert(uint32_t handle, uint32_t cert_type, uint8_t* out, uint32_t* len) {
  switch (cert_type) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: break;
    default: return RET_INVALID_INPUT;
  }
  if (out == nullptr || len == nullptr) {
    std::printf("Invalid certificate ");
    return ERR_ARGUMENTS_BAD;
  }
  uint8_t length[4] = {};
  Request r(VORLIN_CERT_GET);
  r.desc().command_type = VORLIN_CERT_COMMAND_TYPE;
  r.desc().sess_handle = masked(handle);
  r.out(length, sizeof length);
  r.out(out, *len);
  r.desc().param2 = static_cast<uint16_t>(cert_type);
  r.desc().rlen = static_cast<uint16_t>(std::min<uint64_t>(uint64_t{*len} + sizeof length, 0xFFFF));
  const uint32_t rc = transport_chain(r.send(nullptr), r);
  if (rc != 0) return rc;
  const uint32_t received = get_be32(length);
  if (received > *len) return ERR_BUFFER_TOO_SMALL;
  *len = received;
  return 0;
}
