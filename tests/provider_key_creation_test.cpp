// Key creation through a provider session with a crypto user logged in, against hsm_sim (three
// nodes, or one): symmetric keys and key pairs made on one node and copied to the others, the
// availability rule at creation, the failures of the single HSM request, and session keys made
// token keys. The nodes' traces, their `keys` view, their metrics and python3-cryptography are the
// independent views.
#include <gtest/gtest.h>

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
#include "orvelant/session/key_management/generation.h"
#include "orvelant/session/key_management/persist_key.h"
#include "orvelant/session/session.h"
#include "orvelant/zeph1/objects.h"
#include "process_support.h"
#include "provider_cluster_block.h"
#include "provider_session_support.h"

namespace {

using namespace orvelant;
using namespace orvelant::session::key_management;
using nlohmann::json;
using util::async::testing::Pool;
using AT = core::AttributeType;
using Level = util::log::Level;

const std::string kPki = ORV_TEST_PKI_DIR;
using provider_test::kHangGuard;
const std::string kUser = "cu1";
const std::string kUserPassword = "cu1-password";
constexpr uint32_t kKeyNotFound = 0xD0;  // RET_KEY_DOES_NOT_EXIST
constexpr uint32_t kNotYetReady = 0xB9;  // RET_NOT_YET_READY: a device failure
constexpr int kGenerate = 23, kGeneratePair = 25, kSetAttribute = 21, kExtract = 240, kInsert = 241, kDelete = 17,
              kTombstone = 45, kKeyAdded = 4, kKeyTombstoned = 7;


json one_node() {
  return json{{"nodes", json::array({{{"address", "127.0.0.1"}, {"port", 0}, {"node_id", 0}, {"zone_id", 1}}})}};
}

class ProviderKeyCreation : public ::testing::Test {
 protected:
  // `nodes`: 3, or 1 for a one-node cluster; `options`: the cluster's options block.
  void start(int nodes = 3, json options = json::object()) {
    nodes_ = nodes;
    json extra = {{"users", json::array({{{"name", kUser}, {"password", kUserPassword}, {"type", "CU"}}})}};
    if (nodes == 1) extra.update(one_node());
    sim_ = std::make_unique<hsm_sim::test::SimProcess>(dir_, extra);
    ASSERT_TRUE(sim_->alive());
    json merged = {{"client_execution_timeout_in_seconds", 120}};
    merged.update(options);
    json cluster = qyvtest::provider_cluster_block(kPki, sim_->nodes[0].port);
    cluster["options"] = merged;
    cluster::VorlinConnectionOptions o = provider_test::sim_connection_options(pool_.ctx().get_executor());
    const json element = {{"type", "zeph1"}, {"cluster", cluster}};
    auto c = pool_.run(factory::zeph1::create_vorlin_connection(element, sdk_, false, std::move(o)));
    ASSERT_TRUE(c) << c.error().display();
    conn_ = *c;
    ASSERT_TRUE(provider_test::eventually(
        [&] { return pool_.run(conn_->get_hsm_connections()).size() == static_cast<size_t>(nodes_); }));
    rw_ = open(core::SessionType::ReadWrite);
    ASSERT_TRUE(rw_);
    const provider_test::PasswordStrategy strategy(core::Role::crypto_user(), kUser, kUserPassword);
    auto in = pool_.run(rw_->login(strategy));
    ASSERT_TRUE(in) << in.error().display();
    for (int n = 0; n < nodes_; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  }
  void TearDown() override {
    rw_.reset();
    if (conn_) pool_.run(conn_->close());
  }
  std::shared_ptr<core::Session> open(core::SessionType type) {
    auto s = pool_.run(conn_->open_session(type));
    return s ? *s : nullptr;
  }
  static std::shared_ptr<cluster::VorlinSession> vorlin(const std::shared_ptr<core::Session>& s) {
    return std::dynamic_pointer_cast<cluster::VorlinSession>(s);
  }
  cluster::HsmConnectionPtr hsm(int node) {
    const std::string want = fmt::format("127.0.0.{}:{}", node + 1, sim_->nodes[0].port);
    for (const auto& h : pool_.run(conn_->get_all_hsm_connections())) {
      if (h->display() == want) return h;
    }
    return nullptr;
  }
  bool fault(int node, json f) {
    f["cmd"] = "fault";
    f["node"] = node;
    return sim_->control(f).value("ok", false);
  }
  // End-to-end commands of `opcode` the node received.
  size_t opcode_count(int node, int opcode) {
    return sim_->control({{"cmd", "trace"}, {"node", node}, {"opcode", opcode}, {"e2e_msg", 2}, {"count", true}})
        .value("count", 0);
  }
  size_t msg_count(int node, int msg_type) {
    return sim_->control({{"cmd", "trace"}, {"node", node}, {"msg_type", msg_type}, {"count", true}}).value("count", 0);
  }
  // How many nodes saw the opcode, and the one that saw it (the last).
  std::pair<int, int> nodes_with(int opcode) {
    int seen = 0, which = -1;
    for (int n = 0; n < nodes_; ++n) {
      if (opcode_count(n, opcode) > 0) {
        ++seen;
        which = n;
      }
    }
    return {seen, which};
  }
  size_t sent_to_any(std::initializer_list<int> opcodes) {
    size_t total = 0;
    for (int n = 0; n < nodes_; ++n)
      for (int op : opcodes) total += opcode_count(n, op);
    return total;
  }
  // The node's object under `handle` in its `keys` view (null: none).
  json object(int node, uint64_t handle) {
    const json all = sim_->control({{"cmd", "keys"}, {"node", node}});
    for (const auto& k : all["nodes"][0]["keys"]) {
      if (k["handle"].get<uint64_t>() == handle) return k;
    }
    return nullptr;
  }
  // The token key made on `node` was deleted: tombstoned there (45, then the key-cache notice 7),
  // so that the node holds no live token key.
  void expect_deleted_token_keys(int node) {
    EXPECT_EQ(opcode_count(node, kTombstone), 1u);
    EXPECT_EQ(msg_count(node, kKeyTombstoned), 1u);
    const auto reply = sim_->control({{"cmd", "keys"}, {"node", node}});  // the loop walks into it
    for (const auto& k : reply["nodes"][0]["keys"]) {
      if (k["token"].get<bool>()) {
        EXPECT_TRUE(k["tombstoned"].get<bool>()) << k.dump();
      }
    }
  }
  size_t error_count() {
    size_t total = 0;
    for (int n = 0; n < nodes_; ++n) total += (*pool_.run(hsm(n)->get_metrics()))->error_count();
    return total;
  }
  // The new key object of the builder.
  std::expected<keys::HsmKey, core::GenerateKeyError> generate(std::unique_ptr<core::SymmetricKeyBuilder> builder) {
    auto key = pool_.run(builder->generate());
    if (!key) return std::unexpected(std::move(key).error());
    return *dynamic_cast<const keys::HsmKey*>(key->get());
  }
  static std::unique_ptr<core::SymmetricKeyBuilder> builder(core::CreateSymmetricKeyBuilder::Result made) {
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
  }
  // A token or session AES-256 key of the session.
  static std::unique_ptr<core::SymmetricKeyBuilder> aes256(const std::shared_ptr<core::Session>& s, bool token) {
    auto b = builder(s->create_aes_key_builder());
    EXPECT_TRUE(b->add_attribute(core::Attribute::of<AT::Size>(32)));
    if (token) {
      EXPECT_TRUE(b->add_attribute(core::Attribute::of<AT::Token>(true)));
    }
    return b;
  }
  // The public key as the node exports it (31).
  std::vector<uint8_t> exported(int node, uint64_t handle) {
    const uint32_t sh = *pool_.run(hsm(node)->get_hsm_management_session_handle());
    auto request = zeph1::export_public_key::create_export_public_key_request(handle, sh);
    EXPECT_TRUE(request);
    auto response = pool_.run(hsm(node)->send_to_management_e2e(std::move(*request), sh));
    EXPECT_TRUE(response) << response.error().display();
    auto key = zeph1::export_public_key::process_export_public_key_response(std::move(*response));
    EXPECT_TRUE(key) << key.error().display();
    return key.value_or(std::vector<uint8_t>{});
  }

  void expect_token_pair(core::KeyType type);

  core::SdkVersion sdk_{5, 3, 0, core::SdkType::Jce, "linux", "test"};
  hsm_sim::test::TempDir dir_;
  std::unique_ptr<hsm_sim::test::SimProcess> sim_;
  Pool pool_{3};
  int nodes_ = 3;
  std::shared_ptr<cluster::VorlinConnection> conn_;
  std::shared_ptr<core::Session> rw_;
};

// A token AES-256 key: generated (23) on one node, its masked object taken there (240) and
// inserted (241) on the two others, the key-cache notice (4) sent; the key object knows all three
// nodes, which hold the handle with one KCV.
TEST_F(ProviderKeyCreation, TokenKeyIsMadeOnOneNodeAndCopiedToTheOthers) {
  start();
  orvelant::testing::LogCapture log(Level::Info);
  auto key = generate(aes256(rw_, true));
  ASSERT_TRUE(key) << key.error().display();
  ASSERT_TRUE(key->persistent());
  const uint64_t handle = key->hsm_handle();
  EXPECT_FALSE(keys::is_ephemeral_handle(handle));
  const auto [generating, origin] = nodes_with(kGenerate);
  ASSERT_EQ(generating, 1);
  EXPECT_EQ(opcode_count(origin, kExtract), 1u);
  std::string kcv;
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(opcode_count(n, kInsert), n == origin ? 0u : 1u) << n;
    EXPECT_GE(msg_count(n, kKeyAdded), 1u) << n;
    const json o = object(n, handle);
    ASSERT_FALSE(o.is_null()) << n;
    EXPECT_TRUE(o["token"].get<bool>());
    const std::string this_kcv = o["attributes"].value("KCV", std::string());
    EXPECT_FALSE(this_kcv.empty());
    if (n == 0) kcv = this_kcv;
    EXPECT_EQ(this_kcv, kcv) << n;
  }
  EXPECT_EQ(key->persistent()->available_nodes(), (std::vector<uint32_t>{0, 1, 2}));
  const std::string line = fmt::format("Key created on the HSM with handle: {}(0x{:08X})", handle, handle);
  EXPECT_NE(log.all().find(line), std::string::npos) << log.all();
}

// A session key (no Token): bit 0x20000, on its node only, never copied, deleted there when its
// session closes.
TEST_F(ProviderKeyCreation, SessionKeyStaysOnItsNodeAndEndsWithItsSession) {
  start();
  auto s = open(core::SessionType::ReadWrite);
  auto key = generate(aes256(s, false));
  ASSERT_TRUE(key) << key.error().display();
  ASSERT_TRUE(key->ephemeral());
  const uint64_t handle = key->hsm_handle();
  EXPECT_TRUE(keys::is_ephemeral_handle(handle));
  const auto [generating, origin] = nodes_with(kGenerate);
  ASSERT_EQ(generating, 1);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(object(n, handle).is_null(), n != origin) << n;
    EXPECT_EQ(opcode_count(n, kInsert), 0u);
  }
  pool_.run(s->close_session());
  EXPECT_EQ(opcode_count(origin, kDelete), 1u);
  EXPECT_TRUE(object(origin, handle).is_null());
}

// Triple-DES without Size: the default 24 bytes. The template checks and the read-only session
// refuse before anything is sent.
TEST_F(ProviderKeyCreation, DefaultsAndRefusalsBeforeAnyRequest) {
  start();
  auto des3 = generate(builder(rw_->create_des3_key_builder()));
  ASSERT_TRUE(des3) << des3.error().display();
  const auto [generating, origin] = nodes_with(kGenerate);
  ASSERT_EQ(generating, 1);
  EXPECT_EQ(object(origin, des3->hsm_handle())["attributes"].value("VALUE_LEN", std::string()), "24");
  for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});

  auto no_size = generate(builder(rw_->create_aes_key_builder()));
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().display(), "Incomplete template");
  auto ro = open(core::SessionType::ReadOnly);
  auto read_only = generate(aes256(ro, true));
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().display(), "A write operation was attempted on a read-only session");
  EXPECT_EQ(sent_to_any({kGenerate, kGeneratePair, kExtract, kInsert}), 0u);
}

// One node and the availability check at creation: the token key is made, then tombstoned and
// deleted, and refused naming the key and 2. A session key passes.
TEST_F(ProviderKeyCreation, AvailabilityAtCreationOnOneNode) {
  start(1, {{"check_key_availability_at_creation", true}});
  auto key = generate(aes256(rw_, true));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), core::GenerateKeyError::Kind::KeyCreation);
  EXPECT_NE(key.error().display().find("PersistentHsmKey { hsm_handle: "), std::string::npos) << key.error().display();
  EXPECT_NE(key.error().display().find("at least 2 HSMs during creation."), std::string::npos);
  EXPECT_EQ(opcode_count(0, kGenerate), 1u);
  expect_deleted_token_keys(0);

  auto session_key = generate(aes256(rw_, false));
  ASSERT_TRUE(session_key) << session_key.error().display();

  // Persisted on one node: the key becomes the token key, then the call fails after KS000.
  std::unique_ptr<core::Key> persisted = std::make_unique<keys::HsmKey>(*session_key);
  orvelant::testing::LogCapture log(Level::Error);
  auto refused = pool_.run(rw_->persist_key(*persisted));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "The requested function could not be performed.");
  EXPECT_TRUE(dynamic_cast<const keys::HsmKey*>(persisted.get())->persistent());
  EXPECT_NE(log.all().find("KS000: Key(Persistent(PersistentHsmKey { hsm_handle: "), std::string::npos) << log.all();

  // A token EC pair: both keys deleted, the error naming both handles and 2.
  sim_->control({{"cmd", "clear_trace"}, {"node", 0}});
  auto made = rw_->generate_ec_key_pair_builder();
  ASSERT_TRUE(made);
  std::unique_ptr<core::KeyPairBuilder> b = std::move(*made);
  ASSERT_TRUE(b->get_public_template()->get().add_attribute(
      core::Attribute::of_bytes<AT::EcParams>(orvelant::testing::unhex("06082A8648CE3D030107"))));
  ASSERT_TRUE(b->get_private_template()->get().add_attribute(core::Attribute::of<AT::Token>(true)));
  ASSERT_TRUE(b->get_public_template()->get().add_attribute(core::Attribute::of<AT::Token>(true)));
  auto pair = pool_.run(b->generate());
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().kind(), core::GenerateKeyPairError::Kind::KeyCreation);
  EXPECT_EQ(pair.error().display().rfind("Key PrivateKey: ", 0), 0u) << pair.error().display();
  EXPECT_NE(pair.error().display().find(", PublicKey: "), std::string::npos);
  EXPECT_EQ(opcode_count(0, kTombstone), 2u);
}

// The masked object cannot be taken (240 refused): CC000; without the check, and with the
// two-HSM rule off for its use, the key lives on its node only; with the check (or with the rule
// on for its use, which a key on one node could never pass) the key is deleted and refused.
TEST_F(ProviderKeyCreation, KeyWithoutMaskedObjectIsNotCopied) {
  start(3, {{"check_key_availability_at_creation", false}, {"disable_key_availability_check", true}});
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(fault(n, {{"opcode", kExtract}, {"action", "status"}, {"status", kKeyNotFound}, {"inner", true}}));
  orvelant::testing::LogCapture log(Level::Warn);
  auto key = generate(aes256(rw_, true));
  ASSERT_TRUE(key) << key.error().display();
  const auto [generating, origin] = nodes_with(kGenerate);
  EXPECT_EQ(key->persistent()->available_nodes(), std::vector<uint32_t>{static_cast<uint32_t>(origin)});
  for (int n = 0; n < 3; ++n) EXPECT_EQ(object(n, key->hsm_handle()).is_null(), n != origin);
  EXPECT_NE(log.all().find(fmt::format("CC000: Cannot retrieve cloning object for new key {} due to: ", key->hsm_handle())),
            std::string::npos)
      << log.all();
}

TEST_F(ProviderKeyCreation, KeyWithoutMaskedObjectIsRefusedWithTheCheck) {
  start(3, {{"check_key_availability_at_creation", true}});
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(fault(n, {{"opcode", kExtract}, {"action", "status"}, {"status", kKeyNotFound}, {"inner", true}}));
  auto key = generate(aes256(rw_, true));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), core::GenerateKeyError::Kind::KeyCreation);
  const auto [generating, origin] = nodes_with(kGenerate);
  expect_deleted_token_keys(origin);
}

// The HSM refuses the generation with a device failure: Device(DeviceError), and two errors in
// the metrics of the connection used (the generator's and the pipeline's).
TEST_F(ProviderKeyCreation, DeviceFailureOnGenerationCountsTwoErrors) {
  start();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(fault(n, {{"opcode", kGenerate}, {"action", "status"}, {"status", kNotYetReady}, {"inner", true}}));
  const size_t before = error_count();
  auto key = generate(aes256(rw_, true));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), core::GenerateKeyError::Kind::Device);
  EXPECT_EQ(key.error().display(), "A problem has occurred with the device.");
  EXPECT_EQ(error_count(), before + 2);
  EXPECT_EQ(sent_to_any({kExtract, kInsert}), 0u);
}

// A token pair of `type` (RSA 2048/65537 or EC P-256): made by one request on one node and
// copied; every node exports the same public key, which python3-cryptography reads as asked for.
void ProviderKeyCreation::expect_token_pair(core::KeyType type) {
  orvelant::testing::TempDir tmp;
  const bool rsa = type == core::KeyType::Rsa;
  auto made = rsa ? rw_->generate_rsa_key_pair_builder() : rw_->generate_ec_key_pair_builder();
  ASSERT_TRUE(made);
  std::unique_ptr<core::KeyPairBuilder> b = std::move(*made);
  core::AttributeTemplateBuilder& priv = b->get_private_template()->get();
  core::AttributeTemplateBuilder& pub = b->get_public_template()->get();
  if (rsa) {
    ASSERT_TRUE(pub.add_attribute(core::Attribute::of<AT::ModulusBits>(2048)));
    const uint8_t e[] = {0x01, 0x00, 0x01};
    ASSERT_TRUE(pub.add_attribute(core::Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(e))));
  } else {
    const auto oid = orvelant::testing::unhex("06082A8648CE3D030107");
    ASSERT_TRUE(pub.add_attribute(core::Attribute::of_bytes<AT::EcParams>(oid)));
  }
  ASSERT_TRUE(priv.add_attribute(core::Attribute::of<AT::Token>(true)));
  ASSERT_TRUE(pub.add_attribute(core::Attribute::of<AT::Token>(true)));
  for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  auto pair = pool_.run(b->generate());
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_EQ(nodes_with(kGeneratePair).first, 1);
  const auto* private_key = dynamic_cast<const orvelant::keys::HsmKey*>(pair->private_key());
  const auto* public_key = dynamic_cast<const orvelant::keys::HsmKey*>(pair->public_key());
  ASSERT_TRUE(private_key && public_key);
  EXPECT_EQ(private_key->persistent()->available_nodes(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(public_key->persistent()->available_nodes(), (std::vector<uint32_t>{0, 1, 2}));
  std::vector<std::string> seen;
  for (int n = 0; n < 3; ++n) {
    const std::vector<uint8_t> bytes = exported(n, public_key->hsm_handle());
    const std::string file = tmp.file(fmt::format("pub{}", n));
    orvelant::testing::write_file(file, bytes);
    const std::string script =
        rsa ? "from cryptography.hazmat.primitives.serialization import load_der_public_key\n"
              "d=open('" + file + "','rb').read()\n"
              "k=None\n"
              "for end in range(len(d),0,-1):\n"
              "  try:\n    k=load_der_public_key(d[:end]); break\n  except Exception: pass\n"
              "print(k.key_size, k.public_numbers().e)\n"
            : "from cryptography.hazmat.primitives.asymmetric import ec\n"
              "d=open('" + file + "','rb').read()[:65]\n"
              "k=ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), d)\n"
              "print(k.curve.name, k.public_numbers().x)\n";
    const std::string out = orvelant::testing::python(tmp, script);
    if (rsa) {
      EXPECT_EQ(out, "2048 65537\n") << n;
    } else {
      EXPECT_EQ(out.rfind("secp256r1 ", 0), 0u) << out;
    }
    seen.push_back(out);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
}

TEST_F(ProviderKeyCreation, RsaPairIsCopiedAndItsPublicKeyReadOnTheHost) {
  start();
  expect_token_pair(core::KeyType::Rsa);
}

TEST_F(ProviderKeyCreation, EcPairIsCopiedAndItsPublicKeyReadOnTheHost) {
  start();
  expect_token_pair(core::KeyType::Ec);
}

// Symmetric generation that lets the provider connection go once the HSM has made the key.
class DropsTheProviderConnection final : public CreateKey<core::GenerateKeyError> {
 public:
  explicit DropsTheProviderConnection(std::shared_ptr<cluster::VorlinConnection>& connection)
      : connection_(connection) {}
  asio::awaitable<std::expected<uint64_t, core::GenerateKeyError>> create_key(cluster::HsmConnectionPtr hsm_connection,
                                                                             uint32_t session_handle,
                                                                             AttributeMap attributes,
                                                                             SubTemplateMap sub_templates) override {
    auto made = co_await generator_.create_key(std::move(hsm_connection), session_handle, std::move(attributes),
                                               std::move(sub_templates));
    connection_.reset();
    co_return made;
  }

 private:
  SymmetricKeyGenerator generator_;
  std::shared_ptr<cluster::VorlinConnection>& connection_;
};

// The provider connection goes while the HSM makes a session key: what creation needs of it was
// read before, so the key the HSM made is handed out instead of being left there unnamed.
TEST_F(ProviderKeyCreation, KeyMadeAsTheProviderConnectionGoesIsHandedOut) {
  start();
  ProviderKeyBuilder builder(vorlin(rw_), ProviderAttributeTemplateBuilder(OperationMode::GenerateAesKey));
  ASSERT_TRUE(builder.add_attribute(core::Attribute::of<AT::Size>(32)));
  const auto node0 = hsm(0);
  const uint32_t session_handle = *pool_.run(node0->get_hsm_management_session_handle());
  std::weak_ptr<cluster::VorlinConnection> gone = conn_;
  std::shared_ptr<CreateKey<core::GenerateKeyError>> creator = std::make_shared<DropsTheProviderConnection>(conn_);
  auto made = pool_.run(create_and_try_replicate_key<core::GenerateKeyError>(std::move(builder), creator, node0,
                                                                            session_handle));
  EXPECT_TRUE(gone.expired());
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(made->ephemeral());
  EXPECT_FALSE(object(0, made->hsm_handle()).is_null());
}

// A session key 0x2000N becomes the token key N on its node (set attribute 21) and is copied (240,
// 241 on the others); a second call is refused without a request; KeyNotFound on 21 is
// KeyHandleInvalid and leaves the session key as it was.
TEST_F(ProviderKeyCreation, PersistingASessionKey) {
  start();
  auto made = generate(aes256(rw_, false));
  ASSERT_TRUE(made) << made.error().display();
  std::unique_ptr<core::Key> key = std::make_unique<keys::HsmKey>(*made);
  const uint64_t session_handle = made->hsm_handle();
  const auto [generating, origin] = nodes_with(kGenerate);
  for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  orvelant::testing::LogCapture log(Level::Info);
  auto persisted = pool_.run(rw_->persist_key(*key));
  ASSERT_TRUE(persisted) << persisted.error().display();
  const auto* now = dynamic_cast<const orvelant::keys::HsmKey*>(key.get());
  ASSERT_TRUE(now->persistent());
  const uint64_t token_handle = session_handle & ~uint64_t{0x20000};
  EXPECT_EQ(now->hsm_handle(), token_handle);
  EXPECT_EQ(now->persistent()->available_nodes(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(opcode_count(origin, kSetAttribute), 1u);
  EXPECT_EQ(opcode_count(origin, kExtract), 1u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(opcode_count(n, kInsert), n == origin ? 0u : 1u);
    EXPECT_TRUE(object(n, token_handle)["token"].get<bool>()) << n;
  }
  EXPECT_NE(log.all().find(fmt::format("Key is persistent on the HSM with handle: {}(0x{:08X})", token_handle,
                                       token_handle)),
            std::string::npos)
      << log.all();

  for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
  auto again = pool_.run(rw_->persist_key(*key));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), core::PersistKeyError::Kind::KeyAlreadyPersistent);
  EXPECT_EQ(sent_to_any({kSetAttribute, kExtract, kInsert}), 0u);

  auto other = generate(aes256(rw_, false));
  ASSERT_TRUE(other) << other.error().display();
  std::unique_ptr<core::Key> second = std::make_unique<keys::HsmKey>(*other);
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(fault(n, {{"opcode", kSetAttribute}, {"action", "status"}, {"status", kKeyNotFound}, {"inner", true}}));
  }
  auto refused = pool_.run(rw_->persist_key(*second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "The specified key handle is not valid.");
  EXPECT_TRUE(dynamic_cast<const orvelant::keys::HsmKey*>(second.get())->ephemeral());
  EXPECT_EQ(dynamic_cast<const orvelant::keys::HsmKey*>(second.get())->hsm_handle(), other->hsm_handle());
}

// A persisted session key is the token key now: closing its session or logging out, while a stream
// on the old session key object still holds it, deletes nothing, and the token key stays on every
// node (the HSM resolves the old handle 0x2000N to the token key N).
TEST_F(ProviderKeyCreation, PersistedKeySurvivesCloseAndLogoutWithAStreamOnTheOldKey) {
  start();
  for (const bool logout : {false, true}) {
    SCOPED_TRACE(logout ? "logout" : "close");
    auto s = open(core::SessionType::ReadWrite);
    ASSERT_TRUE(s);
    auto builder = aes256(s, false);
    ASSERT_TRUE(builder->add_attribute(core::Attribute::of<AT::Encrypt>(true)));
    auto made = generate(std::move(builder));
    ASSERT_TRUE(made) << made.error().display();
    const uint64_t token_handle = made->hsm_handle() & ~uint64_t{0x20000};
    std::unique_ptr<core::Key> key = std::make_unique<keys::HsmKey>(*made);
    auto stream = pool_.run(s->aes_ecb_encrypt(*key));
    ASSERT_TRUE(stream) << stream.error().display();
    auto persisted = pool_.run(s->persist_key(*key));
    ASSERT_TRUE(persisted) << persisted.error().display();
    for (int n = 0; n < 3; ++n) sim_->control({{"cmd", "clear_trace"}, {"node", n}});
    if (logout) {
      ASSERT_TRUE(pool_.run(s->logout()));
    } else {
      pool_.run(s->close_session());
    }
    EXPECT_EQ(sent_to_any({kDelete, kTombstone}), 0u);
    for (int n = 0; n < 3; ++n) {
      const json object_n = object(n, token_handle);
      ASSERT_FALSE(object_n.is_null()) << n;
      EXPECT_TRUE(object_n["token"].get<bool>()) << n;
      EXPECT_FALSE(object_n["tombstoned"].get<bool>()) << n;
    }
  }
}

}  // namespace
