// The shell's command language: command trees built from static nodes, one list of commands per
// mode, a typed line split into space-separated words and walked down the tree of the current
// mode with prefix matching, typed arguments checked and stored in a values record, the
// command's action called with that record; usage and error messages, Tab completion (libedit's
// readline interface) and the line history.
//
// Everything here is used by the shell's main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct mgmt_server;

constexpr int kLcModes = 250;
constexpr int kLcMaxTokens = 50;
constexpr int kLcMaxTokenLen = 512;
constexpr int kLcSlots = 20;
constexpr int kLcMaxString = 1024;
constexpr int kLcConvertBuffer = 512;
constexpr int kLcCandidateText = 3072;
constexpr int kLcPromptMax = 100;

// Node kinds and argument types.
enum : uint32_t { LC_KEYWORD = 0, LC_ARGUMENT = 1, LC_END = 9 };
enum : uint32_t { LC_IPV4 = 2, LC_STRING = 3, LC_RANGE = 4, LC_UINT32 = 5, LC_UINT64 = 6, LC_INT32 = 7, LC_INT64 = 8 };
// Match results of an argument: none, could still become valid (an incomplete address), full.
enum : int { LC_NO_MATCH = 0, LC_MATCH_PARTIAL = 1, LC_MATCH_FULL = 2 };
// Visibility codes of a keyword's test.
enum : int { LC_SHOWN = 3, LC_TYPED_ONLY = 4, LC_HIDDEN = 5, LC_SHOWN_DISCONNECTED = 6 };
// Status codes of the parser's functions.
enum : int {
  LC_OK = 0,
  LC_ERR_NULL = 1,         // null input, or a further word after a command that can only end
  LC_ERR_USAGE = 2,        // usage printed
  LC_ERR_AMBIGUOUS = 3,
  LC_ERR_UNSUPPORTED = 4,  // unknown node kind
  LC_ERR_MODE = 5,         // mode outside 0..249 or without commands
  LC_PARTIAL = 6,          // completion: several candidates for the word being typed
  LC_NOT_FOUND = 7,        // completion: nothing matches; registration: anchor not found
  LC_ERR_INVALID = 8,      // invalid command or argument
  LC_ERR_NOMEM = 9,        // out of memory, or the line is too long
};

struct libcommand_node;
struct libcommand_args;

struct libcommand_list {
  libcommand_node* entry;
  libcommand_list* next;
};

// Converter of an argument: typed text, user data, a 512-byte output buffer and the output length.
using libcommand_convert_fn = int (*)(const char* text, void* user_data, char* out, int32_t* out_len);
using libcommand_end_fn = int32_t (*)(libcommand_args* values);
using libcommand_show_fn = int (*)();

struct libcommand_node {
  libcommand_node* next;     // must follow this node; null in end nodes
  libcommand_node* alt;      // accepted at the same place; &libcommand_no_alt when none
  libcommand_list* children; // the candidates after this node; built at registration
  uint32_t kind;
  uint32_t arg_type;
  char name[513];
  char help[301];
  void* user_data;
  int32_t slot;
  uint32_t range_min;
  uint32_t range_max;
  libcommand_convert_fn convert;
  libcommand_end_fn end_func;
  libcommand_show_fn show_check;
};

// Marks a node without an alternative.
extern libcommand_node libcommand_no_alt;

// The values of one executed line (allocated zero-filled per line, wiped and freed after it).
struct libcommand_args {
  uint32_t u32[kLcSlots];
  uint64_t u64[kLcSlots];
  int32_t i32[kLcSlots];
  int64_t i64[kLcSlots];
  char str[kLcSlots][kLcMaxString + 1];
  uint32_t ip[kLcSlots];  // network byte order
  uint32_t range[kLcSlots];
  int32_t set[kLcSlots];
  int32_t positive;  // 0 when the line began with "no"
};
static_assert(sizeof(libcommand_args) == 21224);

// Mode state: the current mode, its server (none in global mode) and the record to return to.
struct libcommand_state {
  int32_t mode;
  mgmt_server* server;
  libcommand_state* parent;
};

// Building nodes (caller-owned; cleared first): 0, or 1 for a null node, a slot of 20 or more, a
// name above 512 or a help text above 300 characters.
int libcommand_build_token_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                   const char* name, const char* help, libcommand_show_fn show);
int libcommand_build_string_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                    const char* name, const char* help, libcommand_convert_fn convert,
                                    void* user_data, int32_t slot);
int libcommand_build_uint32_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                    const char* name, const char* help, libcommand_convert_fn convert,
                                    void* user_data, int32_t slot);
int libcommand_build_uint64_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                    const char* name, const char* help, libcommand_convert_fn convert,
                                    void* user_data, int32_t slot);
int libcommand_build_int32_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                   const char* name, const char* help, libcommand_convert_fn convert,
                                   void* user_data, int32_t slot);
int libcommand_build_int64_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                   const char* name, const char* help, libcommand_convert_fn convert,
                                   void* user_data, int32_t slot);
int libcommand_build_ip_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                const char* name, const char* help, libcommand_convert_fn convert, void* user_data,
                                int32_t slot);
int libcommand_build_range_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                   const char* name, const char* help, libcommand_convert_fn convert,
                                   void* user_data, int32_t slot, uint32_t min, uint32_t max);
int libcommand_build_end_command(libcommand_node* node, libcommand_end_fn action);

// Registration: 0; 1 null node; 5 bad mode; 7 anchor not found; 8 null node (second); 9 no memory.
int libcommand_add_command(int mode, libcommand_node* first);
int libcommand_add_command_at(int mode, libcommand_node* anchor, libcommand_node* node);
int libcommand_add_command_at_command(int mode, const char* words, libcommand_node* node);
// Teardown: removes the command from the mode and frees the candidate lists of its whole tree.
int libcommand_del_command(int mode, libcommand_node* first);
int libcommand_del_command_at(int mode, libcommand_node* anchor, libcommand_node* node);
int libcommand_del_command_at_command(int mode, const char* words, libcommand_node* node);
// The commands registered in a mode, in registration order (empty for a bad mode).
std::vector<libcommand_node*> libcommand_mode_commands(int mode);
// The candidate list after a node, in order.
std::vector<libcommand_node*> libcommand_children(const libcommand_node* node);

int libcommand_initialize(int mode);
void libcommand_deinitialize();
int libcommand_set_mode(int mode);
int libcommand_get_mode();
void libcommand_set_state(libcommand_state* state);
libcommand_state* libcommand_get_state();
void libcommand_set_prompt(const char* prompt);
const char* libcommand_get_prompt();
FILE* libcommand_setoutfd(FILE* out);
void libcommand_use_history(int max);

// Runs one line: the action's result, or a status code.
int libcommand_execute_command(const char* line);
// A password prompt was shown: the next line run is kept out of the history, and if it is no
// command its words are not repeated in the error (it may be the password, typed again or meant
// for a prompt that ended early).
void libcommand_after_password_prompt();

// Completion: readline's attempted-completion hook and generator, and the analysis behind them
// (the candidates after the line's words up to `point`, or the partial matches of the word being
// typed; *status as above).
char** libcommand_completion_function(const char* text, int start, int end);
char* libcommand_command_generator(const char* text, int state);
std::vector<libcommand_node*> libcommand_describe_node(int mode, const char* line, int point,
                                                       std::vector<libcommand_node*>* partial, int* status);

// Values for actions: 0 and the value, or -1 for a slot of 20 or more or one never set.
int libcommand_uint32val(const libcommand_args* v, int slot, uint32_t* out);
int libcommand_uint64val(const libcommand_args* v, int slot, uint64_t* out);
int libcommand_int32val(const libcommand_args* v, int slot, int32_t* out);
int libcommand_int64val(const libcommand_args* v, int slot, int64_t* out);
int libcommand_ipaddr(const libcommand_args* v, int slot, uint32_t* out);
int libcommand_rangeval(const libcommand_args* v, int slot, uint32_t* out);
const char* libcommand_string(const libcommand_args* v, int slot);
int libcommand_is_value_set(const libcommand_args* v, int slot);

// A zero-filled values record that wipes itself when freed (the parser's, and tests').
libcommand_args* libcommand_alloc_args();
void libcommand_free_args(libcommand_args* v);

// True when the text is exactly "-hpswd" (compared in constant time).
bool is_hidden_password_option_set(const char* text);

// Argument matching and storing, as the parser does them.
int libcommand_match_arg(const libcommand_node* node, const char* text);
int libcommand_update_arg(const libcommand_node* node, const char* text, libcommand_args* values);

// Supplied by the command set: non-zero when the name is a command of the help table in the
// current mode and state; with a buffer (1024 bytes) also its usage text.
int help_cmd_api(const char* name, char* buffer);
