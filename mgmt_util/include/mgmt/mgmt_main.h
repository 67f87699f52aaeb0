// The shell's entry: command line, version banner and check, configuration, signals, the keep-
// alive thread, the read loop and the orderly end.
#pragma once

#include <cstdio>

#include <mutex>

// The whole program; returns the exit status (or ends the process with it).
int mgmt_main(int argc, char** argv);
void print_help(const char* prog);  // the usage text on standard error (after a wrong command line)
void print_usage(FILE* out, const char* prog);

// SIGPIPE is ignored; the first SIGINT or SIGTERM is only recorded by the handler and a waiting
// thread runs the shutdown (message, disconnect, status 0); a repeat of it ends the program at
// once. 0, or -1 after printing which signal could not be set up.
int set_signal_handlers();

// Held by the main thread whenever it works on the servers (start-up, each command); released
// while it waits for input, so that a shutdown never frees a server under a command.
std::mutex& mgmt_command_lock();

// The interrupt of a running command: armed when the first SIGINT or SIGTERM arrives, before the
// shutdown waits for the command. Every wait of a command (for a reply, a write, a hidden prompt)
// watches mgmt_interrupt_fd and ends once it is readable, and no request is sent while it is
// armed. The shutdown disarms it once the command has returned, for its own logouts.
int mgmt_interrupt_fd();  // -1 until the signal handlers are set up
bool mgmt_interrupted();
void mgmt_set_interrupted(bool on);

// Keep-alive thread: a 100 ms timer that pings idle servers and drops silent ones.
int keepalive_start();  // 0, or -1 after printing why
void keepalive_stop();  // breaks its loop and waits until it has ended

// The interactive loop (mgmt_cli.cpp): registers the commands, enables the end-to-end channel of
// every server and runs the typed lines until quit, end of input or cli_stop (which also stops the
// keep-alive thread and wakes a waiting read).
int cli_start();
void cli_stop();

// Stops the keep-alive thread, waits for the running command, disconnects every server and ends
// the process with `status`. Runs once; a second caller waits for the process to end.
[[noreturn]] void mgmt_shutdown(int status);
