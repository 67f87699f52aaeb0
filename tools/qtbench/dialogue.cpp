// qtbench: the process-wide state of the runs and the dialogue's input from standard input.
#include <cctype>
#include <cstdio>
#include <string>

#include "qtbench.h"

namespace qtbench {

// Holds globals shared by start-up code and workers, and turns standard input into answers for the
// dialogue. At the end of input read_char and read_word throw InputEnded, so a prompt loop cannot
// spin on a closed stream. Each reader settles how much of the typed line the next one sees.
int dev_id = 0;
uint32_t session_handle = 0;
int8_t fipsState = 0;
std::atomic<int> global_shutdown{0};
uint8_t Msg[80];
uint64_t Public = 0, Private = 0, SymKey = 0;

// Dialogue input.
int read_char() {
  const int c = std::getchar();
  if (c == EOF) throw InputEnded{};
  return c;
}

namespace {
void drop_line() {
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
}
}  // namespace

int read_menu_char() {
  int c;
  do c = read_char();
  while (!std::isalnum(c));
  std::getchar();
  return c;
}

bool read_unsigned(unsigned& value) {
  int c;
  do c = read_char();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  if (!std::isdigit(c)) {
    if (c != '\n') drop_line();
    value = 0;
    return false;
  }
  unsigned long v = 0;
  while (std::isdigit(c)) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFul) v = 0xFFFFFFFFul;
    c = std::getchar();
  }
  // The character that ended the number goes back unless it is the newline: "12x" gives 12 and
  // leaves x for the next reader.
  if (c != EOF && c != '\n') std::ungetc(c, stdin);
  value = static_cast<unsigned>(v);
  return true;
}

std::string read_word() {
  char word[32] = {};
  const int n = std::scanf("%31s", word);
  if (n == EOF) throw InputEnded{};
  return n == 1 ? std::string(word) : std::string();
}

char read_yes_no(const char* question) {
  for (;;) {
    std::printf("%s", question);
    std::fflush(stdout);
    int c;
    do c = read_char();
    while (!std::isalnum(c));
    if (c != '\n') drop_line();
    if (c == 'y' || c == 'Y') return 'y';
    if (c == 'n' || c == 'N') return 'n';
  }
}

}  // namespace qtbench
