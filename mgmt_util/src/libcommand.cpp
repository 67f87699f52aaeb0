// The command-tree parser: node builders, per-mode command lists with their candidate lists,
// tokenising, matching, argument conversion, execution, completion and history.
#include "mgmt/libcommand.h"
#include "mgmt/mgmt_report.h"

#include <arpa/inet.h>
#include <editline/readline.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Parses a typed line word by word against trees of command nodes and runs the action at the end
// of the matched path. Registration turns the next and alt links of a tree into candidate lists
// held in the nodes; execution and completion both walk those lists, starting from the list of the
// current mode. Argument words are converted into a zeroed record that the end action reads
// through the typed getters, and which is wiped when execution returns. Nodes belong to the caller
// and must outlive their registration; the code here allocates and frees just the lists, the
// records and the state chain. Mode, prompt, output stream and command lists are process-wide and
// take no lock.
libcommand_node libcommand_no_alt{};

namespace {

// One list head per mode, pointing at the callers' nodes. libcommand_initialize leaves these lists
// alone, so commands registered before it stay registered.
libcommand_list* g_chain[kLcModes] = {};

// Replaced as a whole by libcommand_initialize. A null out means stdout, and state is the newest
// record of a chain linked through parent.
struct Globals {
  int32_t mode = 0;
  uint32_t use_history = 0;
  int32_t history_max = 0;
  char prompt[108] = {};
  FILE* out = nullptr;
  libcommand_state* state = nullptr;
};
Globals g;
// Set by a password prompt, cleared by the next line run.
std::atomic<bool> g_after_password{false};

FILE* out_stream() { return g.out != nullptr ? g.out : stdout; }

// A branch ends with null or with the address of libcommand_no_alt; the sentinel is known by its
// address, so its contents play no part.
bool is_end_marker(const libcommand_node* n) { return n == nullptr || n == &libcommand_no_alt; }

// ---------------------------------------------------------------------------------------------
// Lists.

bool list_append(libcommand_list** head, libcommand_node* n) {
  // calloc leaves next null, so the new element is a proper tail. Appending at the tail keeps
  // registration order, which decides the order of candidate texts and which of several exact
  // matches wins.
  auto* e = static_cast<libcommand_list*>(std::calloc(1, sizeof(libcommand_list)));
  if (e == nullptr) return false;
  e->entry = n;
  // Walking the link rather than the element lets an empty list need no case of its own: with
  // *head null, the write below sets the head itself.
  libcommand_list** p = head;
  while (*p != nullptr) p = &(*p)->next;
  *p = e;
  return true;
}

// Frees the list elements but not the nodes they point to. next is read before the element is
// freed, and the head ends up null, so a second call does nothing.
void list_free(libcommand_list** head) {
  libcommand_list* e = *head;
  while (e != nullptr) {
    libcommand_list* next = e->next;
    std::free(e);
    e = next;
  }
  *head = nullptr;
}

bool list_contains(const libcommand_list* l, const libcommand_node* n) {
  for (; l != nullptr; l = l->next) {
    if (l->entry == n) return true;
  }
  return false;
}

// Unlinks the first element that holds n and leaves the node itself alone. Working on the link
// means that removing the head needs no special case; false means n was not in the list.
bool list_remove(libcommand_list** head, const libcommand_node* n) {
  for (libcommand_list** p = head; *p != nullptr; p = &(*p)->next) {
    if ((*p)->entry == n) {
      libcommand_list* e = *p;
      *p = e->next;
      std::free(e);
      return true;
    }
  }
  return false;
}

// Keeps the first occurrence of each node and the order of the rest. After a removal prev stays
// where it is, so runs of duplicates go too: A B A A becomes A B.
void list_dedupe(libcommand_list* l) {
  for (libcommand_list* a = l; a != nullptr; a = a->next) {
    libcommand_list* prev = a;
    for (libcommand_list* b = a->next; b != nullptr;) {
      if (b->entry == a->entry) {
        prev->next = b->next;
        std::free(b);
        b = prev->next;
      } else {
        prev = b;
        b = b->next;
      }
    }
  }
}

// Inserting X into a list appends X, then X's alternative (and its alternatives), then fills X's
// own candidate list with X's successor the same way. `depth` bounds a tree built in a loop.
bool insert_node(libcommand_list** list, libcommand_node* x, int depth = 0) {
  if (is_end_marker(x)) return true;
  // Too deep a tree and a failed allocation both come back as false, which the callers report as
  // LC_ERR_NOMEM. Elements appended before the failure stay in their lists.
  if (depth > 256) return false;
  if (!list_append(list, x)) return false;
  if (!insert_node(list, x->alt, depth + 1)) return false;
  // For a first node whose next is B, where B has the alternative C, the first node's list gets B
  // and C, and B's own list then gets B's successor. A node reached by two paths has its list
  // filled twice, which is why callers run dedupe_tree afterwards.
  return insert_node(&x->children, x->next, depth + 1);
}

// Every node of a tree once, depth first.
template <typename Fn>
void walk_tree(libcommand_node* n, std::vector<libcommand_node*>& seen, Fn&& fn) {
  // Branches may share nodes or loop back, so a node already seen ends the walk there. The walk
  // follows alt and next, not the candidate lists, which lets free_tree_lists free those lists
  // while walking.
  if (is_end_marker(n) || std::find(seen.begin(), seen.end(), n) != seen.end()) return;
  seen.push_back(n);
  fn(n);
  walk_tree(n->alt, seen, fn);
  walk_tree(n->next, seen, fn);
}

void dedupe_tree(libcommand_node* first) {
  std::vector<libcommand_node*> seen;
  walk_tree(first, seen, [](libcommand_node* n) { list_dedupe(n->children); });
}

void free_tree_lists(libcommand_node* first) {
  std::vector<libcommand_node*> seen;
  walk_tree(first, seen, [](libcommand_node* n) { list_free(&n->children); });
}

bool valid_mode(int mode) { return mode >= 0 && mode < kLcModes; }

// ---------------------------------------------------------------------------------------------
// Builders.

int build_node(libcommand_node* node, libcommand_node* next, libcommand_node* alt, const char* name, const char* help,
               uint32_t kind, uint32_t type, libcommand_convert_fn convert, void* user_data, int32_t slot,
               bool check_slot) {
  if (node == nullptr) return 1;
  // The node is cleared before the checks, so a refused build leaves it zeroed rather than half
  // filled. This also drops the candidate list pointer, show_check, end_func and the range bounds:
  // set those after this call, and do not rebuild a node that is still registered.
  std::memset(node, 0, sizeof *node);
  if (check_slot && (slot < 0 || slot >= kLcSlots)) return 1;
  // Both limits exclude the terminator, so a name of 512 characters is accepted and one of 513
  // refused. The copies below take the terminator along.
  if (name == nullptr || std::strlen(name) > 512) return 1;
  if (help == nullptr || std::strlen(help) > 300) return 1;
  node->next = next;
  node->alt = alt;
  node->kind = kind;
  node->arg_type = type;
  std::memcpy(node->name, name, std::strlen(name) + 1);
  std::memcpy(node->help, help, std::strlen(help) + 1);
  node->convert = convert;
  node->user_data = user_data;
  node->slot = slot;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Tokens.

// Words separated by spaces only; leading spaces skipped; a space at the end gives one more,
// empty, word. At most 50 words of at most 512 characters: else LC_ERR_NOMEM.
int xstrtok(const char* line, std::vector<std::string>& tokens) {
  // "a  b " gives "a", "b" and an empty word, while a line of blanks gives no words at all,
  // because leading spaces are skipped first. On an error the words cut so far remain in tokens.
  tokens.clear();
  const char* p = line;
  while (*p == ' ') ++p;
  while (*p != '\0') {
    const char* start = p;
    while (*p != '\0' && *p != ' ') ++p;
    if (static_cast<size_t>(p - start) > static_cast<size_t>(kLcMaxTokenLen)) return LC_ERR_NOMEM;
    if (tokens.size() >= static_cast<size_t>(kLcMaxTokens)) return LC_ERR_NOMEM;
    tokens.emplace_back(start, p);
    if (*p == ' ') {
      while (*p == ' ') ++p;
      if (*p == '\0') {
        // The empty word counts towards the limit as well: a line that already has kLcMaxTokens
        // words is refused if a space follows the last one.
        if (tokens.size() >= static_cast<size_t>(kLcMaxTokens)) return LC_ERR_NOMEM;
        tokens.emplace_back();
      }
    }
  }
  return LC_OK;
}

void add_line_to_history(const char* line) {
  if (g.use_history == 0) return;
  // History is trimmed in one step rather than line by line: with a maximum of 100, finding 101
  // entries cuts the list to the newest 50 before this line is added.
  if (history_length > g.history_max) stifle_history(history_length / 2);
  add_history(line);
}

// ---------------------------------------------------------------------------------------------
// Arguments.

size_t slot_width(uint32_t type) {
  // The most bytes a converter's output may occupy in a slot of this type. Keep it in step with
  // slot_address: one gives the size and the other the target of the same copy.
  switch (type) {
    case LC_IPV4:
    case LC_UINT32:
    case LC_INT32:
    case LC_RANGE:
      return 4;
    case LC_UINT64:
    case LC_INT64:
      return 8;
    default:
      return kLcMaxString;
  }
}

// Base-10 parse consuming the whole (non-empty) text.
template <typename T, typename Fn>
bool parse_whole(const char* text, Fn fn, T* out) {
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const T v = fn(text, &end, 10);
  // Rejects text without digits and text with anything after the number, so "12x" is not 12. *out
  // is left untouched on failure.
  if (end == text || *end != '\0') return false;
  *out = v;
  return true;
}

int match_ipv4(const char* text) {
  int parts = 0;
  int digits = 0;
  int value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '.') {
      if (digits == 0) return LC_NO_MATCH;  // leading dot or two in a row
      ++parts;
      if (parts >= 4) return LC_NO_MATCH;   // a fifth part
      digits = 0;
      value = 0;
    } else if (*p >= '0' && *p <= '9') {
      if (++digits > 3) return LC_NO_MATCH;
      value = value * 10 + (*p - '0');
      if (value > 255) return LC_NO_MATCH;
    } else {
      return LC_NO_MATCH;
    }
  }
  if (digits == 0) return parts == 0 ? LC_NO_MATCH : LC_MATCH_PARTIAL;  // empty, or a trailing dot
  return parts == 3 ? LC_MATCH_FULL : LC_MATCH_PARTIAL;
}

// The value of the text as the node's type (no converter): false when it does not match.
bool convert_plain(const libcommand_node* node, const char* text, libcommand_args* v) {
  // With v null the text is merely tested, which is how libcommand_match_arg uses this;
  // libcommand_update_arg passes the record and stores in the same pass. The slot is not checked
  // here, so a caller that passes a record must have checked it.
  const int s = node->slot;
  switch (node->arg_type) {
    case LC_UINT32: {
      unsigned long x = 0;
      if (!parse_whole(text, std::strtoul, &x)) return false;
      if (v != nullptr) v->u32[s] = static_cast<uint32_t>(x);
      return true;
    }
    case LC_UINT64: {
      unsigned long long x = 0;
      if (!parse_whole(text, std::strtoull, &x)) return false;
      if (v != nullptr) v->u64[s] = static_cast<uint64_t>(x);
      return true;
    }
    case LC_INT32: {
      long x = 0;
      if (!parse_whole(text, std::strtol, &x)) return false;
      if (v != nullptr) v->i32[s] = static_cast<int32_t>(x);
      return true;
    }
    case LC_INT64: {
      long long x = 0;
      if (!parse_whole(text, std::strtoll, &x)) return false;
      if (v != nullptr) v->i64[s] = static_cast<int64_t>(x);
      return true;
    }
    case LC_STRING: {
      const size_t n = std::strlen(text);
      if (n > static_cast<size_t>(kLcMaxString)) return false;
      // n + 1 copies the terminator too, so a string slot needs room for kLcMaxString + 1 bytes.
      if (v != nullptr) std::memcpy(v->str[s], text, n + 1);
      return true;
    }
    case LC_RANGE: {
      // strtoul accepts a sign and would wrap a negative number round to a large one, so the first
      // character must be a digit. Both range bounds are inclusive.
      if (*text < '0' || *text > '9') return false;
      unsigned long x = 0;
      if (!parse_whole(text, std::strtoul, &x) || x < node->range_min || x > node->range_max) return false;
      if (v != nullptr) v->range[s] = static_cast<uint32_t>(x);
      return true;
    }
    case LC_IPV4: {
      if (match_ipv4(text) == LC_NO_MATCH) return false;
      if (v != nullptr) {
        in_addr a{};
        inet_aton(text, &a);
        v->ip[s] = a.s_addr;
      }
      return true;
    }
    default:
      return false;
  }
}

// Gives null for an unknown argument type, and libcommand_update_arg then copies nothing.
void* slot_address(const libcommand_node* node, libcommand_args* v) {
  const int s = node->slot;
  switch (node->arg_type) {
    case LC_UINT32: return &v->u32[s];
    case LC_UINT64: return &v->u64[s];
    case LC_INT32: return &v->i32[s];
    case LC_INT64: return &v->i64[s];
    case LC_STRING: return v->str[s];
    case LC_RANGE: return &v->range[s];
    case LC_IPV4: return &v->ip[s];
    default: return nullptr;
  }
}

// Runs a node's converter. A word that fills the whole output buffer leaves no room for the
// terminator the converters write: it does not match.
int run_converter(const libcommand_node* node, const char* text, char (&buf)[kLcConvertBuffer], int32_t* len) {
  // Clearing first means that bytes the converter does not write read as zero rather than as
  // leftovers of the stack.
  std::memset(buf, 0, sizeof buf);
  *len = 0;
  if (std::strlen(text) >= static_cast<size_t>(kLcConvertBuffer)) return LC_NO_MATCH;
  const int r = node->convert(text, node->user_data, buf, len);
  // The length is the converter's own claim, so one outside the buffer turns its answer into no
  // match.
  if (*len < 0 || *len > kLcConvertBuffer) return LC_NO_MATCH;
  return r;
}

const char* visible_usage_name(const libcommand_node* n) { return n->name; }

// Asked afresh at each lookup, so a command can appear or disappear while the shell runs. A node
// without a check is shown.
int visibility(const libcommand_node* n) { return n->show_check != nullptr ? n->show_check() : LC_SHOWN; }

// Lets the many returns of libcommand_execute_command all wipe and free the record.
struct ArgsDeleter {
  void operator()(libcommand_args* v) const { libcommand_free_args(v); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Builders.

int libcommand_build_token_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                   const char* name, const char* help, libcommand_show_fn show) {
  const int rc = build_node(node, next, alt, name, help, LC_KEYWORD, 0, nullptr, nullptr, 0, false);
  // Set after build_node because that call clears the node.
  if (rc == 0) node->show_check = show;
  return rc;
}

// Generates one builder per plain argument type. They differ in the type alone and refuse a slot
// outside 0 to kLcSlots - 1.
#define LC_ARG_BUILDER(fn, type)                                                                              \
  int fn(libcommand_node* node, libcommand_node* next, libcommand_node* alt, const char* name, const char* help, \
         libcommand_convert_fn convert, void* user_data, int32_t slot) {                                        \
    return build_node(node, next, alt, name, help, LC_ARGUMENT, type, convert, user_data, slot, true);          \
  }
LC_ARG_BUILDER(libcommand_build_string_command, LC_STRING)
LC_ARG_BUILDER(libcommand_build_uint32_command, LC_UINT32)
LC_ARG_BUILDER(libcommand_build_uint64_command, LC_UINT64)
LC_ARG_BUILDER(libcommand_build_int32_command, LC_INT32)
LC_ARG_BUILDER(libcommand_build_int64_command, LC_INT64)
LC_ARG_BUILDER(libcommand_build_ip_command, LC_IPV4)
#undef LC_ARG_BUILDER

int libcommand_build_range_command(libcommand_node* node, libcommand_node* next, libcommand_node* alt,
                                   const char* name, const char* help, libcommand_convert_fn convert,
                                   void* user_data, int32_t slot, uint32_t min, uint32_t max) {
  const int rc = build_node(node, next, alt, name, help, LC_ARGUMENT, LC_RANGE, convert, user_data, slot, true);
  if (rc == 0) {
    node->range_min = min;
    node->range_max = max;
  }
  return rc;
}

int libcommand_build_end_command(libcommand_node* node, libcommand_end_fn action) {
  if (node == nullptr) return 1;
  // The result can be ignored: the node is not null, both texts are short constants and the slot
  // check is off. The kind LC_END is what lets this node match the end of a line.
  build_node(node, nullptr, nullptr, "<cr>", "Press Enter", LC_END, 0, nullptr, nullptr, 0, false);
  node->end_func = action;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Registration.

int libcommand_add_command(int mode, libcommand_node* first) {
  if (first == nullptr) return 1;
  if (!valid_mode(mode)) return LC_ERR_MODE;
  if (!list_append(&g_chain[mode], first)) return LC_ERR_NOMEM;
  // The lists live in the nodes, so registering one tree for two modes fills them twice: A B
  // becomes A B A B, and dedupe_tree cuts it back to A B.
  if (!insert_node(&first->children, first->next)) return LC_ERR_NOMEM;
  dedupe_tree(first);
  return 0;
}

namespace {

// Compares whole names, unlike typed lines, where a prefix is enough. Argument nodes are found by
// their placeholder name.
libcommand_node* find_in(libcommand_list* l, const char* word) {
  for (; l != nullptr; l = l->next) {
    if (std::strcmp(l->entry->name, word) == 0) return l->entry;
  }
  return nullptr;
}

// Follows exact names from the mode's list down through the candidate lists and gives the last
// node reached, or null as soon as a word is missing. The empty word after a final space ends the
// path. The mode is used as an index, so callers check it first.
libcommand_node* find_by_words(int mode, const char* words) {
  std::vector<std::string> t;
  if (xstrtok(words, t) != LC_OK || t.empty()) return nullptr;
  libcommand_list* l = g_chain[mode];
  libcommand_node* n = nullptr;
  for (const auto& w : t) {
    if (w.empty()) break;
    n = find_in(l, w.c_str());
    if (n == nullptr) return nullptr;
    l = n->children;
  }
  return n;
}

// Puts node, its alternatives and their successors below anchor, next to what is already there,
// then removes the repeats from anchor downwards.
int attach(int mode, libcommand_node* anchor, libcommand_node* node) {
  if (node == nullptr) return 8;
  if (!valid_mode(mode)) return LC_ERR_MODE;
  if (!insert_node(&anchor->children, node)) return LC_ERR_NOMEM;
  dedupe_tree(anchor);
  return 0;
}

}  // namespace

int libcommand_add_command_at(int mode, libcommand_node* anchor, libcommand_node* node) {
  if (anchor == nullptr) return libcommand_add_command(mode, node);
  if (!valid_mode(mode) || g_chain[mode] == nullptr) return LC_ERR_MODE;
  // The anchor has to be a first-level command of the mode; to attach deeper, use the form that
  // takes a path of words.
  if (!list_contains(g_chain[mode], anchor)) return LC_NOT_FOUND;
  return attach(mode, anchor, node);
}

int libcommand_add_command_at_command(int mode, const char* words, libcommand_node* node) {
  if (words == nullptr || *words == '\0') return libcommand_add_command(mode, node);
  if (!valid_mode(mode) || g_chain[mode] == nullptr) return LC_ERR_MODE;
  libcommand_node* anchor = find_by_words(mode, words);
  if (anchor == nullptr) return LC_NOT_FOUND;
  return attach(mode, anchor, node);
}

int libcommand_del_command(int mode, libcommand_node* first) {
  if (first == nullptr) return 1;
  if (!valid_mode(mode)) return LC_ERR_MODE;
  // Unlinking comes first, so a command that is not in this mode keeps its lists. Freeing them
  // afterwards affects the nodes themselves: another mode that holds the same tree has to have it
  // registered again.
  if (!list_remove(&g_chain[mode], first)) return LC_NOT_FOUND;
  free_tree_lists(first);
  return 0;
}

int libcommand_del_command_at(int mode, libcommand_node* anchor, libcommand_node* node) {
  if (anchor == nullptr) return libcommand_del_command(mode, node);
  if (node == nullptr) return 8;
  if (!valid_mode(mode)) return LC_ERR_MODE;
  if (!list_remove(&anchor->children, node)) return LC_NOT_FOUND;
  free_tree_lists(node);
  return 0;
}

int libcommand_del_command_at_command(int mode, const char* words, libcommand_node* node) {
  if (words == nullptr || *words == '\0') return libcommand_del_command(mode, node);
  if (!valid_mode(mode)) return LC_ERR_MODE;
  libcommand_node* anchor = find_by_words(mode, words);
  if (anchor == nullptr) return LC_NOT_FOUND;
  return libcommand_del_command_at(mode, anchor, node);
}

// The result is a copy of the pointers, so registering or deleting commands does not disturb a
// caller that is looping over it.
std::vector<libcommand_node*> libcommand_mode_commands(int mode) {
  std::vector<libcommand_node*> out;
  if (!valid_mode(mode)) return out;
  for (libcommand_list* l = g_chain[mode]; l != nullptr; l = l->next) out.push_back(l->entry);
  return out;
}

std::vector<libcommand_node*> libcommand_children(const libcommand_node* node) {
  std::vector<libcommand_node*> out;
  if (node == nullptr) return out;
  for (libcommand_list* l = node->children; l != nullptr; l = l->next) out.push_back(l->entry);
  return out;
}

// ---------------------------------------------------------------------------------------------
// State.

int libcommand_initialize(int mode) {
  if (!valid_mode(mode)) return LC_ERR_MODE;
  // Has to come before the reset: clearing g first would lose the only pointer to the state chain
  // and the flag that tells whether history needs clearing.
  libcommand_deinitialize();
  g = Globals{};
  g.mode = mode;
  auto* s = static_cast<libcommand_state*>(std::calloc(1, sizeof(libcommand_state)));
  if (s == nullptr) return LC_ERR_NOMEM;
  s->mode = mode;
  g.state = s;
  return 0;
}

void libcommand_deinitialize() {
  // Server-mode records chain to the first one; free them all.
  libcommand_state* s = g.state;
  while (s != nullptr) {
    libcommand_state* parent = s->parent;
    std::free(s);
    s = parent;
  }
  g.state = nullptr;
  if (g.use_history != 0) clear_history();
  g.use_history = 0;
}

int libcommand_set_mode(int mode) {
  if (!valid_mode(mode)) return LC_ERR_MODE;
  g.mode = mode;
  return 0;
}
int libcommand_get_mode() { return g.mode; }
// Stores the pointer without freeing the previous record. To have both freed by
// libcommand_deinitialize, link the old one through parent; records must come from malloc or
// calloc, since they are released with free.
void libcommand_set_state(libcommand_state* state) { g.state = state; }
libcommand_state* libcommand_get_state() { return g.state; }
void libcommand_set_prompt(const char* prompt) {
  std::memset(g.prompt, 0, sizeof g.prompt);
  if (prompt != nullptr) std::strncpy(g.prompt, prompt, kLcPromptMax);
}
const char* libcommand_get_prompt() { return g.prompt; }
// Returns the stream just given, not the previous one. Null sends output to stdout again.
FILE* libcommand_setoutfd(FILE* out) {
  g.out = out;
  return out;
}
// The maximum is not applied here; add_line_to_history compares against it as lines come in.
void libcommand_use_history(int max) {
  using_history();
  g.use_history = 1;
  g.history_max = max;
}

// ---------------------------------------------------------------------------------------------
// Arguments.

int libcommand_match_arg(const libcommand_node* node, const char* text) {
  if (node == nullptr || text == nullptr || node->kind != LC_ARGUMENT) return LC_NO_MATCH;
  if (node->convert != nullptr) {
    if (node->arg_type == LC_STRING && std::strlen(text) > static_cast<size_t>(kLcMaxString)) return LC_NO_MATCH;
    char buf[kLcConvertBuffer];
    int32_t len = 0;
    const int r = run_converter(node, text, buf, &len);
    // Output wider than the slot counts as no match, so a word that matched is not cut short when
    // libcommand_update_arg copies it.
    if (static_cast<size_t>(len) > slot_width(node->arg_type)) return LC_NO_MATCH;
    OPENSSL_cleanse(buf, sizeof buf);
    return r;
  }
  // IPv4 is the one type without a converter that can answer partial; the others match fully or
  // not at all.
  if (node->arg_type == LC_IPV4) return match_ipv4(text);
  return convert_plain(node, text, nullptr) ? LC_MATCH_FULL : LC_NO_MATCH;
}

int libcommand_update_arg(const libcommand_node* node, const char* text, libcommand_args* v) {
  if (node == nullptr || text == nullptr || v == nullptr || node->slot < 0 || node->slot >= kLcSlots) {
    return LC_ERR_INVALID;
  }
  if (node->convert != nullptr) {
    char buf[kLcConvertBuffer];
    int32_t len = 0;
    // The converter has already run on this word while matching and runs again here, so converters
    // must give the same answer each time and have no side effects.
    run_converter(node, text, buf, &len);
    const size_t n = std::min(static_cast<size_t>(len), slot_width(node->arg_type));
    if (void* dst = slot_address(node, v)) std::memcpy(dst, buf, n);
    OPENSSL_cleanse(buf, sizeof buf);
  } else if (!convert_plain(node, text, v)) {
    return LC_ERR_INVALID;
  }
  // Marked last, so a word that fails plain conversion leaves the slot unset and the getters keep
  // answering that there is no value.
  v->set[node->slot] = 1;
  return 0;
}

libcommand_args* libcommand_alloc_args() {
  return static_cast<libcommand_args*>(std::calloc(1, sizeof(libcommand_args)));
}

void libcommand_free_args(libcommand_args* v) {
  if (v == nullptr) return;
  // The record may hold typed passwords.
  OPENSSL_cleanse(v, sizeof *v);
  std::free(v);
}

bool is_hidden_password_option_set(const char* text) {
  if (text == nullptr) return false;
  // The terminator is part of the comparison, so a longer word differs at the seventh byte. For
  // "-hp" the pointer stays on the terminator, which then differs from 's'. Differences are
  // collected instead of returning early, so the time does not show where the texts part.
  static const char kOption[7] = {'-', 'h', 'p', 's', 'w', 'd', '\0'};
  // Compare all 7 bytes whatever the text; a shorter text stops advancing at its terminator.
  unsigned diff = 0;
  const char* p = text;
  for (char c : kOption) {
    diff |= static_cast<unsigned>(static_cast<unsigned char>(*p) ^ static_cast<unsigned char>(c));
    if (*p != '\0') ++p;
  }
  return diff == 0;
}

namespace {

// Answers -1 for a slot that was never filled, which keeps a missing argument apart from a typed
// 0. A null out just asks whether the value is there.
template <typename T>
int get_value(const libcommand_args* v, int slot, const T* arr, T* out) {
  if (v == nullptr || slot < 0 || slot >= kLcSlots || v->set[slot] == 0) return -1;
  if (out != nullptr) *out = arr[slot];
  return 0;
}

}  // namespace

// The null check is repeated in these wrappers because v->u32 is formed before get_value could
// test v.
int libcommand_uint32val(const libcommand_args* v, int slot, uint32_t* out) {
  return v == nullptr ? -1 : get_value(v, slot, v->u32, out);
}
int libcommand_uint64val(const libcommand_args* v, int slot, uint64_t* out) {
  return v == nullptr ? -1 : get_value(v, slot, v->u64, out);
}
int libcommand_int32val(const libcommand_args* v, int slot, int32_t* out) {
  return v == nullptr ? -1 : get_value(v, slot, v->i32, out);
}
int libcommand_int64val(const libcommand_args* v, int slot, int64_t* out) {
  return v == nullptr ? -1 : get_value(v, slot, v->i64, out);
}
int libcommand_ipaddr(const libcommand_args* v, int slot, uint32_t* out) {
  return v == nullptr ? -1 : get_value(v, slot, v->ip, out);
}
int libcommand_rangeval(const libcommand_args* v, int slot, uint32_t* out) {
  return v == nullptr ? -1 : get_value(v, slot, v->range, out);
}
// Points into the record itself. The record is wiped and freed once execution returns, so an end
// action that needs the text later must copy it.
const char* libcommand_string(const libcommand_args* v, int slot) {
  if (v == nullptr || slot < 0 || slot >= kLcSlots || v->set[slot] == 0) return nullptr;
  return v->str[slot];
}
int libcommand_is_value_set(const libcommand_args* v, int slot) {
  if (v == nullptr || slot < 0 || slot >= kLcSlots) return 0;
  return v->set[slot];
}

// ---------------------------------------------------------------------------------------------
// Execution.

void libcommand_after_password_prompt() { g_after_password.store(true); }

int libcommand_execute_command(const char* line) {
  // Read and cleared in one step ahead of the early returns, so the flag covers exactly one line
  // even if that line fails.
  const bool after_password = g_after_password.exchange(false);
  std::unique_ptr<libcommand_args, ArgsDeleter> values(libcommand_alloc_args());
  if (!values) return LC_ERR_NOMEM;
  if (!valid_mode(g.mode) || g_chain[g.mode] == nullptr) return LC_ERR_MODE;
  if (line == nullptr) return LC_ERR_NULL;
  std::vector<std::string> tokens;
  if (const int rc = xstrtok(line, tokens); rc != LC_OK) {
    shell_error("Invalid command, command exceeds maximum length %d\n", kLcMaxTokenLen);
    return rc;
  }
  // The line after a password prompt may be the password itself, so it is kept out of the history.
  if (!after_password) add_line_to_history(line);
  FILE* out = out_stream();
  // An invalid line's words, unless the line may be a password: those are never shown.
  const auto invalid = [&](bool see_the, const std::string& shown) {
    if (after_password) {
      shell_error("Invalid command. Use 'help' to see the supported commands.\n");
    } else if (see_the) {
      shell_error("Invalid command \"%s\". Use 'help' to see the supported commands.\n", shown.c_str());
    } else {
      shell_error("Invalid command \"%s\". Use 'help' to see supported commands. \n", shown.c_str());
    }
  };

  int32_t positive = 1;
  size_t i = 0;
  // A leading "no" is not looked up: it sets positive to 0 for the end action and matching starts
  // at the second word. first remembers that start, so that messages do not look back past it.
  if (!tokens.empty() && tokens[0] == "no") {
    positive = 0;
    i = 1;
  }
  const size_t first = i;
  libcommand_list* list = g_chain[g.mode];
  // Declared outside the loop and set once, so a bad or missing later word still prints the usage
  // of the command that started the line.
  std::string usage_name;
  std::string candidates;
  // Words past the end of the line are empty.
  const auto token = [&](size_t k) -> const std::string& {
    static const std::string kEmpty;
    return k < tokens.size() ? tokens[k] : kEmpty;
  };
  for (; i < static_cast<size_t>(kLcMaxTokens); ++i) {
    const std::string& t = token(i);
    std::vector<libcommand_node*> matches;
    if (!t.empty()) {
      for (libcommand_list* e = list; e != nullptr; e = e->next) {
        libcommand_node* n = e->entry;
        if (n->kind == LC_ARGUMENT) {
          const int r = libcommand_match_arg(n, t.c_str());
          if (r == LC_MATCH_PARTIAL || r == LC_MATCH_FULL) matches.push_back(n);
          continue;
        }
        // A prefix is enough: "listU" finds listUsers as long as nothing else in the list starts
        // that way.
        if (std::strncmp(t.c_str(), n->name, t.size()) != 0) continue;
        if (visibility(n) != LC_HIDDEN) matches.push_back(n);
        if (help_cmd_api(visible_usage_name(n), nullptr) != 0) {
          if (usage_name.empty()) usage_name = n->name;
          const size_t need = std::strlen(n->name) + (candidates.empty() ? 0 : 1);
          if (candidates.size() + need < static_cast<size_t>(kLcCandidateText)) {
            if (!candidates.empty()) candidates += '\n';
            candidates += n->name;
          }
        }
      }
    } else {
      // The line has ended here, and just an end node accepts that. If there is none, the command
      // is incomplete and falls to the error branch below.
      for (libcommand_list* e = list; e != nullptr; e = e->next) {
        if (e->entry->kind == LC_END) matches.push_back(e->entry);
      }
    }

    libcommand_node* chosen = nullptr;
    if (matches.size() > 1) {
      libcommand_node* fallback = nullptr;
      // Several candidates: an exact keyword or a fully matching non-string argument wins, the
      // first in list order. A string argument accepts almost anything, so it is a last resort.
      // With keywords "sync" and "syncUser", the word "sync" picks the first and "syn" is
      // ambiguous.
      for (libcommand_list* e = list; e != nullptr && chosen == nullptr; e = e->next) {
        libcommand_node* n = e->entry;
        if (n->kind == LC_ARGUMENT) {
          if (n->arg_type == LC_STRING) {
            fallback = n;
          } else if (libcommand_match_arg(n, t.c_str()) == LC_MATCH_FULL) {
            chosen = n;
          }
        } else if (t == n->name) {
          chosen = n;
        }
      }
      if (chosen == nullptr) chosen = fallback;
      if (chosen == nullptr) {
        if (after_password) {
          invalid(true, t);
        } else {
          shell_error("Ambiguous command: \"%s\"\nCommand could be either of the following\n%s\n", t.c_str(),
                      candidates.c_str());
        }
        return LC_ERR_AMBIGUOUS;
      }
    } else if (matches.size() == 1) {
      chosen = matches[0];
    } else {
      if (!usage_name.empty()) {
        char usage[kLcMaxString + 1] = {};
        help_cmd_api(usage_name.c_str(), usage);
        shell_error("Command Usage:\n%s\n", usage);
        return LC_ERR_USAGE;
      }
      // An empty word has nothing to show, so the word before it is named: an incomplete command
      // is reported by its last typed word.
      const std::string& shown = (t.empty() && i > first) ? token(i - 1) : t;
      invalid(true, shown);
      return LC_ERR_INVALID;
    }

    switch (chosen->kind) {
      case LC_ARGUMENT:
        // The string fallback is taken from the list without asking whether it matched, so the
        // word is tested once more before it is stored.
        if (libcommand_match_arg(chosen, t.c_str()) == LC_NO_MATCH) {
          const std::string& shown = i > first ? token(i - 1) : t;
          invalid(false, shown);
          return LC_ERR_INVALID;
        }
        libcommand_update_arg(chosen, t.c_str(), values.get());
        break;
      case LC_KEYWORD:
        break;
      case LC_END:
        values->positive = positive;
        return chosen->end_func != nullptr ? chosen->end_func(values.get()) : 0;
      default:
        shell_error("Unsupported Command\n");
        return LC_ERR_UNSUPPORTED;
    }

    list = chosen->children;
    // When the end node is the sole candidate, the action runs at once instead of waiting for
    // another round. Leftover words must therefore be refused here: "listUsers x" is an error,
    // while the empty word of "listUsers " is let through.
    if (list != nullptr && list->next == nullptr && list->entry->kind == LC_END) {
      if (i + 1 < tokens.size() && !tokens[i + 1].empty()) {
        shell_error("\"%s\" Invalid Command \n", tokens[i + 1].c_str());
        return LC_ERR_NULL;
      }
      values->positive = positive;
      const int rc = list->entry->end_func != nullptr ? list->entry->end_func(values.get()) : 0;
      std::fputc('\n', out);
      std::fputc('\n', stdout);
      return rc;
    }
  }
  // Reached when kLcMaxTokens words have been consumed without coming to an end node.
  invalid(true, token(kLcMaxTokens - 1));
  return LC_ERR_INVALID;
}

// ---------------------------------------------------------------------------------------------
// Completion.

std::vector<libcommand_node*> libcommand_describe_node(int mode, const char* line, int point,
                                                       std::vector<libcommand_node*>* partial, int* status) {
  // The answer comes in one of two ways. After a final space the return value holds the candidates
  // for the next word; while a word is still being typed the return value is empty, the status is
  // LC_PARTIAL and partial holds the nodes that fit so far.
  std::vector<libcommand_node*> none;
  std::vector<libcommand_node*> scratch;
  std::vector<libcommand_node*>& part = partial != nullptr ? *partial : scratch;
  int dummy = 0;
  int& st = status != nullptr ? *status : dummy;
  part.clear();
  st = LC_OK;
  if (!valid_mode(mode) || line == nullptr) {
    st = LC_ERR_MODE;
    return none;
  }
  // Just the text left of the cursor counts, and a negative cursor position is taken as 0.
  const std::string text(line, std::min(std::strlen(line), static_cast<size_t>(std::max(point, 0))));
  std::vector<std::string> tokens;
  if (xstrtok(text.c_str(), tokens) != LC_OK) {
    st = LC_ERR_INVALID;
    return none;
  }
  // The empty word after a final space is where the next word goes, not a word.
  const bool after_space = !tokens.empty() && tokens.back().empty();
  if (after_space) tokens.pop_back();
  size_t i = 0;
  if (!tokens.empty() && tokens[0] == "no") i = 1;
  if (i >= tokens.size()) {
    if (text.empty() || i > 0) return libcommand_mode_commands(mode);
    return none;  // a line of blanks
  }
  libcommand_list* list = g_chain[mode];
  for (; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    part.clear();
    for (libcommand_list* e = list; e != nullptr; e = e->next) {
      libcommand_node* n = e->entry;
      if (n->kind == LC_ARGUMENT) {
        const int r = libcommand_match_arg(n, t.c_str());
        if (r == LC_MATCH_PARTIAL || r == LC_MATCH_FULL) part.push_back(n);
      } else if (n->kind == LC_KEYWORD && std::strncmp(t.c_str(), n->name, t.size()) == 0) {
        const int v = visibility(n);
        // Typed-only commands are left out as well as hidden ones; execution drops hidden ones
        // alone, so a typed-only command runs but is not suggested.
        if (v != LC_TYPED_ONLY && v != LC_HIDDEN) part.push_back(n);
      }
    }
    const bool last = i + 1 == tokens.size();
    if (part.empty()) {
      st = LC_NOT_FOUND;
      return none;
    }
    libcommand_node* chosen = nullptr;
    if (part.size() > 1) {
      libcommand_node* fallback = nullptr;
      for (libcommand_node* n : part) {
        if (n->kind == LC_ARGUMENT) {
          if (n->arg_type == LC_STRING) {
            fallback = n;
          } else if (chosen == nullptr && libcommand_match_arg(n, t.c_str()) == LC_MATCH_FULL) {
            chosen = n;
          }
        } else if (chosen == nullptr && t == n->name) {
          chosen = n;
        }
      }
      if (chosen == nullptr) chosen = fallback;
      if (chosen == nullptr) {
        // part is kept on purpose: for "log" it holds both loginHSM and logoutHSM, which the
        // generator then offers. The ambiguity is an error once a space has closed the last word.
        st = (last && after_space) ? LC_ERR_AMBIGUOUS : LC_PARTIAL;
        return none;
      }
    } else {
      chosen = part[0];
    }
    if (last && !after_space) {
      st = LC_PARTIAL;
      return none;
    }
    if (chosen->kind == LC_ARGUMENT && libcommand_match_arg(chosen, t.c_str()) == LC_NO_MATCH) {
      st = LC_ERR_INVALID;
      return none;
    }
    list = chosen->children;
    // The word is finished, so its matches must not be left behind as offers for the next one.
    part.clear();
  }
  std::vector<libcommand_node*> out;
  for (libcommand_list* e = list; e != nullptr; e = e->next) out.push_back(e->entry);
  return out;
}

namespace {

// Survive between calls of the generator, which hands out one name per call.
std::vector<std::string> g_offers;
size_t g_offer_next = 0;

}  // namespace

// Follows the readline contract: state 0 starts a new completion and builds the offers, later
// calls return the next one, and null ends the list. Each name is a strdup copy because readline
// frees it. The text argument is unused, since the whole line up to the cursor decides what fits.
char* libcommand_command_generator(const char* /*text*/, int state) {
  if (state == 0) {
    g_offers.clear();
    g_offer_next = 0;
    std::vector<libcommand_node*> partial;
    int st = LC_OK;
    const char* buffer = rl_line_buffer != nullptr ? rl_line_buffer : "";
    const std::vector<libcommand_node*> found = libcommand_describe_node(g.mode, buffer, rl_point, &partial, &st);
    FILE* out = out_stream();
    if (st == LC_NOT_FOUND) {
      std::fprintf(out, "\n%% Unrecognized Command");
      return nullptr;
    }
    if (st == LC_ERR_INVALID) {
      std::fprintf(out, "\n%%Invalid Argument");
      return nullptr;
    }
    if (st == LC_ERR_AMBIGUOUS) {
      std::fprintf(out, "\n%% Ambiguous command");
      return nullptr;
    }
    const std::vector<libcommand_node*>& list = !found.empty() ? found : partial;
    if (list.size() == 1) {
      const libcommand_node* n = list[0];
      // A single offer would be typed into the line by readline, so a lone placeholder or
      // typed-only command is withheld; g_offers stays empty.
      if (n->kind == LC_END || n->kind == LC_ARGUMENT || (n->kind == LC_KEYWORD && visibility(n) == LC_TYPED_ONLY)) {
        return nullptr;
      }
    }
    for (const libcommand_node* n : list) g_offers.emplace_back(n->name);
  }
  if (g_offer_next >= g_offers.size()) return nullptr;
  return strdup(g_offers[g_offer_next++].c_str());
}

char** libcommand_completion_function(const char* text, int /*start*/, int /*end*/) {
  // Keeps readline from falling back to file name completion when there are no matches.
  rl_attempted_completion_over = 1;
  const char* typed = text != nullptr ? text : "";
  char** matches = rl_completion_matches(typed, libcommand_command_generator);
  // Placeholders ("<USER ID>", "<cr>") are shown, never typed into the line: when the common
  // start of the candidates is one, the word stays as typed.
  if (matches != nullptr && matches[0] != nullptr && matches[0][0] == '<' && matches[1] != nullptr &&
      matches[2] != nullptr) {
    // matches[0] is the text readline puts in place of the word, and readline frees it, so the
    // replacement has to be heap memory too. If the copy fails, the original stays in place.
    if (char* keep = strdup(typed)) {
      std::free(matches[0]);
      matches[0] = keep;
    }
  }
  if (matches == nullptr) {
    std::fputc('\n', out_stream());
    std::fputc('\n', stdout);
  }
  return matches;
}
