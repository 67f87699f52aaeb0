// Daemon log lines: "<UTC time> brennmoorValex <LVL>: <function>: <text>", one line per record,
// on standard error.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

// Bit mask of the levels printed: 1 errors, 2 information, 4 debug. 7 until the configuration is read.
extern volatile uint16_t log_level;

constexpr uint16_t QYV_LOG_ERR = 1;
constexpr uint16_t QYV_LOG_INF = 2;
constexpr uint16_t QYV_LOG_DBG = 4;

// Formats the current UTC time as "%Y-%m-%dT%H:%M:%SZ" into a 32-byte buffer (empty on failure).
char* get_formatted_time(char* buffer);
// Local time as "%Y-%m-%dT%H:%M:%S" into a 32-byte buffer; 0, or -1 on failure.
int print_local_time(char* buffer);

void qyv_log(uint16_t level, const char* func, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Makes a record's text one line, in place: a line break inside it, with the blanks around it,
// becomes one blank; line breaks at its start (with the blanks after them) and at its end go.
void one_line(char* text);

// While set on a thread, that thread's information lines go to it instead (the daemon's bounded
// lines of a requester: what a request set going on that thread is counted for the requester).
// It is cleared while it runs, so the lines it writes itself are written.
typedef void (*qyv_log_diverter)(uint16_t level, const char* func, const char* fmt, va_list ap);
extern thread_local qyv_log_diverter qyv_log_divert;

// Redirects log lines (tests); a null writer restores standard error.
typedef void (*qyv_log_writer)(const char* line, void* ctx);
void qyv_log_set_writer(qyv_log_writer writer, void* ctx);

// The level is checked where the line is, before the call: a line of a level not printed costs a
// test and a branch, and its arguments are not evaluated.
#define QYV_LOG_AT(level, ...) ((::log_level & (level)) != 0 ? qyv_log((level), __func__, __VA_ARGS__) : void())
#define DLOG_ERR(...) QYV_LOG_AT(QYV_LOG_ERR, __VA_ARGS__)
#define DLOG_INF(...) QYV_LOG_AT(QYV_LOG_INF, __VA_ARGS__)
#define DLOG_DBG(...) QYV_LOG_AT(QYV_LOG_DBG, __VA_ARGS__)
