// The client API's own diagnostics: every line in which the library reports a refused argument,
// a failed step or a peer's odd answer goes through diag(), never to standard output, so that a
// program's output (a dump it was asked for, a prompt) stays apart from its errors. The texts are
// written as given, with their own line breaks.
#pragma once

namespace vorlin {

// Writes one diagnostic: to standard error (after flushing standard output, so that on a terminal
// it appears where it happened), or to the sink a program installed.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vorlin
