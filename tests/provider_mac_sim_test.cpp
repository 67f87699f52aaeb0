// HMAC and AES-CMAC through a provider session's streams against a simulated HSM, with keys of
// known value imported through the provider's own commands: the RFC 4231 / RFC 2202 HMAC vectors,
// the NIST SP 800-38B CMAC vectors, python3-cryptography's CMAC of random messages, the message
// bounds, the refusals that send nothing (the node's trace shows it), and the key checks that a CMAC
// runs before it returns its streams. The key checks of ECDSA keys run here too.
#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async_test_util.h"
#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/factory/provider_factory.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/ops/mac.h"
#include "orvelant/ops/validate_key.h"
#include "password_strategy.h"
#include "process_support.h"
#include "provider_cluster_block.h"
#include "provider_connection_link.h"
#include "provider_key_import.h"

namespace orvelant::zeph1 {
namespace {

using core::Attribute;
using AT = core::AttributeType;
using core::HashAlgorithm;
using core::VerifyStatus;
using orvelant::testing::hex;
using orvelant::testing::read_vectors;
using orvelant::testing::unhex;
using util::async::testing::Pool;
using Level = util::log::Level;
using KU = core::CommonKeyUsageError;

const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";
constexpr auto kHangGuard = std::chrono::seconds(90);

template <typename F>
bool eventually(F f) {
  return orvelant::testing::eventually(std::move(f), kHangGuard);
}

struct PasswordStrategy : orvelant::testing::PasswordStrategy {
  PasswordStrategy() : orvelant::testing::PasswordStrategy(core::Role::crypto_user(), kUser, kUserPassword) {}
};

core::StreamBytes bytes_of(std::span<const uint8_t> b) { return util::secure_copy(b); }

// The first named result code the provider reads as `k`.
uint32_t code_of(FirmwareError::Kind k) {
  for (const auto& info : result_code_table()) {
    if (!info.outcome.success && info.outcome.kind == k) return info.code;
  }
  return 0;
}

class ProviderMacSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new hsm_sim::test::TempDir();
    const json nodes = {{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}};
    const json users = json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}});
    sim_ = new hsm_sim::test::SimProcess(*dir_, json{{"nodes", nodes}, {"users", users}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_->alive());
    connect(json::object());
  }
  void TearDown() override {
    session_.reset();
    if (conn_) pool_.run(conn_->close());
    sim_->control({{"cmd", "clear_faults"}, {"node", 0}});
  }

  // A provider connection with `options` and a crypto user logged in on a read-write session.
  void connect(json options) {
    if (conn_) {
      session_.reset();
      pool_.run(conn_->close());
    }
    json merged = {{"client_execution_timeout_in_seconds", 120}};
    merged.update(options);
    json cluster = qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, sim_->nodes[0].port);
    cluster["options"] = merged;
    cluster::VorlinConnectionOptions o;
    o.pool.connection.server_connect.attempt_timeout = kHangGuard;
    o.pool.connection.keep_alive_timeout = kHangGuard;
    o.pool.connection.startup_timeout = kHangGuard;
    o.pool.executor = pool_.ctx().get_executor();
    const json element = {{"type", "zeph1"}, {"cluster", cluster}};
    auto c = pool_.run(factory::zeph1::create_vorlin_connection(element, sdk_, false, std::move(o)));
    ASSERT_TRUE(c) << c.error().display();
    conn_ = *c;
    ASSERT_TRUE(eventually([&] { return pool_.run(conn_->get_hsm_connections()).size() == 1; }));
    auto s = pool_.run(conn_->open_session(core::SessionType::ReadWrite));
    ASSERT_TRUE(s);
    session_ = *s;
    const PasswordStrategy strategy;
    auto in = pool_.run(session_->login(strategy));
    ASSERT_TRUE(in) << in.error().display();
    hsm_ = pool_.run(conn_->get_hsm_connections())[0];
    session_handle_ = *pool_.run(hsm_->get_hsm_management_session_handle());
    sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
  }

  // A session key of known value on the node, as the provider's key object.
  keys::HsmKey import(const std::vector<uint8_t>& value, core::KeyType type, core::AttributeTemplate extra) {
    ConnectionLink link{&pool_, hsm_, session_handle_};
    const uint64_t handle = import_secret_key(link, session_handle_, value, type, std::move(extra));
    EXPECT_NE(handle, 0u);
    return keys::create_ephemeral_hsm_key(handle, hsm_, std::nullopt, false);
  }
  keys::HsmKey hmac_key(const std::vector<uint8_t>& value) {
    return import(value, core::KeyType::GenericSecret,
                  {Attribute::of<AT::Sign>(true), Attribute::of<AT::Verify>(true)});
  }
  keys::HsmKey aes_key(const std::vector<uint8_t>& value, bool sign = true, bool verify = true) {
    return import(value, core::KeyType::Aes, {Attribute::of<AT::Sign>(sign), Attribute::of<AT::Verify>(verify)});
  }

  // How many requests of `opcode` the node answered since the last clear.
  size_t requests(uint16_t opcode) {
    return sim_->control({{"cmd", "trace"}, {"node", 0}, {"opcode", opcode}, {"count", true}}).value("count", 0);
  }
  size_t metrics_errors() {
    auto m = pool_.run(hsm_->get_metrics());
    return m ? (*m)->error_count() : 0;
  }
  bool fault(json f) {
    f["cmd"] = "fault";
    f["node"] = 0;
    return sim_->control(f).value("ok", false);
  }

  // One item sent and answered (named first: a coroutine must not be given a temporary by value).
  template <typename Streams, typename In>
  auto exchange(Streams& streams, In item) {
    return pool_.run(streams.exchange(std::move(item)));
  }
  // Streams of a MAC: each piece sent and answered, then the final item.
  template <typename Streams, typename In>
  auto run_stream(Streams& streams, std::vector<In> items) {
    for (auto& item : items) {
      auto answer = pool_.run(streams.exchange(std::move(item)));
      EXPECT_TRUE(answer);
      if (answer && !answer->has_value()) ADD_FAILURE() << answer->error().display();
    }
    return pool_.run(streams.finish());
  }
  std::vector<core::StreamBytes> split(const std::vector<uint8_t>& m, size_t parts) {
    std::vector<core::StreamBytes> out;
    const size_t step = parts == 0 ? m.size() : (m.size() + parts - 1) / std::max<size_t>(parts, 1);
    for (size_t at = 0; at < m.size(); at += std::max<size_t>(step, 1)) {
      out.push_back(bytes_of(std::span(m).subspan(at, std::min(step, m.size() - at))));
    }
    return out;
  }
  std::optional<core::Bytes> hmac(const keys::HsmKey& key, HashAlgorithm hash, const std::vector<uint8_t>& m,
                                  size_t parts = 2) {
    auto streams = pool_.run(session_->hmac_sign(key, hash));
    EXPECT_TRUE(streams);
    if (!streams) return std::nullopt;
    auto last = run_stream(*streams, split(m, parts));
    EXPECT_TRUE(last);
    if (!last || !last->has_value()) {
      if (last) ADD_FAILURE() << last->error().display();
      return std::nullopt;
    }
    return (*last)->signature;
  }
  template <typename Item>
  std::vector<Item> verify_items(const std::vector<uint8_t>& m, std::span<const uint8_t> mac) {
    std::vector<Item> items;
    for (auto& piece : split(m, 2)) items.push_back(Item::data(std::move(piece)));
    items.push_back(Item::signature(bytes_of(mac)));
    return items;
  }
  core::StreamResult<VerifyStatus, core::HmacVerifyStreamError> hmac_check(const keys::HsmKey& key, HashAlgorithm hash,
                                                                          const std::vector<uint8_t>& m,
                                                                          std::span<const uint8_t> mac) {
    auto streams = pool_.run(session_->hmac_verify(key, hash));
    EXPECT_TRUE(streams);
    auto last = run_stream(*streams, verify_items<core::HmacVerifyInputData>(m, mac));
    EXPECT_TRUE(last);
    return std::move(*last);
  }
  std::optional<core::Bytes> cmac(const keys::HsmKey& key, const std::vector<uint8_t>& m, size_t parts = 2) {
    auto streams = pool_.run(session_->cmac_sign(key));
    EXPECT_TRUE(streams) << (streams ? "" : streams.error().display());
    if (!streams) return std::nullopt;
    auto last = run_stream(*streams, split(m, parts));
    EXPECT_TRUE(last);
    if (!last || !last->has_value()) {
      if (last) ADD_FAILURE() << last->error().display();
      return std::nullopt;
    }
    return (*last)->signature;
  }
  core::StreamResult<VerifyStatus, core::CmacVerifyStreamError> cmac_check(const keys::HsmKey& key,
                                                                          const std::vector<uint8_t>& m,
                                                                          std::span<const uint8_t> mac) {
    auto streams = pool_.run(session_->cmac_verify(key));
    EXPECT_TRUE(streams);
    auto last = run_stream(*streams, verify_items<core::VerifyInputData>(m, mac));
    EXPECT_TRUE(last);
    return std::move(*last);
  }
  // The opcodes the node sees for the one-call HMAC, CMAC and CMAC verify commands (the CMAC
  // key checks are the CMAC commands without data).
  static uint16_t hmac_opcode() {
    auto req = hmac::create_hmac_request(1, 1, {}, HashAlgorithm::Sha256);
    return req ? req->header().opcode : 0;
  }
  static uint16_t cmac_opcode() {
    auto req = cmac::sign_verify::create_cmac_sign_request(1, 1, {});
    return req ? req->header().opcode : 0;
  }
  static uint16_t cmac_verify_opcode() {
    const std::vector<uint8_t> mac(16);
    auto req = cmac::sign_verify::CmacVerify::create_request(1, 1, {}, mac);
    return req ? req->header().opcode : 0;
  }

  static inline hsm_sim::test::TempDir* dir_ = nullptr;
  static inline hsm_sim::test::SimProcess* sim_ = nullptr;
  core::SdkVersion sdk_{5, 3, 0, core::SdkType::Jce, "linux", "test"};
  Pool pool_{3};
  std::shared_ptr<cluster::VorlinConnection> conn_;
  std::shared_ptr<core::Session> session_;
  cluster::HsmConnectionPtr hsm_;
  uint32_t session_handle_ = 0;
};

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

// ---- HMAC ----

TEST_F(ProviderMacSim, HmacRfcVectorsSignAndVerify) {
  const std::vector<std::pair<std::string, HashAlgorithm>> files = {
      {"HMAC/rfc-2202-sha1.txt", HashAlgorithm::Sha1},     {"HMAC/rfc-4231-sha224.txt", HashAlgorithm::Sha224},
      {"HMAC/rfc-4231-sha256.txt", HashAlgorithm::Sha256}, {"HMAC/rfc-4231-sha384.txt", HashAlgorithm::Sha384},
      {"HMAC/rfc-4231-sha512.txt", HashAlgorithm::Sha512}};
  size_t checked = 0;
  for (const auto& [file, hash] : files) {
    for (const auto& rec : read_vectors(file, "Len")) {
      const auto md = unhex(rec.get("MD"));
      if (md.size() != ops::mac::hmac_mac_length(hash)) continue;  // truncated outputs
      SCOPED_TRACE(file + " " + rec.get("Key"));
      const auto msg = unhex(rec.get("Msg"));
      // The import wraps the key with RFC 3394, which needs 16 bytes after padding: a shorter key
      // ("Jefe") goes in with zero bytes after it, which HMAC appends to a short key anyway.
      auto value = unhex(rec.get("Key"));
      if (value.size() < 8) value.resize(8, 0);
      const auto key = hmac_key(value);
      EXPECT_EQ(hmac(key, hash, msg, 1 + checked % 3), md);
      EXPECT_EQ(hmac_check(key, hash, msg, md), VerifyStatus::Valid);
      auto flipped = md;
      flipped[checked % flipped.size()] ^= 0x01;
      // A MAC that does not match is a verdict, not an error.
      EXPECT_EQ(hmac_check(key, hash, msg, flipped), VerifyStatus::Invalid);
      ++checked;
    }
  }
  EXPECT_GE(checked, 25u);
}

// An expected MAC of the wrong length is refused at the end without a request; pieces of it are
// collected up to the MAC's length.
TEST_F(ProviderMacSim, HmacVerifyExpectedMacLength) {
  const auto key = hmac_key(random_bytes(32));
  const auto msg = random_bytes(100);
  const auto mac = hmac(key, HashAlgorithm::Sha256, msg);
  ASSERT_TRUE(mac);
  sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
  auto short_check = hmac_check(key, HashAlgorithm::Sha256, msg, std::span(*mac).first(31));
  ASSERT_FALSE(short_check);
  EXPECT_EQ(short_check.error().kind(), core::HmacVerifyStreamError::Kind::SignatureDataLenRange);
  EXPECT_EQ(requests(hmac_opcode()), 0u);

  auto streams = pool_.run(session_->hmac_verify(key, HashAlgorithm::Sha256));
  ASSERT_TRUE(streams);
  using In = core::HmacVerifyInputData;
  EXPECT_TRUE(*exchange(*streams, In::signature(bytes_of(std::span(*mac).first(16)))));
  EXPECT_TRUE(*exchange(*streams, In::data(bytes_of(msg))));
  EXPECT_TRUE(*exchange(*streams, In::signature(bytes_of(std::span(*mac).subspan(16)))));
  auto over = *exchange(*streams, In::signature(bytes_of(std::vector<uint8_t>{0})));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), core::HmacVerifyStreamError::Kind::SignatureDataLenRange);
  // The refusal stands: the verdict is not given over what was collected.
  auto last = *pool_.run(streams->finish());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), core::HmacVerifyStreamError::Kind::SignatureDataLenRange);
}

// The per-mechanism bound, for the update and the calculator; a refused update makes the final step
// refuse too, without a request.
TEST_F(ProviderMacSim, HmacMessageBounds) {
  const auto key = hmac_key(random_bytes(32));
  for (HashAlgorithm hash : {HashAlgorithm::Sha1, HashAlgorithm::Sha224, HashAlgorithm::Sha256,
                             HashAlgorithm::Sha384, HashAlgorithm::Sha512}) {
    const uint64_t max = ops::mac::hmac_max_message_length(hash);
    SCOPED_TRACE(max);
    const auto msg = random_bytes(max);
    // Exactly the bound signs, in two chunks.
    auto streams = pool_.run(session_->hmac_sign(key, hash));
    ASSERT_TRUE(streams);
    EXPECT_TRUE(*exchange(*streams, bytes_of(std::span(msg).first(100))));
    EXPECT_EQ(pool_.run(streams->get_expected_output_length(max - 100, true)), ops::mac::hmac_mac_length(hash));
    EXPECT_EQ(pool_.run(streams->get_expected_output_length(max - 100, false)), 0u);
    auto over_query = pool_.run(streams->get_expected_output_length(max - 99, true));
    ASSERT_FALSE(over_query);
    EXPECT_EQ(over_query.error().variant_name(), "Data");
    EXPECT_TRUE(*exchange(*streams, bytes_of(std::span(msg).subspan(100))));
    auto last = *pool_.run(streams->finish());
    ASSERT_TRUE(last) << last.error().display();
    EXPECT_EQ(last->signature->size(), ops::mac::hmac_mac_length(hash));
  }
  // SHA-256: 16000 + 288 accepted, one byte more refused; the final step refuses as well and
  // sends nothing.
  sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
  testing::LogCapture log;
  auto streams = pool_.run(session_->hmac_sign(key, HashAlgorithm::Sha256));
  ASSERT_TRUE(streams);
  EXPECT_TRUE(*exchange(*streams, bytes_of(random_bytes(16000))));
  EXPECT_TRUE(*exchange(*streams, bytes_of(random_bytes(288))));
  auto refused = *exchange(*streams, bytes_of(random_bytes(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::HmacSignStreamError(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)));
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Data length 16289 for operation is larger than expected 16288"});
  auto last = *pool_.run(streams->finish());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), refused.error());
  EXPECT_EQ(requests(hmac_opcode()), 0u);
}

// Sign and verify in one stream each, with no input: the HSM's answer over the empty message.
TEST_F(ProviderMacSim, HmacEmptyMessage) {
  const std::vector<uint8_t> value = random_bytes(20);
  const auto key = hmac_key(value);
  const auto mac = hmac(key, HashAlgorithm::Sha256, {});
  ASSERT_TRUE(mac);
  unsigned len = 0;
  uint8_t want[EVP_MAX_MD_SIZE];
  HMAC(EVP_sha256(), value.data(), static_cast<int>(value.size()), nullptr, 0, want, &len);
  EXPECT_EQ(*mac, std::vector<uint8_t>(want, want + len));
}

// A sound reply whose MAC is short (a success whose data is the 16 bytes of the command's response
// header, inside an intact end-to-end record) never becomes a MAC: the length check ends the
// stream with an internal error, and the connection reports nothing.
TEST_F(ProviderMacSim, HmacShortReplyIsAnError) {
  const auto key = hmac_key(random_bytes(32));
  ASSERT_TRUE(fault({{"opcode", hmac_opcode()}, {"action", "status"}, {"status", 0}, {"inner", true}, {"count", 1}}));
  testing::LogCapture log;
  auto streams = pool_.run(session_->hmac_sign(key, HashAlgorithm::Sha256));
  ASSERT_TRUE(streams);
  auto last = run_stream(*streams, split(random_bytes(64), 1));
  ASSERT_TRUE(last);
  ASSERT_FALSE(last->has_value());
  EXPECT_EQ(last->error().variant_name(), "Provider");
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"The HSM returned a MAC of 16 bytes where 32 bytes were expected"});
  EXPECT_EQ(requests(hmac_opcode()), 1u);
}

// An HSM refusal that is the system's is counted against the connection; the caller's is not.
TEST_F(ProviderMacSim, HmacRefusalsAndMetrics) {
  const auto key = hmac_key(random_bytes(32));
  const size_t before = metrics_errors();
  ASSERT_TRUE(fault({{"opcode", hmac_opcode()}, {"action", "status"}, {"inner", true},
                     {"status", code_of(FirmwareError::Kind::DeviceFailure)}, {"count", 1}}));
  auto streams = pool_.run(session_->hmac_sign(key, HashAlgorithm::Sha256));
  ASSERT_TRUE(streams);
  auto failed = run_stream(*streams, split(random_bytes(10), 1));
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error(),
            core::HmacSignStreamError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError)));
  EXPECT_EQ(metrics_errors(), before + 1);
  // A key the HSM does not know: a caller error, not counted.
  const auto unknown = keys::create_ephemeral_hsm_key(keys::kEphemeralHandleBit | 0x7FFF, hsm_, std::nullopt, false);
  auto streams2 = pool_.run(session_->hmac_sign(unknown, HashAlgorithm::Sha256));
  ASSERT_TRUE(streams2);
  const size_t mid = metrics_errors();
  auto refused = run_stream(*streams2, split(random_bytes(10), 1));
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().variant_name(), "KeyUsage") << refused->error().debug();
  EXPECT_EQ(metrics_errors(), mid);
}

// ---- CMAC ----

TEST_F(ProviderMacSim, CmacNistVectors) {
  size_t checked = 0;
  for (const char* file : {"CMAC/nist-800-38b-aes128.txt", "CMAC/nist-800-38b-aes192.txt",
                           "CMAC/nist-800-38b-aes256.txt"}) {
    std::optional<std::pair<std::string, keys::HsmKey>> key;
    for (const auto& rec : read_vectors(file, "COUNT")) {
      SCOPED_TRACE(std::string(file) + " " + rec.get("COUNT"));
      if (!key || key->first != rec.get("KEY")) key.emplace(rec.get("KEY"), aes_key(unhex(rec.get("KEY"))));
      const auto msg = unhex(rec.get("MESSAGE"));
      const auto out = unhex(rec.get("OUTPUT"));
      EXPECT_EQ(cmac(key->second, msg, 1 + checked % 3), out);
      EXPECT_EQ(cmac_check(key->second, msg, out), VerifyStatus::Valid);
      ++checked;
    }
  }
  EXPECT_GE(checked, 12u);
}

// Random messages up to the bound against python3-cryptography's CMAC; a flipped byte of the CMAC
// is the error SignatureInvalid, which does not count against the connection.
TEST_F(ProviderMacSim, CmacAgreesWithPythonCryptography) {
  const auto value = random_bytes(32);
  const auto key = aes_key(value);
  std::vector<std::vector<uint8_t>> messages;
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}, size_t{16000}}) {
    messages.push_back(random_bytes(n));
  }
  std::string script =
      "from cryptography.hazmat.primitives import cmac\n"
      "from cryptography.hazmat.primitives.ciphers import algorithms\n"
      "key = bytes.fromhex('" + hex(value) + "')\n"
      "for m in [";
  for (const auto& m : messages) script += "'" + hex(m) + "',";
  script += "]:\n  c = cmac.CMAC(algorithms.AES(key)); c.update(bytes.fromhex(m)); print(c.finalize().hex())\n";
  const orvelant::testing::TempDir tmp;
  std::istringstream want(orvelant::testing::python(tmp, script));
  for (const auto& m : messages) {
    std::string line;
    ASSERT_TRUE(std::getline(want, line));
    SCOPED_TRACE(m.size());
    const auto mac = cmac(key, m, 3);
    ASSERT_TRUE(mac);
    EXPECT_EQ(hex(*mac), line);
  }
  const auto mac = cmac(key, messages[5]);
  ASSERT_TRUE(mac);
  auto flipped = *mac;
  flipped[7] ^= 0x80;
  const size_t before = metrics_errors();
  auto refused = cmac_check(key, messages[5], flipped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::CmacVerifyStreamError(core::CommonSignatureVerificationError(
                                 core::CommonSignatureVerificationError::Kind::SignatureInvalid)));
  EXPECT_EQ(metrics_errors(), before);
}

// 16000 bytes are the bound; one more is refused, and the final step then refuses without a
// request; the calculator answers by the same bound.
TEST_F(ProviderMacSim, CmacMessageBound) {
  const auto key = aes_key(random_bytes(16));
  auto streams = pool_.run(session_->cmac_sign(key));
  ASSERT_TRUE(streams);
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(16000, true)), 16u);
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(16000, false)), 0u);
  EXPECT_FALSE(pool_.run(streams->get_expected_output_length(16001, true)));
  EXPECT_TRUE(*exchange(*streams, bytes_of(random_bytes(10000))));
  EXPECT_TRUE(*exchange(*streams, bytes_of(random_bytes(6000))));
  EXPECT_EQ(pool_.run(streams->get_expected_output_length(0, true)), 16u);
  sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
  testing::LogCapture log;
  auto refused = *exchange(*streams, bytes_of(random_bytes(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::CmacSignStreamError(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)));
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Data length 16001 for this operation is larger than expected 16000"});
  auto last = *pool_.run(streams->finish());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), refused.error());
  EXPECT_EQ(requests(cmac_opcode()), 0u);
}

// The node compares only the bytes it is given: the first 8 bytes of the right CMAC would pass.
// The provider refuses any expected CMAC but 16 bytes at the end, and sends nothing.
TEST_F(ProviderMacSim, CmacVerifyRefusesAPrefix) {
  const auto key = aes_key(random_bytes(16));
  const auto msg = random_bytes(48);
  const auto mac = cmac(key, msg);
  ASSERT_TRUE(mac);
  // The node itself takes the prefix (the attack the refusal prevents).
  auto direct = cmac::sign_verify::CmacVerify::create_request(session_handle_, key.hsm_handle(), msg,
                                                              std::span(*mac).first(8));
  ASSERT_TRUE(direct);
  auto answer = pool_.run(hsm_->send_to_management_e2e(std::move(*direct), session_handle_));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(cmac::sign_verify::CmacVerify::process_response(std::move(*answer)));

  for (size_t n : {size_t{0}, size_t{8}, size_t{15}}) {
    sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
    auto refused = cmac_check(key, msg, std::span(*mac).first(n));
    ASSERT_FALSE(refused) << n;
    EXPECT_EQ(refused.error(), core::CmacVerifyStreamError(core::CommonSignatureVerificationError(
                                   core::CommonSignatureVerificationError::Kind::SignatureDataLenRange)));
    EXPECT_EQ(requests(cmac_verify_opcode()), 1u) << n << ": the key check alone";
  }
  // Pieces of 8 and 8 are one CMAC; a 17th byte is refused.
  auto streams = pool_.run(session_->cmac_verify(key));
  ASSERT_TRUE(streams);
  using In = core::VerifyInputData;
  EXPECT_TRUE(*exchange(*streams, In::data(bytes_of(msg))));
  EXPECT_TRUE(*exchange(*streams, In::signature(bytes_of(std::span(*mac).first(8)))));
  EXPECT_TRUE(*exchange(*streams, In::signature(bytes_of(std::span(*mac).subspan(8)))));
  testing::LogCapture log;
  EXPECT_FALSE(*exchange(*streams, In::signature(bytes_of(std::vector<uint8_t>{1}))));
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Signature length 17 for this operation is larger than expected 16"});
}

// With key checks on, a key without the sign (or verify) right is refused before any stream
// exists; with them off, the refusal is the final item.
TEST_F(ProviderMacSim, CmacKeyCheckAtStart) {
  const auto signless = aes_key(random_bytes(16), false, true);
  sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
  auto refused = pool_.run(session_->cmac_sign(signless));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::CmacSignOperationError(KU(KU::Kind::KeyFunctionNotPermitted)));
  EXPECT_EQ(requests(cmac_opcode()), 1u);  // the probe alone
  EXPECT_TRUE(pool_.run(session_->cmac_verify(signless)));
  const auto verifyless = aes_key(random_bytes(16), true, false);
  EXPECT_FALSE(pool_.run(session_->cmac_verify(verifyless)));

  connect(json{{"validate_key_at_init", false}});
  const auto signless2 = aes_key(random_bytes(16), false, true);
  sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
  auto streams = pool_.run(session_->cmac_sign(signless2));
  ASSERT_TRUE(streams);
  EXPECT_EQ(requests(cmac_opcode()), 0u);
  auto last = run_stream(*streams, split(random_bytes(32), 1));
  ASSERT_TRUE(last && !last->has_value());
  EXPECT_EQ(last->error(), core::CmacSignStreamError(KU(KU::Kind::KeyFunctionNotPermitted)));
}

// The start of each CMAC operation traces the key it took, before the HSM's connection for it.
TEST_F(ProviderMacSim, CmacStartTracesTheKey) {
  const auto key = aes_key(random_bytes(16));
  for (const bool sign : {true, false}) {
    const std::string name = sign ? "Sign" : "Verify";
    testing::LogCapture log(Level::Trace);
    if (sign) {
      ASSERT_TRUE(pool_.run(session_->cmac_sign(key)));
    } else {
      ASSERT_TRUE(pool_.run(session_->cmac_verify(key)));
    }
    const std::string target =
        std::string("orvelant_provider::zeph1::session::cmac::cmac_") + (sign ? "sign" : "verify");
    std::vector<std::string> traced;
    for (const auto& r : log.records()) {
      if (r.target == target && r.message.rfind("Successfully retrieved HSM ", 0) == 0) traced.push_back(r.message);
    }
    EXPECT_EQ(traced, (std::vector<std::string>{"Successfully retrieved HSM key for CMAC " + name,
                                                "Successfully retrieved HSM connection for CMAC " + name + "."}));
  }
}

// ---- the key checks themselves ----

TEST_F(ProviderMacSim, KeyChecksOnTheNode) {
  const auto key = aes_key(random_bytes(16), true, false);
  EXPECT_TRUE(pool_.run(ops::validate_aes_key_for_cmac_sign(hsm_, key.hsm_handle(), session_handle_)));
  auto verify = pool_.run(ops::validate_aes_key_for_cmac_verify(hsm_, key.hsm_handle(), session_handle_));
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error(), ops::ValidateKeyError(KU(KU::Kind::KeyFunctionNotPermitted)));
  // A refusal injected on the probe's command maps through the table.
  ASSERT_TRUE(fault({{"opcode", cmac_opcode()}, {"action", "status"}, {"inner", true},
                     {"status", code_of(FirmwareError::Kind::KeyTypeInconsistent)}, {"count", 1}}));
  auto injected = pool_.run(ops::validate_aes_key_for_cmac_sign(hsm_, key.hsm_handle(), session_handle_));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), ops::ValidateKeyError(KU(KU::Kind::KeyTypeInconsistent)));

  // EC keys: the sign probe reads the prime length from the answer.
  const orvelant::testing::TempDir tmp;
  for (const auto& [curve, prime] : std::vector<std::pair<std::string, uint16_t>>{{"SECP256R1", 32}, {"SECP521R1", 66}}) {
    const auto der = unhex(orvelant::testing::python(
        tmp, "from cryptography.hazmat.primitives.asymmetric import ec\n"
             "from cryptography.hazmat.primitives import serialization as s\n"
             "k = ec.generate_private_key(ec." + curve + "())\n"
             "print(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())\n"));
    ConnectionLink link{&pool_, hsm_, session_handle_};
    const uint64_t handle = import_private_key(link, session_handle_, der, core::KeyType::Ec, true,
                                               {Attribute::of<AT::Verify>(true)});
    ASSERT_NE(handle, 0u);
    auto length = pool_.run(ops::validate_ec_key_for_sign_and_get_prime_length(hsm_, handle, session_handle_));
    ASSERT_TRUE(length) << length.error().display();
    EXPECT_EQ(*length, prime) << curve;
  }
  // A connection that is not up: Device(Disconnected), nothing logged.
  auto down = connection::HsmConnection::create_plain("127.0.0.1", 1, "", std::chrono::seconds(1), sdk_, nullptr, {});
  testing::LogCapture log;
  EXPECT_EQ(pool_.run(ops::validate_ec_key_for_verify(down, 1, 1)),
            std::unexpected(ops::ValidateKeyError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  auto sign_down = pool_.run(ops::validate_ec_key_for_sign_and_get_prime_length(down, 1, 1));
  ASSERT_FALSE(sign_down);
  EXPECT_EQ(sign_down.error().variant_name(), "Device");
  EXPECT_TRUE(log.messages(Level::Error).empty());
}

}  // namespace
}  // namespace orvelant::zeph1
