// Lines about refused application requests, bounded: a process that keeps sending what the daemon
// refuses costs a few lines per interval, not one per request.
//
// The first kFirstInFull refusals of each reason from one requesting process (or, when its
// process is not known, one connection) are logged in full with their cause; after that they are
// counted, and once per interval ("refusal_log_interval_ms") the count is logged as one line
// "N more requests refused: <reason>" at the level of the reason's line. The counts are written
// by the next refusal after the interval and by the daemon's periodic work, so none waits longer
// than an interval and a keep-alive period.
#pragma once

#include <cstdint>

namespace refusal_log {

inline constexpr int kFirstInFull = 3;
// Requesters followed at one time; those beyond share one count per reason.
inline constexpr int kRequesters = 256;

// The requester of the refusals the calling thread logs while this lives (set around the handling
// of one request): its connection and the process that holds it (0 when not known).
class requester {
 public:
  requester(uint64_t conn, int pid);
  ~requester();
  requester(const requester&) = delete;
  requester& operator=(const requester&) = delete;

 private:
  uint64_t conn_;
  int pid_;
};

// One refused request: logged at `level` as qyv_log would (the function named), or counted.
// `fmt` is the reason: a string literal, and the key of its count.
void refused(uint16_t level, const char* func, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Writes the counts whose interval has passed (the daemon's periodic work).
void flush();

// The interval of the counts, in milliseconds (1 or more; the configuration sets it).
void set_interval_ms(int ms);

// Forgets every requester and count (tests).
void reset();

}  // namespace refusal_log

// The level is checked before the call, as for DLOG_*: a refusal at a level not printed costs
// nothing more.
#define DLOG_REFUSED_AT(level, ...) \
  ((::log_level & (level)) != 0 ? ::refusal_log::refused((level), __func__, __VA_ARGS__) : void())
#define DLOG_REFUSED_ERR(...) DLOG_REFUSED_AT(QYV_LOG_ERR, __VA_ARGS__)
#define DLOG_REFUSED_INF(...) DLOG_REFUSED_AT(QYV_LOG_INF, __VA_ARGS__)
