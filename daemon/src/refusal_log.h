// What the daemon logs at ERROR and INFO (the levels it ships with) is its own events: its start
// and stop, its configuration, its server connections changing state, the cluster logged in or
// logged out. A line that a peer's request or connection causes is a debug line, or it goes
// through this bounded log under the requester that caused it: a refusal as DLOG_REFUSED_*, a
// state change of the daemon's that a request causes (the cluster logged in or out by it, the
// server connections restarted after its last log-out) as DLOG_CAUSED_INF or inside a caused_by,
// first lines in full and then counted, as refusals are. An accepted request writes nothing at
// INFO; debug lines (a diagnostic level) are per request and not bounded.
//
// Lines about refused application requests, bounded: a process that keeps sending what the daemon
// refuses costs a few lines per interval, not one per request, and an account (the unit of
// isolation between local users) a bounded number of lines per interval however many processes
// it makes.
//
// Every requester (a process; the account of connections whose process is not known; a
// connection while neither is known) belongs to an account: the process's owner where it is
// known, else the one account of requesters whose owner is not known. A refusal is logged in full
// with its cause while both the requester's first kFirstInFull of that reason and its account's
// kAccountInFull lines of that reason for this interval ("refusal_log_interval_ms") allow. Every
// other refusal is counted for its account, and once per interval the account's count of each
// reason is logged as one line "N more requests refused: <reason>" at the level of the reason's
// line, so processes made one after another share their account's lines and count. The counts are
// written by the next refusal after the interval and by the daemon's periodic work, which runs
// when the first of them is due (next_due_us), so none waits much past its interval's end.
//
// At most kRequesters requesters are followed. A requester's reason quiet for an interval is
// forgotten, and a requester with no reason left goes. A requester whose last connection closes
// goes at once when its process has ended; else it keeps its counts and is the first to give its
// place to a new requester of its own account. A new requester finding every place held by
// others (of other accounts, or of its account with connections open) is counted as its account
// is, with full lines while its account's allow: one account that fills the table hides nothing
// of another's, nor takes a running process's counts away. At most kAccounts accounts are
// followed, far more than a host has local accounts that refuse; when a new one comes the account
// refused least recently among those quiet (every interval of theirs has ended since their last
// refusal) gives its place up, else the new one shares the one count of the accounts past the
// bound. A place is given up only once its intervals have ended, so an account's lines of a
// reason in any span of one interval are those of at most two intervals of its, one place's or
// the next's: at most 2 * (kAccountInFull + 1) lines, and those of all accounts together at most
// (kAccounts + 1) times that per reason (the accounts followed and the shared count), however
// accounts come and go. A process is known by its id and start time, so a new process that
// reuses an id is a new requester.
//
// With debug lines on, the end of an account's interval of a reason ("Refusal interval ended: ")
// and an account forgotten after a quiet interval ("Refusal counts forgotten: ") are traced, so
// that what depends on intervals can be followed without a clock.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

#include "qyvd/daemon_log.h"

namespace refusal_log {

inline constexpr int kFirstInFull = 3;
// Lines in full of one reason per account and interval: four processes' first lines.
inline constexpr int kAccountInFull = 4 * kFirstInFull;
// Requesters followed at one time; those beyond are counted as their accounts are.
inline constexpr int kRequesters = 256;
// Accounts followed at one time; those beyond share one count per reason.
inline constexpr int kAccounts = 1024;

// Whom refusals are counted for, and the account it belongs to.
struct requester_key {
  enum class kind : uint8_t { shared, process, user, connection };
  // The account of requesters whose owner is not known.
  static constexpr uint64_t kNoAccount = ~uint64_t{0};
  kind of = kind::shared;
  uint64_t id = 0;                // the process id, the account or the connection
  uint64_t start = 0;             // a process's start time
  uint64_t account = kNoAccount;  // the owner's uid
  auto operator<=>(const requester_key&) const = default;

  // A process of the account `uid`.
  static requester_key process(int pid, uint64_t start_time, uint32_t uid) {
    return {kind::process, static_cast<uint64_t>(pid), start_time, uid};
  }
  // A process whose owner is not known: counted with every other such requester's account.
  static requester_key process(int pid, uint64_t start_time) {
    return {kind::process, static_cast<uint64_t>(pid), start_time, kNoAccount};
  }
  static requester_key user(uint32_t uid) { return {kind::user, uid, 0, uid}; }
  static requester_key connection(uint64_t conn) { return {kind::connection, conn, 0, kNoAccount}; }
};

// A requester_key in a record that is cleared with memset (trivially constructible).
struct requester_raw {
  requester_key::kind of;
  uint64_t id;
  uint64_t start;
  uint64_t account;
  static requester_raw from(const requester_key& k) { return {k.of, k.id, k.start, k.account}; }
  requester_key key() const {
    requester_key k;
    k.of = of;
    k.id = id;
    k.start = start;
    k.account = account;
    return k;
  }
};

// The requester of the refusals the calling thread logs while this lives (set around the handling
// of one request or connection).
class requester {
 public:
  explicit requester(const requester_key& who);
  ~requester();
  requester(const requester&) = delete;
  requester& operator=(const requester&) = delete;

 private:
  requester_key prev_;
};

// One refused request: logged at `level` as qyv_log would (the function named), or counted.
// `fmt` is the reason: a string literal, and the key of its count.
void refused(uint16_t level, const char* func, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// A line that a request caused (a state change of the daemon's, not a refusal): bounded as a
// refusal is, in the same tables, its count line "N more times caused by requests: <line>".
void caused(uint16_t level, const char* func, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// While this lives, the information lines the calling thread writes (DLOG_INF, also below other
// code) are lines that `who` caused, bounded as caused() is: the set-up of server connections
// that a request restarted, say.
class caused_by {
 public:
  explicit caused_by(const requester_key& who);
  ~caused_by();
  caused_by(const caused_by&) = delete;
  caused_by& operator=(const caused_by&) = delete;

 private:
  requester who_;
  qyv_log_diverter prev_;
};

// The requester has no connection open any more: it is forgotten when its process has ended
// (`ended`; its account keeps what it counted); else it keeps its counts (a process that connects
// again is still counted) but is the first to give its place to a new requester of its account.
void requester_closed(const requester_key& who, bool ended);

// The requester of the refusals the calling thread logs now.
requester_key current();

// Whether the calling thread handles a requester's work now (a failure there is that requester's
// refusal); else it does the daemon's own (its own requests to a server, say).
inline bool for_a_requester() { return current().of != requester_key::kind::shared; }

// Writes the counts whose interval has passed and forgets what is quiet (the daemon's periodic
// work).
void flush();

// Microseconds until flush() may have something to write or forget, -1 when nothing is followed
// (the periodic work runs by then).
long next_due_us();

// While this lives, the lines the calling thread writes with DLOG_INF_OR_REFUSED follow from a
// refusal (a failed log-in undoing the servers' state, say) and are bounded as refusals are.
class consequence {
 public:
  consequence();
  ~consequence();
  consequence(const consequence&) = delete;
  consequence& operator=(const consequence&) = delete;

 private:
  bool prev_;
};
bool in_consequence();

// The interval of the counts, in milliseconds (1 or more; the configuration sets it).
void set_interval_ms(int ms);

// Requesters followed now (tests).
size_t requesters_followed();

// Accounts followed now, not counting the shared count of those past the bound (tests).
size_t accounts_followed();

// Forgets every requester and count (tests).
void reset();

}  // namespace refusal_log

// The level is checked before the call, as for DLOG_*: a refusal at a level not printed costs
// nothing more.
#define DLOG_REFUSED_AT(level, ...) \
  ((::log_level & (level)) != 0 ? ::refusal_log::refused((level), __func__, __VA_ARGS__) : void())
#define DLOG_REFUSED_ERR(...) DLOG_REFUSED_AT(QYV_LOG_ERR, __VA_ARGS__)
#define DLOG_REFUSED_INF(...) DLOG_REFUSED_AT(QYV_LOG_INF, __VA_ARGS__)
// An information line that a request caused (see caused()).
#define DLOG_CAUSED_INF(...) \
  ((::log_level & QYV_LOG_INF) != 0 ? ::refusal_log::caused(QYV_LOG_INF, __func__, __VA_ARGS__) : void())
// An information line that is a refusal's while a consequence of one lives on this thread.
#define DLOG_INF_OR_REFUSED(...) \
  (::refusal_log::in_consequence() ? DLOG_REFUSED_INF(__VA_ARGS__) : DLOG_INF(__VA_ARGS__))
