// Secrets that pass through the provider leave nothing behind in freed memory: every block this
// program gives back through operator delete is searched for a marker before it is freed.
// This program's operator new and delete are malloc and free; g++ cannot see that they pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "orvelant/cluster/config.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/streams.h"
#include "orvelant/ops/mac.h"
#include "orvelant/session/user_management.h"
#include "orvelant/util/secure_bytes.h"

namespace {

// The marker being searched for, and how many freed blocks still held it.
std::atomic<const uint8_t*> g_marker{nullptr};
std::atomic<size_t> g_marker_len{0};
std::atomic<int> g_unwiped{0};

void scan(void* p) {
  const uint8_t* m = g_marker.load();
  const size_t n = g_marker_len.load();
  if (p == nullptr || m == nullptr || n == 0) return;
  if (memmem(p, malloc_usable_size(p), m, n) != nullptr) g_unwiped.fetch_add(1);
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
  scan(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete(p); }

namespace orvelant {
namespace {

// Arms the search for `marker` (kept in wiping storage by the caller) for its lifetime.
class Watch {
 public:
  explicit Watch(const util::SecureBytes& marker) {
    g_unwiped = 0;
    g_marker_len = marker.size();
    g_marker = marker.data();
  }
  ~Watch() {
    g_marker = nullptr;
    g_marker_len = 0;
  }
  int unwiped() const { return g_unwiped.load(); }
};

// 48 bytes no other allocation of the program holds by chance.
util::SecureBytes make_marker() {
  util::SecureBytes m(48);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>('A' + (i * 7 + 3) % 26);
  return m;
}

TEST(Wiping, EcPointCoordinates) {
  const auto marker = make_marker();
  Watch watch(marker);
  {
    core::EcPoint product;
    product.x.assign(marker.begin(), marker.end());
    product.y.assign(marker.begin(), marker.end());
    core::EcPoint copy = product;
    copy.x.push_back(0);  // growth releases the first block
  }
  EXPECT_EQ(watch.unwiped(), 0);
}

TEST(Wiping, StreamItemsOnTheirWayThroughAChannel) {
  const auto marker = make_marker();
  Watch watch(marker);
  {
    auto [tx, rx] = util::async::unbounded_channel<core::StreamBytes>();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(core::StreamBytes(marker.begin(), marker.end())));
    auto first = rx.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), marker.size());
  }  // the rest are dropped with the channel
  EXPECT_EQ(watch.unwiped(), 0);
}

TEST(Wiping, ClientKeyFileIsReadIntoWipingStorage) {
  const auto marker = make_marker();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orv-wiping-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "client.key").string();
  const std::string cert = (dir / "client.crt").string();
  for (const auto& [path, fill] : {std::pair{key, true}, std::pair{cert, false}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A key of several read chunks.
    for (int i = 0; i < 200; ++i) {
      if (fill) {
        ASSERT_EQ(::write(fd, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
      } else {
        ASSERT_EQ(::write(fd, "certificate\n", 12), 12);
      }
    }
    ::close(fd);
  }
  const cluster::config_utils::Json config{
      {"hsm_ca_file", "/ca.pem"}, {"client_key_path", key}, {"client_cert_path", cert}};
  {
    Watch watch(marker);
    {
      auto auth = cluster::config_utils::get_authentication_data(config);
      ASSERT_TRUE(auth) << auth.error().display();
      ASSERT_TRUE(auth->client_private_key);
      EXPECT_EQ(auth->client_private_key->len(), 200 * marker.size());
    }
    EXPECT_EQ(watch.unwiped(), 0);
  }
  std::filesystem::remove_all(dir);
}

// A password a user operation refuses (not taken, a duplicate) or holds until it is dropped is
// wiped with its buffer.
TEST(Wiping, PasswordsOfUserOperations) {
  const auto marker = make_marker();
  const std::string_view text(reinterpret_cast<const char*>(marker.data()), marker.size());
  Watch watch(marker);
  {
    auto password = [&] { return core::UserAttribute::password(util::SecretString(text)); };
    auto deletion = session::delete_user_operation_builder(nullptr);
    EXPECT_FALSE(deletion->add_attribute(password()));
    auto listing = session::list_users_operation_builder(nullptr);
    EXPECT_FALSE(listing->add_attribute(password()));
    auto modification = session::modify_user_operation_builder(nullptr);
    EXPECT_TRUE(modification->add_attribute(password()));
    EXPECT_FALSE(modification->add_attribute(password()));
    auto activation = session::activate_cluster_operation_builder(nullptr);
    EXPECT_TRUE(activation->add_attribute(password()));
    auto creation = session::create_user_operation_builder(nullptr);
    EXPECT_TRUE(creation->add_attribute(password()));
  }
  EXPECT_EQ(watch.unwiped(), 0);
}

// The message of a MAC, from its chunks through the pending buffer into the request built at the
// end (sent here to a connection that is down), and the expected MAC of a verification.
TEST(Wiping, MacMessagesUpToTheRequest) {
  const auto marker = make_marker();
  Watch watch(marker);
  {
    asio::io_context ctx;
    const auto run = [&](auto work) {
      auto done = asio::co_spawn(ctx, std::move(work), asio::use_future);
      ctx.restart();
      ctx.run();
      return done.get();
    };
    const core::SdkVersion sdk{5, 3, 0, core::SdkType::Jce, "linux", "test"};
    const ops::mac::MacTarget target{
        connection::HsmConnection::create_plain("127.0.0.1", 1, "", std::chrono::seconds(1), sdk, nullptr, {}), 1, 1};
    using In = core::VerifyInputData;
    using HmacIn = core::HmacVerifyInputData;
    const auto chunk = [&] { return core::StreamBytes(marker.begin(), marker.end()); };
    auto hmac = ops::mac::make_hmac_sign_state(core::HashAlgorithm::Sha256);
    for (int i = 0; i < 3; ++i) {  // growth releases earlier blocks
      auto c = chunk();
      EXPECT_TRUE(run(ops::mac::hmac_sign_update(hmac, std::move(c))));
    }
    EXPECT_FALSE(run(ops::mac::hmac_sign_final(hmac, target)));
    auto hmac_verify = ops::mac::make_hmac_verify_state(core::HashAlgorithm::Sha384);
    auto data = HmacIn::data(chunk());
    auto expected = HmacIn::signature(chunk());
    EXPECT_TRUE(run(ops::mac::hmac_verify_update(hmac_verify, std::move(data))));
    EXPECT_TRUE(run(ops::mac::hmac_verify_update(hmac_verify, std::move(expected))));
    EXPECT_FALSE(run(ops::mac::hmac_verify_final(hmac_verify, target)));
    auto cmac = ops::mac::make_cmac_sign_state();
    auto c = chunk();
    EXPECT_TRUE(run(ops::mac::cmac_sign_update(cmac, std::move(c))));
    EXPECT_FALSE(run(ops::mac::cmac_sign_final(cmac, target)));
    auto cmac_verify = ops::mac::make_cmac_verify_state();
    auto message = In::data(chunk());
    auto mac = In::signature(core::StreamBytes(marker.begin(), marker.begin() + 16));
    EXPECT_TRUE(run(ops::mac::cmac_verify_update(cmac_verify, std::move(message))));
    EXPECT_TRUE(run(ops::mac::cmac_verify_update(cmac_verify, std::move(mac))));
    EXPECT_FALSE(run(ops::mac::cmac_verify_final(cmac_verify, target)));
  }
  EXPECT_EQ(watch.unwiped(), 0);
}

}  // namespace
}  // namespace orvelant
