// The provider session's random bytes and host digests, and the failure report into a
// connection's metrics, against a three-node hsm_sim cluster with a crypto user logged in.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <future>
#include <string>
#include <vector>

#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/ops/engine/frame.h"
#include "orvelant/ops/engine/metrics.h"
#include "orvelant/session/session.h"
#include "provider_ops_cluster.h"
#include "orvelant/zeph1/random.h"
#include "vorlin/vorlin_result.h"

namespace {

using namespace orvelant;
using namespace provider_ops_test;
using Level = util::log::Level;
using RK = core::RandomGenerationError::Kind;

// The client library draws random bytes with the FIPS random command (class 2, opcode 5).
constexpr int kRandomOpcode = 5;

class ProviderOpsSim : public ProviderOpsCluster {
 protected:
  // The bytes come in wiping storage (callers use them as keys and nonces).
  std::expected<util::SecureBytes, core::RandomGenerationError> random(uint64_t n) {
    return pool_.run(session_->generate_random(n));
  }
};

TEST_F(ProviderOpsSim, RandomBytesOfTheLengthAsked) {
  for (uint64_t n : {0u, 1u, 8856u}) {
    clear_traces();
    auto r = random(n);
    ASSERT_TRUE(r) << n << ": " << r.error().display();
    EXPECT_EQ(r->size(), n);
    EXPECT_EQ(opcode_count(kRandomOpcode), 1u) << n;
  }
  auto a = random(32), b = random(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// Too long: refused once a connection was taken, before anything is sent.
TEST_F(ProviderOpsSim, RandomLengthTooLargeSendsNothing) {
  orvelant::testing::LogCapture log(Level::Trace);
  for (uint64_t n : {8857u, 70000u}) {
    auto r = random(n);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), RK::RandomLengthTooLarge);
    EXPECT_EQ(r.error().display(), fmt::format("The random length provided {} is greater than the maximum "
                                               "supported length for this provider 8856", n));
  }
  EXPECT_EQ(opcode_count(kRandomOpcode), 0u);
  // The connection was chosen first.
  EXPECT_NE(log.all().find("Getting a connection to the HSM"), std::string::npos);
}

// A reply of another length than asked: RandomLengthMismatch, the requested length first; nothing of
// the reply is handed out.
TEST_F(ProviderOpsSim, RandomReplyOfAnotherLengthIsAMismatch) {
  // A bare success as the command's own result inside the end-to-end reply: the command's result
  // block alone, no random bytes.
  ASSERT_TRUE(fault({{"opcode", kRandomOpcode}, {"action", "status"}, {"status", 0}, {"inner", true}, {"count", 1}}));
  auto r = random(40);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), RK::RandomLengthMismatch) << r.error().debug();
  ASSERT_EQ(r.error().args().size(), 2u);
  EXPECT_EQ(r.error().args()[0].as_u64(), 40u);
  EXPECT_NE(r.error().args()[1].as_u64(), 40u);
  EXPECT_EQ(r.error().display().rfind("The expected length of the random bytes (40) does not match the length of "
                                      "the returned bytes (",
                                      0),
            0u);
  clear_faults();
  EXPECT_TRUE(random(8));
}

// The simulator's `short` fault cuts the sealed end-to-end record, not the command's result: the
// reply cannot be opened, which fails this request on its connection (a transport failure,
// converted as such and not counted), never as random bytes of another length.
TEST_F(ProviderOpsSim, RandomReplyCutInTransportIsAConnectionFailure) {
  ASSERT_TRUE(fault({{"opcode", kRandomOpcode}, {"action", "short"}, {"count", 1}}));
  orvelant::testing::LogCapture log(Level::Trace);
  auto r = random(64);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind() == RK::Device || r.error().kind() == RK::InternalError) << r.error().debug();
  EXPECT_NE(log.all().find("HsmConnectionError received during random generation request. Error: "), std::string::npos);
  EXPECT_EQ(metric_errors(), 0u);
}

// Refusals by the HSM: mapped as the table says, each counted once on the connection's metrics,
// whatever the error's cause.
TEST_F(ProviderOpsSim, RandomRefusalsAreMappedAndCounted) {
  struct Row {
    uint32_t status;
    RK kind;
    std::string display;
    bool logged_unexpected;
  };
  const std::vector<Row> rows = {
      {RET_USER_NOT_LOGGED_IN, RK::UserNotLoggedIn,
       "The desired action cannot be performed because the appropriate user (or an appropriate user) is not logged in.",
       false},
      {RET_MAX_USERS, RK::Provider, "The requested function could not be performed.", false},
      {RET_INVALID_SERIAL_NUMBER, RK::Device, "A problem has occurred with the device.", false},
      {ERR_BAD_SCATTER_GATHER_LIST, RK::ArgumentsBad,
       "The arguments supplied to the function were in some way not appropriate..", false},
      {RET_KEY_DOES_NOT_EXIST, RK::Provider, "", true},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(fault({{"opcode", kRandomOpcode}, {"action", "status"}, {"status", row.status}, {"inner", true},
                       {"count", 1}}));
    orvelant::testing::LogCapture log(Level::Trace);
    const size_t before = metric_errors();
    auto r = random(16);
    ASSERT_FALSE(r) << row.status;
    EXPECT_EQ(r.error().kind(), row.kind) << row.status << " " << r.error().debug();
    if (!row.display.empty()) {
      EXPECT_EQ(r.error().display(), row.display) << row.status;
    }
    EXPECT_EQ(metric_errors(), before + 1) << row.status;
    const bool logged = log.all().find("Received unexpected FirmwareError") != std::string::npos;
    EXPECT_EQ(logged, row.logged_unexpected) << row.status;
    clear_faults();
  }
}

// ---- the end-to-end channel under concurrency ----

// What the callers of one round did: operations ended, failures and the first failure's text.
struct Tally {
  std::mutex mu;
  std::condition_variable changed;
  size_t done = 0;
  size_t failed = 0;
  std::string first_failure;
};

// One random request on the connection's management end-to-end channel; the failure's text, or
// nothing.
asio::awaitable<std::optional<std::string>> e2e_random(cluster::HsmConnectionPtr hsm, uint32_t session_handle) {
  auto request = zeph1::create_generate_random_request(session_handle, 16);
  if (!request) co_return request.error().display();
  auto response = co_await hsm->send_to_management_e2e(std::move(*request), session_handle);
  if (!response) co_return response.error().display();
  auto bytes = zeph1::get_generate_random_response(std::move(*response));
  if (!bytes) co_return bytes.error().display();
  if (bytes->size() != 16) co_return std::string("a reply of another length");
  co_return std::nullopt;
}

// Requests one after the other until the round has `total` of them.
asio::awaitable<void> e2e_caller(cluster::HsmConnectionPtr hsm, uint32_t session_handle, std::shared_ptr<Tally> tally,
                                 size_t total) {
  for (;;) {
    {
      std::lock_guard lock(tally->mu);
      if (tally->done >= total) co_return;
    }
    auto failure = co_await e2e_random(hsm, session_handle);
    std::lock_guard lock(tally->mu);
    ++tally->done;
    if (failure) {
      if (tally->failed++ == 0) tally->first_failure = *failure;
    }
    tally->changed.notify_all();
  }
}

// 64 and then 256 callers on one HSM connection, and one more whose strand (a runtime worker) is
// stalled from the moment its request is out until more replies than the replay window holds
// (128) were opened after its own: every reply is opened by the reader as it arrives (and every
// request sealed as it is queued), so the late caller finds its reply opened and none fails.
// (Opened as each caller resumed, the stalled caller's reply fell below the window: "Sequence
// number N is outside of window.") A reply whose record was forged is still refused, and the
// channel goes on. The benchmark provider_hsm_conn_bench runs 100,000 requests each way.
TEST_F(ProviderOpsSim, EndToEndRepliesHoldUnderConcurrencyWithAStalledWorker) {
  const cluster::HsmConnectionPtr hsm = hsm_connections().front();
  auto handle = pool_.run(hsm->get_hsm_management_session_handle());
  ASSERT_TRUE(handle);
  constexpr size_t kPastTheWindow = 300;
  for (const size_t callers : {size_t{64}, size_t{256}}) {
    SCOPED_TRACE(callers);
    const size_t total = 2 * callers + 4 * kPastTheWindow;
    auto tally = std::make_shared<Tally>();
    std::vector<std::future<void>> running;
    for (size_t i = 0; i < callers; ++i) {
      running.push_back(asio::co_spawn(pool_.strand(), e2e_caller(hsm, *handle, tally, total), asio::use_future));
    }
    // The stalled caller: its first step sends the request and suspends; the stall queued behind
    // it on its strand then holds the strand's worker until the other callers have had every
    // reply in flight before it and the window's worth after it opened.
    const asio::any_io_executor stalled_strand = pool_.strand();
    auto stalled = asio::co_spawn(stalled_strand, e2e_random(hsm, *handle), asio::use_future);
    asio::post(stalled_strand, [tally, callers] {
      std::unique_lock lock(tally->mu);
      const size_t until = tally->done + callers + kPastTheWindow;
      tally->changed.wait_for(lock, kHangGuard, [&] { return tally->done >= until; });
    });
    for (auto& f : running) Pool::wait_or_die(f);
    Pool::wait_or_die(stalled);
    EXPECT_EQ(stalled.get(), std::nullopt);
    EXPECT_EQ(tally->failed, 0u) << tally->first_failure;
    EXPECT_GE(tally->done, total);
  }
  ASSERT_TRUE(fault({{"opcode", kRandomOpcode}, {"action", "malformed"}, {"count", 1}}));
  auto forged = pool_.run(e2e_random(hsm, *handle));
  ASSERT_TRUE(forged);
  EXPECT_EQ(pool_.run(e2e_random(hsm, *handle)), std::nullopt);
}

// ---- the failure report into the metrics ----

struct MetricsRow {
  std::string name;
  core::Error error;
  bool counted;
};

std::vector<MetricsRow> metrics_rows() {
  using Dev = core::CommonDeviceError;
  using KU = core::CommonKeyUsageError;
  using Prov = core::CommonProviderError;
  using Hmac = core::HmacSignStreamError;
  auto timeout = connection::HsmConnectionError(connection::HsmConnectionError::Kind::Timeout);
  return {
      {"device error (system)", Hmac(Dev(Dev::Kind::DeviceError)), true},
      {"availability (system, retryable)", Hmac(KU(KU::Kind::KeyAvailabilityCheckFailed, {"7", uint64_t{2}})), true},
      {"key handle invalid (caller)", Hmac(KU(KU::Kind::KeyHandleInvalid)), false},
      {"function failed (system)", core::CmacSignStreamError(Prov(Prov::Kind::FunctionFailed)), true},
      {"internal error over a system error", Hmac(Prov(Prov::Kind::InternalError, core::Error(timeout))), true},
      {"internal error over a caller error",
       Hmac(Prov(Prov::Kind::InternalError, core::Error(KU(KU::Kind::KeySizeRange)))), false},
      {"data length (caller)", Hmac(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)), false},
  };
}

constexpr std::string_view kReportTarget = "orvelant_provider::zeph1::session::utils";

TEST_F(ProviderOpsSim, MetricsCountOnlySystemErrors) {
  auto hsm = hsm_connections().front();
  auto metrics = pool_.run(hsm->get_metrics());
  ASSERT_TRUE(metrics);
  for (const auto& row : metrics_rows()) {
    orvelant::testing::LogCapture log(Level::Trace);
    const size_t before = (*metrics)->error_count();
    pool_.run(ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm, row.error.get()));
    EXPECT_EQ((*metrics)->error_count(), before + (row.counted ? 1 : 0)) << row.name;
    // Only the report's own lines: the connection's background tasks log on their own meanwhile.
    std::vector<std::string> report;
    for (const auto& r : log.records()) {
      if (r.target == kReportTarget) report.push_back(r.message);
    }
    EXPECT_EQ(report, std::vector<std::string>{"update metrics error: " + row.error.debug()}) << row.name;
  }
}

TEST_F(ProviderOpsSim, ConcurrentReportsOnOneConnectionAreEachCounted) {
  auto hsm = hsm_connections().front();
  auto metrics = pool_.run(hsm->get_metrics());
  ASSERT_TRUE(metrics);
  const size_t before = (*metrics)->error_count();
  const core::Error error = core::HmacSignStreamError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
  std::vector<std::future<void>> reports;
  for (int i = 0; i < 8; ++i) {
    reports.push_back(asio::co_spawn(pool_.strand(),
                                     ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm, error.get()),
                                     asio::use_future));
  }
  for (auto& f : reports) Pool::wait_or_die(f);
  EXPECT_EQ((*metrics)->error_count(), before + 8);
}

// The connection went down after the reply: nothing can be recorded; a warning says why.
TEST_F(ProviderOpsSim, AReportOnAConnectionThatWentDownIsOnlyLogged) {
  auto hsm = hsm_connections().front();
  pool_.run(hsm->to_disconnected());
  orvelant::testing::LogCapture log(Level::Trace);
  const core::Error error = core::HmacSignStreamError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
  pool_.run(ops::engine::update_connection_metrics_from_orvelant_inner_error(hsm, error.get()));
  // (The connection's own tasks log too as it goes down: only the report's lines count here.)
  std::vector<std::string> report;
  for (const auto& r : log.records()) {
    if (r.target == kReportTarget) report.push_back(r.message);
  }
  ASSERT_EQ(report.size(), 2u) << log.all();
  EXPECT_EQ(report[0], "update metrics error: " + error.debug());
  EXPECT_EQ(report[1].rfind("UX000: Failed to retrieve metrics: ", 0), 0u) << report[1];
}

// ---- the set-up frame of operations on keys ----

class ProviderOpsFrame : public ProviderOpsSim {
 protected:
  uint64_t seed(std::vector<int> nodes) {
    json r = sim_->control({{"cmd", "seed_keys"}, {"nodes", nodes}, {"count", 1}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("ok", false) ? r["handles"][0].get<uint64_t>() : 0;
  }
  std::expected<ops::engine::KeyOperationTarget, ops::engine::KeyOperationSetUpFailure> set_up(const core::Key& key) {
    auto vorlin = std::dynamic_pointer_cast<cluster::VorlinSession>(session_);
    return pool_.run(ops::engine::set_up_key_operation(std::move(vorlin), key,
                                                       ops::engine::SetUpLog{"orvelant_provider::test"}));
  }
  static keys::HsmKey token_key(uint64_t handle) { return keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(handle)); }
};

TEST_F(ProviderOpsFrame, AKeyOnTwoHsmsGetsItsHandleAConnectionHoldingItAndItsSessionHandle) {
  const uint64_t handle = seed({0, 2});
  orvelant::testing::LogCapture log(Level::Trace);
  auto target = set_up(token_key(handle));
  ASSERT_TRUE(target) << target.error().cause_text();
  EXPECT_EQ(target->key_handle, handle);
  auto node = pool_.run(target->connection->get_node_id());
  ASSERT_TRUE(node);
  EXPECT_TRUE(*node == 0 || *node == 2) << *node;
  auto session_handle = pool_.run(target->connection->get_hsm_management_session_handle());
  ASSERT_TRUE(session_handle);
  EXPECT_EQ(target->session_handle, *session_handle);
  bool traced = false;
  for (const auto& r : log.records()) {
    traced |= r.target == "orvelant_provider::test" && r.message == fmt::format("HSM key handle is {}", handle);
  }
  EXPECT_TRUE(traced);
}

// The pool's connections to one HSM are those of its usable connections equal to the given one.
TEST_F(ProviderOpsFrame, TheConnectionsToAnHsmAreTheUsableOnesEqualToIt) {
  const auto usable = pool_.run(conn_->get_hsm_connections());
  ASSERT_EQ(usable.size(), 3u);
  for (const auto& c : usable) {
    const auto to = pool_.run(conn_->get_hsm_connections_to(c));
    ASSERT_EQ(to.size(), 1u) << c->display();
    EXPECT_EQ(to[0], c);
    // Read at once, the one connection is that one too.
    EXPECT_EQ(conn_->sole_hsm_connection_to_now(c), c) << c->display();
  }
  pool_.run(usable[1]->to_disconnected());
  EXPECT_TRUE(pool_.run(conn_->get_hsm_connections_to(usable[1])).empty());
  EXPECT_EQ(conn_->sole_hsm_connection_to_now(usable[1]), nullptr);
  EXPECT_EQ(pool_.run(conn_->get_hsm_connections_to(usable[0])), std::vector<cluster::HsmConnectionPtr>{usable[0]});
  EXPECT_EQ(conn_->sole_hsm_connection_to_now(usable[0]), usable[0]);
}

// A session key runs on the connection it was made on, with that connection's session handle;
// the frame reads it at once, and what it cannot use there fails as the steps report it.
TEST_F(ProviderOpsFrame, ASessionKeyIsSetUpOnItsOwnConnection) {
  using Step = ops::engine::KeyOperationSetUpFailure::Step;
  using Choice = session::GetHsmConnectionError::Kind;
  const auto usable = pool_.run(conn_->get_hsm_connections());
  ASSERT_EQ(usable.size(), 3u);
  const uint64_t handle = 0x20011;
  auto on = [&](const cluster::HsmConnectionPtr& c) {
    return keys::HsmKey(std::make_shared<keys::EphemeralHsmKey>(handle, keys::HsmConnectionRef(c)));
  };
  for (const auto& c : usable) {
    const keys::HsmKey key = on(c);
    EXPECT_EQ(key.ephemeral()->live_hsm_connection_now(), c);
    orvelant::testing::LogCapture log(Level::Trace);
    auto target = set_up(key);
    ASSERT_TRUE(target) << c->display() << ": " << target.error().cause_text();
    EXPECT_EQ(target->key_handle, handle);
    EXPECT_EQ(target->connection, c);
    auto session_handle = pool_.run(c->get_hsm_management_session_handle());
    ASSERT_TRUE(session_handle);
    EXPECT_EQ(target->session_handle, *session_handle);
    bool traced = false;
    for (const auto& r : log.records()) {
      traced |= r.target == "orvelant_provider::test" && r.message == fmt::format("HSM key handle is {}", handle);
    }
    EXPECT_TRUE(traced) << log.all();
  }

  struct Row {
    std::string name;
    keys::HsmKey key;
    Choice choice;
    core::HmacSignOperationError::Kind error;
  };
  const keys::HsmKey unrecorded(std::make_shared<keys::EphemeralHsmKey>(handle, std::nullopt));
  EXPECT_EQ(unrecorded.ephemeral()->live_hsm_connection_now(), nullptr);
  const keys::HsmKey on_down = on(usable[2]);
  pool_.run(usable[2]->to_disconnected());
  const std::vector<Row> rows = {
      {"no connection recorded", unrecorded, Choice::NoMatchingHsmFound, core::HmacSignOperationError::Kind::KeyUsage},
      {"its connection down", on_down, Choice::HsmDisconnected, core::HmacSignOperationError::Kind::Device},
  };
  for (const auto& row : rows) {
    auto r = set_up(row.key);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().step, Step::ChooseConnection) << row.name;
    ASSERT_TRUE(r.error().connection_choice) << row.name;
    EXPECT_EQ(r.error().connection_choice->kind(), row.choice) << row.name;
    EXPECT_EQ(r.error().to_operation_error<core::HmacSignOperationError>().kind(), row.error) << row.name;
  }
}

// The failures of the frame, each as the operations report it.
TEST_F(ProviderOpsFrame, FailuresAndTheErrorsTheyBecome) {
  using Step = ops::engine::KeyOperationSetUpFailure::Step;
  const uint64_t lonely = seed({1});
  struct Row {
    std::string name;
    std::function<std::expected<ops::engine::KeyOperationTarget, ops::engine::KeyOperationSetUpFailure>()> run;
    Step step;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"not the provider's key", [&] { return set_up(ForeignKey()); }, Step::NotAnHsmKey,
       "Key type is not supported by provider"},
      {"token key on one HSM", [&] { return set_up(token_key(lonely)); }, Step::AvailabilityNotMet,
       fmt::format("Key {} does not meet the availability requirements - The key must be available on at least 2 "
                   "HSMs before being used.",
                   lonely)},
  };
  for (const auto& row : rows) {
    auto r = row.run();
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().step, row.step) << row.name;
    const auto e = r.error().to_operation_error<core::HmacSignOperationError>();
    EXPECT_EQ(e.display(), row.error) << row.name;
    EXPECT_EQ(e.kind(), core::HmacSignOperationError::Kind::KeyUsage) << row.name;
  }
}

// The provider connection gone: the handle cannot be resolved; Device(Disconnected).
TEST_F(ProviderOpsFrame, ALostProviderConnectionIsDisconnected) {
  const uint64_t handle = seed({0, 1});
  pool_.run(conn_->close());
  conn_.reset();
  auto r = set_up(token_key(handle));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, ops::engine::KeyOperationSetUpFailure::Step::ResolveHandle);
  EXPECT_EQ(r.error().cause_text(), "Underlying connection to provider was lost");
  EXPECT_EQ(r.error().to_operation_error<core::HmacSignOperationError>().kind(),
            core::HmacSignOperationError::Kind::Device);
}

// ---- host digests through the session ----

asio::awaitable<std::string> sha256_of_abc(std::shared_ptr<core::Session> session) {
  auto streams = co_await session->create_digest(core::DigestMechanism::DigestSha256);
  if (!streams) co_return "create_digest: " + streams.error().display();
  core::Bytes abc{'a', 'b', 'c'};
  auto a = co_await streams->exchange(std::move(abc));
  if (!a || !*a || (*a)->has_value()) co_return std::string("update");
  auto d = co_await streams->finish();
  if (!d || !*d || !(*d)->has_value()) co_return std::string("final");
  co_return orvelant::testing::hex(***d);
}

TEST_F(ProviderOpsSim, SessionDigestNeedsALoggedInUser) {
  EXPECT_EQ(pool_.run(sha256_of_abc(session_)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(logout());
  auto refused = pool_.run(session_->create_digest(core::DigestMechanism::DigestSha256));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::DigestError::Kind::UserNotLoggedIn);
}

}  // namespace
