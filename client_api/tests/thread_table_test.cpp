// The second send entry, request numbering, client identity and table re-creation.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../src/thread_table.h"
#include "test_util.h"
#include "vorlin/vorlin_api.h"

using namespace vorlin::test;
namespace detail = vorlin::detail;

namespace {

// A connected socket pair stands in for the daemon connection; the record owns and closes one end.
int g_peer = -1;
// Returns one end as the connection and keeps the other in `g_peer`, so that the connection has a
// live partner. The previous peer is closed only once a new pair exists; on failure -1 is returned
// and `g_peer` stays as it was.
int connect_pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  if (g_peer >= 0) ::close(g_peer);
  g_peer = sv[1];
  return sv[0];
}
int settings_ok() { return 0; }
int settings_fail() { return 1; }

// Table, transport and process id are globals of the library, so each test starts without a table
// or a transport. Tests that need a connection install `connect_pair` before they send.
class ThreadTable : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::pzr_brennmoorvalex_cli_delete_threads_table();
    detail::set_daemon_transport(nullptr, nullptr);
    // Marks the table as belonging to this process; one test below stores a different id on
    // purpose.
    detail::process_id.store(::getpid());
  }
  void TearDown() override {
    detail::pzr_brennmoorvalex_cli_delete_threads_table();
    detail::set_daemon_transport(nullptr, nullptr);
    // The table's records own just their own end of the pair, so the last peer has to be closed
    // here.
    if (g_peer >= 0) ::close(g_peer);
    g_peer = -1;
  }
  // Starts from a zeroed descriptor, so any nonzero number or status handed back was written by
  // the send itself.
  static uint32_t send_new(uint32_t req_type, uint32_t* req_id = nullptr, uint32_t* status = nullptr) {
    api_request_desc d = zero_desc();
    d.opcode = 176;
    d.req_type = req_type;
    const uint32_t rc = pzr_brennmoorvalex_cli_send_daemon_new(&d, 3);
    if (req_id) *req_id = d.req_id;
    if (status) *status = d.status;
    return rc;
  }
};

TEST_F(ThreadTable, SecondEntryNeedsATableAndADaemonConnection) {
  EXPECT_EQ(send_new(0), BRENNMOORVALEX_SOCKET_CONNECT);  // no table
  ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), 0u);
  // A table now exists but the transport is unset, so the same code comes from the failed
  // connection.
  EXPECT_EQ(send_new(0), BRENNMOORVALEX_SOCKET_CONNECT);  // no way to reach the daemon
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon_new(nullptr, 0), BRENNMOORVALEX_INVALID_MSG);
  api_request_desc d = zero_desc();
  // A count of 33 inputs is refused as a bad message. With the transport still unset, getting this
  // code and not the connect error shows that the descriptor is checked first.
  d.incnt = 33;
  EXPECT_EQ(pzr_brennmoorvalex_cli_send_daemon_new(&d, 0), BRENNMOORVALEX_INVALID_MSG);
}

// The packing build never sends a request of the second entry: it must not report success.
TEST_F(ThreadTable, SecondEntryReportsTheUnsentRequestAsNotDone) {
  detail::set_daemon_transport(&connect_pair, &settings_ok);
  ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), 0u);
  uint32_t id = 0, status = 0;
  EXPECT_EQ(send_new(VORLIN_BLOCKING, &id, &status), BRENNMOORVALEX_INVALID_OPERATION);
  // The request number is assigned and written back even though the request is not sent.
  EXPECT_EQ(id, 0x40000000u);
  // The descriptor's status repeats the return code, so a caller that looks only there also sees
  // the failure.
  EXPECT_EQ(status, BRENNMOORVALEX_INVALID_OPERATION);
  // Sending registered the calling thread, and its record stays after the failed request.
  EXPECT_NE(detail::get_thread_info(), nullptr);
}

struct WrapCase {
  const char* name;
  uint32_t req_type;
  // Value put into the thread's counter before the first send; `numbers` lists the ids that the
  // following sends must return.
  uint32_t counter;
  std::vector<uint32_t> numbers;
};

// Blocking ids run from 0x40000000 to 0xFFFFFFFE and non-blocking ids from 0 to 0x3FFFFFFF, so the
// two ranges do not meet. From 0xFFFFFFFE the next value would be 0xFFFFFFFF, which is skipped, so
// the count restarts at 0x40000000. A counter already outside its range is brought back before it
// is used.
const WrapCase kWraps[] = {
    {"blocking starts at 0x40000000", VORLIN_BLOCKING, 0x40000000u, {0x40000000u, 0x40000001u}},
    {"blocking skips 0xFFFFFFFF", VORLIN_BLOCKING, 0xFFFFFFFEu, {0xFFFFFFFEu, 0x40000000u, 0x40000001u}},
    {"blocking at 0xFFFFFFFF", VORLIN_BLOCKING, 0xFFFFFFFFu, {0x40000000u, 0x40000001u}},
    {"non-blocking starts at 0", VORLIN_NON_BLOCKING, 0, {0, 1, 2}},
    {"non-blocking wraps below 0x40000000", VORLIN_NON_BLOCKING, 0x3FFFFFFFu, {0x3FFFFFFFu, 0, 1}},
    {"non-blocking at 0x40000000", VORLIN_NON_BLOCKING, 0x40000000u, {0, 1}},
};

class RequestNumbers : public ThreadTable, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(RequestNumbers, FollowTheWrapRules) {
  const WrapCase& c = GetParam();
  detail::set_daemon_transport(&connect_pair, &settings_ok);
  ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), 0u);
  // Registering by hand yields the record before any number is used up, so its counter can be
  // preset.
  ASSERT_EQ(detail::pzr_brennmoorvalex_cli_register_thread(), 0u);
  detail::cli_thread_info* rec = detail::get_thread_info();
  ASSERT_NE(rec, nullptr);
  // The record keeps a counter for each request type, so only the one under test is set.
  if (c.req_type == VORLIN_NON_BLOCKING)
    rec->nonblocking_req_id = c.counter;
  else
    rec->blocking_req_id = c.counter;
  for (uint32_t want : c.numbers) {
    uint32_t id = 0;
    // The counter moves on with every attempt, although each send reports that it was not done.
    EXPECT_EQ(send_new(c.req_type, &id), BRENNMOORVALEX_INVALID_OPERATION);
    EXPECT_EQ(id, want);
  }
}

// Test names may hold only letters, digits and underscores, so the index is used and not the
// descriptive name with its spaces.
INSTANTIATE_TEST_SUITE_P(Table, RequestNumbers, ::testing::ValuesIn(kWraps),
                         [](const auto& tp) { return "case" + std::to_string(tp.index); });

TEST_F(ThreadTable, IdentityIsSetByUpdateAndClearedByRecreation) {
  detail::set_daemon_transport(&connect_pair, &settings_ok);
  ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), 0u);
  EXPECT_EQ(pzr_brennmoorvalex_cli_get_cli_unique_info(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(pzr_brennmoorvalex_cli_compare_cli_unique_info(nullptr), 0xFFFFFFFFu);

  const cli_unique_info none{};
  // Comparison gives 0 for equal, 1 for different and 0xFFFFFFFF for null. Before any update the
  // current identity is all zeros.
  EXPECT_EQ(pzr_brennmoorvalex_cli_compare_cli_unique_info(&none), 0u);
  // The identity that is already current changes nothing.
  EXPECT_EQ(pzr_brennmoorvalex_cli_update_interface(&none), 0xFFFFFFFFu);

  const cli_unique_info id{0x1234, 0x1122334455667788};
  EXPECT_EQ(pzr_brennmoorvalex_cli_compare_cli_unique_info(&id), 1u);
  ASSERT_EQ(pzr_brennmoorvalex_cli_update_interface(&id), 0u);
  cli_unique_info got{};
  ASSERT_EQ(pzr_brennmoorvalex_cli_get_cli_unique_info(&got), 0u);
  EXPECT_EQ(got.id16, 0x1234);
  EXPECT_EQ(got.id64, 0x1122334455667788u);
  EXPECT_EQ(pzr_brennmoorvalex_cli_compare_cli_unique_info(&id), 0u);
  // The calling thread was registered with a copy of the identity.
  detail::cli_thread_info* rec = detail::get_thread_info();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->cli_unique.id64, id.id64);
  // A repeated update with the same identity is refused like the first no-op above, so this code
  // does not always mean that something broke.
  EXPECT_EQ(pzr_brennmoorvalex_cli_update_interface(&id), 0xFFFFFFFFu);

  // A forced re-creation also sets the identity back to zeros, so it has to be set again
  // afterwards.
  ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(1), 0u);
  EXPECT_EQ(pzr_brennmoorvalex_cli_compare_cli_unique_info(&none), 0u);
  EXPECT_EQ(detail::get_thread_info(), nullptr);  // every thread registers again
}

TEST_F(ThreadTable, UpdateThatCannotReadTheSocketSettingsDeletesTheTable) {
  detail::set_daemon_transport(&connect_pair, &settings_fail);
  ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), 0u);
  const cli_unique_info id{1, 2};
  EXPECT_EQ(pzr_brennmoorvalex_cli_update_interface(&id), 0xFFFFFFFFu);
  const cli_unique_info none{};
  // The failed update leaves the zero identity in place and not the one that was passed in.
  EXPECT_EQ(pzr_brennmoorvalex_cli_compare_cli_unique_info(&none), 0u);
  // The table pointer is read under its lock. The guard is released when the test body ends,
  // before `TearDown` takes the table down.
  std::lock_guard<std::mutex> g(detail::cli_th_tbl_lock);
  EXPECT_EQ(detail::pzr_brennmoorvalex_cli_threads_table, nullptr);
}

TEST_F(ThreadTable, RecreationWithoutForceOnlyAfterAFork) {
  ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), 0u);  // no table yet: created
  // Without force, an existing table of the same process is kept, and the code says so.
  EXPECT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), ERR_LIB_INITIALIZED);
  detail::process_id.store(::getpid() + 1);  // the table was left by a parent process
  EXPECT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), 0u);
  // Force replaces the table even when it belongs to this process.
  EXPECT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(1), 0u);
}

// After a fork the first request of the child drops the records the parent's threads left behind.
TEST_F(ThreadTable, ChildDropsTheRecordsOfItsParent) {
  detail::set_daemon_transport(&connect_pair, &settings_ok);
  ASSERT_EQ(pzr_brennmoorvalex_cli_recreate_threads_table(0), 0u);
  ASSERT_EQ(send_new(VORLIN_BLOCKING), BRENNMOORVALEX_INVALID_OPERATION);
  ASSERT_NE(detail::get_thread_info(), nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Test failures in the child do not reach the parent's results, so they travel as the exit
    // code: 1 for a wrong send result, 2 for wrong records, 3 for a process id that was not
    // updated. A later check overwrites an earlier code.
    int code = 0;
    if (send_new(VORLIN_BLOCKING) != BRENNMOORVALEX_INVALID_OPERATION) code = 1;
    size_t records = 0, foreign = 0;
    {
      // The table lock is taken first and each bucket's lock inside it.
      std::lock_guard<std::mutex> g(detail::cli_th_tbl_lock);
      for (auto& b : detail::pzr_brennmoorvalex_cli_threads_table->buckets) {
        std::lock_guard<std::mutex> bg(b.lock);
        for (auto& rec : b.records) {
          ++records;
          foreign += rec->pid != ::getpid();
        }
      }
    }
    // The parent had one record at the fork. If it were kept, the child would count two, one of
    // them with the parent's pid.
    if (records != 1 || foreign != 0) code = 2;
    if (detail::curr_process_id.load() != ::getpid()) code = 3;
    ::_exit(code);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  // A child killed by a signal has no exit code to read, so this is checked first.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(detail::get_thread_info(), nullptr);  // the parent's own record is untouched
}

}  // namespace
