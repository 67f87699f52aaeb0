// Triple-DES streams and key renewal of a provider session against a three-node hsm_sim cluster:
// keys of known value imported on node 0, NIST vectors and OpenSSL on the host as oracles, and
// the node's trace (`in_len`, `key_extension`, the request bytes, messages 20 and the masked-object
// commands) as the view of what was sent. The simulator refuses a key for triple-DES after
// `des3_usage_limit` uses on a node until the key is renewed there.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "cipher_stream_support.h"
#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/keys/hsm_key_builder.h"
#include "orvelant/keys/key_mitigation.h"
#include "orvelant/zeph1/des3.h"
#include "orvelant/zeph1/key_cache.h"
#include "provider_connection_link.h"
#include "provider_ops_cluster.h"

namespace {

using namespace orvelant;
using namespace provider_ops_test;
using orvelant::testing::hex;
using orvelant::testing::unhex;
using Bytes = std::vector<uint8_t>;
using cipher_stream_test::cut;
using cipher_stream_test::Outcome;
using cipher_stream_test::random_bytes;
using AT = core::AttributeType;
using Level = util::log::Level;
using namespace std::chrono_literals;

constexpr uint64_t kDes3Enc = 0x040E, kDes3Dec = 0x050E;
constexpr uint64_t kModeCbc = 0, kModeEcb = 16;
constexpr int kExtractMasked = 240, kInsertMasked = 241;
constexpr int kMitigationRequest = 20, kMitigationDone = 108;
constexpr uint32_t kTooManyRecords = 153;  // the firmware's RET_TOO_MANY_RECORDS
// What the node traces of a triple-DES request before its data: ECB the key handle, CBC the IV
// and the key handle.
constexpr size_t kEcbHead = 8, kCbcHead = 16;

// The host's triple-DES with OpenSSL: the oracle of the long and the padded messages.
Bytes host_des3(bool cbc, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt, bool padded) {
  return cipher_stream_test::host_cipher(cbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB", key, iv, in, encrypt, padded);
}

core::Iv8 iv8(const Bytes& b) {
  core::Iv8 iv{};
  std::copy_n(b.begin(), 8, iv.begin());
  return iv;
}

class ProviderDes3 : public ProviderOpsCluster {
 protected:
  json options() const override {
    return {{"disable_key_availability_check", true}, {"triple_des_key_reuse", true}};
  }
  // Short waits: no test sits out the 50 ms pauses or the 20 s reply limit unless it must.
  cluster::KeyTimings key_timings() const override {
    cluster::KeyTimings t;
    t.des3_retry_interval = 1ms;
    t.persistent_mitigation_reply_limit = kHangGuard;
    return t;
  }

  cluster::HsmConnectionPtr node0() {
    const std::string want = fmt::format("127.0.0.1:{}", sim_->nodes[0].port);
    for (const auto& h : hsm_connections()) {
      if (h->display() == want) return h;
    }
    ADD_FAILURE() << "no connection to node 0";
    return nullptr;
  }
  uint32_t session_handle(const cluster::HsmConnectionPtr& h) {
    auto s = pool_.run(h->get_hsm_management_session_handle());
    EXPECT_TRUE(s);
    return s.value_or(0);
  }
  uint64_t import(const Bytes& value, bool token) {
    auto h = node0();
    const uint32_t sh = session_handle(h);
    zeph1::ConnectionLink link{&pool_, h, sh};
    const uint64_t handle = zeph1::import_secret_key(
        link, sh, value, core::KeyType::Des3,
        {core::Attribute::of<AT::Token>(token), core::Attribute::of<AT::Encrypt>(true),
         core::Attribute::of<AT::Decrypt>(true), core::Attribute::of<AT::Extractable>(true)});
    EXPECT_NE(handle, 0u);
    return handle;
  }
  // A session key of this value on node 0, tracked as the key layer tracks its session keys.
  keys::HsmKey session_key(const Bytes& value) {
    const uint64_t handle = import(value, false);
    pool_.run(conn_->ephemeral_key_trackers().track(handle));
    return keys::create_ephemeral_hsm_key(handle, node0(), std::nullopt, false);
  }
  // A token key of this value on node 0 (only there).
  keys::HsmKey token_key(const Bytes& value) {
    return keys::HsmKey(std::make_shared<keys::PersistentHsmKey>(import(value, true), std::vector<uint32_t>{0}));
  }
  std::shared_ptr<cluster::VorlinSession> vorlin() { return std::dynamic_pointer_cast<cluster::VorlinSession>(session_); }

  template <typename E, typename SetUp>
  Outcome<E> run(SetUp set_up, const std::vector<Bytes>& chunks) {
    return cipher_stream_test::run<E>(pool_, std::move(set_up), chunks);
  }

  json trace(json filter, int node = 0) {
    filter["cmd"] = "trace";
    filter["node"] = node;
    return sim_->control(filter)["trace"];
  }
  size_t count(json filter, int node = 0) {
    filter["cmd"] = "trace";
    filter["node"] = node;
    filter["count"] = true;
    return sim_->control(filter).value("count", 0);
  }
  size_t opcode_on(int node, int opcode) { return count({{"opcode", opcode}}, node); }
  size_t mitigation_requests(int node = 0) { return count({{"msg_type", kMitigationRequest}}, node); }
  bool fault0(json f) {
    f["node"] = 0;
    return fault(std::move(f));
  }
};

// ---- vectors and cutting ----

TEST_F(ProviderDes3, EcbAndCbcVectorsThroughSplitStreams) {
  using orvelant::testing::read_vectors;
  auto s = session_;
  const size_t splits[] = {1, 7, 8, 9};
  for (const std::string mode : {"ECB", "CBC"}) {
    for (const std::string n : {"1", "2", "3"}) {
      const std::string file = "ciphers/3DES/" + mode + "/T" + mode + "MMT" + n + ".rsp";
      SCOPED_TRACE(file);
      for (const auto& v : read_vectors(file, "COUNT")) {
        const bool encrypt = v.get("section") == "ENCRYPT";
        const Bytes key = unhex(v.get("KEY1") + v.get("KEY2") + v.get("KEY3"));
        const Bytes pt = unhex(v.get("PLAINTEXT")), ct = unhex(v.get("CIPHERTEXT"));
        const size_t at = splits[std::stoul(v.get("COUNT")) % 4];
        SCOPED_TRACE(::testing::Message() << v.get("COUNT") << (encrypt ? " encrypt" : " decrypt") << " cut " << at);
        const auto k = session_key(key);
        const auto& in = encrypt ? pt : ct;
        if (mode == "ECB") {
          auto out = run<core::des3_ecb::StreamError>(encrypt ? s->des3_ecb_encrypt(k) : s->des3_ecb_decrypt(k),
                                                      cut(in, at));
          EXPECT_EQ(out.joined(), encrypt ? ct : pt) << out.first_error();
        } else {
          const auto iv = iv8(unhex(v.get("IV")));
          auto out = run<core::des3_cbc::StreamError>(
              encrypt ? s->des3_cbc_encrypt(k, iv) : s->des3_cbc_decrypt(k, iv), cut(in, at));
          EXPECT_EQ(out.joined(), encrypt ? ct : pt) << out.first_error();
        }
      }
    }
  }
}

// Padded forms against the host at every split, both directions; the padded decryption gives
// back the message.
TEST_F(ProviderDes3, PaddedFormsMatchTheHost) {
  auto s = session_;
  const Bytes key = random_bytes(24), ivb = random_bytes(8);
  const auto k = session_key(key);
  for (size_t len : {size_t{0}, size_t{5}, size_t{8}, size_t{16}, size_t{23}}) {
    const Bytes m = random_bytes(len);
    for (size_t at : {size_t{1}, size_t{7}, size_t{8}, size_t{9}}) {
      SCOPED_TRACE(::testing::Message() << len << " cut " << at);
      const Bytes ecb = host_des3(false, key, {}, m, true, true), cbc = host_des3(true, key, ivb, m, true, true);
      auto e1 = run<core::des3_ecb::StreamError>(s->des3_ecb_pkcs7_encrypt(k), cut(m, at));
      EXPECT_EQ(e1.joined(), ecb) << e1.first_error();
      auto d1 = run<core::des3_ecb::StreamError>(s->des3_ecb_pkcs7_decrypt(k), cut(ecb, at));
      EXPECT_EQ(d1.joined(), m) << d1.first_error();
      auto e2 = run<core::des3_cbc::StreamError>(s->des3_cbc_pkcs7_encrypt(k, iv8(ivb)), cut(m, at));
      EXPECT_EQ(e2.joined(), cbc) << e2.first_error();
      auto d2 = run<core::des3_cbc::StreamError>(s->des3_cbc_pkcs7_decrypt(k, iv8(ivb)), cut(cbc, at));
      EXPECT_EQ(d2.joined(), m) << d2.first_error();
    }
  }
}

// 40000 bytes in one chunk: three requests each, cut at the mode's limit, CBC chained from one
// request's answer to the next; the key handle travels in the extended header of every request,
// the key check's included.
TEST_F(ProviderDes3, FortyThousandBytesAreCutAtTheModesLimit) {
  auto s = session_;
  const Bytes key = random_bytes(24), ivb = random_bytes(8), m = random_bytes(40000);
  const auto k = session_key(key);
  struct Case {
    bool cbc;
    std::vector<size_t> cuts;
  };
  for (const Case& c : {Case{false, {16288, 16288, 7424}}, Case{true, {16272, 16272, 7456}}}) {
    SCOPED_TRACE(c.cbc ? "CBC" : "ECB");
    clear_traces();
    auto out = c.cbc ? run<core::des3_cbc::StreamError>(s->des3_cbc_encrypt(k, iv8(ivb)), {m}).joined()
                     : run<core::des3_ecb::StreamError>(s->des3_ecb_encrypt(k), {m}).joined();
    const Bytes want = host_des3(c.cbc, key, c.cbc ? ivb : Bytes{}, m, true, false);
    EXPECT_EQ(out, want);
    std::vector<size_t> lengths;
    std::vector<std::string> ivs;
    for (const auto& e : trace({{"opcode", kDes3Enc}, {"data", true}})) {
      // Every request, the key check included, carries the key handle.
      EXPECT_EQ(e.value("key_extension", uint64_t{0}), k.hsm_handle());
      if (e["param1"] != (c.cbc ? kModeCbc : kModeEcb) || e["in_len"].get<size_t>() <= 8 + (c.cbc ? kCbcHead : kEcbHead)) continue;
      lengths.push_back(e["in_len"].get<size_t>() - (c.cbc ? kCbcHead : kEcbHead));
      ivs.push_back(e["data"].get<std::string>().substr(0, 16));
    }
    EXPECT_EQ(lengths, c.cuts);
    if (c.cbc && ivs.size() == 3 && want.size() == 40000) {
      EXPECT_EQ(ivs[0], hex(ivb));
      EXPECT_EQ(ivs[1], hex(Bytes(want.begin() + 16272 - 8, want.begin() + 16272)));
      EXPECT_EQ(ivs[2], hex(Bytes(want.begin() + 2 * 16272 - 8, want.begin() + 2 * 16272)));
    }
  }
}

// What each step answers at the edges of the block rules: output only for whole blocks (a padded
// decryption keeps its last block for the final step), and a final step with the wrong remainder
// refused with Data(DataLenRange) without a request.
TEST_F(ProviderDes3, StepsAnswerWholeBlocksAndRefuseAWrongRemainder) {
  auto s = session_;
  const auto k = session_key(random_bytes(24));
  constexpr int kRefused = -1;
  struct Case {
    const char* name;
    bool cbc, encrypt, padded;
    std::vector<size_t> chunks;
    std::vector<int> items;  // output length of each item (0: none), or kRefused
    size_t requests;         // besides the key check
  };
  const Case cases[] = {
      {"CBC 5 then 11", true, true, false, {5, 11}, {0, 16, 0}, 1},
      {"CBC 20 unpadded", true, true, false, {20}, {16, kRefused}, 1},
      {"CBC padded 16", true, true, true, {16}, {16, 8}, 2},
      {"CBC padded decryption of nothing", true, false, true, {}, {kRefused}, 0},
      {"CBC decryption of nothing", true, false, false, {}, {0}, 0},
      {"CBC decryption of 7", true, false, false, {7}, {0, kRefused}, 0},
      {"ECB 20 unpadded", false, true, false, {20}, {16, kRefused}, 1},
      {"ECB padded decryption of 12", false, false, true, {12}, {0, kRefused}, 0},
      {"ECB decryption of 7", false, false, false, {7}, {0, kRefused}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> chunks;
    for (size_t n : c.chunks) chunks.push_back(random_bytes(n));
    clear_traces();
    std::vector<int> items;
    auto record = [&](const auto& out) {
      for (const auto& i : out.items) {
        if (!i) {
          EXPECT_EQ(i.error().display(), "The input data to a cryptographic operation has a bad length.");
          items.push_back(kRefused);
        } else {
          items.push_back(*i ? static_cast<int>((*i)->size()) : 0);
        }
      }
    };
    if (c.cbc) {
      const core::Iv8 iv{};
      record(run<core::des3_cbc::StreamError>(
          c.encrypt ? (c.padded ? s->des3_cbc_pkcs7_encrypt(k, iv) : s->des3_cbc_encrypt(k, iv))
                    : (c.padded ? s->des3_cbc_pkcs7_decrypt(k, iv) : s->des3_cbc_decrypt(k, iv)),
          chunks));
    } else {
      record(run<core::des3_ecb::StreamError>(
          c.encrypt ? (c.padded ? s->des3_ecb_pkcs7_encrypt(k) : s->des3_ecb_encrypt(k))
                    : (c.padded ? s->des3_ecb_pkcs7_decrypt(k) : s->des3_ecb_decrypt(k)),
          chunks));
    }
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(opcode_on(0, c.encrypt ? kDes3Enc : kDes3Dec), c.requests + 1);
  }
}

// The first result code the provider reads as `k`.
uint32_t code_of(zeph1::FirmwareError::Kind k) {
  for (const auto& info : zeph1::result_code_table()) {
    if (!info.outcome.success && info.outcome.kind == k) return info.code;
  }
  return 0;
}

// A refused request fails only its chunk: the chunk's bytes are dropped whole (the tail the chunk
// before left pending stays) and the running IV stays where the last item left it, so the chunk
// sent again gives what an uninterrupted stream gives; the later chunk and the end of input go on
// as usual.
TEST_F(ProviderDes3, AChunkSentAgainAfterARefusalKeepsTheStreamWhole) {
  auto s = session_;
  const Bytes value = random_bytes(24);
  const auto k = session_key(value);
  const Bytes iv = random_bytes(8);
  const std::vector<Bytes> chunks = {random_bytes(12), random_bytes(20), random_bytes(8)};
  Bytes message;
  for (const auto& c : chunks) message.insert(message.end(), c.begin(), c.end());
  const std::vector<Bytes> with_resend = {chunks[0], chunks[1], chunks[1], chunks[2]};
  auto check = [&](auto out, bool cbc) {
    ASSERT_EQ(out.items.size(), 5u);
    ASSERT_FALSE(out.items[1]);
    EXPECT_EQ(out.items[1].error().variant_name(), "KeyUsage");
    out.items.erase(out.items.begin() + 1);
    const auto joined = out.joined();
    ASSERT_TRUE(joined) << out.first_error();
    EXPECT_EQ(hex(*joined), hex(host_des3(cbc, value, cbc ? iv : Bytes{}, message, true, false)));
    // The key check, the first chunk, the refused request, the chunk again and the last chunk.
    EXPECT_EQ(opcode_on(0, kDes3Enc), 5u);
  };
  for (bool cbc : {false, true}) {
    SCOPED_TRACE(cbc ? "CBC" : "ECB");
    clear_faults();
    // The key check and the first chunk pass, the second chunk is refused.
    ASSERT_TRUE(fault0({{"opcode", kDes3Enc}, {"action", "status"},
                        {"status", code_of(zeph1::FirmwareError::Kind::KeyNotPermitted)}, {"inner", true},
                        {"skip", 2}, {"count", 1}}));
    clear_traces();
    if (cbc) {
      check(run<core::des3_cbc::StreamError>(s->des3_cbc_encrypt(k, iv8(iv)), with_resend), true);
    } else {
      check(run<core::des3_ecb::StreamError>(s->des3_ecb_encrypt(k), with_resend), false);
    }
  }
}

// ECB answers block for block: an answer of another length (a success whose data is the 16 bytes
// of the command's response header here) is an internal error, never output with a hole in it.
TEST_F(ProviderDes3, EcbAnswerOfTheWrongLengthIsAnError) {
  const auto k = session_key(random_bytes(24));
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
    clear_faults();
    // The key check passes; the request of the chunk is answered without data.
    ASSERT_TRUE(fault0({{"opcode", encrypt ? kDes3Enc : kDes3Dec}, {"action", "status"}, {"status", 0},
                        {"inner", true}, {"skip", 1}, {"count", 1}}));
    auto out = run<core::des3_ecb::StreamError>(encrypt ? session_->des3_ecb_encrypt(k) : session_->des3_ecb_decrypt(k),
                                                {random_bytes(24)});
    ASSERT_FALSE(out.items.empty());
    ASSERT_FALSE(out.items[0]);
    EXPECT_EQ(out.items[0].error().variant_name(), "Provider");
  }
}

}  // namespace

namespace {

// ---- retry after a refusal for too many records ----

// The simulator serves each key once per node before it must be renewed.
class ProviderDes3Limited : public ProviderDes3 {
 protected:
  json sim_config() const override { return {{"des3_usage_limit", 1}}; }
  // A token key's renewal is answered out of band: the pause leaves the server time for it.
  cluster::KeyTimings key_timings() const override {
    auto t = ProviderDes3::key_timings();
    t.des3_retry_interval = 20ms;
    return t;
  }

  // A second logged-in session on a provider connection whose `triple_des_key_reuse` is off.
  std::shared_ptr<core::Session> reuse_off_session() {
    json o = options();
    o["triple_des_key_reuse"] = false;
    other_ = connect(o);
    return other_ ? logged_in_session(pool_, *other_, kUser, kUserPassword) : nullptr;
  }
  void TearDown() override {
    if (other_) pool_.run(other_->close());
    ProviderDes3::TearDown();
  }
  // Two neighbouring triple-DES requests with the same bytes: a refused one and its retry.
  bool retried_with_same_bytes(uint64_t opcode) {
    const auto entries = trace({{"opcode", opcode}, {"data", true}});
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i]["data"] == entries[i - 1]["data"] && entries[i]["in_len"] == entries[i - 1]["in_len"]) return true;
    }
    return false;
  }
  std::shared_ptr<cluster::VorlinConnection> other_;
};

// Every use after the first is refused until the key is renewed on node 0: with the option on,
// a token key is renewed by message 20, a session key by extraction and insertion, and the same
// request goes again; a decryption refused in the answer is not retried and renews nothing; with
// the option off the refusal is the stream's error.
TEST_F(ProviderDes3Limited, RefusedRequestIsRetriedAfterTheKeyIsRenewed) {
  auto s = session_;
  for (bool token : {true, false}) {
    SCOPED_TRACE(token ? "token key" : "session key");
    const Bytes key = random_bytes(24), m = random_bytes(16), iv = random_bytes(8);
    const auto k = token ? token_key(key) : session_key(key);
    clear_traces();
    for (int round = 0; round < 2; ++round) {
      auto ecb = run<core::des3_ecb::StreamError>(s->des3_ecb_encrypt(k), {m});
      EXPECT_EQ(ecb.joined(), host_des3(false, key, {}, m, true, false)) << ecb.first_error();
      auto cbc = run<core::des3_cbc::StreamError>(s->des3_cbc_encrypt(k, iv8(iv)), {m});
      EXPECT_EQ(cbc.joined(), host_des3(true, key, iv, m, true, false)) << cbc.first_error();
    }
    EXPECT_TRUE(retried_with_same_bytes(kDes3Enc));
    // One renewal at least for each of the three refused requests, each of the key's own kind.
    const size_t renewals = token ? mitigation_requests() : opcode_on(0, kExtractMasked);
    EXPECT_GE(renewals, 3u);
    EXPECT_EQ(opcode_on(0, kInsertMasked), token ? 0u : renewals);
    EXPECT_EQ(token ? opcode_on(0, kExtractMasked) : mitigation_requests(), 0u);
    // The key has served its one use since the last renewal.
    auto refused = run<core::des3_cbc::StreamError>(s->des3_cbc_decrypt(k, iv8(iv)), {m});
    ASSERT_FALSE(refused.joined());
    EXPECT_EQ(opcode_on(0, kDes3Dec), 2u);  // the key check and the one request
    EXPECT_EQ(token ? mitigation_requests() : opcode_on(0, kExtractMasked), renewals);
  }
  // Option off: no extended header, no retry; a refused encryption is Data(DataLenRange).
  auto off = reuse_off_session();
  ASSERT_TRUE(off);
  const auto k = token_key(random_bytes(24));
  clear_traces();
  auto first = run<core::des3_ecb::StreamError>(off->des3_ecb_encrypt(k), {random_bytes(8)});
  EXPECT_EQ(first.first_error(), "");
  auto second = run<core::des3_ecb::StreamError>(off->des3_ecb_encrypt(k), {random_bytes(8)});
  ASSERT_EQ(second.items.size(), 2u);
  ASSERT_FALSE(second.items[0]);
  EXPECT_EQ(second.items[0].error().display(), "The input data to a cryptographic operation has a bad length.");
  EXPECT_EQ(opcode_on(0, kExtractMasked) + mitigation_requests(), 0u);
  for (const auto& e : trace({{"opcode", kDes3Enc}})) EXPECT_FALSE(e.contains("key_extension")) << e.dump();
}

// An HSM that refuses every attempt: exactly 50 sends, for encryption 50 renewals, then the
// exhaustion error. The refusal comes inside the answer or as the answer's own status.
TEST_F(ProviderDes3, RefusedEveryTimeGivesUpAfterFiftyAttempts) {
  auto s = session_;
  const auto k = session_key(random_bytes(24));
  struct Case {
    bool encrypt;
    bool inner;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << (c.encrypt ? "encrypt" : "decrypt") << (c.inner ? " inner" : " outer"));
    orvelant::testing::LogCapture log(Level::Trace);
    clear_faults();
    const uint64_t opcode = c.encrypt ? kDes3Enc : kDes3Dec;
    ASSERT_TRUE(fault0({{"opcode", opcode}, {"action", "status"}, {"status", kTooManyRecords}, {"inner", c.inner},
                        {"skip", 1}}));  // the key check passes
    clear_traces();
    auto out = c.encrypt ? run<core::des3_ecb::StreamError>(s->des3_ecb_encrypt(k), {random_bytes(8)}).first_error()
                         : run<core::des3_ecb::StreamError>(s->des3_ecb_decrypt(k), {random_bytes(8)}).first_error();
    if (c.encrypt || !c.inner) {
      EXPECT_EQ(out, "The input data to a cryptographic operation has a bad length.");
      EXPECT_EQ(opcode_on(0, opcode), 51u);
      EXPECT_NE(log.all().find(fmt::format("{} failed with TooManyRecords for key with hsm handle: {}.",
                                           c.encrypt ? "Encryption" : "Decryption", k.hsm_handle())),
                std::string::npos);
    } else {
      // A decryption refused inside the answer is not retried.
      EXPECT_EQ(opcode_on(0, opcode), 2u);
      EXPECT_NE(out, "");
    }
    EXPECT_EQ(opcode_on(0, kExtractMasked), c.encrypt ? 50u : 0u);
    EXPECT_EQ(opcode_on(0, kInsertMasked), c.encrypt ? 50u : 0u);
  }
}

// A session key the provider connection does not track is refused before anything is sent.
TEST_F(ProviderDes3, UntrackedSessionKeyIsRefusedAtOnce) {
  const uint64_t handle = import(random_bytes(24), false);
  const auto k = keys::create_ephemeral_hsm_key(handle, node0(), std::nullopt, false);
  clear_traces();
  orvelant::testing::LogCapture log(Level::Trace);
  auto r = pool_.run(session_->des3_cbc_encrypt(k, core::Iv8{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), core::CommonKeyUsageError(core::CommonKeyUsageError::Kind::KeyHandleInvalid).display());
  EXPECT_NE(log.all().find(fmt::format("Key with hsm-handle {} is not available on any HSMs.", handle)),
            std::string::npos);
  EXPECT_EQ(opcode_on(0, kDes3Enc), 0u);
}

// A failing renewal of a session key (its insertion refused) is logged and does not end the
// request, which retries to the end; the failed repair is kept, so the later renewals get its
// failure at once without a new extraction.
TEST_F(ProviderDes3, FailedSessionKeyRepairIsKeptAndLogged) {
  auto s = session_;
  const auto k = session_key(random_bytes(24));
  orvelant::testing::LogCapture log(Level::Trace);
  ASSERT_TRUE(fault0({{"opcode", kInsertMasked}, {"action", "status"},
                      {"status", code_of(zeph1::FirmwareError::Kind::FunctionFailed)}, {"inner", true}}));
  ASSERT_TRUE(fault0({{"opcode", kDes3Enc}, {"action", "status"}, {"status", kTooManyRecords}, {"inner", true},
                      {"skip", 1}}));
  clear_traces();
  auto out = run<core::des3_ecb::StreamError>(s->des3_ecb_encrypt(k), {random_bytes(8)});
  EXPECT_EQ(out.first_error(), "The input data to a cryptographic operation has a bad length.");
  EXPECT_EQ(opcode_on(0, kExtractMasked), 1u);
  EXPECT_EQ(opcode_on(0, kInsertMasked), 1u);
  size_t failures = 0;
  for (const auto& m : log.messages(Level::Warn)) failures += m.starts_with("Mitigation failed. Reason: Insert masked object failed. Reason: ");
  EXPECT_EQ(failures, 50u);
}

// ---- renewal of a key by itself ----

TEST_F(ProviderDes3, TokenKeyRenewalSendsOneRequestPerKeyAndHsm) {
  const auto k = token_key(random_bytes(24));
  const auto tracker = conn_->persistent_key_handle_mitigation_tracker();
  const auto h = node0();
  // The server's answers are kept back until released.
  ASSERT_TRUE(fault0({{"msg_type", kMitigationRequest}, {"action", "defer"}}));
  clear_traces();
  auto a = asio::co_spawn(pool_.ctx(), keys::initiate_key_mitigation(k, vorlin(), h), asio::use_future);
  auto b = asio::co_spawn(pool_.ctx(), keys::initiate_key_mitigation(k, vorlin(), h), asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  ASSERT_TRUE(orvelant::testing::eventually([&] { return mitigation_requests() == 1; }, kHangGuard));
  EXPECT_TRUE(tracker->contains(k.hsm_handle()));
  // The request carries the handle (little-endian) and a zero time value.
  const auto sent = trace({{"msg_type", kMitigationRequest}, {"data", true}});
  ASSERT_EQ(sent.size(), 1u);
  Bytes want(24, 0);
  for (int i = 0; i < 8; ++i) want[static_cast<size_t>(i)] = static_cast<uint8_t>(k.hsm_handle() >> (8 * i));
  EXPECT_EQ(sent[0]["data"], hex(want));
  // The answer (108) wakes the await task, which forgets the request; the next renewal asks again.
  sim_->control({{"cmd", "release"}, {"node", 0}});
  ASSERT_TRUE(orvelant::testing::eventually([&] { return !tracker->contains(k.hsm_handle()); }, kHangGuard));
  EXPECT_TRUE(pool_.run(keys::initiate_key_mitigation(k, vorlin(), h)));
  EXPECT_TRUE(orvelant::testing::eventually([&] { return mitigation_requests() == 2; }, kHangGuard));
  sim_->control({{"cmd", "release"}, {"node", 0}});
  EXPECT_TRUE(orvelant::testing::eventually([&] { return !tracker->contains(k.hsm_handle()); }, kHangGuard));
  // A key not known on that HSM is not renewed there.
  const keys::HsmKey elsewhere(std::make_shared<keys::PersistentHsmKey>(k.hsm_handle() + 1, std::vector<uint32_t>{1}));
  auto refused = pool_.run(keys::initiate_key_mitigation(elsewhere, vorlin(), h));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Key mitigation failed. Reason: Node ID 0 of hsm connection not found in persistent key's list.");
}

// The server's answer with a failure status wakes the await task, which logs the failure as one.
TEST_F(ProviderDes3, TokenKeyRenewalAnsweredWithFailureIsLoggedAsFailure) {
  const auto k = token_key(random_bytes(24));
  const auto tracker = conn_->persistent_key_handle_mitigation_tracker();
  orvelant::testing::LogCapture log(Level::Trace);
  ASSERT_TRUE(fault0({{"msg_type", kMitigationRequest}, {"action", "silence"}}));
  clear_traces();
  EXPECT_TRUE(pool_.run(keys::initiate_key_mitigation(k, vorlin(), node0())));
  ASSERT_TRUE(orvelant::testing::eventually([&] { return mitigation_requests() == 1; }, kHangGuard));
  Bytes payload(24, 0);
  for (int i = 0; i < 8; ++i) payload[static_cast<size_t>(i)] = static_cast<uint8_t>(k.hsm_handle() >> (8 * i));
  sim_->control({{"cmd", "push"}, {"node", 0}, {"msg_type", kMitigationDone},
                 {"status", code_of(zeph1::FirmwareError::Kind::FunctionFailed)}, {"payload", hex(payload)}});
  ASSERT_TRUE(orvelant::testing::eventually([&] { return !tracker->contains(k.hsm_handle()); }, kHangGuard));
  const std::string all = log.all();
  EXPECT_NE(all.find(fmt::format("Persistent key mitigation with hsm handle {} failed. Reason: ", k.hsm_handle())),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find(fmt::format("Persistent key mitigation with hsm handle {} completed successfully.", k.hsm_handle())),
            std::string::npos);
}

// A server that never answers: the await task gives up at its (shortened) limit.
class ProviderDes3ShortReplyLimit : public ProviderDes3 {
 protected:
  cluster::KeyTimings key_timings() const override {
    auto t = ProviderDes3::key_timings();
    t.persistent_mitigation_reply_limit = 200ms;
    return t;
  }
};

TEST_F(ProviderDes3ShortReplyLimit, TokenKeyRenewalWithoutAnswerRunsIntoTheLimit) {
  const auto k = token_key(random_bytes(24));
  const auto tracker = conn_->persistent_key_handle_mitigation_tracker();
  orvelant::testing::LogCapture log(Level::Trace);
  for (const std::string action : {"silence", "defer"}) {
    SCOPED_TRACE(action);
    clear_faults();
    ASSERT_TRUE(fault0({{"msg_type", kMitigationRequest}, {"action", action}}));
    clear_traces();
    log.clear();
    EXPECT_TRUE(pool_.run(keys::initiate_key_mitigation(k, vorlin(), node0())));
    ASSERT_TRUE(orvelant::testing::eventually([&] { return !tracker->contains(k.hsm_handle()); }, kHangGuard));
    EXPECT_EQ(mitigation_requests(), 1u);
    EXPECT_NE(log.all().find(fmt::format("Persistent key mitigation with hsm handle {} timed out.", k.hsm_handle())),
              std::string::npos);
    // An answer after the limit wakes nobody and breaks nothing.
    sim_->control({{"cmd", "release"}, {"node", 0}});
  }
}

// Closing the connection ends the wait for an answer that does not come: close() returns (the
// await task would otherwise hold it for the whole limit, longer than this test waits) and the
// request is forgotten.
TEST_F(ProviderDes3, ClosingTheConnectionEndsTheWaitForARenewalsAnswer) {
  const auto k = token_key(random_bytes(24));
  const auto tracker = conn_->persistent_key_handle_mitigation_tracker();
  orvelant::testing::LogCapture log(Level::Trace);
  ASSERT_TRUE(fault0({{"msg_type", kMitigationRequest}, {"action", "silence"}}));
  clear_traces();
  EXPECT_TRUE(pool_.run(keys::initiate_key_mitigation(k, vorlin(), node0())));
  ASSERT_TRUE(orvelant::testing::eventually([&] { return mitigation_requests() == 1; }, kHangGuard));
  pool_.run(conn_->close());
  EXPECT_FALSE(tracker->contains(k.hsm_handle()));
  EXPECT_NE(log.all().find(fmt::format(
                "Persistent key mitigation with hsm handle {}: no longer awaited, the connection closes.", k.hsm_handle())),
            std::string::npos);
}

// A session key is renewed on its node by extraction (240) and insertion (241), once the
// triple-DES requests under way have their answers.
TEST_F(ProviderDes3, SessionKeyRepairWaitsForTheRequestsUnderWay) {
  const auto k = session_key(random_bytes(24));
  const auto h = node0();
  const uint32_t sh = session_handle(h);
  // One triple-DES request under the key's tracking; true when it was answered.
  auto request = [&]() -> asio::awaitable<bool> {
    auto req = zeph1::des3_encrypt_decrypt::des3_ecb::create_encrypt_des3_ecb_request(k.hsm_handle(), sh,
                                                                                     random_bytes(8), true);
    if (!req) co_return false;
    auto r = co_await keys::do_des3_operation_under_crypto_operation_tracking(
        k, vorlin(), [&] { return h->send_to_management_e2e(std::move(*req), sh); });
    co_return r && *r;
  };
  ASSERT_TRUE(fault0({{"opcode", kDes3Enc}, {"action", "defer"}}));
  clear_traces();
  auto first = asio::co_spawn(pool_.ctx(), request(), asio::use_future);
  auto second = asio::co_spawn(pool_.ctx(), request(), asio::use_future);
  ASSERT_TRUE(orvelant::testing::eventually([&] { return opcode_on(0, kDes3Enc) == 2; }, kHangGuard));
  auto repair = asio::co_spawn(pool_.ctx(), keys::initiate_key_mitigation(k, vorlin(), h), asio::use_future);
  // The connection goes on meanwhile (a request of another kind is answered) and nothing of the
  // repair has reached the node.
  ASSERT_TRUE(pool_.run(session_->generate_random(8)));
  EXPECT_EQ(opcode_on(0, kExtractMasked), 0u);
  sim_->control({{"cmd", "release"}, {"node", 0}});
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(repair.get());
  const auto extract = trace({{"opcode", kExtractMasked}});
  const auto insert = trace({{"opcode", kInsertMasked}});
  ASSERT_EQ(extract.size(), 1u);
  ASSERT_EQ(insert.size(), 1u);
  EXPECT_LT(extract[0]["seq"].get<uint64_t>(), insert[0]["seq"].get<uint64_t>());
  for (const auto& e : trace({{"opcode", kDes3Enc}})) EXPECT_LT(e["seq"].get<uint64_t>(), extract[0]["seq"].get<uint64_t>());
}

TEST_F(ProviderDes3, FailedSessionKeyRepairIsReturnedToLaterCallsAtOnce) {
  const auto k = session_key(random_bytes(24));
  orvelant::testing::LogCapture log(Level::Trace);
  ASSERT_TRUE(fault0({{"opcode", kInsertMasked}, {"action", "status"},
                      {"status", code_of(zeph1::FirmwareError::Kind::FunctionFailed)}, {"inner", true}}));
  clear_traces();
  for (int call = 0; call < 2; ++call) {
    EXPECT_TRUE(pool_.run(keys::initiate_key_mitigation(k, vorlin(), node0())));
    EXPECT_EQ(opcode_on(0, kExtractMasked), 1u) << call;
    EXPECT_EQ(opcode_on(0, kInsertMasked), 1u) << call;
  }
  size_t failures = 0;
  for (const auto& m : log.messages(Level::Warn)) failures += m.starts_with("Mitigation failed. Reason: Insert masked object failed. Reason: ");
  EXPECT_EQ(failures, 2u);
}

// ---- the runtime during the waits ----

// Retries wait on the runtime's timer: while four operations sit in their pause (as many as the
// runtime has workers), another operation on the same runtime is answered.
class ProviderDes3SlowRetry : public ProviderDes3 {
 protected:
  json options() const override {
    auto o = ProviderDes3::options();
    o["validate_key_at_init"] = false;
    return o;
  }
  cluster::KeyTimings key_timings() const override {
    auto t = ProviderDes3::key_timings();
    t.des3_retry_interval = 5s;
    return t;
  }
};

TEST_F(ProviderDes3SlowRetry, OtherOperationsGoOnDuringTheWaits) {
  const Bytes key = random_bytes(24);
  const auto k = token_key(key);
  ASSERT_TRUE(fault0({{"opcode", kDes3Enc}, {"action", "status"}, {"status", kTooManyRecords}, {"inner", true},
                      {"count", 4}}));
  clear_traces();
  auto s = session_;
  auto one = [s, k]() -> asio::awaitable<std::optional<Bytes>> {
    auto streams = co_await s->des3_ecb_encrypt(k);
    if (!streams) co_return std::nullopt;
    auto item = co_await streams->exchange(core::StreamBytes(8, 0x42));
    if (!item || !*item || !**item) co_return std::nullopt;
    co_return Bytes((**item)->begin(), (**item)->end());
  };
  std::vector<std::future<std::optional<Bytes>>> running;
  for (int i = 0; i < 4; ++i) running.push_back(asio::co_spawn(pool_.ctx(), one(), asio::use_future));
  ASSERT_TRUE(orvelant::testing::eventually([&] { return opcode_on(0, kDes3Enc) == 4; }, kHangGuard));
  ASSERT_TRUE(pool_.run(session_->generate_random(8)));
  for (auto& f : running) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  for (auto& f : running) EXPECT_EQ(f.get(), host_des3(false, key, {}, Bytes(8, 0x42), true, false));
}

}  // namespace
