// The shell's command set and its frame: the two modes (global, acting on every server; server
// mode, acting on one), the command trees and their registration, the visibility tests that hide
// what the current state cannot run, the help table with the help command, the argument
// converters, the two prompts (Retry/Ignore/Abort and y/n) with the fan-out over all servers, and
// the shell's input, which the read loop and the prompts share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_server.h"

constexpr int kGlobalMode = 0;
constexpr int kServerMode = 1;
constexpr const char* kGlobalPromptText = "zxo-orvelant>";

// The CAUTION text shown with the y/n question before changes the HSMs do not replicate.
extern const char* const warning;

// Help table: one row per command name. Mask bits: 1 global mode, 2 server mode, 4 limited
// state, 8 full state.
struct help_entry {
  const char* name;
  uint32_t modes;
  const char* usage;
};
std::span<const help_entry> help_commands();
constexpr uint32_t kHelpGlobal = 1, kHelpServer = 2, kHelpLimited = 4, kHelpFull = 8;
int32_t help_cmd_end_func(libcommand_args* values);

// Visibility tests (codes of libcommand.h).
int show_check();
int show_check_unencrypted();
int show_check_generic();
int show_check_setnodeid();
int show_check_sessions();
int show_check_e2e();
int show_check_inithsm();
int show_check_zeroize();
int show_recon();
// The full state: show_check_unencrypted() gives 3.
bool is_valid_command_encrypted_state();

// The server of the current mode state (null in global mode).
mgmt_server* current_server();

// Registration (cli_start does it in this order) and teardown.
int add_exit_command();
int add_quit_command();
int add_global_mode_commands();
int add_server_mode_commands();
void del_global_mode_commands();
void del_server_mode_commands();
void del_HSM_commands();
// All of the above, and their undoing (the quit command's and the read loop's end).
int register_all_commands();
void delete_all_commands();

// The trees add_server_HSM_commands builds but registers in no mode, by keyword (null for others).
libcommand_node* unregistered_command(const char* name);

// Converters (libcommand_convert_fn).
int verify_file(const char* text, void* user_data, char* out, int32_t* out_len);
int test_file(const char* text, void* user_data, char* out, int32_t* out_len);
int test_flags(const char* text, void* user_data, char* out, int32_t* out_len);

// Input shared by the read loop and the prompts: the shell's standard input, or a stream a test
// supplies (null: standard input again).
void mgmt_set_input(FILE* in);
// The next line without its newline (stops at a zero byte too); false at end of input or once
// the loop is stopped.
bool mgmt_read_line(std::string& line);
// The password of a -hpswd option, as read_and_verify_hidden_passwd reads it (same results and
// messages; `buffer` holds 33 bytes): from a terminal with echo off; from any other input (a pipe,
// a file, a test's stream) the shell's own next line, never shown. Either way the line that
// follows is not echoed if it is no command (libcommand_after_password_prompt).
int mgmt_read_password(char* buffer, uint32_t* out_len, const char* prompt, const char* confirm_prompt);

// "\nRetry/Ignore/Abort?(R/I/A):" (default) or the given prompt; the answer letter: the first
// character of a line under 2 characters (0 for an empty line), 'R', 'I', 'A' or 'B' for the
// words Retry, Ignore, Abort and rollBack, else 0. End of input answers 'A'.
int read_confirmation_option(const char* prompt);
// Prints the message (if any) and asks "Do you want to continue(y/n)?" until a lone y/Y (0) or
// n/N (1). End of input answers no (1).
int print_message_and_read_confirmation(const char* message);

// The fan-out over every server of the table, in table order: a disconnected server is reported
// ("Server %d(%s) is disconnected\n") and skipped; `run` is called on the others; a failure
// prints the failure line and asks Retry/Ignore/Abort. Retry runs again
// (after checking the server is still connected, when recheck is set), Ignore goes on, Abort
// ends with the failing result. The result is that of the last call.
struct fanout_spec {
  std::function<int32_t(mgmt_server*)> run;
  std::function<void(const mgmt_server*)> success;  // prints the success line, if any
  std::function<void(const mgmt_server*)> failure;  // prints the failure line
  const char* prompt = nullptr;   // null: the Retry/Ignore/Abort prompt
  bool recheck_on_retry = false;
};
int32_t run_on_all_nodes(const fanout_spec& spec);

// Failures of the commands, for the shell's exit status. A command handler passes what failed
// through note_result (it gives `rc` back; a non-zero one is remembered); the read loop counts a
// command as failed when it was refused (unknown, ambiguous, incomplete), its handler returned
// non-zero or something in it was noted (the fan-out notes every failed or skipped server).
// cli_failed_commands(): how many commands of this session failed.
int32_t note_result(int32_t rc);
int cli_failed_commands();
// Whether the command that ran has failed (what the read loop counts), clearing it for the next.
bool cli_take_command_failure();

// Restores the terminal's settings when the shell ends while the line editor holds it.
void cli_restore_terminal();

// Whole text files: write_to_file creates or truncates (0, or -1 after printing why);
// read_from_file reads the whole file into `out` (0; -1 or -3 after printing why).
int write_to_file(const char* path, const char* text);
int read_from_file(const char* path, std::string& out);
