// The provider's commands on existing objects against a three-node simulated cluster: attributes
// read back and Token set, searches and handle probes around deletion and tombstones, a key
// carried to the other nodes as a masked object, public keys exported, keys wrapped out and opened
// on the host (python3-cryptography), host-wrapped keys unwrapped with every binding, and the
// key-cache and mitigation messages. Requests are built by the provider's builders and replies
// read by its processors.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto_oracle.h"
#include "orvelant/zeph1/key_cache.h"
#include "orvelant/zeph1/objects.h"
#include "orvelant/zeph1/wrap.h"
#include "provider_key_import.h"
#include "provider_sim_link.h"

namespace orvelant::zeph1 {
namespace {

using core::Attribute;
using AT = core::AttributeType;
using core::KeyType;
using core::ObjectClass;
using orvelant::testing::hex;
using orvelant::testing::unhex;

// Tests name nodes by index 0 to 2, and the masked-copy test writes nodes 1 and 2 out literally,
// so a smaller count would break them.
constexpr size_t kNodes = 3;

// Only text ended by a line feed counts: "ab\nc\n" gives {"ab", "c"}, while "ab\nc" gives just
// {"ab"}. Python's print ends each line that way, so a script cut short by an exception shows up
// as too few lines, which the callers' size checks catch.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  return lines;
}

// Each call gets its own temporary directory, which lives until the script has run; only the
// output text outlasts it.
std::string python(const std::string& script) {
  const orvelant::testing::TempDir tmp;
  return orvelant::testing::python(tmp, script);
}

// The simulator process and its directory are shared by the whole suite, so users and keys made by
// one test may still be there in the next. Connections and sessions belong to the fixture object
// and are made anew for each test.
class ProviderObjectsAgainstSimulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    json nodes = json::array();
    for (size_t i = 0; i < kNodes; ++i) {
      // The node_id equals the position in the list, so one index serves for links_, started_, the
      // control replies and the node part of a key handle.
      nodes.push_back({{"address", "127.0.0.1"}, {"port", 0}, {"node_id", i}, {"zone_id", 1}});
    }
    sim_ = new SimProcess(*dir_, json{{"nodes", nodes}});
  }
  static void TearDownTestSuite() {
    // The process goes before the directory it was started with; the other order would remove the
    // directory under a running simulator.
    delete sim_;
    delete dir_;
    sim_ = nullptr;
    dir_ = nullptr;
  }

  // One logged-in connection per node; the crypto user is made on each node once.
  void SetUp() override {
    // Checked before the loop, since SimLink is built from a node index. A fatal failure in SetUp
    // makes googletest skip the test body, so tests may rely on every link and session being
    // there.
    ASSERT_EQ(sim_->nodes.size(), kNodes) << "the simulator did not start";
    for (size_t i = 0; i < kNodes; ++i) {
      links_[i] = std::make_unique<SimLink>(*sim_, i);
      ASSERT_TRUE(links_[i]->ok());
      // The last argument asks for the user to be made, which is true only while no earlier SetUp
      // has got through all nodes.
      started_[i] = start_crypto_user(*links_[i], !users_made_);
      ASSERT_NE(started_[i].session, 0u);
    }
    // Set after the loop, once every node has given a session. The flag is static because
    // googletest builds a new fixture object for each test.
    users_made_ = true;
  }

  SimLink& link(size_t node = 0) { return *links_[node]; }
  uint32_t session(size_t node = 0) const { return started_[node].session; }

  // A template because the builders return different result types. An empty optional means no
  // reply came; a refusal by the HSM still arrives as a reply and turns into an error only in the
  // matching processor, so tests check the two separately.
  template <typename R>
  std::optional<HsmResponse> send(R req, size_t node = 0) {
    return send_request(link(node), std::move(req));
  }

  // The object with `handle` on `node` as the control interface lists it (null when absent).
  json object(uint64_t handle, size_t node = 0) const {
    // One control command lists the keys of all nodes; the search then picks the wanted node and
    // compares full handles, node bits included.
    const json keys = sim_->control({{"cmd", "keys"}})["nodes"][node]["keys"];
    for (const auto& k : keys) {
      if (k["handle"] == handle) return k;
    }
    // Indexing this null with a field name gives null again, so a comparison with true or with a
    // known check value fails as an ordinary expectation.
    return json();
  }

  // The value of one attribute of `handle`, read as its kind.
  std::expected<Attribute, std::string> read_attribute(uint64_t handle, const Attribute& kind, size_t node = 0) {
    // Only the type of `kind` matters; its value is a placeholder. Passing Token(false) for a
    // token object returns Token(true), because the value is rebuilt from the reply. Errors of the
    // three steps become text, so a caller can print whichever one stopped the read.
    auto reply = send(get_attribute::create_get_attribute_request(session(node), handle, kind), node);
    if (!reply) return std::unexpected("no reply");
    auto value = get_attribute::process_get_attribute_response(std::move(*reply));
    if (!value) return std::unexpected(value.error().display());
    // The reply holds a bare value without its type, so `kind` supplies the type again and the
    // result can be compared with a whole Attribute.
    auto attr = build_attribute_with_value(kind, *value);
    if (!attr) return std::unexpected(attr.error().display());
    return std::move(*attr);
  }

  // Asks one node whether it can find the handle: the result is {handle} when it can and empty
  // when it can't. The limit of 1 matches the request, whose reply buffer has room for one handle.
  std::vector<uint64_t> probe(uint64_t handle, size_t node) {
    auto reply = send(find_objects::create_find_key_by_handle_request(session(node), handle), node);
    if (!reply) return {};
    auto handles = find_objects::process_find_objects_response(std::move(*reply), 1);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_TRUE(handles) << (handles ? "" : handles.error().display());
    return handles.value_or(std::vector<uint64_t>{});
  }

  // A token AES key with a known value that may be wrapped out.
  uint64_t extractable_aes(const Bytes& value, core::AttributeTemplate extra = {}) {
    // No Token entry is added here. Without one in `extra` the key is a session object, as the
    // first test reads back; tests that need a token object pass Token(true).
    core::AttributeTemplate attrs = {Attribute::of<AT::Extractable>(true)};
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    return import_secret_key(link(), session(), value, KeyType::Aes, std::move(attrs));
  }

  // Pointers, because the objects are built in SetUpTestSuite and destroyed in TearDownTestSuite,
  // not at program start and exit.
  static TempDir* dir_;
  static SimProcess* sim_;
  static bool users_made_;
  std::array<std::unique_ptr<SimLink>, kNodes> links_;
  std::array<Started, kNodes> started_;
};
TempDir* ProviderObjectsAgainstSimulator::dir_ = nullptr;
SimProcess* ProviderObjectsAgainstSimulator::sim_ = nullptr;
bool ProviderObjectsAgainstSimulator::users_made_ = false;

// Reads go first and the Token change last, because that change gives the AES key a new handle and
// the old one is not used afterwards.
TEST_F(ProviderObjectsAgainstSimulator, AttributesReadBackAndTokenSet) {
  const Bytes value = unhex("00112233445566778899AABBCCDDEEFF");
  const uint64_t aes = extractable_aes(value, {Attribute::of<AT::Label>("attr-key"), Attribute::of<AT::Encrypt>(true)});
  ASSERT_NE(aes, 0u);
  // Label, Encrypt and Extractable are what this test asked for; the other entries come from the
  // import. Size counts bytes: the value has 32 hex digits, so 16.
  const Attribute want[] = {
      Attribute::of<AT::ObjectClass>(ObjectClass::SecretKey), Attribute::of<AT::KeyType>(KeyType::Aes),
      Attribute::of<AT::Label>("attr-key"),                    Attribute::of<AT::Token>(false),
      Attribute::of<AT::Encrypt>(true),                        Attribute::of<AT::Extractable>(true),
      Attribute::of<AT::Sensitive>(true),                      Attribute::of<AT::Size>(uint64_t{16}),
  };
  for (const Attribute& a : want) {
    SCOPED_TRACE(a.debug());
    // The same attribute serves as the kind to ask for and as the value to expect. That is no
    // circle, since the value in `got` is taken from the node's reply.
    auto got = read_attribute(aes, a);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, a);
  }
  // Secret keys are always sensitive (the library refuses anything else): the node keeps the value.
  auto secret = read_attribute(aes, Attribute::of_bytes<AT::Value>(Bytes{}));
  // Only the failure is asserted, not which error it is, so a refusal by the node and an
  // unreadable reply would both pass here.
  ASSERT_FALSE(secret);

  // An RSA and an EC key pair drawn on the host: modulus and curve read back.
  const auto keys = lines_of(python(R"(
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import serialization as s
r = rsa.generate_private_key(65537, 2048)
e = ec.generate_private_key(ec.SECP384R1())
der = lambda k: k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex()
print(der(r)); print(der(e)); print(r.public_key().public_numbers().n.to_bytes(256, 'big').hex())
)"));
  ASSERT_EQ(keys.size(), 3u);
  const uint64_t rsa = import_private_key(link(), session(), unhex(keys[0]), KeyType::Rsa);
  const uint64_t ec = import_private_key(link(), session(), unhex(keys[1]), KeyType::Ec);
  ASSERT_NE(rsa, 0u);
  ASSERT_NE(ec, 0u);
  // The empty integer merely says which attribute is meant. The expected value is the script's
  // third line: 2048 bits are 256 bytes, and the top bit of such a modulus is set, so there is no
  // leading zero byte to trim.
  auto modulus = read_attribute(rsa, Attribute::of<AT::Modulus>(core::BigEndianUnsignedBigInteger(Bytes{})));
  ASSERT_TRUE(modulus) << modulus.error();
  EXPECT_EQ(*modulus, Attribute::of<AT::Modulus>(core::BigEndianUnsignedBigInteger(unhex(keys[2]))));
  auto params = read_attribute(ec, Attribute::of_bytes<AT::EcParams>(Bytes{}));
  ASSERT_TRUE(params) << params.error();
  // The curve is read back as its DER-encoded identifier, which has to match the SECP384R1 key
  // made in the script; change the two together.
  EXPECT_EQ(*params, Attribute::of_bytes<AT::EcParams>(unhex("06052B81040022")));

  // A wrap template comes back as it was stored: the entries in order. Its booleans carry the
  // request form (digit and line feed), which the reader does not take for a one-byte value.
  auto gen = send(symmetric_key_generation::create_generate_symmetric_key_pkcs_request(
      session(),
      {Attribute::of<AT::ObjectClass>(ObjectClass::SecretKey), Attribute::of<AT::KeyType>(KeyType::Aes),
       Attribute::of<AT::Size>(uint64_t{32}), Attribute::of<AT::Token>(false)},
      {{core::SubTemplateAttribute::WrapTemplate, {Attribute::of<AT::Label>("wt"), Attribute::of<AT::Token>(false)}}}));
  ASSERT_TRUE(gen);
  auto generated = symmetric_key_generation::process_generate_symmetric_key_response(std::move(*gen));
  ASSERT_TRUE(generated);
  // The 8192 is the room for the template in the reply. A template has no fixed size, so the
  // caller chooses it, unlike for a plain attribute.
  auto tmpl_reply = send(get_attribute::create_get_attribute_request_for_template(
      session(), *generated, core::SubTemplateAttribute::WrapTemplate, 8192));
  ASSERT_TRUE(tmpl_reply);
  auto tmpl_value = get_attribute::process_get_attribute_response(std::move(*tmpl_reply));
  ASSERT_TRUE(tmpl_value) << tmpl_value.error().display();
  // Each entry carries its own result, so an entry that can't be read doesn't spoil the others;
  // the outer result covers only the template as a whole.
  auto entries = get_attribute::build_template_from(std::move(*tmpl_value));
  ASSERT_TRUE(entries) << entries.error().display();
  // The size is fatal because the lines below index entries 0 and 1 directly.
  ASSERT_EQ(entries->size(), 2u);
  ASSERT_TRUE((*entries)[0]);
  EXPECT_EQ((*entries)[0]->type(), AT::Label);
  // Must be fatal: calling error() on an expected that holds a value is undefined behaviour.
  ASSERT_FALSE((*entries)[1]);
  EXPECT_EQ((*entries)[1].error().variant_name(), "DataWrongSize");

  // Token set on the session key: the object becomes a token object on the node.
  auto set = send(set_attribute::SetAttribute::create_request(session(), aes, Attribute::of<AT::Token>(true)));
  ASSERT_TRUE(set);
  auto done = set_attribute::SetAttribute::process_response(std::move(*set));
  ASSERT_TRUE(done) << done.error().display();
  // The simulator marks session objects with handle bit 17; the token object keeps the rest.
  const uint64_t token_handle = aes & ~uint64_t{0x20000};
  EXPECT_EQ(object(token_handle)["token"], true);
  // Token(false) is passed as the kind while true is expected, so the match can only come from the
  // node's answer.
  auto token = read_attribute(token_handle, Attribute::of<AT::Token>(false));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, Attribute::of<AT::Token>(true));
}

// The steps build on each other: the copies must exist before the search and probes, and each node
// then ends in a different state, with the key live on 0, tombstoned on 1 and deleted on 2.
TEST_F(ProviderObjectsAgainstSimulator, MaskedCopiesSearchesDeletionAndTombstones) {
  const Bytes value = unhex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  // The label must be used by no other test, because the simulator is shared and the search below
  // expects this one key and nothing else.
  const uint64_t key = extractable_aes(value, {Attribute::of<AT::Label>("carried"), Attribute::of<AT::Token>(true)});
  ASSERT_NE(key, 0u);
  // 0x7FFFFFF has bits 0 to 26 set, so a handle up to it has zero in the node bits, which is index
  // 0.
  ASSERT_LE(key, uint64_t{0x7FFFFFF}) << "made on node 0";

  // Extracted on node 0, inserted on nodes 1 and 2 under the same handle, read there.
  auto ext = send(object_extraction::create_extract_masked_object_request(session(), key));
  ASSERT_TRUE(ext);
  auto masked = object_extraction::process_hsm_response_to_extract_masked_object(std::move(*ext));
  ASSERT_TRUE(masked) << masked.error().display();
  for (size_t node : {1, 2}) {
    SCOPED_TRACE(node);
    // The request carries the handle beside the masked bytes, which is why the same `key` can be
    // used on every node below. The bytes are not moved from, as the next round needs them again.
    auto ins = send(insert_masked_key::create_insert_masked_object_request(session(node), key, *masked), node);
    ASSERT_TRUE(ins);
    auto inserted = insert_masked_key::process_hsm_response_to_insert_masked_object(*ins);
    ASSERT_TRUE(inserted) << inserted.error().display();
    // The label was never sent to this node in the clear, so reading it here shows that the
    // attributes travel inside the masked object.
    auto label = read_attribute(key, Attribute::of<AT::Label>(""), node);
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(*label, Attribute::of<AT::Label>("carried"));
    // The key value can't be read from a node, so equal check values are the evidence that the
    // copy holds the same key.
    EXPECT_EQ(object(key, node)["attributes"]["KCV"], object(key, 0)["attributes"]["KCV"]);
  }

  // Found by label; the probe sees it on every node.
  auto search = find_objects::create_find_objects_from_index_request(session(), 0, {Attribute::of<AT::Label>("carried")}, {});
  ASSERT_TRUE(search);
  // The builder returns the request together with the most handles its reply buffer can take. The
  // processor needs that count, so it is kept before the request is sent.
  const size_t max = search->second;
  // Uses call() directly because the builder's result is a pair that has already been unwrapped,
  // not the plain request result that send() takes.
  auto found_reply = link().call(std::move(search->first));
  ASSERT_TRUE(found_reply);
  auto found = find_objects::process_find_objects_response(std::move(*found_reply), max);
  ASSERT_TRUE(found) << found.error().display();
  // Comparing the whole vector also rules out duplicates and other hits.
  EXPECT_EQ(*found, std::vector<uint64_t>{key});
  for (size_t node = 0; node < kNodes; ++node) EXPECT_EQ(probe(key, node), std::vector<uint64_t>{key}) << node;

  // Tombstoned on node 1, deleted on node 2: the probe no longer sees it there, node 0 keeps it.
  auto tomb = send(tombstone_object::create_tombstone_object_request(session(1), key), 1);
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tombstone_object::process_tombstone_object_response(*tomb));
  // A tombstoned key stays in the control listing with a flag, though the probe no longer finds
  // it; a deleted key, checked below, leaves the listing altogether.
  EXPECT_EQ(object(key, 1)["tombstoned"], true);
  auto del = send(delete_object::create_delete_object_request(session(2), key), 2);
  ASSERT_TRUE(del);
  EXPECT_TRUE(delete_object::get_delete_object_response(*del));
  EXPECT_TRUE(object(key, 2).is_null());
  const auto without = [&](size_t node) {
    const auto h = probe(key, node);
    return std::find(h.begin(), h.end(), key) == h.end();
  };
  EXPECT_TRUE(without(1));
  EXPECT_TRUE(without(2));
  // Both commands act only on the node they were sent to.
  EXPECT_EQ(probe(key, 0), std::vector<uint64_t>{key});
  // Deleting what is gone is the HSM's refusal, as a firmware error.
  auto again = send(delete_object::create_delete_object_request(session(2), key), 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(delete_object::get_delete_object_response(*again));
}

// A key made on node 1 carries that node's index in handle bits 27-31; the provider's builders
// tombstone and delete it there all the same.
TEST_F(ProviderObjectsAgainstSimulator, KeyMadeOnAnotherNodeIsTombstonedAndDeleted) {
  const uint64_t key = import_secret_key(link(1), session(1), unhex("B07FA72FFB3E5E71C3609D70B91BF23C"), KeyType::Aes,
                                         {Attribute::of<AT::Token>(true)});
  ASSERT_NE(key, 0u);
  // Node index 1 in bits 27 to 31 adds 0x8000000, one more than 0x7FFFFFF, so every handle made
  // there lies above the limit.
  ASSERT_GT(key, uint64_t{0x7FFFFFF}) << "made on node 1: bits 27-31 name it";
  ASSERT_FALSE(object(key, 1).is_null());
  auto tomb = send(tombstone_object::create_tombstone_object_request(session(1), key), 1);
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(tombstone_object::process_tombstone_object_response(*tomb));
  EXPECT_EQ(object(key, 1)["tombstoned"], true);
  // The tombstone marks the key without freeing it, so the same handle can still be deleted
  // afterwards.
  auto del = send(delete_object::create_delete_object_request(session(1), key), 1);
  ASSERT_TRUE(del);
  EXPECT_TRUE(delete_object::get_delete_object_response(*del));
  EXPECT_TRUE(object(key, 1).is_null());
}

// Only the private keys are imported; the public half is asked for through the private key's
// handle. RSA comes back as a DER SubjectPublicKeyInfo and EC as a bare uncompressed point, hence
// the two export formats in the script.
TEST_F(ProviderObjectsAgainstSimulator, PublicKeysExported) {
  const auto keys = lines_of(python(R"(
from cryptography.hazmat.primitives.asymmetric import rsa, ec
from cryptography.hazmat.primitives import serialization as s
r = rsa.generate_private_key(65537, 2048)
e = ec.generate_private_key(ec.SECP256R1())
der = lambda k: k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex()
print(der(r)); print(der(e))
print(r.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex())
print(e.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
)"));
  ASSERT_EQ(keys.size(), 4u);
  const struct {
    const char* name;
    KeyType type;
    // This and the next member are references into `keys`, which must stay alive and unchanged
    // while the cases are in use.
    const std::string& pkcs8;
    const std::string& want;
  } cases[] = {{"RSA", KeyType::Rsa, keys[0], keys[2]}, {"EC", KeyType::Ec, keys[1], keys[3]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t handle = import_private_key(link(), session(), unhex(c.pkcs8), c.type);
    ASSERT_NE(handle, 0u);
    // The handle comes before the session here, the reverse of the get, delete and wrap builders.
    // Both are integers at the call, so a swap is easy to miss.
    auto reply = send(export_public_key::create_export_public_key_request(handle, session()));
    ASSERT_TRUE(reply);
    auto exported = export_public_key::process_export_public_key_response(std::move(*reply));
    ASSERT_TRUE(exported) << exported.error().display();
    // Both sides are hex text, so hex() has to produce lowercase digits as Python does.
    EXPECT_EQ(hex(*exported), c.want);
  }
}

// One target key is wrapped seven times, and a single script opens all the results, so every line
// it prints must equal the same value.
TEST_F(ProviderObjectsAgainstSimulator, KeysWrappedOutOpenOnTheHost) {
  const Bytes kek = unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  // These 24 bytes are a multiple of 8, which key wrap without padding requires. That wrap adds 8
  // bytes and gives 32.
  const Bytes value = unhex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7");
  const uint64_t wrapping = import_secret_key(link(), session(), kek, KeyType::Aes, {Attribute::of<AT::Wrap>(true)});
  const uint64_t target = extractable_aes(value);
  ASSERT_NE(wrapping, 0u);
  ASSERT_NE(target, 0u);
  // A failed wrap is recorded and yields empty bytes, since a lambda returning a value can't use
  // ASSERT. `hash` matters for OAEP and is left out for the other mechanisms.
  const auto wrap = [&](uint64_t with, core::WrapMechanism m, std::optional<core::HashAlgorithm> hash) {
    auto reply = send(wrap_key::create_wrap_key_request(session(), with, target, m, hash, 8192, std::nullopt, false));
    EXPECT_TRUE(reply);
    if (!reply) return Bytes{};
    auto wrapped = wrap_key::process_wrap_key_response_blob(std::move(*reply));
    EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().display());
    return wrapped.value_or(Bytes{});
  };
  const Bytes kw = wrap(wrapping, core::WrapMechanism::AesKeyWrapNoPad, std::nullopt);
  const Bytes kwp = wrap(wrapping, core::WrapMechanism::AesKeyWrapZeroPad, std::nullopt);
  // PKCS padding turns the 24 bytes into 32 by adding eight bytes of 8 before wrapping. The script
  // reads the last byte, 8, and cuts that many off.
  const Bytes pkcs = wrap(wrapping, core::WrapMechanism::AesKeyWrapPkcsPad, std::nullopt);

  // RSA: the public half on the node wraps, the host's private key opens.
  const auto rsa = lines_of(python(R"(
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s
r = rsa.generate_private_key(65537, 2048)
print(r.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption()).decode().replace('\n', '|'))
print(r.public_key().public_numbers().n.to_bytes(256, 'big').hex())
)"));
  // The PEM key spans many lines, so the script joins them with '|', a character PEM doesn't
  // contain, and the opening script turns them back into line feeds.
  ASSERT_EQ(rsa.size(), 2u);
  // The modulus is the key value and the exponent goes in as an attribute: 010001 is 65537, the
  // exponent the script used.
  auto pub = send(key_import::ImportPublicKey::create_request(
      session(), unhex(rsa[1]),
      {Attribute::of<AT::ObjectClass>(ObjectClass::PublicKey), Attribute::of<AT::KeyType>(KeyType::Rsa),
       Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(unhex("010001"))),
       Attribute::of<AT::Token>(false), Attribute::of<AT::Wrap>(true)},
      {}));
  ASSERT_TRUE(pub);
  auto rsa_pub = key_import::ImportPublicKey::process_response(std::move(*pub));
  ASSERT_TRUE(rsa_pub) << rsa_pub.error().display();
  // The hash has to agree with the opening script, which uses SHA-1 for both OAEP and its mask
  // generation.
  const Bytes oaep = wrap(*rsa_pub, core::WrapMechanism::RsaOaepKeyWrap, core::HashAlgorithm::Sha1);
  const Bytes v15 = wrap(*rsa_pub, core::WrapMechanism::RsaPkcs, std::nullopt);

  // AES-GCM: the node picks the IV, a fresh one each time.
  const std::array<uint8_t, 16> zero_iv{};
  // The opening script passes the same three bytes as b'ctx'; any difference makes GCM
  // authentication fail.
  const Bytes aad = {'c', 't', 'x'};
  std::vector<std::pair<Bytes, Bytes>> gcm;
  for (int i = 0; i < 2; ++i) {
    auto reply = send(aes_gcm_wrap_unwrap::create_aes_gcm_wrap_key_request(session(), wrapping, target, 8192, zero_iv, aad));
    ASSERT_TRUE(reply);
    // The 16 is the tag length. The result pairs the IV with the ciphertext and the tag behind it,
    // 24 + 16 = 40 bytes, the layout Python's AESGCM.decrypt expects.
    auto out = aes_gcm_wrap_unwrap::process_aes_gcm_wrap_response_blob(std::move(*reply), 16);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->first.size(), 12u);
    gcm.push_back(std::move(*out));
  }
  EXPECT_NE(gcm[0].first, gcm[1].first) << "a fresh IV for every wrap";
  // The request carried an all-zero IV field, so this shows that the IV returned is not that field
  // echoed back.
  EXPECT_NE(gcm[0].first, Bytes(12, 0));

  const std::string opened = python(
      "from cryptography.hazmat.primitives.keywrap import aes_key_unwrap as u, aes_key_unwrap_with_padding as p\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.asymmetric import padding as pad\n"
      "from cryptography.hazmat.primitives import hashes, serialization as s\n"
      "k = bytes.fromhex('" + hex(kek) + "')\n"
      "r = s.load_pem_private_key('" + rsa[0] + "'.replace('|', '\\n').encode(), None)\n"
      "print(u(k, bytes.fromhex('" + hex(kw) + "')).hex())\n"
      "print(p(k, bytes.fromhex('" + hex(kwp) + "')).hex())\n"
      "x = u(k, bytes.fromhex('" + hex(pkcs) + "')); print(x[:-x[-1]].hex())\n"
      "print(r.decrypt(bytes.fromhex('" + hex(oaep) + "'), pad.OAEP(pad.MGF1(hashes.SHA1()), hashes.SHA1(), None)).hex())\n"
      "print(r.decrypt(bytes.fromhex('" + hex(v15) + "'), pad.PKCS1v15()).hex())\n"
      "for iv, ct in [('" + hex(gcm[0].first) + "', '" + hex(gcm[0].second) + "'), ('" + hex(gcm[1].first) + "', '" +
      hex(gcm[1].second) + "')]:\n"
      "  print(AESGCM(k).decrypt(bytes.fromhex(iv), bytes.fromhex(ct), b'ctx').hex())\n");
  const auto plain = lines_of(opened);
  // Five single prints plus two GCM rounds make seven. Without this check, a script that failed
  // early would leave the loop below with little or nothing to compare.
  ASSERT_EQ(plain.size(), 7u) << opened;
  for (const auto& p : plain) EXPECT_EQ(p, hex(value));
}

// The reverse direction: the host wraps one known value six ways and the node opens each. The node
// doesn't give the value back, so the key check value stands in for it.
TEST_F(ProviderObjectsAgainstSimulator, HostWrappedKeysUnwrappedWithEveryBinding) {
  const Bytes kek = unhex("8899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF0011223344556677");
  const Bytes value = unhex("0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A090807060504030201000");
  const uint64_t unwrapping =
      import_secret_key(link(), session(), kek, KeyType::Aes, {Attribute::of<AT::Unwrap>(true)});
  ASSERT_NE(unwrapping, 0u);
  // The check value the unwrapped key must show: the same value imported directly.
  const uint64_t direct = import_secret_key(link(), session(), value, KeyType::Aes);
  ASSERT_NE(direct, 0u);
  const json want_kcv = object(direct)["attributes"]["KCV"];
  // Two missing check values would both be null and compare equal, so the reference must be real
  // before anything is held against it.
  ASSERT_FALSE(want_kcv.is_null());

  const auto rsa = lines_of(python(R"(
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s
r = rsa.generate_private_key(65537, 2048)
print(r.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, s.NoEncryption()).hex())
print(r.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo).decode().replace('\n', '|'))
)"));
  ASSERT_EQ(rsa.size(), 2u);
  // This key opens the RSA-AES case, where the node first recovers the AES key by OAEP and then
  // unwraps the value under it.
  const uint64_t rsa_private = import_private_key(link(), session(), unhex(rsa[0]), KeyType::Rsa, true,
                                                  {Attribute::of<AT::Unwrap>(true), Attribute::of<AT::Decrypt>(true)});
  ASSERT_NE(rsa_private, 0u);

  // The host wraps: RFC 3394 and 5649, PKCS#7 then RFC 3394, AES-CBC, RSA-AES (OAEP of a fresh
  // AES-256 key, then RFC 5649 under it), AES-GCM with a 12-byte IV.
  const auto wrapped = lines_of(python(
      "import os\n"
      "from cryptography.hazmat.primitives.keywrap import aes_key_wrap as w, aes_key_wrap_with_padding as p\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.asymmetric import padding as pad\n"
      "from cryptography.hazmat.primitives import hashes, serialization as s\n"
      "k = bytes.fromhex('" + hex(kek) + "'); v = bytes.fromhex('" + hex(value) + "')\n"
      "print(w(k, v).hex()); print(p(k, v).hex()); print(w(k, v + bytes([8]) * 8).hex())\n"
      "iv = bytes(range(16)); e = Cipher(algorithms.AES(k), modes.CBC(iv)).encryptor()\n"
      "print((e.update(v) + e.finalize()).hex())\n"
      "pub = s.load_pem_public_key('" + rsa[1] + "'.replace('|', '\\n').encode())\n"
      "t = os.urandom(32)\n"
      "print((pub.encrypt(t, pad.OAEP(pad.MGF1(hashes.SHA1()), hashes.SHA1(), None)) + p(t, v)).hex())\n"
      "n = bytes(range(0xA0, 0xAC)); print((AESGCM(k).encrypt(n, v, b'hdr')).hex())\n"));
  // data(i) below relies on this print order. With a 32-byte value the lengths are 40, 40, 48, 32,
  // 256 + 40 = 296, and 32 + 16 = 48 bytes.
  ASSERT_EQ(wrapped.size(), 6u);

  const core::AttributeTemplate attrs = {Attribute::of<AT::ObjectClass>(ObjectClass::SecretKey),
                                         Attribute::of<AT::KeyType>(KeyType::Aes), Attribute::of<AT::Token>(false)};
  // The host's key-wrap functions use the initial value of their RFC, not zeros, so these cases
  // also show that a zero field doesn't stand in the way of the standard one.
  const std::array<uint8_t, 8> zero8{};
  std::array<uint8_t, 16> cbc_iv;
  // Gives 0 to 15, the same IV as bytes(range(16)) in the script.
  for (size_t i = 0; i < cbc_iv.size(); ++i) cbc_iv[i] = static_cast<uint8_t>(i);
  std::array<uint8_t, 16> gcm_iv{};
  // Fills the first 12 bytes with A0 to AB, the script's nonce; the last four bytes of the 16-byte
  // field stay zero.
  for (size_t i = 0; i < 12; ++i) gcm_iv[i] = static_cast<uint8_t>(0xA0 + i);
  using namespace aes_wrap_unwrap;
  struct Case {
    const char* name;
    std::expected<HsmRequest, unwrap::CreateUnwrapKeyRequestError> req;
  };
  // Every call makes a fresh secure copy, so each builder can take over its own buffer.
  const auto data = [&](size_t i) { return util::secure_copy(unhex(wrapped[i])); };
  Case cases[] = {
      {"AesNoPaddingUnwrapKey",
       no_padding::AesNoPaddingUnwrapKey::create_request(session(), data(0), unwrapping, zero8, attrs, {})},
      {"AesZeroPaddingUnwrapKey",
       zero_padding::AesZeroPaddingUnwrapKey::create_request(session(), data(1), unwrapping, zero8, attrs, {})},
      {"AesPkcs5PaddingUnwrapKey",
       pkcs5_padding::AesPkcs5PaddingUnwrapKey::create_request(session(), data(2), unwrapping, zero8, attrs, {})},
      {"AesCbcNoPaddingUnwrapKey",
       aes_cbc_wrap_unwrap::AesCbcNoPaddingUnwrapKey::create_request(session(), data(3), unwrapping, cbc_iv, attrs, {})},
      {"RsaAesUnwrapKey", rsa::rsa_aes::wrap_unwrap::RsaAesUnwrapKey::create_request(
                              session(), data(4), rsa_private, core::HashAlgorithm::Sha1, attrs, {})},
  };
  // Not const, because send() moves the request out of each case; a case can be sent only once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send(std::move(c.req));
    ASSERT_TRUE(reply);
    // One processor reads all five replies, whichever unwrap class built the request, as a
    // successful unwrap answers with a handle in the same form.
    auto handle = pkcs5_padding::AesPkcs5PaddingUnwrapKey::process_response(std::move(*reply));
    ASSERT_TRUE(handle) << handle.error().display();
    EXPECT_EQ(object(*handle)["attributes"]["KCV"], want_kcv);
  }
  // The blob is ciphertext with the tag behind it, so the builder is told the tag length, 16, to
  // split the 48 bytes into 32 and 16. The extra data 'hdr' must equal the b'hdr' of the script.
  auto gcm = send(aes_gcm_wrap_unwrap::create_aes_gcm_unwrap_key_request(session(), data(5), unwrapping, gcm_iv,
                                                                         Bytes{'h', 'd', 'r'}, 16, attrs, {}));
  ASSERT_TRUE(gcm);
  auto gcm_handle = unwrap::process_unwrap_key_response(std::move(*gcm));
  ASSERT_TRUE(gcm_handle) << gcm_handle.error().display();
  EXPECT_EQ(object(*gcm_handle)["attributes"]["KCV"], want_kcv);
}

TEST_F(ProviderObjectsAgainstSimulator, KeyCacheAndMitigationMessages) {
  // Drops what SetUp and earlier tests left in the node's trace, so the exact comparison at the
  // end sees only this test's messages.
  ASSERT_TRUE(sim_->control({{"cmd", "clear_trace"}, {"node", 0}})["ok"]);
  const uint32_t nodes[] = {0, 2};
  // Key addition and tombstone carry a request id and get a header-only reply echoing it.
  auto added = link().call(*server_key_cache::ServerKeyCache::create_request_for_addition(0x2000, nodes));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->header().msg_type, 4);
  EXPECT_EQ(added->header().status, 0u);
  EXPECT_TRUE(added->payload().empty());
  auto tombstoned = link().call(*server_key_cache::ServerKeyCache::create_request_for_tombstone(0x2000, nodes));
  ASSERT_TRUE(tombstoned);
  EXPECT_EQ(tombstoned->header().msg_type, 7);
  EXPECT_EQ(tombstoned->header().status, 0u);
  EXPECT_TRUE(tombstoned->payload().empty());
  // Uses send() and not call(), because no reply comes to this message and waiting for one would
  // be in vain.
  ASSERT_TRUE(link().send(server_key_cache::ServerKeyCache::create_request_for_key_op_done()));
  // The mitigation request is answered (by the completion message 108); its answer names the key.
  using persistent_key_mitigation::PersistentKeyMitigation;
  auto answer = link().call(PersistentKeyMitigation::create_request(0x0102));
  ASSERT_TRUE(answer) << "key operation done got no answer, so this is the next reply";
  EXPECT_EQ(answer->header().msg_type, 108);
  // A missing handle becomes 0, which differs from 0x0102 and so fails. The answer is read before
  // the next line moves it away.
  EXPECT_EQ(PersistentKeyMitigation::read_key_handle_from_response(*answer).value_or(0), 0x0102u);
  EXPECT_TRUE(PersistentKeyMitigation::process_response(std::move(*answer)));

  std::vector<std::pair<int, bool>> seen;
  std::string add_data;
  const json trace = sim_->control({{"cmd", "trace"}, {"node", 0}})["trace"];
  for (const auto& e : trace) {
    if (e.value("event", "") != "message") continue;
    const int type = e.value("msg_type", -1);
    // Other message types are passed over, so unrelated traffic doesn't upset the list. An event
    // without a type counts as -1 and is dropped as well.
    if (type == 4 || type == 7 || type == 19 || type == 20) seen.emplace_back(type, e.value("replied", false));
    if (type == 4) add_data = e.value("data", "");
  }
  // Order and count must match exactly. The mitigation request is listed under its own type 20,
  // though the answer it got was of type 108.
  EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{4, true}, {7, true}, {19, false}, {20, true}})) << trace.dump();
  // Sixteen hex digits are the first eight bytes of the message: the handle 0x2000 in
  // little-endian order, 00 20 and then zeros. HSM command data, by contrast, holds handles in
  // big-endian order.
  EXPECT_EQ(add_data.substr(0, 16), "0020000000000000");
}

}  // namespace
}  // namespace orvelant::zeph1
