// Why a file of a TLS set-up could not be used, for the one line that says so: the system's error
// when the file cannot be read, else OpenSSL's reason for the failure just met (the first error
// queued, with its detail text; the errors queued after it only say where it was met). Shared by
// the daemon and the shell, whose TLS contexts load the same kinds of files.
#pragma once

#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orv {

// OpenSSL's reason for this thread's last failure; `fallback` when none is queued.
inline std::string openssl_reason(const char* fallback) {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long e = ERR_peek_error_data(&data, &flags);
  if (e == 0) return fallback;
  std::string text;
  if (const char* reason = ERR_reason_error_string(e)) {
    text = reason;
  } else {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') text += std::string(" (") + data + ")";
  return text;
}

// Why `path` could not be used: the system's error when it cannot be read, else OpenSSL's reason.
inline std::string tls_file_cause(const char* path) {
  if (path == nullptr || *path == '\0') return "no file is named";
  if (::access(path, R_OK) != 0) return std::strerror(errno);
  return openssl_reason("not a PEM file of that kind");
}

}  // namespace orv
