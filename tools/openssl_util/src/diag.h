// The host helpers' diagnostics (a refused argument, a key file that cannot be read): to standard
// error, after standard output is flushed, never among a program's output.
#pragma once

namespace orv_openssl_util {

void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orv_openssl_util
