#include "refusal_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qyvd/daemon_log.h"

namespace refusal_log {

namespace {

using clock = std::chrono::steady_clock;

thread_local requester_key t_who{};

// The shared count of the accounts past the bound (no uid is this large).
constexpr uint64_t kPastBound = requester_key::kNoAccount - 1;

// One reason of one requester: its lines in full, and when it was last refused.
struct told {
  int logged = 0;
  clock::time_point last{};
};

// One requester's reasons, by reason (the format's address: a literal per call site).
struct followed {
  std::map<const char*, told> reasons;
  clock::time_point last{};  // its last refusal
  bool closed = false;       // no connection of it is open
};

// One reason of one account: its lines in full in this interval and what it counted since.
struct count {
  int logged = 0;        // lines written in full since `since`
  uint64_t pending = 0;  // refusals counted since the last count line
  uint16_t level = QYV_LOG_ERR;
  bool refusal = true;  // else a line a request caused (a state change of the daemon's)
  const char* func = "";
  std::string text;  // the last counted refusal's text, one line
  clock::time_point since{};  // the start of this interval
};

struct account {
  std::map<const char*, count> reasons;
  clock::time_point last{};  // its last refusal
};

// A debug trace of the interval work: an account's interval of a reason ended, or the account
// was forgotten.
struct trace {
  uint64_t account = 0;
  bool forgotten = false;
  int logged = 0;
  uint64_t counted = 0;
};

// What the interval work found due.
struct due_lines {
  std::vector<count> counts;
  std::vector<trace> traces;
};

std::mutex g_lock;
std::map<requester_key, followed> g_table;  // the requesters followed
std::map<uint64_t, account> g_accounts;     // the accounts followed, and the one past the bound
std::atomic<int> g_interval_ms{60000};
// No entry can be due before this (an entry made or refused later is due later still); the walk
// over the tables waits for it.
clock::time_point g_next_due = clock::time_point::max();

// While this lives the thread's lines are written, not diverted to the bound again: the refusal
// log writes its own lines under its lock.
class undiverted {
 public:
  undiverted() : prev_(qyv_log_divert) { qyv_log_divert = nullptr; }
  ~undiverted() { qyv_log_divert = prev_; }
  undiverted(const undiverted&) = delete;
  undiverted& operator=(const undiverted&) = delete;

 private:
  qyv_log_diverter prev_;
};

clock::duration interval() { return std::chrono::milliseconds(g_interval_ms.load(std::memory_order_relaxed)); }

void write_count(const count& c) {
  if (c.refusal)
    qyv_log(c.level, c.func, "%llu more requests refused: %s", static_cast<unsigned long long>(c.pending),
            c.text.c_str());
  else
    qyv_log(c.level, c.func, "%llu more times caused by requests: %s", static_cast<unsigned long long>(c.pending),
            c.text.c_str());
}

void write_due(const due_lines& due) {
  for (const count& c : due.counts) write_count(c);
  // The reason is not named: a trace holds no refused request's text.
  for (const trace& t : due.traces) {
    if (t.forgotten)
      DLOG_DBG("Refusal counts forgotten: account %llu quiet for an interval\n", static_cast<unsigned long long>(t.account));
    else
      DLOG_DBG("Refusal interval ended: account %llu, %d in full, %llu counted\n",
               static_cast<unsigned long long>(t.account), t.logged, static_cast<unsigned long long>(t.counted));
  }
}

// The counts of `a` not written yet, taken out.
void take_pending(account& a, due_lines& due) {
  for (auto& [reason, c] : a.reasons) {
    if (c.pending == 0) continue;
    due.counts.push_back(c);
    c.pending = 0;
  }
}

// The counts due, taken out under the lock and written after it. A requester's reason quiet for
// an interval is forgotten (its next refusal may be told in full again), and a requester with no
// reason left goes; an account's interval that has passed writes its counts and starts another,
// and an account's reason that had nothing in a whole interval is forgotten, then the account
// with no reason left. The tables are walked only once something may be due.
void take_due(clock::time_point now, due_lines& due) {
  if (now < g_next_due) return;
  const clock::duration every = interval();
  clock::time_point next = clock::time_point::max();
  for (auto it = g_table.begin(); it != g_table.end();) {
    auto& reasons = it->second.reasons;
    for (auto r = reasons.begin(); r != reasons.end();) {
      if (now - r->second.last >= every) {
        r = reasons.erase(r);
      } else {
        next = std::min(next, r->second.last + every);
        ++r;
      }
    }
    if (reasons.empty())
      it = g_table.erase(it);
    else
      ++it;
  }
  for (auto it = g_accounts.begin(); it != g_accounts.end();) {
    auto& reasons = it->second.reasons;
    for (auto r = reasons.begin(); r != reasons.end();) {
      count& c = r->second;
      if (now - c.since < every) {
        next = std::min(next, c.since + every);
        ++r;
      } else if (c.logged == 0 && c.pending == 0) {
        r = reasons.erase(r);
      } else {
        due.traces.push_back({it->first, false, c.logged, c.pending});
        if (c.pending > 0) due.counts.push_back(c);
        c.pending = 0;
        c.logged = 0;
        c.since = now;
        next = std::min(next, now + every);
        ++r;
      }
    }
    if (reasons.empty()) {
      due.traces.push_back({it->first, true, 0, 0});
      it = g_accounts.erase(it);
    } else {
      ++it;
    }
  }
  g_next_due = next;
}

size_t accounts_now() { return g_accounts.size() - (g_accounts.contains(kPastBound) ? 1 : 0); }

// Nothing of `a` was refused in its intervals now running: each has ended since its last refusal.
bool quiet(const account& a) {
  for (const auto& [reason, c] : a.reasons)
    if (c.logged != 0 || c.pending != 0) return false;
  return true;
}

// The entry of the account `uid`: its own while there is a place (the account refused least
// recently gives its place up once quiet, every interval of its ended since its last refusal, so
// that its lines of an interval are those of one place), else the one of the accounts past the
// bound.
account& account_of(uint64_t uid, due_lines& due) {
  if (auto it = g_accounts.find(uid); it != g_accounts.end()) return it->second;
  if (accounts_now() >= static_cast<size_t>(kAccounts)) {
    auto oldest = g_accounts.end();
    for (auto it = g_accounts.begin(); it != g_accounts.end(); ++it)
      if (it->first != kPastBound && quiet(it->second) &&
          (oldest == g_accounts.end() || it->second.last < oldest->second.last))
        oldest = it;
    if (oldest == g_accounts.end()) return g_accounts[kPastBound];
    take_pending(oldest->second, due);
    g_accounts.erase(oldest);
  }
  return g_accounts[uid];
}

// The entry of `who`: its own while there is a place (a closed requester of its account gives
// its place up, the one quiet longest first), else none: it is counted as its account is.
followed* requester_of(const requester_key& who) {
  if (who.of == requester_key::kind::shared) return nullptr;
  if (auto it = g_table.find(who); it != g_table.end()) return &it->second;
  if (g_table.size() >= static_cast<size_t>(kRequesters)) {
    auto oldest = g_table.end();
    for (auto it = g_table.begin(); it != g_table.end(); ++it)
      if (it->second.closed && it->first.account == who.account &&
          (oldest == g_table.end() || it->second.last < oldest->second.last))
        oldest = it;
    if (oldest == g_table.end()) return nullptr;
    g_table.erase(oldest);
  }
  return &g_table[who];
}

}  // namespace

requester::requester(const requester_key& who) : prev_(t_who) { t_who = who; }

requester::~requester() { t_who = prev_; }

namespace {

// One line of the requester's, bounded: a refusal or a line a request caused.
__attribute__((format(printf, 4, 0))) void bounded(bool refusal, uint16_t level, const char* func, const char* fmt,
                                                  va_list ap) {
  const undiverted plain;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  one_line(text);
  const clock::time_point now = clock::now();
  bool in_full = false;
  due_lines due;
  try {
    std::lock_guard<std::mutex> g(g_lock);
    take_due(now, due);
    account& a = account_of(t_who.account, due);
    a.last = now;
    auto [it, added] = a.reasons.try_emplace(fmt);
    count& c = it->second;
    if (added) c.since = now;
    // Every entry refused now is due an interval from now at the earliest.
    g_next_due = std::min(g_next_due, now + interval());
    c.level = level;
    c.refusal = refusal;
    c.func = func;
    followed* f = requester_of(t_who);
    told* mine = nullptr;
    if (f != nullptr) {
      f->last = now;
      f->closed = false;
      mine = &f->reasons[fmt];
      mine->last = now;
    }
    if ((mine == nullptr || mine->logged < kFirstInFull) && c.logged < kAccountInFull) {
      if (mine != nullptr) ++mine->logged;
      ++c.logged;
      in_full = true;
    } else {
      c.text = text;
      ++c.pending;
    }
    // Written under the lock, so that the lines of an interval come before the trace of its end
    // and those of the next after it. They are few: bounded per interval, and a refusal only
    // counted writes none.
    write_due(due);
    if (in_full) qyv_log(level, func, "%s", text);
    return;
  } catch (const std::bad_alloc&) {
    // No room to count it: told in full, as a line without the bound would be.
    in_full = true;
  }
  write_due(due);
  if (in_full) qyv_log(level, func, "%s", text);
}

}  // namespace

void refused(uint16_t level, const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bounded(true, level, func, fmt, ap);
  va_end(ap);
}

void caused(uint16_t level, const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bounded(false, level, func, fmt, ap);
  va_end(ap);
}

namespace {
__attribute__((format(printf, 3, 0))) void divert_caused(uint16_t level, const char* func, const char* fmt,
                                                         va_list ap) {
  bounded(false, level, func, fmt, ap);
}
}  // namespace

caused_by::caused_by(const requester_key& who) : who_(who), prev_(qyv_log_divert) { qyv_log_divert = &divert_caused; }

caused_by::~caused_by() { qyv_log_divert = prev_; }

void requester_closed(const requester_key& who, bool ended) {
  std::lock_guard<std::mutex> g(g_lock);
  if (auto it = g_table.find(who); it != g_table.end()) {
    if (ended)
      g_table.erase(it);
    else
      it->second.closed = true;
  }
}

requester_key current() { return t_who; }

void flush() {
  const undiverted plain;
  due_lines due;
  std::lock_guard<std::mutex> g(g_lock);
  take_due(clock::now(), due);
  write_due(due);
}

long next_due_us() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_next_due == clock::time_point::max()) return -1;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(g_next_due - clock::now()).count();
  return us > 0 ? static_cast<long>(us) : 0;
}

void set_interval_ms(int ms) {
  g_interval_ms.store(ms > 0 ? ms : 1, std::memory_order_relaxed);
  // A shorter interval may make entries due sooner than the walk expects.
  std::lock_guard<std::mutex> g(g_lock);
  g_next_due = clock::time_point{};
}

namespace {
thread_local bool t_consequence = false;
}  // namespace

consequence::consequence() : prev_(t_consequence) { t_consequence = true; }

consequence::~consequence() { t_consequence = prev_; }

bool in_consequence() { return t_consequence; }

size_t requesters_followed() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_table.size();
}

size_t accounts_followed() {
  std::lock_guard<std::mutex> g(g_lock);
  return accounts_now();
}

void reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_table.clear();
  g_accounts.clear();
  g_next_due = clock::time_point::max();
}

}  // namespace refusal_log
