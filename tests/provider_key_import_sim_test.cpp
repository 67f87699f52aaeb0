// Key import through a provider session against a three-node hsm_sim cluster with a crypto user
// logged in: secret keys read back by wrapping them out under an imported AES key (RFC 5649) and
// unwrapping on the host, private keys checked by the public key the nodes export, public keys
// exported as given, token keys copied to every node, refusals before any request. Keys of known
// value come from python3-cryptography, which is also the host-side oracle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_oracle.h"
#include "log_capture.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/session/key_management/import/import_key.h"
#include "orvelant/zeph1/objects.h"
#include "orvelant/zeph1/wrap.h"
#include "provider_ops_cluster.h"

namespace {

using namespace orvelant;
using namespace provider_ops_test;
using orvelant::testing::hex;
using orvelant::testing::lines_of;
using orvelant::testing::unhex;
using AT = core::AttributeType;
using Bytes = std::vector<uint8_t>;
using core::Attribute;
using Level = util::log::Level;

// Opcodes whose counts show the path an import took. A secret token key shows one 227, one 226 and
// two 241; a public key shows one 15 and no 227.
constexpr int kEncryptForImport = 227, kImport = 226, kCreatePublic = 15, kExtract = 240, kInsert = 241;
// Curve identifiers handed over whole as the EcParams attribute, so their leading tag and length
// bytes belong to the value.
const Bytes kP256 = unhex("06082A8648CE3D030107");
const Bytes kP384 = unhex("06052B81040022");
const Bytes kP521 = unhex("06052B81040023");
const Bytes kSecp256k1 = unhex("06052B8104000A");

// Fixture shared by the four tests. Keys go in through session builders, but are checked by
// commands sent straight to a chosen node's management channel, so a fault in the provider's own
// view of a key cannot hide a missing or wrong copy on a node.
class ProviderKeyImport : public ProviderOpsCluster {
 protected:
  using Made = std::expected<keys::HsmKey, core::KeyImportError>;

  // The import of a builder of the session with the attributes given.
  Made import(core::ImportKeyBuilder::Result made, std::vector<Attribute> attributes) {
    // Making the builder and adding each attribute must succeed even in the refusal tests. An
    // error returned from here therefore comes from import_key() itself, which is the step those
    // tests examine.
    EXPECT_TRUE(made);
    std::unique_ptr<core::KeyImportBuilder> b = std::move(*made);
    for (auto& a : attributes) {
      auto added = b->add_attribute(std::move(a));
      EXPECT_TRUE(added) << (added ? "" : added.error().display());
    }
    auto key = pool_.run(b->import_key());
    if (!key) return std::unexpected(std::move(key).error());
    // The key is copied out as an HsmKey, so callers can use hsm_handle(), persistent() and
    // ephemeral() after the result of import_key() has gone.
    return *dynamic_cast<const keys::HsmKey*>(key->get());
  }
  Made import_ok(core::ImportKeyBuilder::Result made, std::vector<Attribute> attributes) {
    Made key = import(std::move(made), std::move(attributes));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a key.
    EXPECT_TRUE(key) << key.error().display();
    return key;
  }

  cluster::HsmConnectionPtr hsm(int node) {
    // Nodes are told apart by the last part of their address, which is node + 1, so node 2 ends in
    // 3. The port of the first node serves for all of them.
    const std::string want = fmt::format("127.0.0.{}:{}", node + 1, sim_->nodes[0].port);
    for (const auto& h : hsm_connections()) {
      if (h->display() == want) return h;
    }
    return nullptr;
  }
  // One command on a node's management channel; its reply.
  template <typename R>
  std::optional<zeph1::HsmResponse> send(int node, R make) {
    // The session handle is fetched first because the request is built around it, and the same
    // handle is then given to the send call. `make` receives it as its argument, so callers need
    // not know how it is obtained.
    const uint32_t sh = *pool_.run(hsm(node)->get_hsm_management_session_handle());
    auto request = make(sh);
    EXPECT_TRUE(request);
    if (!request) return std::nullopt;
    auto response = pool_.run(hsm(node)->send_to_management_e2e(std::move(*request), sh));
    EXPECT_TRUE(response) << response.error().display();
    if (!response) return std::nullopt;
    return std::move(*response);
  }
  // The public key the node exports (31).
  Bytes exported(int node, uint64_t handle) {
    // The handle is used unchanged on whichever node is asked. This works for token keys because
    // their copies carry the same handle on each node, which on_every_node() checks.
    auto reply = send(node, [&](uint32_t sh) { return zeph1::export_public_key::create_export_public_key_request(handle, sh); });
    if (!reply) return {};
    auto key = zeph1::export_public_key::process_export_public_key_response(std::move(*reply));
    EXPECT_TRUE(key) << key.error().display();
    // A failed export gives an empty vector. Callers compare sizes with ASSERT_GE before slicing,
    // so an empty result stops the test there instead of running past the end.
    return key.value_or(Bytes{});
  }
  // The key wrapped out on the node under `kek` with AES key wrap with padding (4241).
  Bytes wrapped_out(int node, uint64_t kek, uint64_t key) {
    // Both `kek` and `key` must exist on this node under these handles, so the wrapping key has to
    // be a token key too if the wrap is to run on each node in turn.
    auto reply = send(node, [&](uint32_t sh) {
      return zeph1::wrap_key::create_wrap_key_request(sh, kek, key, core::WrapMechanism::AesKeyWrapZeroPad, std::nullopt,
                                                      8192, std::nullopt, false);
    });
    if (!reply) return {};
    auto wrapped = zeph1::wrap_key::process_wrap_key_response_blob(std::move(*reply));
    EXPECT_TRUE(wrapped) << (wrapped ? "" : wrapped.error().display());
    return wrapped.value_or(Bytes{});
  }
  // Whether every node's `keys` view holds the token key.
  bool on_every_node(uint64_t handle) {
    for (int n = 0; n < 3; ++n) {
      bool found = false;
      // The reply needs a name of its own: the loop below ranges over a reference inside it, and a
      // temporary could be destroyed before the first pass. A reply for one node holds that node
      // at index 0, whatever n is.
      const auto reply = sim_->control({{"cmd", "keys"}, {"node", n}});  // the loop walks into it
      for (const auto& k : reply["nodes"][0]["keys"]) {
        // The handle alone is not enough: a session key with the same number would not count as a
        // copy of the token key.
        if (k["handle"].get<uint64_t>() == handle && k["token"].get<bool>()) found = true;
      }
      if (!found) return false;
    }
    return true;
  }
  // Gives a count, not the handles, so callers comparing two counts learn of keys added or
  // removed, not of one key swapped for another.
  size_t keys_on_node(int n) { return sim_->control({{"cmd", "keys"}, {"node", n}})["nodes"][0]["keys"].size(); }

  // Working directory for the host-side Python runs. It is a fixture member, and GoogleTest builds
  // a new fixture for each test, so tests do not share files.
  orvelant::testing::TempDir tmp_;
};

// AES-128 and AES-256 token keys of known value: made on one node by 227 then 226, copied to the
// two others; wrapped out under an imported AES key on each node they open on the host to the
// value imported. The simulator's trace of 227 shows the input's length, never its bytes.
TEST_F(ProviderKeyImport, SecretKeysComeBackEqualFromEveryNode) {
  const Bytes kek = unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  // Token makes the wrapping key reach all three nodes, and Wrap lets it wrap other keys. Without
  // the first, the wrap could be asked for on one node only.
  auto wrapping = import_ok(session_->create_import_aes_key_builder(),
                            {Attribute::of_bytes<AT::Value>(kek), Attribute::of<AT::Token>(true),
                             Attribute::of<AT::Wrap>(true)});
  ASSERT_TRUE(wrapping);
  ASSERT_TRUE(wrapping->persistent());
  for (const Bytes& value : {unhex("00112233445566778899AABBCCDDEEFF"),
                             unhex("F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566778899AABBCCDDEEFF")}) {
    SCOPED_TRACE(value.size());
    // Cleared on each pass so the counts below belong to this one import, not to the wrapping key
    // or the previous value.
    clear_traces();
    // Extractable is what allows the nodes to wrap this key out again for the comparison.
    auto key = import_ok(session_->create_import_aes_key_builder(),
                         {Attribute::of_bytes<AT::Value>(value), Attribute::of<AT::Token>(true),
                          Attribute::of<AT::Extractable>(true)});
    ASSERT_TRUE(key);
    EXPECT_EQ(opcode_count(kEncryptForImport), 1u);
    EXPECT_EQ(opcode_count(kImport), 1u);
    EXPECT_EQ(opcode_count(kInsert), 2u) << "copied to the two other nodes";
    EXPECT_EQ(key->persistent()->available_nodes(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_TRUE(on_every_node(key->hsm_handle()));
    // Any node may have handled the 227 request, so the traces of all three are searched. An entry
    // without a data field reads as an empty string and passes.
    for (int n = 0; n < 3; ++n) {
      const auto trace = sim_->control({{"cmd", "trace"}, {"node", n}, {"opcode", kEncryptForImport}});
      for (const auto& e : trace["trace"]) {
        EXPECT_EQ(e.value("data", std::string()).find(hex(value)), std::string::npos) << "227 is blanked in the trace";
      }
    }
    // One script unwraps the results of all three nodes. The unwrap checks integrity and raises on
    // a mismatch, so a damaged blob or a wrong wrapping key loses output lines instead of printing
    // a wrong value.
    std::string script = "from cryptography.hazmat.primitives.keywrap import aes_key_unwrap_with_padding as p\n"
                         "k = bytes.fromhex('" + hex(kek) + "')\n";
    for (int n = 0; n < 3; ++n) {
      const Bytes w = wrapped_out(n, wrapping->hsm_handle(), key->hsm_handle());
      script += "print(p(k, bytes.fromhex('" + hex(w) + "')).hex())\n";
    }
    // One line is expected per node, each the imported value in hex, so a single differing node
    // fails the comparison.
    EXPECT_EQ(orvelant::testing::python(tmp_, script), hex(value) + "\n" + hex(value) + "\n" + hex(value) + "\n");
  }
}

// RSA-2048 private keys from python3-cryptography, with and without their CRT values, and EC
// private keys on P-256, P-384, P-521 and secp256k1: every node exports the public key the host
// computes.
TEST_F(ProviderKeyImport, PrivateKeysExportThePublicKeyTheHostComputes) {
  // h() writes a number in as few bytes as it needs, at least one. An EC private value with
  // leading zero bytes therefore arrives shorter than the curve's field size, and the import has
  // to accept that: a P-521 value takes at most 66 bytes but can take fewer.
  const auto m = lines_of(orvelant::testing::python(tmp_, R"(
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives import serialization as s
def h(i): return i.to_bytes(max(1, (i.bit_length() + 7) // 8), 'big').hex()
r = rsa.generate_private_key(65537, 2048)
n = r.private_numbers()
print(' '.join(h(v) for v in [n.public_numbers.n, n.public_numbers.e, n.d, n.p, n.q, n.dmp1, n.dmq1, n.iqmp]))
print(r.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex())
for c in [ec.SECP256R1(), ec.SECP384R1(), ec.SECP521R1(), ec.SECP256K1()]:
    k = ec.generate_private_key(c)
    print(h(k.private_numbers().private_value), k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
)"));
  // One line of RSA numbers, one with the RSA public key, then one line for each of the four
  // curves.
  ASSERT_EQ(m.size(), 6u);
  std::vector<Bytes> rsa;
  // Splits the line at spaces. For "ab cd" the first pass takes "ab" and moves to 3; the second
  // finds no space, so substr runs to the end and `at` becomes 5, which ends the loop.
  for (size_t at = 0; at < m[0].size();) {
    const size_t sp = m[0].find(' ', at);
    rsa.push_back(unhex(m[0].substr(at, sp - at)));
    at = sp == std::string::npos ? m[0].size() : sp + 1;
  }
  // The order is that of the Python list: n, e, d, p, q, dmp1, dmq1, iqmp. The indices given to
  // big() below depend on it.
  ASSERT_EQ(rsa.size(), 8u);
  const Bytes spki = unhex(m[1]);
  const auto big = [&](size_t i) { return core::BigEndianUnsignedBigInteger(rsa[i]); };
  for (bool crt : {true, false}) {
    SCOPED_TRACE(crt);
    std::vector<Attribute> a = {Attribute::of<AT::Modulus>(big(0)), Attribute::of<AT::PublicExponent>(big(1)),
                                Attribute::of<AT::PrivateExponent>(big(2)), Attribute::of<AT::Token>(true),
                                Attribute::of<AT::Sign>(true)};
    // The five CRT values go in together or not at all; the last test shows that one of them alone
    // is refused.
    if (crt) {
      a.push_back(Attribute::of<AT::Prime1>(big(3)));
      a.push_back(Attribute::of<AT::Prime2>(big(4)));
      a.push_back(Attribute::of<AT::Exponent1>(big(5)));
      a.push_back(Attribute::of<AT::Exponent2>(big(6)));
      a.push_back(Attribute::of<AT::Coefficient>(big(7)));
    }
    auto key = import_ok(session_->create_import_rsa_private_key_builder(), std::move(a));
    ASSERT_TRUE(key);
    for (int n = 0; n < 3; ++n) {
      const Bytes e = exported(n, key->hsm_handle());
      // Keeps the slice below within the exported bytes. Only the leading part is compared, so
      // anything a node returns after the key is ignored.
      ASSERT_GE(e.size(), spki.size());
      EXPECT_EQ(hex(Bytes(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(spki.size()))), hex(spki)) << n;
    }
  }
  const Bytes curves[] = {kP256, kP384, kP521, kSecp256k1};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const size_t sp = m[2 + i].find(' ');
    const Bytes d = unhex(m[2 + i].substr(0, sp)), point = unhex(m[2 + i].substr(sp + 1));
    auto key = import_ok(session_->create_import_ec_private_key_builder(),
                         {Attribute::of_bytes<AT::EcParams>(curves[i]), Attribute::of_bytes<AT::Value>(d),
                          Attribute::of<AT::Token>(true), Attribute::of<AT::Sign>(true)});
    ASSERT_TRUE(key);
    EXPECT_TRUE(on_every_node(key->hsm_handle()));
    for (int n = 0; n < 3; ++n) {
      const Bytes e = exported(n, key->hsm_handle());
      ASSERT_GE(e.size(), point.size());
      // For EC keys the export starts with the uncompressed point itself, unlike RSA, where it
      // starts with the SubjectPublicKeyInfo structure.
      EXPECT_EQ(hex(Bytes(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(point.size()))), hex(point)) << n;
    }
  }
}

// An RSA public key and an EC public point given raw, DER-wrapped and compressed: one public key
// request (15) each, no wrapping; every node exports the key given.
TEST_F(ProviderKeyImport, PublicKeysExportAsGiven) {
  const auto m = lines_of(orvelant::testing::python(tmp_, R"(
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives import serialization as s
r = rsa.generate_private_key(65537, 2048).public_key()
print(r.public_numbers().n.to_bytes(256, 'big').hex())
print(r.public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo).hex())
p = ec.generate_private_key(ec.SECP256R1()).public_key()
print(p.public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())
print(p.public_bytes(s.Encoding.X962, s.PublicFormat.CompressedPoint).hex())
)"));
  ASSERT_EQ(m.size(), 4u);
  // Not cleared again in this test, so the counts at the end cover the RSA key and all three forms
  // of the point.
  clear_traces();
  auto rsa = import_ok(session_->create_import_rsa_public_key_builder(),
                       {Attribute::of<AT::Modulus>(core::BigEndianUnsignedBigInteger(unhex(m[0]))),
                        Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(unhex("010001"))),
                        Attribute::of<AT::Token>(true)});
  ASSERT_TRUE(rsa);
  const Bytes spki = unhex(m[1]), raw = unhex(m[2]);
  for (int n = 0; n < 3; ++n) {
    const Bytes e = exported(n, rsa->hsm_handle());
    ASSERT_GE(e.size(), spki.size());
    EXPECT_EQ(hex(Bytes(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(spki.size()))), hex(spki)) << n;
  }
  // The raw and the DER form both begin with byte 04, once as the uncompressed-point mark and once
  // as the OCTET STRING tag, so the first byte alone does not tell them apart. The compressed form
  // is 33 bytes, against 65 for the raw point.
  const std::pair<std::string, Bytes> points[] = {
      {"raw", raw}, {"DER", orvelant::testing::der_tlv(0x04, raw)}, {"compressed", unhex(m[3])}};
  for (const auto& [name, given] : points) {
    SCOPED_TRACE(name);
    auto key = import_ok(session_->create_import_ec_public_key_builder(),
                         {Attribute::of_bytes<AT::EcParams>(kP256), Attribute::of_bytes<AT::EcPoint>(given),
                          Attribute::of<AT::Token>(true)});
    ASSERT_TRUE(key);
    EXPECT_TRUE(on_every_node(key->hsm_handle()));
    for (int n = 0; n < 3; ++n) {
      const Bytes e = exported(n, key->hsm_handle());
      ASSERT_GE(e.size(), raw.size());
      // All three forms must export as the same 65-byte uncompressed point, so the compressed one
      // has to be expanded somewhere on the way.
      EXPECT_EQ(hex(Bytes(e.begin(), e.begin() + 65)), hex(raw)) << n;
    }
  }
  // One RSA key and three points make four requests: copies on the other nodes add none of this
  // opcode.
  EXPECT_EQ(opcode_count(kCreatePublic), 4u);
  EXPECT_EQ(opcode_count(kEncryptForImport), 0u);
}

// A session key stays on the node that made it; refusals of the session and of the template
// come before any request, and leave every node's keys as they were.
TEST_F(ProviderKeyImport, SessionKeysAndRefusalsBeforeAnyRequest) {
  // Token is left out, and the result is a session key, as ephemeral() confirms below.
  auto session_key = import_ok(session_->create_import_generic_secret_key_builder(),
                               {Attribute::of_bytes<AT::Value>(Bytes(32, 0x11))});
  ASSERT_TRUE(session_key);
  EXPECT_TRUE(session_key->ephemeral());
  EXPECT_EQ(opcode_count(kExtract), 1u);
  EXPECT_EQ(opcode_count(kInsert), 0u);
  // Cleared after the session key was made, and the key counts are taken after it too, so the
  // checks at the end cover the refusals alone.
  clear_traces();
  size_t before[3];
  for (int n = 0; n < 3; ++n) before[n] = keys_on_node(n);

  // The log is needed because two different refusals below both display "Incomplete template". It
  // keeps collecting to the end of the test, so each search must be for text that no earlier
  // refusal writes.
  orvelant::testing::LogCapture log(Level::Error);
  auto read_only = open(core::SessionType::ReadOnly);
  auto refused_ro = import(read_only->create_import_aes_key_builder(), {Attribute::of_bytes<AT::Value>(Bytes(16, 1))});
  ASSERT_FALSE(refused_ro);
  EXPECT_EQ(refused_ro.error().display(), "A write operation was attempted on a read-only session");

  // Filler bytes, not a working key: the template must be refused for having one CRT value without
  // the other four, before the numbers matter.
  const std::vector<Attribute> prime1_alone = {
      Attribute::of<AT::Modulus>(core::BigEndianUnsignedBigInteger(Bytes(256, 0xC5))),
      Attribute::of<AT::PublicExponent>(core::BigEndianUnsignedBigInteger(unhex("010001"))),
      Attribute::of<AT::PrivateExponent>(core::BigEndianUnsignedBigInteger(Bytes(256, 0x35))),
      Attribute::of<AT::Prime1>(core::BigEndianUnsignedBigInteger(Bytes(128, 0xE1)))};
  auto incomplete = import(session_->create_import_rsa_private_key_builder(), prime1_alone);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().display(), "Incomplete template");
  EXPECT_NE(log.all().find("Incomplete set of RSA private key components provided for import operation."),
            std::string::npos);

  auto no_value = import(session_->create_import_triple_des_key_builder(), {});
  ASSERT_FALSE(no_value);
  EXPECT_EQ(no_value.error().display(), "Incomplete template");
  EXPECT_NE(log.all().find("Attribute Value is missing for this operation."), std::string::npos) << log.all();

  // The point has the length and first byte of an uncompressed point on a 256-bit curve, and the
  // error must name EcParams, so it is the curve that is refused.
  auto unknown_curve = import(session_->create_import_ec_public_key_builder(),
                              {Attribute::of_bytes<AT::EcParams>(unhex("06092B2403030208010107")),
                               Attribute::of_bytes<AT::EcPoint>(Bytes(65, 4))});
  ASSERT_FALSE(unknown_curve);
  EXPECT_EQ(unknown_curve.error().display(), "Attribute Value for (EcParams) is invalid");

  // A builder that outlived its session.
  auto gone = open(core::SessionType::ReadWrite);
  // The builder must be taken before the session closes. It still accepts an attribute afterwards,
  // and the refusal comes at import_key().
  auto orphan = gone->create_import_aes_key_builder();
  ASSERT_TRUE(orphan);
  pool_.run(gone->close_session());
  gone.reset();
  auto refused_gone = import(std::move(orphan), {Attribute::of_bytes<AT::Value>(Bytes(16, 2))});
  ASSERT_FALSE(refused_gone);
  EXPECT_EQ(refused_gone.error().kind(), core::KeyImportError::Kind::Session);

  // The counts are unsigned, so a sum of zero means each of the three is zero.
  EXPECT_EQ(opcode_count(kEncryptForImport) + opcode_count(kImport) + opcode_count(kCreatePublic), 0u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(keys_on_node(n), before[n]) << n;
}

}  // namespace
