#include "qyvd/daemon_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

volatile uint16_t log_level = 7;

namespace {
std::mutex g_writer_lock;
qyv_log_writer g_writer = nullptr;
void* g_writer_ctx = nullptr;
}  // namespace

char* get_formatted_time(char* buffer) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  time_t now = time(nullptr);
  struct tm tmv;
  if (now == static_cast<time_t>(-1) || gmtime_r(&now, &tmv) == nullptr) return buffer;
  if (strftime(buffer, 32, "%Y-%m-%dT%H:%M:%SZ", &tmv) == 0) buffer[0] = '\0';
  return buffer;
}

int print_local_time(char* buffer) {
  if (buffer == nullptr) return -1;
  time_t now = time(nullptr);
  struct tm tmv;
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &tmv) == nullptr) return -1;
  if (strftime(buffer, 32, "%Y-%m-%dT%H:%M:%S", &tmv) == 0) return -1;
  return 0;
}

void one_line(char* text) {
  // Every record is one line that begins with its time, tag, level and function. The line breaks
  // that end the text go (the blanks before them stay: they belong to the text); one inside the
  // text, with the blanks around it, becomes one blank; those before the text go with their blanks.
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  size_t out = 0;
  bool gap = false;
  for (size_t in = 0; in < len; ++in) {
    const char c = text[in];
    if (c == '\n' || c == '\r') {
      while (out > 0 && (text[out - 1] == ' ' || text[out - 1] == '\t')) --out;
      gap = true;
      continue;
    }
    if (gap) {
      if (c == ' ' || c == '\t') continue;
      if (out > 0) text[out++] = ' ';
      gap = false;
    }
    text[out++] = c;
  }
  text[out] = '\0';
}

void qyv_log_set_writer(qyv_log_writer writer, void* ctx) {
  std::lock_guard<std::mutex> g(g_writer_lock);
  g_writer = writer;
  g_writer_ctx = ctx;
}

thread_local qyv_log_diverter qyv_log_divert = nullptr;

void qyv_log(uint16_t level, const char* func, const char* fmt, ...) {
  if ((log_level & level) == 0) return;
  if (level == QYV_LOG_INF && qyv_log_divert != nullptr) {
    const qyv_log_diverter to = qyv_log_divert;
    qyv_log_divert = nullptr;
    va_list ap;
    va_start(ap, fmt);
    to(level, func, fmt, ap);
    va_end(ap);
    qyv_log_divert = to;
    return;
  }
  const char* word = level == QYV_LOG_ERR ? "ERR" : level == QYV_LOG_INF ? "INF" : "DBG";
  char ts[32];
  get_formatted_time(ts);
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  one_line(text);
  char line[2200];
  snprintf(line, sizeof line, "%s brennmoorValex %s: %s: %s\n", ts, word, func, text);
  std::lock_guard<std::mutex> g(g_writer_lock);
  if (g_writer != nullptr) {
    g_writer(line, g_writer_ctx);
  } else {
    fputs(line, stderr);
  }
}
