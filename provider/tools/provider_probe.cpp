// provider_probe: connects the provider to the clusters of a provider configuration file and
// prints every HSM connection with its state, and the device information of each cluster.
//
//   provider_probe [--activate] [--login CU|CO:<user name>] <configuration.json>
//
// The file holds the provider's `clusters` block (and optionally its `logging` block). With
// --activate the probe first activates every cluster: its initial administrator gets the password
// in the environment variable PROVIDER_PROBE_ADMIN_PASSWORD. With --login the probe also opens a
// session on every cluster, logs the user in on every HSM (the password is read from the
// environment variable PROVIDER_PROBE_PASSWORD), prints the session's state, and logs out again.
// Passwords never come from the command line. Exit status 0 when every cluster connected and
// answered (and was activated, logged in and out), 1 otherwise, 2 on a usage or file error.
#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <fstream>
#include <sstream>
#include <string>

#include "orvelant/factory/provider_factory.h"
#include "orvelant/session/authentication.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/logging.h"

namespace {

using namespace orvelant;

// Joins the two numbers with a dot and no padding, so major 2 and minor 10 give "2.10", which is
// not a decimal fraction.
std::string version_text(const core::Version& v) { return fmt::format("{}.{}", v.major, v.minor); }

// Both names serve the getenv calls as well as the usage and error texts, so a changed name stays
// consistent everywhere.
constexpr const char* kPasswordVariable = "PROVIDER_PROBE_PASSWORD";
constexpr const char* kAdminPasswordVariable = "PROVIDER_PROBE_ADMIN_PASSWORD";

// Who --login logs in; the password stays in wiped memory.
struct LoginRequest {
  // Derived in main from the prefix of the --login argument: CO gives the admin role, CU the
  // crypto user.
  core::Role role;
  std::string user;
  util::SecretString password;
};

// Answers a login with the credentials of one LoginRequest, in either of two forms. It keeps a
// reference, so the request must outlive the strategy and any login still using it.
class ProbeStrategy : public core::AuthenticationStrategy {
 public:
  explicit ProbeStrategy(const LoginRequest& request) : request_(request) {}
  core::AsyncResult<util::SecretString, core::AuthenticationMechanismConversionError> to_user_pin()
      const override {
    co_return request_.password;
  }
  core::AsyncResult<core::UserCredential, core::AuthenticationMechanismConversionError>
  to_user_credential() const override {
    // Role and user name matter in this form alone; the PIN form above carries just the password.
    co_return core::UserCredential::create(request_.role, request_.user, request_.password.bytes());
  }

 private:
  const LoginRequest& request_;
};

// Opens a read-write session, logs in on every HSM, shows the session state, logs out.
asio::awaitable<int> login_and_logout(std::shared_ptr<cluster::VorlinConnection> conn,
                                      const LoginRequest& request, std::string& out) {
  // conn is taken by value, so the coroutine frame keeps the connection alive across suspensions.
  // request and out are references and must outlive the coroutine.
  auto opened = co_await conn->open_session(core::SessionType::ReadWrite);
  if (!opened) {
    out += fmt::format("  session: failed: {}\n", opened.error().display());
    co_return 1;
  }
  auto session = std::move(*opened);
  // A local of the coroutine frame, so it still exists while login is suspended.
  const ProbeStrategy strategy(request);
  auto in = co_await session->login(strategy);
  if (!in) {
    out += fmt::format("  login as {}: failed: {}\n", request.user, in.error().display());
    co_return 1;
  }
  auto info = co_await session->get_session_info();
  // A failed state query prints its error text in place of the number but does not change the
  // outcome, because the login itself succeeded.
  out += fmt::format("  login as {}: ok, session state {}\n", request.user,
                     info ? std::to_string(info->state) : info.error().display());
  auto logged_out = co_await session->logout();
  if (!logged_out) {
    out += fmt::format("  logout: failed: {}\n", logged_out.error().display());
    co_return 1;
  }
  // The session is still open after the logout, so the same query can show the changed state.
  // Closing has to come after it.
  auto after = co_await session->get_session_info();
  out += fmt::format("  logout: ok, session state {}\n",
                     after ? std::to_string(after->state) : after.error().display());
  co_await session->close_session();
  co_return 0;
}

// Gives the cluster's initial administrator its password.
asio::awaitable<int> activate(std::shared_ptr<cluster::VorlinConnection> conn,
                              const util::SecretString& admin_password, std::string& out) {
  auto opened = co_await conn->open_session(core::SessionType::ReadWrite);
  if (!opened) {
    out += fmt::format("  session: failed: {}\n", opened.error().display());
    co_return 1;
  }
  auto session = std::move(*opened);
  auto builder = session->activate_cluster_operation_builder();
  // The password is attached to the builder before commit. If the attribute is refused, nothing is
  // committed.
  if (auto added = builder->add_attribute(core::UserAttribute::password(admin_password)); !added) {
    out += fmt::format("  activation: failed: {}\n", added.error().display());
    co_return 1;
  }
  auto activated = co_await builder->commit();
  out += activated ? std::string("  activation: ok\n")
                   : fmt::format("  activation: failed: {}\n", activated.error().display());
  co_await session->close_session();
  // The result was kept across the close, so the return value tells of the activation itself.
  co_return activated ? 0 : 1;
}

// Works through the clusters in turn and appends to out. A failure sets status to 1 but the loop
// goes on: with three clusters and the second unreachable, the first and third are still described
// and the result is 1. The connections stay in results, because probe closes them afterwards.
asio::awaitable<int> describe(std::vector<factory::ProviderConnectionResult>& results,
                              const std::optional<util::SecretString>& admin_password,
                              const std::optional<LoginRequest>& login, std::string& out) {
  int status = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    // A failed entry holds an error instead of a connection, so the rest of the loop body must not
    // touch it.
    if (!r) {
      out += fmt::format("cluster {}: failed: {}\n", i, r.error().display());
      status = 1;
      continue;
    }
    auto& conn = *r;
    out += fmt::format("cluster {}: connected\n", i);
    for (const auto& hsm : co_await conn->get_all_hsm_connections()) {
      const auto state = co_await hsm->state();
      const auto node = co_await hsm->get_node_id();
      // A missing node id prints as "unknown" and leaves status alone.
      out += fmt::format("  hsm {} {} node {}\n", hsm->display(), connection::to_string(state),
                         node ? std::to_string(*node) : std::string("unknown"));
    }
    // A "no" here leaves status alone too; what counts is whether the queries below succeed.
    const bool present = co_await conn->is_device_present();
    out += fmt::format("  device present: {}\n", present ? "yes" : "no");
    auto info = co_await conn->get_device_info();
    if (!info) {
      out += fmt::format("  device information: failed: {}\n", info.error().display());
      status = 1;
      // Without device information the remaining steps are skipped for this cluster, activation
      // and login included.
      continue;
    }
    out += fmt::format("  label: {}\n  manufacturer: {}\n  model: {}\n", info->deviceLabel,
                       info->deviceManufacturerID, info->deviceModel);
    out += fmt::format("  hardware version: {}\n  firmware version: {}\n",
                       version_text(info->hardwareVersion), version_text(info->firmwareVersion));
    out += fmt::format("  PIN length: {} to {}\n", info->minPinLen, info->maxPinLen);
    auto ops = co_await conn->get_supported_operation_configs();
    if (ops) {
      out += fmt::format("  supported operations: {}\n", ops->size());
    } else {
      out += fmt::format("  supported operations: failed: {}\n", ops.error().display());
      // There is no continue here, so activation and login still run after this failure.
      status = 1;
    }
    if (admin_password) {
      // The callee gets a copy of the shared pointer. Moving conn itself would empty the entry in
      // results, and probe would then call close through a null pointer.
      auto c = conn;
      if (co_await activate(std::move(c), *admin_password, out) != 0) status = 1;
    }
    // Runs after the activation, so one run can do both. A failed activation does not prevent the
    // login attempt.
    if (login) {
      auto c = conn;
      if (co_await login_and_logout(std::move(c), *login, out) != 0) status = 1;
    }
  }
  co_return status;
}

asio::awaitable<int> probe(nlohmann::json clusters,
                           const std::optional<util::SecretString>& admin_password,
                           const std::optional<LoginRequest>& login, std::string& out) {
  core::SdkVersion sdk{1, 0, 0, core::SdkType::Jce, "linux", "provider_probe"};
  // Failure has two levels: an error here means there is no list at all and ends the probe, while
  // an error inside one entry concerns a single cluster and is left to describe.
  auto results = co_await factory::create_provider_connections_from_json(clusters, sdk);
  if (!results) {
    out += fmt::format("error: {}\n", results.error().display());
    co_return 1;
  }
  int status = co_await describe(*results, admin_password, login, out);
  // Every connection is closed, and its tasks have ended, before the runtime is left behind.
  for (auto& r : *results) {
    // Entries that failed to connect have nothing to close.
    if (r) co_await (*r)->close();
  }
  co_return status;
}

// Returns the exit status for usage errors, so main can print and leave in one statement.
int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--activate] [--login CU|CO:<user name>] <provider configuration file>\n"
               "       (--activate reads the administrator's new password from %s,\n"
               "        --login the user's password from %s)\n",
               self, kAdminPasswordVariable, kPasswordVariable);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<util::SecretString> admin_password;
  std::optional<LoginRequest> login;
  // Index of the next unread argument. The order is fixed: --activate, then --login, then the
  // file.
  int arg = 1;
  if (arg < argc && std::string_view(argv[arg]) == "--activate") {
    const char* password = std::getenv(kAdminPasswordVariable);
    // An unset and an empty variable are both refused, before anything is connected.
    if (password == nullptr || *password == '\0') {
      std::fprintf(stderr, "provider_probe: --activate needs the new password in %s\n",
                   kAdminPasswordVariable);
      return 2;
    }
    admin_password.emplace(password);
    ++arg;
  }
  // Three arguments must remain: the option, the role with the name, and the file. For "--activate
  // --login CO:admin c.json" argc is 5 and arg is 2, so 5 - 2 = 3; adding 2 below makes arg 4, the
  // file.
  if (argc - arg == 3 && std::string_view(argv[arg]) == "--login") {
    const std::string who = argv[arg + 1];
    const auto colon = who.find(':');
    // Splits at the first colon, so "CU:a:b" means role CU and user "a:b". In "CU:" the colon is
    // at 2 and the size is 3, so the empty name is refused.
    if (colon == std::string::npos || colon + 1 == who.size()) return usage(argv[0]);
    const std::string role = who.substr(0, colon);
    if (role != "CU" && role != "CO") return usage(argv[0]);
    const char* password = std::getenv(kPasswordVariable);
    if (password == nullptr) {
      std::fprintf(stderr, "provider_probe: --login needs the password in %s\n", kPasswordVariable);
      return 2;
    }
    login.emplace(LoginRequest{role == "CO" ? core::Role::admin() : core::Role::crypto_user(),
                               who.substr(colon + 1), util::SecretString(password)});
    arg += 2;
  } else if (argc - arg != 1) {
    // Without --login exactly one argument, the file, may be left.
    return usage(argv[0]);
  }
  const char* path = argv[arg];
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "provider_probe: cannot read %s\n", path);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // catches. That check also guarantees the "clusters" key, which the lookup on this const object
  // below relies on.
  const auto config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object() || !config.contains("clusters")) {
    std::fprintf(stderr, "provider_probe: %s is not a provider configuration with \"clusters\"\n",
                 path);
    return 2;
  }
  sdk::logging::bootstrap();
  if (!sdk::initialize_runtime()) {
    std::fprintf(stderr, "provider_probe: the runtime could not be started\n");
    return 1;
  }
  const auto logging = config.find("logging");
  // Without a logging block the argument is null. Otherwise it points into config, which lives
  // until main returns.
  sdk::logging::initialize_logging(logging == config.end() ? nullptr : &*logging);
  std::string out;
  // The result has two layers: an error if the coroutine delivered no value, otherwise the probe's
  // own exit status. The references passed in stay valid because main blocks here.
  auto status = sdk::block_on(probe(config["clusters"], admin_password, login, out));
  // Printed before status is examined, so lines gathered before a failure still appear, and
  // flushed ahead of the error message.
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  if (!status) {
    std::fprintf(stderr, "provider_probe: %s\n", status.error().display().c_str());
    return 1;
  }
  return *status;
}
