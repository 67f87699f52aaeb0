// The two authentication strategies: the PIN's split into user name and password, the PIN form
// of a user name and password, and the types the secret passes through.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "log_capture.h"
#include "orvelant/sdk/authentication.h"

namespace orvelant::sdk {
namespace {

using util::SecretString;
using util::log::Level;

// Runs an awaitable of the strategies to completion (they finish without waiting on anything).
template <typename T>
asio::awaitable<void> deliver(asio::awaitable<T> a, std::optional<T>& out) {
  // `out` refers to a local of run(), which stays valid because run() does not return before its
  // io_context has finished.
  out.emplace(co_await std::move(a));
}
template <typename T>
T run(asio::awaitable<T> a) {
  // Each call has its own io_context, so run() can be called from several threads at once without
  // sharing a loop.
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, deliver(std::move(a), out), asio::detached);
  ctx.run();
  // A detached coroutine drops its exception, so a strategy that throws leaves `out` empty and
  // shows up here instead of as a read of an empty optional.
  if (!out) throw std::runtime_error("the strategy did not answer");
  return std::move(*out);
}

// Keeps "no password" apart from "empty password": a null pointer gives nullopt, a present but
// empty secret gives "". The table below relies on it, as "alice" has no password and "alice:" has
// an empty one.
std::optional<std::string> password_text(const core::UserCredential& c) {
  if (c.password() == nullptr) return std::nullopt;
  auto b = c.password()->inner_secret();
  return std::string(b.begin(), b.end());
}

TEST(PinBasedAuthentication, SplitsThePinIntoUserNameAndPassword) {
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string separator;
    // The credential (user name, password) or the number of parts of the failure.
    std::optional<std::string> username;
    std::optional<std::string> password;
    // Set for the failing rows only, and then username and password are not looked at. It counts
    // every part, not just the first one too many: "a:b:c:d" gives 4.
    std::optional<size_t> parts_found;
  };
  // One separator gives two parts, either of which may be empty, so ":" is an empty name with an
  // empty password. Two separators fail even when adjacent: "alice::" splits into "alice", "" and
  // "", which is 3. An empty separator leaves the PIN whole as the user name.
  const std::vector<Case> cases = {
      {"user and password", "alice:secret", ":", "alice", "secret", std::nullopt},
      {"no separator", "alice", ":", "alice", std::nullopt, std::nullopt},
      {"separator at the end", "alice:", ":", "alice", "", std::nullopt},
      {"separator at the start", ":secret", ":", "", "secret", std::nullopt},
      {"only the separator", ":", ":", "", "", std::nullopt},
      {"empty PIN", "", ":", "", std::nullopt, std::nullopt},
      {"no PIN", std::nullopt, ":", "", std::nullopt, std::nullopt},
      {"two separators", "alice:se:cret", ":", std::nullopt, std::nullopt, 3},
      {"two adjacent separators at the end", "alice::", ":", std::nullopt, std::nullopt, 3},
      {"four parts", "a:b:c:d", ":", std::nullopt, std::nullopt, 4},
      {"longer separator", "alice--secret", "--", "alice", "secret", std::nullopt},
      {"empty separator splits nothing", "alice:secret", "", "alice:secret", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SecretString> pin;
    if (c.pin) pin.emplace(*c.pin);
    PinBasedAuthentication strategy(core::Role::crypto_user(), std::move(pin), c.separator);
    // Opened before the credential is asked for, at Trace level, so that the "Pin is not set."
    // record can be counted below.
    orvelant::testing::LogCapture logs(Level::Trace);
    auto credential = run(strategy.to_user_credential());
    if (c.parts_found) {
      ASSERT_FALSE(credential);
      const auto& e = credential.error();
      EXPECT_EQ(e.display(),
                fmt::format("Error in splitting pin. Expected at most 2 parts, found {}", *c.parts_found));
      EXPECT_EQ(e.error_cause(), core::ErrorCause::CallerError);
      EXPECT_FALSE(e.retryable());
      // The strategy is unchanged and still gives its PIN.
      auto again = run(strategy.to_user_pin());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->inner_secret(), *c.pin);
      continue;
    }
    ASSERT_TRUE(credential) << credential.error().display();
    EXPECT_EQ(credential->role(), core::Role::crypto_user());
    EXPECT_EQ(credential->username(), *c.username);
    EXPECT_EQ(password_text(*credential), c.password);
    const auto traces = logs.messages(Level::Trace);
    // Taken before to_user_pin runs, so the count covers the credential call alone. An empty PIN
    // counts as set and logs nothing; only an absent one gives the record, exactly once.
    EXPECT_EQ(std::count(traces.begin(), traces.end(), "Pin is not set."), c.pin ? 0 : 1);

    auto user_pin = run(strategy.to_user_pin());
    ASSERT_TRUE(user_pin);
    // Unlike the credential, the PIN form does not tell an absent PIN from an empty one: both come
    // back as "".
    EXPECT_EQ(user_pin->inner_secret(), c.pin.value_or(""));
  }
}

TEST(UsernamePasswordBasedAuthentication, GivesTheCredentialAndTheColonJoinedPin) {
  struct Case {
    const char* name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string pin;
  };
  // The colon is written as soon as either half is present, so a name alone gives "alice:", but
  // neither half gives "" and not ":". Colons inside the password are not escaped: "alice" with
  // "a:b" gives "alice:a:b", which a PIN strategy splitting on ":" would refuse as three parts.
  const std::vector<Case> cases = {
      {"both", "alice", "secret", "alice:secret"},
      {"no password", "alice", std::nullopt, "alice:"},
      {"empty user name", "", "secret", ":secret"},
      {"no user name", std::nullopt, "secret", ":secret"},
      {"neither", std::nullopt, std::nullopt, ""},
      {"password with colons", "alice", "a:b", "alice:a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SecretString> password;
    if (c.password) password.emplace(*c.password);
    UsernamePasswordBasedAuthentication strategy(core::Role::admin(), c.username, std::move(password));
    auto pin = run(strategy.to_user_pin());
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->inner_secret(), c.pin);
    auto credential = run(strategy.to_user_credential());
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->role(), core::Role::admin());
    EXPECT_EQ(credential->username(), c.username.value_or(""));
    EXPECT_EQ(password_text(*credential), c.password);
    // An absent password searches for the byte 0x01 instead of "", because an empty string is
    // found at position 0 of any text and would fail the check.
    EXPECT_EQ(credential->debug().find(c.password.value_or("\x01")), std::string::npos)
        << "the password shows in the credential's debug form";
  }
}

// The secret's path: the strategies hold SecretStrings, the PIN comes back as one, and the
// credential takes the password as a view of bytes (its own copy goes into secret memory).
static_assert(std::is_same_v<decltype(std::declval<const SecretString&>().inner_secret()),
                             std::string_view>);
static_assert(std::is_constructible_v<PinBasedAuthentication, core::Role,
                                      std::optional<SecretString>, std::string>);
// A plain std::string must not turn into a SecretString implicitly, so the caller has to wrap the
// secret on purpose. An implicit conversion added to SecretString would break the build here.
static_assert(!std::is_constructible_v<PinBasedAuthentication, core::Role,
                                       std::optional<std::string>, std::string>);
static_assert(!std::is_constructible_v<UsernamePasswordBasedAuthentication, core::Role,
                                       std::optional<std::string>, std::optional<std::string>>);
static_assert(std::is_same_v<decltype(core::UserCredential::create),
                             core::UserCredential(core::Role, std::string,
                                                  std::optional<std::span<const uint8_t>>)>);

// Eight threads ask one strategy 200 times each. Since run() builds a loop per call, the strategy
// is the only object of the code under test that they share.
TEST(AuthenticationStrategies, ManyThreadsMayUseOneStrategyAtOnce) {
  PinBasedAuthentication strategy(core::Role::crypto_user(), SecretString("bob:pw"), ":");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto c = run(strategy.to_user_credential());
        // The threads only count matches; the total is compared once all are joined, so one wrong
        // answer in 1600 makes it fall short.
        if (c && c->username() == "bob" && password_text(*c) == "pw") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 200);
}

}  // namespace
}  // namespace orvelant::sdk
