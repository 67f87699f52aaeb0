/*
 * Drains the calling thread's OpenSSL error queue into a list of codes, oldest first, and renders
 * that list as text.
 */
#include "orvelant/crypto/ossl.h"

#include <openssl/err.h>

namespace orvelant::crypto {

// ERR_get_error removes each code it returns, so capture once per failure: a second call straight
// after finds an empty queue.
OpenSslErrors OpenSslErrors::capture() {
  OpenSslErrors e;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    e.codes_.push_back(code);
  }
  return e;
}

std::string OpenSslErrors::display() const {
  if (codes_.empty()) return "no OpenSSL error reported";
  std::string out;
  for (unsigned long code : codes_) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace orvelant::crypto
