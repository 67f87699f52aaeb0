// The shell's failure reports.
#pragma once

// A line that says a command (or the shell's set-up) failed goes to standard error, after standard
// output is flushed so that on a terminal it appears where it happened; called while the read loop
// runs a command on this thread, it also counts that command as failed (the shell's exit status).
// What a command was asked to show, its prompts and its re-asks stay on standard output. Returns
// what vfprintf returns.
int shell_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
