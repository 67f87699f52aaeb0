/*
 * Prints printf-style messages to stderr, flushing stdout first to keep their order.
 */
#include "diag.h"

#include <cstdarg>
#include <cstdio>

namespace orv_openssl_util {

void diag(const char* fmt, ...) {
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace orv_openssl_util
