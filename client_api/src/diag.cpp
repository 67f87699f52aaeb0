/*
 * Formats each diagnostic for the installed sink, or for standard error when there is none,
 * keeping the sink in an atomic so that it can be replaced while other threads report.
 */
#include "diag.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "vorlin/vorlin_api.h"

namespace {
std::atomic<vorlin_diag_sink> g_sink{nullptr};
}  // namespace

extern "C" void vorlin_set_diag_sink(vorlin_diag_sink sink) { g_sink.store(sink); }

namespace vorlin {

void diag(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (const vorlin_diag_sink sink = g_sink.load()) {
    // A sink receives at most 2047 characters; longer text is cut.
    char text[2048];
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    sink(text);
    return;
  }
  std::fflush(stdout);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace vorlin
