// The refusal log's tables of requesters and accounts: bounded whatever comes and goes, a process
// that has ended is forgotten with its last connection, one still running keeps its counts when it
// connects again (also while other accounts' processes come and go), a new process that reuses an
// id is told in full from its first refusal, and an account's lines in full of one reason are
// bounded per interval however many processes it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "qyvd/daemon_log.h"
#include "refusal_log.h"
#include "test_support.h"

namespace {

using refusal_log::kAccountInFull;
using refusal_log::kFirstInFull;
using refusal_log::kRequesters;
using refusal_log::requester_key;

struct Table {
  Table() {
    refusal_log::reset();
    // Longer than the test: no count line and no reason forgotten for being quiet.
    refusal_log::set_interval_ms(3600 * 1000);
  }
  ~Table() {
    refusal_log::reset();
    refusal_log::set_interval_ms(60000);
  }
  qyvtest::LogCapture log;

  // One refusal of `who` with the reason "Test refusal %d".
  void refuse(const requester_key& who, int n) {
    const refusal_log::requester scope(who);
    DLOG_REFUSED_ERR("Test refusal %d\n", n);
  }
  // Refusals told in full.
  size_t lines() {
    size_t n = 0;
    for (const std::string& l : log.lines())
      n += l.find("Test refusal") != std::string::npos && l.find("more requests refused") == std::string::npos;
    return n;
  }
  size_t count_lines() {
    size_t n = 0;
    for (const std::string& l : log.lines()) n += l.find("more requests refused") != std::string::npos;
    return n;
  }
  // Ends the interval: a short one, and the periodic work until a count line is written (bounded).
  bool interval_ends() {
    const size_t before = count_lines();
    refusal_log::set_interval_ms(1);
    for (int i = 0; i < 2000 && count_lines() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      refusal_log::flush();
    }
    refusal_log::set_interval_ms(3600 * 1000);
    return count_lines() > before;
  }
};

requester_key process(int pid, uint64_t start, uint32_t uid) { return requester_key::process(pid, start, uid); }

// Many short-lived processes, each of its own account, each refused once and gone (ended, or
// closed and still running): the tables never follow more than their bounds, and every new
// process's first refusal is told in full. A process that ended is forgotten at its close.
TEST(DaemonRefusalLog, TheTableStaysBoundedAfterManyShortLivedProcesses) {
  Table t;
  constexpr int kProcesses = 4 * kRequesters + 7;
  size_t most = 0, most_accounts = 0;
  for (int i = 0; i < kProcesses; ++i) {
    const requester_key who = process(1000 + i, 500 + static_cast<uint64_t>(i), 2000 + static_cast<uint32_t>(i));
    t.refuse(who, i);
    refusal_log::requester_closed(who, /*ended=*/i % 3 == 0);
    most = std::max(most, refusal_log::requesters_followed());
    most_accounts = std::max(most_accounts, refusal_log::accounts_followed());
  }
  EXPECT_LE(most, static_cast<size_t>(kRequesters));
  EXPECT_LE(most_accounts, static_cast<size_t>(refusal_log::kAccounts));
  EXPECT_EQ(t.lines(), static_cast<size_t>(kProcesses)) << "a new process's first refusal was only counted";
  // Once their ends are seen, none is followed any more.
  for (int i = 0; i < kProcesses; ++i)
    refusal_log::requester_closed(process(1000 + i, 500 + static_cast<uint64_t>(i), 2000 + static_cast<uint32_t>(i)),
                                  true);
  EXPECT_EQ(refusal_log::requesters_followed(), 0u);
}

// A process id reused by a new process: the new one's first refusals are told in full. The old
// process, still running, that closes its connections and connects again is not told in full
// again (its counts stay), so reconnecting does not renew its lines. What they counted is their
// account's, written once at the interval's end, not at a process's end.
TEST(DaemonRefusalLog, APidReusedGetsItsFullLinesAReconnectingProcessDoesNot) {
  Table t;
  const requester_key old_process = process(4242, 100, 1000);
  for (int i = 0; i < 10; ++i) t.refuse(old_process, i);
  EXPECT_EQ(t.lines(), static_cast<size_t>(kFirstInFull));
  for (int round = 0; round < 20; ++round) {
    refusal_log::requester_closed(old_process, /*ended=*/false);
    t.refuse(old_process, round);
  }
  EXPECT_EQ(t.lines(), static_cast<size_t>(kFirstInFull)) << "reconnecting renewed the lines";
  refusal_log::requester_closed(old_process, /*ended=*/true);
  EXPECT_EQ(t.count_lines(), 0u) << "a process's end wrote its account's count: " << t.log.all();
  const requester_key new_process = process(4242, 200, 1000);
  for (int i = 0; i < 10; ++i) t.refuse(new_process, i);
  EXPECT_EQ(t.lines(), static_cast<size_t>(2 * kFirstInFull));
  // Also while the old one has not been forgotten (its end not seen yet): the start time tells
  // them apart.
  const requester_key third = process(4242, 300, 1000);
  for (int i = 0; i < 10; ++i) t.refuse(third, i);
  EXPECT_EQ(t.lines(), static_cast<size_t>(3 * kFirstInFull));
  ASSERT_TRUE(t.interval_ends()) << t.log.all();
  EXPECT_EQ(t.count_lines(), 1u) << t.log.all();
  EXPECT_TRUE(t.log.contains("41 more requests refused: Test refusal 9")) << t.log.all();
}

// One account's processes with connections open hold every place: new processes of that account
// are counted as their account is, and another account's new processes are still told in full
// up to that account's lines.
TEST(DaemonRefusalLog, OneAccountHoldingEveryPlaceHidesNothingOfAnother) {
  Table t;
  for (int i = 0; i < kRequesters; ++i) t.refuse(process(1 + i, 1, 1000), i);
  ASSERT_EQ(refusal_log::requesters_followed(), static_cast<size_t>(kRequesters));
  EXPECT_EQ(t.lines(), static_cast<size_t>(kAccountInFull));
  for (int i = 0; i < 1000; ++i) t.refuse(process(5000 + i, 1, 1000), i);
  EXPECT_EQ(refusal_log::requesters_followed(), static_cast<size_t>(kRequesters));
  EXPECT_EQ(t.lines(), static_cast<size_t>(kAccountInFull));
  // Another account: its first refusal, and its account's lines, are told in full.
  t.refuse(process(9000, 1, 1001), 0);
  EXPECT_EQ(t.lines(), static_cast<size_t>(kAccountInFull + 1)) << "another account's first refusal was hidden";
  for (int i = 0; i < 100; ++i) t.refuse(process(9001 + i, 1, 1001), i);
  EXPECT_EQ(t.lines(), static_cast<size_t>(2 * kAccountInFull));
  EXPECT_EQ(refusal_log::requesters_followed(), static_cast<size_t>(kRequesters));
}

// Every place of the account table held by accounts refused in their running intervals (their
// processes' connections open): new accounts share the one count of the accounts past the bound,
// its lines in full and then counted, so the log stays bounded. Once those intervals have ended
// with nothing refused since, the account refused least recently gives its place up, and a new
// account's first refusal is told in full.
TEST(DaemonRefusalLog, ANewAccountIsToldInFullOnceTheAccountsHoldingTheTableAreQuiet) {
  Table t;
  constexpr int kAccounts = refusal_log::kAccounts;
  for (int i = 0; i < kAccounts; ++i) t.refuse(process(1 + i, 1, 3000 + static_cast<uint32_t>(i)), i);
  ASSERT_EQ(refusal_log::accounts_followed(), static_cast<size_t>(kAccounts));
  ASSERT_EQ(t.lines(), static_cast<size_t>(kAccounts));
  for (int i = 0; i <= kAccountInFull; ++i) t.refuse(process(20000 + i, 1, 9000 + static_cast<uint32_t>(i)), i);
  EXPECT_EQ(refusal_log::accounts_followed(), static_cast<size_t>(kAccounts));
  EXPECT_EQ(t.lines(), static_cast<size_t>(kAccounts + kAccountInFull)) << "the shared count's bound did not hold";
  ASSERT_TRUE(t.interval_ends());
  // More new accounts than the shared count tells in full: each takes a quiet account's place.
  for (int i = 0; i <= kAccountInFull; ++i) t.refuse(process(30000 + i, 1, 9500 + static_cast<uint32_t>(i)), i);
  EXPECT_EQ(t.lines(), static_cast<size_t>(kAccounts + 2 * kAccountInFull + 1))
      << "a new account's first refusal was hidden";
  EXPECT_LE(refusal_log::accounts_followed(), static_cast<size_t>(kAccounts));
}

// A process that closed its connections and runs on keeps its counts while another account's
// processes come, close and run on, however many: they take only each other's places.
TEST(DaemonRefusalLog, ARunningProcessKeepsItsCountsWhileAnotherAccountsProcessesComeAndGo) {
  Table t;
  const requester_key p = process(77, 7, 1000);
  for (int i = 0; i < 5; ++i) t.refuse(p, i);
  refusal_log::requester_closed(p, /*ended=*/false);
  ASSERT_EQ(t.lines(), static_cast<size_t>(kFirstInFull));
  for (int i = 0; i < 2 * kRequesters; ++i) {
    const requester_key other = process(10000 + i, 1, 1001);
    t.refuse(other, i);
    refusal_log::requester_closed(other, /*ended=*/false);
  }
  EXPECT_LE(refusal_log::requesters_followed(), static_cast<size_t>(kRequesters));
  const size_t before = t.lines();
  EXPECT_EQ(before, static_cast<size_t>(kFirstInFull + kAccountInFull));
  for (int i = 0; i < 3; ++i) t.refuse(p, 20 + i);
  EXPECT_EQ(t.lines(), before) << "the running process's refusals after reconnecting told in full again";
}

// The account's lines of one reason per interval: processes made one after another (each
// refused `each` times and ended) are told in full up to the account's bound, the rest is one
// count line for the account at the interval's end, and the next interval tells in full again.
// Another reason and another account have their own lines.
struct Budget {
  int processes;
  int each;
};
class DaemonRefusalAccount : public ::testing::TestWithParam<Budget> {};

TEST_P(DaemonRefusalAccount, ProcessesOneAfterAnotherShareTheirAccountsLines) {
  const Budget b = GetParam();
  Table t;
  const auto full = static_cast<size_t>(std::min(b.processes * std::min(b.each, kFirstInFull), kAccountInFull));
  for (int i = 0; i < b.processes; ++i) {
    const requester_key who = process(100 + i, 1, 1000);
    for (int n = 0; n < b.each; ++n) t.refuse(who, n);
    refusal_log::requester_closed(who, /*ended=*/true);
  }
  EXPECT_EQ(t.lines(), full);
  EXPECT_EQ(t.count_lines(), 0u) << t.log.all();
  // Another reason of the same account, and the same reason of another account: lines of their own.
  {
    const refusal_log::requester scope(process(50000, 1, 1000));
    DLOG_REFUSED_ERR("Other refusal %d\n", 1);
  }
  t.refuse(process(50001, 1, 1001), 1);
  EXPECT_TRUE(t.log.contains("Other refusal 1")) << t.log.all();
  EXPECT_EQ(t.lines(), full + 1);
  const auto counted = static_cast<size_t>(b.processes * b.each) - full;
  if (counted > 0) {
    ASSERT_TRUE(t.interval_ends()) << t.log.all();
    EXPECT_EQ(t.count_lines(), 1u) << t.log.all();
    EXPECT_TRUE(t.log.contains(std::to_string(counted) + " more requests refused: Test refusal " +
                               std::to_string(b.each - 1)))
        << t.log.all();
  }
  // A new interval: a new process of the account is told in full again.
  refusal_log::set_interval_ms(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  refusal_log::flush();
  refusal_log::set_interval_ms(3600 * 1000);
  const size_t before = t.lines();
  for (int n = 0; n < 5; ++n) t.refuse(process(60000, 1, 1000), n);
  EXPECT_EQ(t.lines(), before + kFirstInFull);
}

const Budget kBudgets[] = {{1, 10}, {4, 3}, {4, 5}, {10, 3}, {100, 3}, {300, 1}};
INSTANTIATE_TEST_SUITE_P(Bounds, DaemonRefusalAccount, ::testing::ValuesIn(kBudgets),
                         [](const ::testing::TestParamInfo<Budget>& i) {
                           return std::to_string(i.param.processes) + "x" + std::to_string(i.param.each);
                         });

}  // namespace

// Lines a request caused (a state change of the daemon's) are bounded as refusals are: a
// requester's first ones in full, then counted as "N more times caused by requests: ", also the
// information lines other code writes while a caused_by lives on the thread (what the request
// set going). Error and debug lines there, and lines after it, are written as they are; a refusal
// written inside it (the refusal log's own lines) does not go round the bound again.
TEST(DaemonRefusalLog, LinesARequestCausedAreBoundedAsRefusalsAre) {
  Table t;
  const requester_key who = process(4100, 7, 4100);
  auto count_of = [&](const std::string& what, bool counted) {
    size_t n = 0;
    for (const std::string& l : t.log.lines())
      n += l.find(what) != std::string::npos &&
           (l.find("more times caused by requests: ") != std::string::npos) == counted;
    return n;
  };
  {
    const refusal_log::requester scope(who);
    for (int i = 0; i < 50; ++i) DLOG_CAUSED_INF("Test state change %d\n", i);
  }
  {
    const refusal_log::caused_by scope(who);
    for (int i = 0; i < 50; ++i) {
      DLOG_INF("Test set-up step %d\n", i);
      DLOG_ERR("Test set-up error %d\n", i);
      DLOG_REFUSED_ERR("Test refusal %d\n", i);
    }
  }
  DLOG_INF("Test set-up step %d\n", 99);
  EXPECT_EQ(count_of("Test state change", false), static_cast<size_t>(kFirstInFull));
  EXPECT_EQ(count_of("Test set-up step", false), static_cast<size_t>(kFirstInFull) + 1) << "the line after it";
  EXPECT_EQ(count_of("Test set-up error", false), 50u);
  EXPECT_EQ(t.lines(), static_cast<size_t>(kFirstInFull));
  ASSERT_TRUE(t.interval_ends());
  EXPECT_EQ(count_of("Test state change", true), 1u);
  EXPECT_EQ(count_of("Test set-up step", true), 1u);
  EXPECT_EQ(t.count_lines(), 1u) << "the refusals' own count";
}
