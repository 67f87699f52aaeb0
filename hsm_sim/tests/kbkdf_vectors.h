// The counter-mode rows of NIST's SP 800-108 vectors in Debian's python3-cryptography-vectors,
// for the HMAC and AES-CMAC PRFs: the fixed input split around the counter as the counter place
// puts it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace hsm_sim::test {

struct KbkdfVector {
  std::string prf, location;  // "HMAC_SHA256", "CMAC_AES128", ...; "BEFORE_FIXED", "MIDDLE_FIXED", "AFTER_FIXED"
  uint32_t rlen = 0, l = 0;   // counter width and output length, in bits
  Bytes ki, before, after, ko;
};

inline std::vector<KbkdfVector> kbkdf_vectors() {
  std::ifstream in("/usr/lib/python3/dist-packages/cryptography_vectors/KDF/nist-800-108-KBKDF-CTR.txt");
  std::vector<KbkdfVector> out;
  std::string line, prf, loc;
  uint32_t rlen = 0;
  KbkdfVector cur;
  auto value = [](const std::string& l) { return l.substr(l.find('=') + 2); };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("[PRF=", 0) == 0) prf = line.substr(5, line.size() - 6);
    else if (line.rfind("[CTRLOCATION=", 0) == 0) loc = line.substr(13, line.size() - 14);
    else if (line.rfind("[RLEN=", 0) == 0) rlen = static_cast<uint32_t>(std::stoul(line.substr(6)));
    else if (line.rfind("COUNT=", 0) == 0) cur = KbkdfVector{prf, loc, rlen, 0, {}, {}, {}, {}};
    else if (line.rfind("L = ", 0) == 0) cur.l = static_cast<uint32_t>(std::stoul(value(line)));
    else if (line.rfind("KI = ", 0) == 0) cur.ki = unhex(value(line));
    else if (line.rfind("FixedInputData = ", 0) == 0) {
      (loc == "BEFORE_FIXED" ? cur.after : cur.before) = unhex(value(line));
    } else if (line.rfind("DataBeforeCtrData = ", 0) == 0) cur.before = unhex(value(line));
    else if (line.rfind("DataAfterCtrData = ", 0) == 0) cur.after = unhex(value(line));
    else if (line.rfind("KO = ", 0) == 0) {
      cur.ko = unhex(value(line));
      if (cur.prf.rfind("HMAC_", 0) == 0 || cur.prf.rfind("CMAC_AES", 0) == 0) out.push_back(cur);
    }
  }
  return out;
}

}  // namespace hsm_sim::test
