// The key store of a node, driven through its commands in process: template reading, generation
// of every key type, handles, owners and sharing, lifetimes, searches and paging, attributes,
// tombstones, derivation (against the NIST SP 800-108 vectors), PBKDF2 keys, attestations.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "admin_state.h"
#include "hsm_sim/codes.h"
#include "orv/bytes.h"
#include "hsm_sim/node.h"
#include "kbkdf_vectors.h"
#include "key_crypto.h"
#include "key_requests.h"
#include "key_store.h"
#include "node_state.h"
#include "sym_context.h"

namespace hsm_sim {
namespace {

using test::Bytes;
using test::kbkdf_vectors;
using test::KbkdfVector;
using test::rec;
using test::rec_bool;
using test::rec_int;
using test::Tmpl;
namespace a = keys::attr;

// The node index sits in the top five bits of every handle this node makes, so 5 gives handles
// from 0x28000000 up, and the tests check h >> 27 against it. Replies that create a key also carry
// it in op_flags.
constexpr uint32_t kNodeIndex = 5;

// subspan does not check its range, so the span must hold at least at + 4 bytes. A test has to
// know that a reply is long enough before it reads a number from it; a refused command may return
// less.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  orv::WireReader r(b.subspan(at, 4));
  uint32_t v = 0;
  EXPECT_TRUE(r.u32be(v));
  return v;
}
// Handles travel as eight bytes although they fit in the lower 32 bits, which is why tests cast
// them to uint32_t before asking about the session bit. The same length rule holds as for be32,
// with at + 8 bytes.
uint64_t be64(std::span<const uint8_t> b, size_t at) {
  orv::WireReader r(b.subspan(at, 8));
  uint64_t v = 0;
  EXPECT_TRUE(r.u64be(v));
  return v;
}

// The inputs are joined end to end without any framing, so each one must already have its exact
// wire size. rlen is the reply space the caller offers; a value too small makes the node answer
// with kResultSize, and room for an attestation has to be included by the caller.
Command cmd(uint16_t opcode, const std::vector<Bytes>& inputs, uint32_t rlen, bool attest = false) {
  Command c;
  c.opcode = opcode;
  c.rlen = rlen;
  c.attest = attest;
  for (const auto& i : inputs) c.data.insert(c.data.end(), i.begin(), i.end());
  return c;
}

// The node's firmware certificate's public key.
keys::PkeyPtr firmware_public_key() {
  // A null result means the certificate could not be opened or parsed. Callers should assert on it
  // before verifying a signature, so that a broken test setup is not taken for a bad signature.
  FILE* f = std::fopen((std::string(ORV_TEST_PKI_DIR) + "/firmware.crt").c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed on
  // the next line. X509_free accepts null, which covers a file that did not parse.
  keys::PkeyPtr k(x ? X509_get_pubkey(x) : nullptr);
  X509_free(x);
  return k;
}

// Takes the whole message in one call. OpenSSL returns 1 for a match and 0 or a negative number
// otherwise, so both calls are compared with 1 rather than tested for truth.
bool verify_sha256(EVP_PKEY* k, std::span<const uint8_t> data, std::span<const uint8_t> sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// A node at index 5 with the test firmware key, an officer and a crypto user, each logged in on
// an application of its own.
class KeyStoreTest : public ::testing::Test {
 protected:
  // The numbers a client needs to speak for one application. start() fills all three, and login()
  // and the password blocks need the nonce and session. Tests copy a Login and replace only its
  // session to act through a second session of the same application.
  struct Login {
    uint32_t app = 0;
    uint32_t nonce = 0;
    uint32_t session = 0;
  };

  // GoogleTest builds a new fixture for each test, so each test has its own node with an empty key
  // store. Fixed user numbers such as 2 for alice rely on that.
  KeyStoreTest() : node_(config(), settings(), kNodeIndex) {}

  // The order matters: the first officer logs in with the configured password and replaces it, and
  // only then creates alice, who logs in from a second application. The officer goes on in the
  // same session without another login. A failed ASSERT here stops the test body from running.
  void SetUp() override {
    officer_ = start();
    ASSERT_EQ(login(officer_, user_type::kPreOfficer, "admin", "quillfen"), 0u);
    // The block depends on the node's PEK and on the session and nonce of the sender, so it can
    // only be made after start() has filled officer_. The command then states the length of this
    // encrypted block, not that of the password.
    Bytes pw = test::encrypt_password(node_.pek(), "officer-pass-1", officer_.session, officer_.nonce);
    ASSERT_EQ(node_.run(cmd(op::kChangePassword,
                            {test::user_command(0, officer_.session, user_type::kPreOfficer, "admin",
                                                static_cast<uint32_t>(pw.size())), pw}, 16),
                        Origin{conn_, 0}).code, 0u);
    // Alice's first password is encrypted for the officer's session and nonce, because the officer
    // sends the command. Her own session and nonce come into play only when she logs in below.
    Bytes upw = test::encrypt_password(node_.pek(), "alice-pass-1", officer_.session, officer_.nonce);
    ASSERT_EQ(node_.run(cmd(op::kCreateUser,
                            {test::user_command(0, officer_.session, user_type::kCryptoUser, "alice",
                                                static_cast<uint32_t>(upw.size())), upw}, 16),
                        Origin{conn_, 0}).code, 0u);
    // A separate application keeps the two logins apart. Both still share conn_, so closing that
    // connection ends both of them.
    user_ = start();
    ASSERT_EQ(login(user_, user_type::kCryptoUser, "alice", "alice-pass-1"), 0u);
  }

  static NodeConfig config() {
    NodeConfig c;
    // Deliberately different from the node index 5: attestations carry this id while handles carry
    // the index, so a mix-up of the two shows in the key pair test.
    c.node_id = 3;
    c.firmware.key = std::string(ORV_TEST_PKI_DIR) + "/firmware.key";
    return c;
  }
  static Settings settings() {
    Settings s;
    // Must be the same text that SetUp uses for its first login, otherwise every test of the
    // fixture fails there.
    s.admin_password = "quillfen";
    return s;
  }

  // Initialises an application and opens its first session, but logs nobody in; a test that needs
  // an anonymous caller uses the result as it is. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  Login start() {
    Login l;
    Bytes init(32, 0);
    // The name takes bytes 16 to 26 of the 32, and the zeros left behind it end the string.
    std::memcpy(init.data() + 16, "PARTITION_1", 11);
    Reply r = node_.run(cmd(op::kAppInitialize, {init}, 20), Origin{conn_, 0});
    EXPECT_EQ(r.code, 0u);
    l.nonce = be32(r.data, 4);
    l.app = be32(r.data, 16);
    l.session = open_session(l);
    return l;
  }
  // The request is 36 bytes: the nonce at 12, the application at 28 and the new session's handle
  // comes back at 16. Calling it again with the same Login gives another session of the same
  // application, which needs no login of its own.
  uint32_t open_session(const Login& l) {
    Bytes oc;
    orv::WireWriter(oc).zeros(12).u32be(l.nonce).u32be(2).u16be(1).zeros(6).u32be(l.app).zeros(4);
    Reply r = node_.run(cmd(op::kOpenSession, {oc}, 20), Origin{conn_, 0});
    EXPECT_EQ(r.code, 0u);
    return be32(r.data, 16);
  }
  // Returns the code instead of checking it, so the caller decides whether a failure is fatal.
  uint32_t login(const Login& l, uint32_t type, const std::string& name, const std::string& pw) {
    Bytes block = test::encrypt_password(node_.pek(), pw, l.session, l.nonce);
    return node_.run(cmd(op::kLogin, test::login_inputs(l.session, type, name, block), 16), Origin{conn_, 0}).code;
  }

  Reply run(uint16_t opcode, const std::vector<Bytes>& in, uint32_t rlen, bool attest = false) {
    return node_.run(cmd(opcode, in, rlen, attest), Origin{conn_, 0});
  }

  // Generates a secret key; the handle, or 0 with the code in *code.
  uint64_t generate(const Login& l, uint32_t mech, const Tmpl& t, uint32_t* code = nullptr) {
    // The reply is a 16-byte header followed by the handle, hence 24. Returning 0 for a failure
    // cannot be confused with a key, since a handle of this node has 5 in its top bits.
    Reply r = run(op::kGenerateKey, test::generate_key_inputs(l.session, mech, t), 24);
    if (code) *code = r.code;
    if (r.code != 0) return 0;
    EXPECT_EQ(r.data.size(), 24u);
    EXPECT_EQ(r.op_flags, std::optional<uint8_t>(kNodeIndex));
    return be64(r.data, 16);
  }
  // The template leaves the key sensitive, so tests compare such keys by KCV or label and not by
  // value. The default label "k" is what several tests read back to show that access works.
  uint64_t aes(const Login& l, bool token = true, const std::string& label = "k") {
    return generate(l, 0x1080, test::secret_template(0x1F, 32, token, label));
  }

  // A secret key of the user's that may derive, holding `value`, placed in the store directly;
  // its handle.
  uint64_t place_derive_key(uint32_t key_type, const Bytes& value) {
    // The store is filled directly because kCreateObject refuses secret keys, and because this way
    // a value of any length can be placed. user_ must be logged in, as the owner is taken from its
    // session. A failed ASSERT leaves only the lambda, and the handle stays 0.
    uint64_t handle = 0;
    node_.inspect([&](NodeState& st) {
      auto c = keys::caller_of(st, user_.session);
      ASSERT_TRUE(c);
      keys::KeyObject o;
      o.owner = c->user;
      o.attrs.set_code(a::kClass, 4);
      o.attrs.set_code(a::kKeyType, key_type);
      o.attrs.set_bool(a::kDerive, true);
      o.value = keys::SecretBytes(value);
      auto stored = keys::KeyStore::of(st).insert(std::move(o), false);
      ASSERT_TRUE(stored);
      handle = (*stored)->handle;
    });
    return handle;
  }
  // The derivation parameters of a vector's fixed input, with a counter of `rlen` bits at its
  // place.
  static Bytes fixed_input_params(const KbkdfVector& v, uint32_t rlen) {
    // The fixed input is sent in one piece, and a separate field says where the counter goes. With
    // 10 bytes before the counter and 20 after it, field 3 holds all 30 bytes and field 4 holds
    // the offset 10.
    Bytes enc = v.before;
    enc.insert(enc.end(), v.after.begin(), v.after.end());
    Bytes off;
    orv::WireWriter(off).u32be(static_cast<uint32_t>(v.before.size()));
    return test::kdf_params(rlen, 0, 0, {{4, off}, {3, enc}});
  }
  // The value starts at byte 20, after the header and a u32 length at 16, so the space offered is
  // 20 plus the capacity. An attestation needs 256 bytes more for the signature.
  Reply get_attr(const Login& l, uint64_t h, uint32_t type, uint32_t capacity = 512, bool attest = false) {
    return run(op::kGetAttributeValue, {test::get_attribute_input(l.session, h, type)},
               20 + capacity + (attest ? 256 : 0), attest);
  }
  // Reads the length at 16 and takes that many bytes. Numbers come back as decimal text and
  // booleans as "1" or "0", so a 32-byte key has a kValueLen of "32". A refusal fails the test and
  // gives an empty string.
  std::string attr_text(const Login& l, uint64_t h, uint32_t type) {
    Reply r = get_attr(l, h, type);
    EXPECT_EQ(r.code, 0u);
    if (r.code != 0) return {};
    return std::string(r.data.begin() + 20, r.data.begin() + 20 + be32(r.data, 16));
  }
  // The reply has a count at 16 and eight-byte handles from 24. A capacity of 0 therefore asks for
  // the number of matches alone. When the reply is shorter than 24 bytes, *count is left as it
  // was, so check *code before trusting it.
  std::vector<uint64_t> find(const Login& l, uint16_t opcode, uint64_t start, const Tmpl& t, uint32_t capacity,
                             uint32_t* code = nullptr, uint32_t* count = nullptr) {
    Reply r = run(opcode, test::find_inputs(l.session, opcode, start, t), 24 + 8 * capacity);
    if (code) *code = r.code;
    std::vector<uint64_t> out;
    if (r.data.size() < 24) return out;
    if (count) *count = be32(r.data, 16);
    for (size_t at = 24; at + 8 <= r.data.size(); at += 8) out.push_back(be64(r.data, at));
    return out;
  }
  uint32_t close_session(uint32_t s) {
    Bytes c = test::session_header(s);
    return run(op::kCloseSession, {c}, 16).code;
  }
  // Looks into the store past every access check, so it tells whether an object exists, whoever
  // owns it. The pointer belongs to the store and must not be kept across a command that may
  // remove the object.
  keys::KeyObject* object(uint64_t h) {
    keys::KeyObject* out = nullptr;
    node_.inspect([&](NodeState& st) { out = keys::KeyStore::of(st).find(h); });
    return out;
  }

  NodeCore node_;
  uint64_t conn_ = 1;
  Login officer_;
  Login user_;
};

// ---------------------------------------------------------------------------------------------
// Templates

TEST(KeyTemplate, RecordsValuesAndVendorRecords) {
  Bytes t;
  auto add = [&](const Bytes& r) { t.insert(t.end(), r.begin(), r.end()); };
  add(rec_int(a::kClass, 4));
  add(rec_bool(a::kToken, false));
  // The explicit length 4 keeps the zero byte in the string; built from the literal alone it would
  // end after "lab".
  add(rec(a::kLabel, std::string("lab\0", 4)));
  add(rec(a::kPublicExponent, Bytes{0x01, 0x00, 0x01}));
  // After the tag come a count of 2 and the two session numbers 7 and 9, four bytes each, 17 bytes
  // in all. A count that does not fit the bytes after it is refused, as the "sessions count" row
  // shows.
  Bytes sess = {'s', 'e', 's', 's', 'n', 's', ':', 0, 2, 0, 0, 0, 7, 0, 0, 0, 9};
  add(rec(a::kVendorDefined, sess));
  add(test::rec_users({3, 4}));
  Bytes m = {'m', '_', 'v', 'a', 'l', 'u', 'e', ':', 0, 0, 0, 2};
  add(rec(a::kVendorDefined, m));
  // Seven records were added, and the stated count must match them. Passing nullopt instead skips
  // that comparison.
  auto p = keys::parse_template(t, 7u);
  ASSERT_TRUE(p) << std::hex << p.error();
  EXPECT_EQ(p->number(a::kClass)->value(), 4u);
  EXPECT_EQ(p->boolean(a::kToken)->value(), false);
  EXPECT_EQ(p->number(a::kPublicExponent)->value(), 65537u);  // no digits: big-endian
  EXPECT_EQ(p->sessions, (std::vector<uint32_t>{7, 9}));
  EXPECT_EQ(p->users, (std::vector<uint16_t>{3, 4}));
  EXPECT_EQ(p->m_value, 2u);
  // An attribute that is not in the template is no error: the read succeeds with an empty
  // optional. Only a value that cannot be read gives an error, so code using the parser has three
  // outcomes to handle.
  EXPECT_FALSE(p->number(a::kModulusBits)->has_value());

  // With count empty the parser takes as many records as the bytes hold, so a row tests its own
  // defect and not the count.
  struct Bad {
    const char* name;
    Bytes bytes;
    std::optional<uint32_t> count;
    uint32_t code;
  };
  // Each row breaks one rule. "overrun" announces nine bytes and supplies one, "short header"
  // stops after six of the eight header bytes, and "count" states two records where there is one.
  const Bad bad[] = {
      {"overrun", Bytes{0, 0, 0, 3, 0, 0, 0, 9, 'x'}, std::nullopt, rc::kInvalidInput},
      {"short header", Bytes{0, 0, 0, 3, 0, 0}, std::nullopt, rc::kInvalidInput},
      {"unknown", rec_int(0x12345, 1), std::nullopt, rc::kAttributeTypeInvalid},
      {"twice", [] { Bytes b = rec_int(0, 4), c = rec_int(0, 4); b.insert(b.end(), c.begin(), c.end()); return b; }(),
       std::nullopt, rc::kTemplateInconsistent},
      {"count", rec_int(0, 4), 2u, rc::kInvalidInput},
      {"sessions count", rec(a::kVendorDefined, Bytes{'s', 'e', 's', 's', 'n', 's', ':', 0, 3, 0, 0, 0, 1}),
       std::nullopt, rc::kInvalidInput},
  };
  for (const auto& b : bad) {
    auto r = keys::parse_template(b.bytes, b.count);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error(), b.code) << b.name;
  }
  // Unreadable values are refused when they are read.
  Bytes v = rec(a::kToken, std::string("yes"));
  // Parsing checks only the framing and the types, so "yes" for a boolean gets through here and
  // fails at the read. Whoever uses a parsed template must check every read as well.
  auto q = keys::parse_template(v, std::nullopt);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->boolean(a::kToken));
  // A number is taken as a boolean only if it is 0 or 1; 2 is refused rather than read as true.
  Bytes two = rec_int(a::kToken, 2);
  EXPECT_FALSE(keys::parse_template(two, std::nullopt)->boolean(a::kToken));
}

// A handle has 32 bits: five for the node, one for the session flag and 26 for the number. 31 and
// 0x3FFFFFF are the largest values that fit. The session flag is 0x20000, so 0x1FFFF fills the
// bits below it and 0x20000 is the first number that has to be carried around it without setting
// the flag.
TEST(KeyHandles, NodeBitsSessionBitAndNumber) {
  for (uint32_t n : {16u, 0x1FFFFu, 0x20000u, 0x3FFFFFFu}) {
    for (bool session : {false, true}) {
      const uint32_t h = keys::make_handle(31, n, session);
      EXPECT_EQ(h >> 27, 31u);
      EXPECT_EQ(keys::is_session_handle(h), session);
      EXPECT_EQ(keys::handle_number(h), n);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Generation

TEST_F(KeyStoreTest, SecretKeysOfEveryTypeWithHandlesLengthsAndKcvs) {
  struct Row {
    // A len of 0 means the template gives no length because the key type has a fixed one; the loop
    // then expects 24 bytes.
    uint32_t mech, key_type, len;
  };
  // The three rows for key type 0x1F cover all its lengths, and 4096 is the largest length
  // accepted for 0x10, as the refusal of 4097 below shows.
  for (const Row& r : {Row{0x1080, 0x1F, 16}, Row{0x1080, 0x1F, 24}, Row{0x1080, 0x1F, 32},
                       Row{0x131, 0x15, 0}, Row{0x350, 0x10, 4096}, Row{0x110, 0x12, 256}}) {
    const uint64_t h = generate(user_, r.mech, test::secret_template(r.key_type, r.len, true, "gen", false));
    ASSERT_NE(h, 0u) << std::hex << r.mech;
    EXPECT_EQ(h >> 27, kNodeIndex);
    EXPECT_FALSE(keys::is_session_handle(static_cast<uint32_t>(h)));
    const uint32_t len = r.len ? r.len : 24;
    EXPECT_EQ(attr_text(user_, h, a::kValueLen), std::to_string(len));
    EXPECT_EQ(attr_text(user_, h, a::kKeyGenMech), std::to_string(r.mech));
    EXPECT_EQ(attr_text(user_, h, a::kLocal), "1");
    // Not sensitive: the value can be read, and the KCV is that of the value.
    Reply v = get_attr(user_, h, a::kValue, 4096);
    // The capacity of 4096 is needed for the longest row; the default of 512 would end in
    // kResultSize.
    ASSERT_EQ(v.code, 0u);
    const Bytes value(v.data.begin() + 20, v.data.end());
    ASSERT_EQ(value.size(), len);
    if (r.key_type == 0x15) {
      // Each byte must have an odd number of one bits, so 0x01 passes and 0x03 does not. A
      // generator that returned plain random bytes would fail this almost at once.
      for (uint8_t b : value) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "odd parity";
    }
    // Worked out here from the value just read, so it checks the stored KCV independently. Key
    // types without a KCV give no result, and the node must then answer as for any attribute the
    // key lacks.
    auto kcv = keys::key_check_value(r.key_type, value);
    Reply k = get_attr(user_, h, a::kKcv);
    if (kcv) {
      ASSERT_EQ(k.code, 0u);
      EXPECT_EQ(Bytes(k.data.begin() + 20, k.data.end()), *kcv);
    } else {
      EXPECT_EQ(k.code, rc::kAttributeTypeInvalid);
    }
  }
  // Sizes the key types do not have, and contradictions.
  uint32_t code = 0;
  // Length 20 lies between the valid 16 and 24, and 4097 is one above the limit, so neither is
  // rounded to a size that would work.
  EXPECT_EQ(generate(user_, 0x1080, test::secret_template(0x1F, 20, true), &code), 0u);
  EXPECT_EQ(code, rc::kKeySizeRange);
  EXPECT_EQ(generate(user_, 0x350, test::secret_template(0x10, 4097, true), &code), 0u);
  EXPECT_EQ(code, rc::kKeySizeRange);
  // The length 24 is valid for both key types, so only the clash between the mechanism and the key
  // type can cause the refusal.
  EXPECT_EQ(generate(user_, 0x1080, test::secret_template(0x15, 24, true), &code), 0u);
  EXPECT_EQ(code, rc::kTemplateInconsistent);
  EXPECT_EQ(generate(user_, 0x9999, test::secret_template(0x1F, 16, true), &code), 0u);
  EXPECT_EQ(code, rc::kInvalidCryptoMechanism);
  Tmpl local = test::secret_template(0x1F, 16, true);
  // The node alone decides whether a key was made locally. Even the true value is refused in a
  // template, although it would match the outcome.
  local.add(rec_bool(a::kLocal, true));
  EXPECT_EQ(generate(user_, 0x1080, local, &code), 0u);
  EXPECT_EQ(code, rc::kAttributeReadOnly);
  Tmpl unknown = test::secret_template(0x1F, 16, true);
  unknown.add(rec_int(0x7777, 1));
  EXPECT_EQ(generate(user_, 0x1080, unknown, &code), 0u);
  EXPECT_EQ(code, rc::kAttributeTypeInvalid);
  // Sensitive values are never returned.
  const uint64_t s = aes(user_);
  EXPECT_EQ(get_attr(user_, s, a::kValue).code, rc::kAttributeNotPermitted);
  // Nobody logged in.
  Login anon = start();
  // The session is open and valid but nobody has logged in, which shows that a session alone gives
  // no right to make keys.
  EXPECT_EQ(generate(anon, 0x1080, test::secret_template(0x1F, 16, true), &code), 0u);
  EXPECT_EQ(code, rc::kUserNotLoggedIn);
}

// Generates a pair of each type and follows it through the reply, the attestation and the stored
// objects. The public key is a token object and the private one a session object, so the two
// handles must differ in their session bit and cannot be swapped unnoticed.
TEST_F(KeyStoreTest, KeyPairsWithPublicValuesAndAttestation) {
  struct Row {
    const char* name;
    uint32_t mech, key_type;
    Bytes bits;  // record carrying the size or curve
  };
  // For EC the curve travels in the record otherwise used for the modulus size. 415 and 2 name the
  // same curve in two numberings, and the loop expects P-256 for both.
  const Row rows[] = {
      {"rsa", 0x0A, 0, rec_int(a::kModulusBits, 2048)},
      {"ec by nid", 0x1040, 3, rec_int(a::kModulusBits, 415)},
      {"ec by id", 0x1040, 3, rec_int(a::kModulusBits, 2)},
      {"dsa", 0x10, 1, rec_int(a::kModulusBits, 1024)},
  };
  keys::PkeyPtr fw = firmware_public_key();
  ASSERT_TRUE(fw);
  for (const Row& r : rows) {
    Tmpl pub, priv;
    pub.add(rec_int(a::kClass, 2)).add(rec_int(a::kKeyType, r.key_type)).add(rec_int(a::kToken, 1)).add(r.bits);
    if (r.key_type == 0) pub.add(rec_int(a::kPublicExponent, 65537));
    priv.add(rec_int(a::kClass, 3)).add(rec_int(a::kKeyType, r.key_type)).add(rec_int(a::kToken, 0));
    priv.add(rec(a::kLabel, std::string("priv")));
    // 984 is the 16-byte header, two handles of 8 bytes and an attestation of 952; the second 952
    // is the copy appended because attest is set.
    Reply rep = run(op::kGenerateKeyPair, test::generate_pair_inputs(user_.session, r.mech, pub, priv), 984 + 952, true);
    ASSERT_EQ(rep.code, 0u) << r.name;
    ASSERT_EQ(rep.data.size(), 984u + 952u) << r.name;
    EXPECT_EQ(rep.op_flags, std::optional<uint8_t>(kNodeIndex));
    // The reply names the public key first, while the attestation read below puts the private key
    // first. Keep the two orders apart when changing offsets.
    const uint64_t hpub = be64(rep.data, 16), hpriv = be64(rep.data, 24);
    EXPECT_FALSE(keys::is_session_handle(static_cast<uint32_t>(hpub))) << r.name;
    EXPECT_TRUE(keys::is_session_handle(static_cast<uint32_t>(hpriv))) << r.name;
    // The attestation inside the response and the one after it are the same signed record.
    const std::span<const uint8_t> att(rep.data.data() + 32, 952);
    EXPECT_TRUE(std::equal(att.begin(), att.end(), rep.data.begin() + 984)) << r.name;
    EXPECT_EQ(be32(att, 0), op::kGenerateKeyPair);
    EXPECT_EQ(be64(att, 8), hpriv);
    EXPECT_EQ(be64(att, 16), hpub);
    EXPECT_EQ(be64(att, 24), hpriv);                 // key1: the private key
    EXPECT_EQ(be64(att, 24 + 336), hpub);            // key2: the public key
    EXPECT_EQ(att[24 + 24], 3) << "class";
    EXPECT_EQ(att[24 + 25], r.key_type);
    // Built from a pointer, the string ends at the first zero byte, so the check also needs the
    // label field to be terminated inside the record.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(att.data() + 24 + 39)), "priv");
    EXPECT_EQ(be32(att, 24 + 304), 3u) << "node id";
    EXPECT_TRUE(verify_sha256(fw.get(), att.first(696), att.subspan(696))) << r.name;

    // The public key's public values; the private key's are readable too, its secrets are not.
    keys::KeyObject* pub_obj = object(hpub);
    ASSERT_NE(pub_obj, nullptr);
    ASSERT_TRUE(pub_obj->pkey);
    EXPECT_EQ(EVP_PKEY_get_id(pub_obj->pkey.get()), r.key_type == 0 ? EVP_PKEY_RSA
                                                     : r.key_type == 3 ? EVP_PKEY_EC : EVP_PKEY_DSA);
    if (r.key_type == 0) {
      EXPECT_EQ(attr_text(user_, hpub, a::kModulusBits), "2048");
      // 2048 bits are 256 bytes, after the 20 bytes of header and length. The P-256 point below
      // takes 65: one format byte and two coordinates of 32.
      EXPECT_EQ(get_attr(user_, hpub, a::kModulus).data.size(), 20u + 256u);
      Reply e = get_attr(user_, hpub, a::kPublicExponent);
      EXPECT_EQ(Bytes(e.data.begin() + 20, e.data.end()), (Bytes{1, 0, 1}));
      EXPECT_EQ(get_attr(user_, hpriv, a::kPrivateExponent).code, rc::kAttributeNotPermitted);
    } else if (r.key_type == 3) {
      EXPECT_EQ(get_attr(user_, hpub, a::kEcPoint).data.size(), 20u + 65u);
      EXPECT_EQ(keys::ec_nid(pub_obj->pkey.get()), NID_X9_62_prime256v1);
    }
  }
  // Sizes and curves that do not exist.
  Tmpl pub, priv;
  pub.add(rec_int(a::kClass, 2)).add(rec_int(a::kKeyType, 0)).add(rec_int(a::kToken, 1)).add(rec_int(a::kModulusBits, 1000));
  priv.add(rec_int(a::kClass, 3)).add(rec_int(a::kKeyType, 0)).add(rec_int(a::kToken, 1));
  EXPECT_EQ(run(op::kGenerateKeyPair, test::generate_pair_inputs(user_.session, 0x0A, pub, priv), 984).code,
            rc::kKeySizeRange);
  Tmpl ecpub;
  ecpub.add(rec_int(a::kClass, 2)).add(rec_int(a::kKeyType, 3)).add(rec_int(a::kToken, 1)).add(rec_int(a::kModulusBits, 12345));
  Tmpl ecpriv;
  ecpriv.add(rec_int(a::kClass, 3)).add(rec_int(a::kKeyType, 3)).add(rec_int(a::kToken, 1));
  EXPECT_EQ(run(op::kGenerateKeyPair, test::generate_pair_inputs(user_.session, 0x1040, ecpub, ecpriv), 984).code,
            rc::kAttributeValueInvalid);
  // The two templates are swapped here. The private class in the public place is refused as a
  // contradiction, before the missing curve can matter.
  EXPECT_EQ(run(op::kGenerateKeyPair, test::generate_pair_inputs(user_.session, 0x1040, ecpriv, ecpub), 984).code,
            rc::kTemplateInconsistent);
}

// Imports public keys from the raw modulus or point. The generated pairs serve only as a source of
// parts, and EVP_PKEY_eq compares public components, so a pair and the key rebuilt from its public
// half count as equal.
TEST_F(KeyStoreTest, PublicKeysFromTheirParts) {
  keys::PkeyPtr rsa = keys::generate_rsa(2048, 65537);
  keys::PkeyPtr ec = keys::generate_ec(NID_X9_62_prime256v1);
  ASSERT_TRUE(rsa && ec);
  const Bytes modulus = keys::bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_N);
  Tmpl t;
  t.add(rec_int(a::kClass, 2)).add(rec_int(a::kKeyType, 0)).add(rec_int(a::kToken, 1));
  t.add(rec_int(a::kPublicExponent, 65537)).add(rec(a::kLabel, std::string("pub")));
  Reply r = run(op::kCreateObject, test::create_object_inputs(user_.session, t, modulus), 24);
  ASSERT_EQ(r.code, 0u);
  const uint64_t h = be64(r.data, 16);
  EXPECT_EQ(h >> 27, kNodeIndex);
  EXPECT_EQ(EVP_PKEY_eq(object(h)->pkey.get(), rsa.get()), 1);
  // The template gave no size, so this number was derived from the 256-byte modulus. kLocal is 0
  // because the key was made outside the node.
  EXPECT_EQ(attr_text(user_, h, a::kModulusBits), "2048");
  EXPECT_EQ(attr_text(user_, h, a::kLocal), "0");

  // An EC point as the provider sends it (uncompressed, the curve as DER parameters).
  const Bytes point = keys::ec_point(ec.get());
  const Bytes params = keys::ec_params_der(ec.get());
  Tmpl e;
  e.add(rec_int(a::kClass, 2)).add(rec_int(a::kKeyType, 3)).add(rec_int(a::kToken, 1)).add(rec(a::kEcParams, params));
  r = run(op::kCreateObject, test::create_object_inputs(user_.session, e, point), 24);
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(EVP_PKEY_eq(object(be64(r.data, 16))->pkey.get(), ec.get()), 1);
  // A point off the curve, a missing exponent, a secret key.
  Bytes bad = point;
  // Byte 10 lies in the X coordinate, which fills bytes 1 to 32. Y stays as it was, so the point
  // no longer satisfies the curve equation and must be refused rather than stored.
  bad[10] ^= 1;
  EXPECT_EQ(run(op::kCreateObject, test::create_object_inputs(user_.session, e, bad), 24).code,
            rc::kAttributeValueInvalid);
  Tmpl no_e;
  no_e.add(rec_int(a::kClass, 2)).add(rec_int(a::kKeyType, 0)).add(rec_int(a::kToken, 1));
  EXPECT_EQ(run(op::kCreateObject, test::create_object_inputs(user_.session, no_e, modulus), 24).code,
            rc::kTemplateInconsistent);
  // Secret values cannot come in by this command at all, which is why tests that need a known
  // secret use place_derive_key.
  EXPECT_EQ(run(op::kCreateObject, test::create_object_inputs(user_.session, test::secret_template(0x1F, 16, true),
                                                              Bytes(16, 1)), 24).code,
            rc::kTemplateInconsistent);
}

// ---------------------------------------------------------------------------------------------
// Owners, sharing, lifetimes

TEST_F(KeyStoreTest, OnlyOwnerAndSharedUsersMayUseOnlyOwnerManages) {
  const uint64_t h = aes(officer_);
  const uint32_t alice = 2;  // the second user made on the node
  EXPECT_EQ(get_attr(user_, h, a::kLabel).code, rc::kKeyAccessDenied);
  // The mask keeps the lower 27 bits and so drops the node index. This command takes the handle in
  // that form, and the node still finds its own object.
  Reply info = run(op::kGetObjectInfo, {test::object_cmd(user_.session, h & 0x7FFFFFF), Bytes(40, 0)}, 72);
  EXPECT_EQ(info.code, rc::kKeyAccessDenied);
  ASSERT_EQ(run(op::kShareObject, {test::share_input(officer_.session, h, true, {alice})}, 16).code, 0u);
  EXPECT_EQ(attr_text(user_, h, a::kLabel), "k");
  info = run(op::kGetObjectInfo, {test::object_cmd(user_.session, h & 0x7FFFFFF, 2), Bytes(40, 0)}, 72);
  ASSERT_EQ(info.code, 0u);
  ASSERT_EQ(info.data.size(), 72u);
  EXPECT_EQ(info.data[16], 0) << "token object: no sessions";
  EXPECT_EQ(info.data[17] >> 4, 2) << "owner and one shared user";
  // User numbers are packed as 16-bit values from byte 52, so owner 1 and alice as 2 read as
  // 0x00010002.
  EXPECT_EQ(be32(info.data, 52) >> 16, 1u) << "the owner first";
  EXPECT_EQ(be32(info.data, 52) & 0xFFFF, alice);
  // A shared user uses the key but may not manage it.
  EXPECT_EQ(run(op::kDestroyObject, {test::object_cmd(user_.session, h & 0x7FFFFFF)}, 16).code, rc::kKeyAccessDenied);
  // Alice may not even remove her own share: changes to the list belong to the owner alone.
  EXPECT_EQ(run(op::kShareObject, {test::share_input(user_.session, h, false, {alice})}, 16).code, rc::kKeyAccessDenied);
  // Sharing with a user that does not exist, or with too many.
  EXPECT_EQ(run(op::kShareObject, {test::share_input(officer_.session, h, true, {77})}, 16).code, rc::kUserDoesNotExist);
  // Taking the share away must work at once for a user who is still logged in, with no new session
  // in between.
  ASSERT_EQ(run(op::kShareObject, {test::share_input(officer_.session, h, false, {alice})}, 16).code, 0u);
  EXPECT_EQ(get_attr(user_, h, a::kLabel).code, rc::kKeyAccessDenied);
  // Unknown handles.
  EXPECT_EQ(get_attr(user_, 0x7654321, a::kLabel).code, rc::kInvalidObjHandle);
}

// Each step ends a larger scope: one session, then an application, then the whole connection. The
// order cannot be changed freely, because every step uses keys and logins that the earlier ones
// have left alive.
TEST_F(KeyStoreTest, SessionObjectsEndWithTheirSessionOrApplicationTokenObjectsStay) {
  const uint64_t session_key = aes(user_, false);
  const uint64_t token_key = aes(user_, true);
  EXPECT_TRUE(keys::is_session_handle(static_cast<uint32_t>(session_key)));
  // Another application of the same user does not see the session object.
  Login other = start();
  ASSERT_EQ(login(other, user_type::kCryptoUser, "alice", "alice-pass-1"), 0u);
  // The answer is an unknown handle, not a refused access, although it is the same user. Session
  // objects belong to the application, and others do not learn that they exist.
  EXPECT_EQ(get_attr(other, session_key, a::kLabel).code, rc::kInvalidObjHandle);
  EXPECT_EQ(attr_text(other, token_key, a::kLabel), "k");
  // A second session of the application sees it; closing the creating session ends it.
  Login second = user_;
  // No login follows, yet the new session may use the key: the login holds for the application,
  // not for one session.
  second.session = open_session(user_);
  EXPECT_EQ(attr_text(second, session_key, a::kLabel), "k");
  ASSERT_EQ(close_session(user_.session), 0u);
  EXPECT_EQ(object(session_key), nullptr);
  // The token key outlives its application.
  Bytes fin(24, 0);
  orv::WireWriter(std::span<uint8_t>(fin).subspan(16)).u32be(user_.app);
  ASSERT_EQ(run(op::kAppFinalize, {fin}, 16).code, 0u);
  EXPECT_NE(object(token_key), nullptr);
  EXPECT_EQ(attr_text(other, token_key, a::kLabel), "k");
  // Session objects of an application end with it.
  const uint64_t other_session_key = aes(other, false);
  Bytes fin2(24, 0);
  orv::WireWriter(std::span<uint8_t>(fin2).subspan(16)).u32be(other.app);
  ASSERT_EQ(run(op::kAppFinalize, {fin2}, 16).code, 0u);
  EXPECT_EQ(object(other_session_key), nullptr);
  // And everything of a connection when it closes.
  const uint64_t officer_session_key = aes(officer_, false);
  node_.connection_closed(conn_);
  EXPECT_EQ(object(officer_session_key), nullptr);
  EXPECT_NE(object(token_key), nullptr);
}

// Turning a session object into a token object changes its handle but keeps the key. The session
// bit is cleared, so 0x20000 drops out of the number and the rest stays the same. Clients holding
// the old handle can still use it.
TEST_F(KeyStoreTest, SettingTokenMovesASessionObjectToItsTokenHandle) {
  const uint64_t h = aes(user_, false);
  Tmpl change;
  change.add(rec_bool(a::kToken, true)).add(rec(a::kLabel, std::string("kept")));
  ASSERT_EQ(run(op::kModifyObject, test::set_attribute_inputs(user_.session, h, change), 16).code, 0u);
  const uint64_t token_handle = h & ~uint64_t{keys::kSessionObjectBit};
  // The object now carries the token handle (a handle with the session bit still names it).
  ASSERT_NE(object(h), nullptr);
  EXPECT_EQ(object(h)->handle, token_handle);
  EXPECT_EQ(attr_text(user_, token_handle, a::kLabel), "kept");
  EXPECT_EQ(attr_text(user_, token_handle, a::kToken), "1");
  // The key was created in this session, so it would be gone now if the store had changed the
  // handle but still tied the object to the session.
  ASSERT_EQ(close_session(user_.session), 0u);
  EXPECT_NE(object(token_handle), nullptr) << "a token object outlives the session";

  // Changes the node refuses leave the object as it was.
  Login u = user_;
  // The login's first session was closed above; the application and its login remain, so a new
  // session is enough.
  u.session = open_session(user_);
  struct Row {
    const char* name;
    Bytes record;
    uint32_t code;
  };
  const Row rows[] = {
      {"read-only class", rec_int(a::kClass, 3), rc::kAttributeReadOnly},
      {"unknown", rec_int(0x7777, 1), rc::kAttributeTypeInvalid},
      {"token back to session", rec_bool(a::kToken, false), rc::kTemplateInconsistent},
      {"sensitive off", rec_bool(a::kSensitive, false), rc::kTemplateInconsistent},
      {"bad boolean", rec_int(a::kSign, 7), rc::kAttributeValueInvalid},
  };
  // Every template starts with a valid new label and ends with the record to be refused. The label
  // must still be "kept" afterwards, which shows that nothing is applied unless all records are
  // acceptable.
  for (const Row& r : rows) {
    Tmpl t;
    t.add(rec(a::kLabel, std::string("changed"))).add(r.record);
    EXPECT_EQ(run(op::kModifyObject, test::set_attribute_inputs(u.session, token_handle, t), 16).code, r.code)
        << r.name;
    EXPECT_EQ(attr_text(u, token_handle, a::kLabel), "kept") << r.name;
  }
  Tmpl ok;
  // Extractable may be switched off but not on again, as the last check shows. Sensitive and token
  // follow the same one-way rule in the rows above, in the other direction.
  ok.add(rec_bool(a::kExtractable, false)).add(rec_bool(a::kSign, true));
  ASSERT_EQ(run(op::kModifyObject, test::set_attribute_inputs(u.session, token_handle, ok), 16).code, 0u);
  EXPECT_EQ(attr_text(u, token_handle, a::kExtractable), "0");
  Tmpl back;
  back.add(rec_bool(a::kExtractable, true));
  EXPECT_EQ(run(op::kModifyObject, test::set_attribute_inputs(u.session, token_handle, back), 16).code,
            rc::kTemplateInconsistent);
}

// Deleting by tombstone takes two steps: the key is first marked, which hides it from reads and
// searches, and only then removed. Skipping the mark, marking twice and marking a session object
// each have their own code. Plain kDestroyObject needs no mark.
TEST_F(KeyStoreTest, TombstoneDeleteAndDeleteTombstoned) {
  const uint64_t h = aes(user_);
  const uint64_t session_key = aes(user_, false);
  auto obj = [&](uint16_t opcode, uint64_t handle) {
    return run(opcode, {test::object_cmd(user_.session, handle & 0x7FFFFFF)}, 16).code;
  };
  EXPECT_EQ(obj(op::kDeleteTombstonedObject, h), rc::kNotTombstoned);
  EXPECT_EQ(obj(op::kTombstoneObject, session_key), rc::kInvalidTombstoneObject);
  ASSERT_EQ(obj(op::kTombstoneObject, h), 0u);
  EXPECT_EQ(obj(op::kTombstoneObject, h), rc::kTombstoned);
  EXPECT_EQ(get_attr(user_, h, a::kLabel).code, rc::kTombstoned);
  uint32_t code = 1;
  // The template asks for token objects, so the live session key does not match either, and the
  // tombstoned key must not appear.
  EXPECT_TRUE(find(user_, op::kFindObjects, 0, test::secret_template(0x1F, 0, true), 10, &code).empty());
  ASSERT_EQ(obj(op::kDeleteTombstonedObject, h), 0u);
  EXPECT_EQ(obj(op::kDeleteTombstonedObject, h), rc::kInvalidObjHandle);
  ASSERT_EQ(obj(op::kDestroyObject, session_key), 0u);
  EXPECT_EQ(obj(op::kDestroyObject, session_key), rc::kInvalidObjHandle);
}

// Every command reports the key objects it looked up (the trace shows them), and a command of a
// class no family registered is refused, not run from the management numbers.
TEST_F(KeyStoreTest, CommandsReportTheKeysTheyLookedUpAndUnknownClassesRunNothing) {
  const uint64_t h = aes(user_);
  const uint64_t session_key = aes(user_, false);
  Reply r = get_attr(user_, h & 0x7FFFFFF, a::kLabel);
  ASSERT_EQ(r.code, 0u);
  // The command named the key without its node index, but the report gives the full handle. Traces
  // can thus be matched with the handle returned at creation.
  EXPECT_EQ(r.keys, std::vector<uint64_t>{static_cast<uint32_t>(h)});
  // Named without its session bit, a session key is the object that has it.
  r = get_attr(user_, session_key & ~uint64_t{0x20000}, a::kLabel);
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(r.keys, std::vector<uint64_t>{static_cast<uint32_t>(session_key)});
  // A handle of no object resolves nothing; nor does a command that names no key.
  EXPECT_TRUE(get_attr(user_, 0x7FFFFF0, a::kLabel).keys.empty());
  EXPECT_TRUE(run(op::kTokenInfo, {}, 748).keys.empty());
  for (const uint16_t cls : {3, 0xEEE0, 0xFEFF}) {
    // Two of the opcodes would do damage if they ran: one destroys the key, the other ends the
    // application. The label read after the loops succeeds only if neither took effect in any of
    // the nine tries.
    for (const uint16_t opcode : {op::kGetAttributeValue, op::kDestroyObject, op::kAppFinalize}) {
      Command c = cmd(opcode, {test::get_attribute_input(user_.session, h, a::kLabel)}, 532);
      c.command_type = cls;
      Reply refused = node_.run(c, Origin{conn_, 0});
      EXPECT_EQ(refused.code, rc::kInvalidCommand) << cls << " " << opcode;
      EXPECT_TRUE(refused.keys.empty()) << cls << " " << opcode;
    }
  }
  EXPECT_EQ(attr_text(user_, h, a::kLabel).empty(), false);
}

// ---------------------------------------------------------------------------------------------
// Searches

TEST_F(KeyStoreTest, PagedSearchFindsEachKeyOnce) {
  std::set<uint64_t> made;
  for (int i = 0; i < 30; ++i) made.insert(aes(user_, true, "paged"));
  // Same key type, owner and lifetime, another label: it must be missing from the 30 found below,
  // but counts in the lists without a template, which report 31.
  aes(user_, true, "other");
  Tmpl t;
  t.add(rec_int(a::kClass, 4)).add(rec(a::kLabel, std::string("paged"))).add(rec_int(a::kAccess, 1));
  // Without a handle buffer: the number only.
  uint32_t code = 1, count = 0;
  EXPECT_TRUE(find(user_, op::kFindObjectsUsingCount, 0, t, 0, &code, &count).empty());
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(count, 30u);
  std::set<uint64_t> seen;
  // start counts matches and is not a handle. Pages of 8 over 30 keys begin at 0, 8, 16 and 24;
  // the first three end with kResultSize, the last returns 6 and code 0. The limit of ten rounds
  // stops the loop if the node never reports the end.
  for (uint32_t start = 0, rounds = 0; rounds < 10; ++rounds) {
    auto page = find(user_, op::kFindObjectsUsingCount, start, t, 8, &code, &count);
    ASSERT_EQ(page.size(), count);
    for (uint64_t h : page) EXPECT_TRUE(seen.insert(h).second) << "found twice";
    start += count;
    if (code == 0) break;
    ASSERT_EQ(code, rc::kResultSize);
  }
  EXPECT_EQ(seen, made);
  // From a handle on: the key itself first.
  const uint64_t third = *std::next(made.begin(), 2);
  // The upper half of the start value is 1 and the lower half is the handle to begin with.
  auto from = find(user_, op::kFindObjectsFromIndex, (uint64_t{1} << 32) | third, t, 100);
  ASSERT_EQ(from.size(), 28u);
  EXPECT_EQ(from.front(), third);
  // One search from the start: the first capacity handles and 0xB7.
  EXPECT_EQ(find(user_, op::kFindObjects, 0, t, 10, &code).size(), 10u);
  EXPECT_EQ(code, rc::kResultSize);
  // Another user finds none of them; the officer lists them all.
  EXPECT_TRUE(find(officer_, op::kFindObjects, 0, t, 10).empty());
  Bytes list = test::session_cmd(officer_.session, 0, 0, 0, 2);  // objects of user 2
  // Entries in this list take nine bytes, not eight, so find() cannot read it. 31 entries end at
  // 24 + 279 = 303 bytes.
  Reply all = run(op::kFindAllObjects, {list}, 24 + 9 * 50);
  ASSERT_EQ(all.code, 0u);
  EXPECT_EQ(be32(all.data, 16), 31u);
  EXPECT_EQ(all.data.size(), 24u + 9 * 31);
  // From position 25 there are six of the 31 left and room for four, so the reply is full and the
  // code says that more remain.
  Reply part = run(op::kFindAllObjectsUsingCount, {test::session_cmd(officer_.session, 25, 0, 0, 2)}, 24 + 9 * 4);
  EXPECT_EQ(part.code, rc::kResultSize);
  EXPECT_EQ(be32(part.data, 16), 4u);
  Reply number = run(op::kFindAllObjectsInRange, {test::session_cmd(user_.session, 0, 0, 0, 0)}, 24);
  EXPECT_EQ(be32(number.data, 16), 31u);
  // A KCV search: all zeros is any, the key's own KCV finds it.
  Reply kcv = get_attr(user_, third, a::kKcv);
  Tmpl by_kcv;
  by_kcv.add(rec(a::kKcv, Bytes(kcv.data.begin() + 20, kcv.data.end())));
  EXPECT_EQ(find(user_, op::kFindObjects, 0, by_kcv, 10), std::vector<uint64_t>{third});
  // The same KCV placed behind zeros, as a client sends it that keeps it in a big-endian u64. The
  // node has to match it like the short form.
  Bytes padded(5, 0);
  padded.insert(padded.end(), kcv.data.begin() + 20, kcv.data.end());
  Tmpl by_u64;
  by_u64.add(rec(a::kKcv, padded)).add(rec(a::kLabel, std::string("paged")));
  EXPECT_EQ(find(user_, op::kFindObjects, 0, by_u64, 10), std::vector<uint64_t>{third});
}

// ---------------------------------------------------------------------------------------------
// Attributes

TEST_F(KeyStoreTest, AttributeReadsSizesListsAndAttestation) {
  const uint64_t h = aes(user_, true, "listed");
  // Size only.
  Reply size = run(op::kGetAttributeSize, {test::get_attribute_input(user_.session, h, a::kLabel)}, 20);
  ASSERT_EQ(size.code, 0u);
  // The six letters of "listed" without a terminator. In the full list further down the same label
  // has seven bytes, as a zero is added there.
  EXPECT_EQ(be32(size.data, 16), 6u);
  EXPECT_EQ(size.data.size(), 20u);
  // A buffer too small: 0xB7 with the size.
  Reply small = get_attr(user_, h, a::kLabel, 3);
  EXPECT_EQ(small.code, rc::kResultSize);
  // The needed size comes with the refusal, so a client can repeat the command with a buffer that
  // fits.
  EXPECT_EQ(be32(small.data, 16), 6u);
  EXPECT_EQ(get_attr(user_, h, 0x7777).code, rc::kAttributeTypeInvalid);
  EXPECT_EQ(get_attr(user_, h, a::kModulus).code, rc::kAttributeTypeInvalid);
  // The whole list: Object header, then records; class, key type and booleans in one byte,
  // numbers as u32, the label zero-terminated.
  Reply all = run(op::kGetAllAttributeValue, {test::object_cmd(user_.session, h)}, 20 + 2000);
  ASSERT_EQ(all.code, 0u);
  // The length at 16 covers the whole list, including its 12-byte head: the record count is at 4
  // and the total length again at 8. Records start at 12, each with a type, a length and the
  // value.
  const std::span<const uint8_t> list(all.data.data() + 20, be32(all.data, 16));
  ASSERT_EQ(list.size(), all.data.size() - 20);
  const uint32_t count = be32(list, 4);
  EXPECT_EQ(be32(list, 8), list.size());
  std::map<uint32_t, Bytes> seen;
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t type = be32(list, at), n = be32(list, at + 4);
    seen[type] = Bytes(list.begin() + at + 8, list.begin() + at + 8 + n);
    at += 8 + n;
  }
  // The records must end exactly at the stated length; a wrong count or record length would leave
  // at short of it or beyond.
  EXPECT_EQ(at, list.size());
  EXPECT_EQ(seen[a::kClass], Bytes{4});
  EXPECT_EQ(seen[a::kKeyType], Bytes{0x1F});
  EXPECT_EQ(seen[a::kSensitive], Bytes{1});
  EXPECT_EQ(seen[a::kValueLen], (Bytes{0, 0, 0, 32}));
  EXPECT_EQ(seen[a::kLabel], (Bytes{'l', 'i', 's', 't', 'e', 'd', 0}));
  // The key is sensitive, so its value is left out of the list instead of making the whole command
  // fail.
  EXPECT_FALSE(seen.contains(a::kValue));
  Reply too_small = run(op::kGetAllAttributeValue, {test::object_cmd(user_.session, h)}, 20 + 10);
  EXPECT_EQ(too_small.code, rc::kResultSize);
  EXPECT_EQ(be32(too_small.data, 16), list.size());
  Reply all_size = run(op::kGetAllAttributeSize, {test::object_cmd(user_.session, h)}, 20);
  EXPECT_EQ(be32(all_size.data, 16), list.size());

  // The attestation appendix: the normal output fills rlen - 256, then the signature over it.
  keys::PkeyPtr fw = firmware_public_key();
  Reply att = get_attr(user_, h, a::kLabel, 64, true);
  ASSERT_EQ(att.code, 0u);
  // With an attestation the reply is not cut to the value. The label uses 6 of the 64 bytes, the
  // output still fills 20 + 64 = 84, and the signature covers all 84, unused bytes included.
  ASSERT_EQ(att.data.size(), 20u + 64 + 256);
  EXPECT_EQ(std::string(att.data.begin() + 20, att.data.begin() + 26), "listed");
  EXPECT_TRUE(verify_sha256(fw.get(), std::span<const uint8_t>(att.data).first(84),
                            std::span<const uint8_t>(att.data).subspan(84)));
}

// ---------------------------------------------------------------------------------------------
// Derivation, password-based keys, splitting

TEST(Kbkdf, NistCounterModeVectorsWithHmac) {
  const std::map<std::string, uint32_t> prfs = {{"HMAC_SHA1", 0x221}, {"HMAC_SHA224", 0x256},
                                                {"HMAC_SHA256", 0x251}, {"HMAC_SHA384", 0x261},
                                                {"HMAC_SHA512", 0x271}};
  const auto vectors = kbkdf_vectors();
  // Without the vector files the loop would have nothing to do and the test would pass empty. This
  // check turns that into a failure.
  ASSERT_GT(vectors.size(), 1000u) << "python3-cryptography-vectors is needed";
  std::map<std::string, int> locations;
  for (const auto& v : vectors) {
    if (!prfs.contains(v.prf)) continue;
    // The position of the counter is given only by how the fixed input is split: an empty `before`
    // puts it first, an empty `after` last. v.l counts bits, the function wants bytes.
    auto out = keys::kbkdf_counter(keys::hmac_prf_digest(prfs.at(v.prf)), v.ki, v.rlen, v.before, v.after, v.l / 8);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(Bytes(out->data(), out->data() + out->size()), v.ko) << v.prf << " " << v.location;
    ++locations[v.location];
  }
  // Counts the places actually tested, so a change in the vector files or the filter cannot
  // quietly drop one of them.
  EXPECT_EQ(locations.size(), 3u);
}

// Runs the CMAC vectors, which the HMAC test skips, and then the limits of the function, which the
// vectors do not reach.
TEST(Kbkdf, NistCounterModeVectorsWithAesCmac) {
  std::map<std::string, int> seen;
  for (const auto& v : kbkdf_vectors()) {
    if (v.prf.rfind("CMAC_AES", 0) != 0) continue;
    auto out = keys::kbkdf_counter_aes_cmac(v.ki, v.rlen, v.before, v.after, v.l / 8);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(Bytes(out->data(), out->data() + out->size()), v.ko) << v.prf << " " << v.location << " " << v.rlen;
    ++seen[v.prf + " " + v.location];
  }
  EXPECT_EQ(seen.size(), 9u) << "three key lengths, three counter places";
  // Another key length; more blocks than an 8-bit counter can number.
  EXPECT_FALSE(keys::kbkdf_counter_aes_cmac(Bytes(20, 1), 16, {}, {}, 16));
  // One block is 16 bytes and the counter starts at 1, so eight bits can number 255 blocks. 255 *
  // 16 = 4080 bytes work; 256 blocks would repeat a counter value and are refused.
  EXPECT_FALSE(keys::kbkdf_counter_aes_cmac(Bytes(16, 1), 8, {}, {}, 256 * 16));
  EXPECT_TRUE(keys::kbkdf_counter_aes_cmac(Bytes(16, 1), 8, {}, {}, 255 * 16));
}

// Checks the whole path of the command against a known result, then its behaviour with labels,
// then the refusals. The key is placed directly because a generated one would have no published
// output to compare with.
TEST_F(KeyStoreTest, DerivationCommandMatchesTheVectorsAndRepeats) {
  // A generic secret holding a vector's input key, placed in the store directly.
  KbkdfVector v;
  for (const auto& x : kbkdf_vectors())
    if (x.prf == "HMAC_SHA256" && x.location == "MIDDLE_FIXED" && x.rlen == 16 && x.l == 256) {
      v = x;
      break;
    }
  // v stays empty when no vector matched, so the test stops here instead of deriving from an empty
  // key.
  ASSERT_FALSE(v.ki.empty());
  const uint64_t base = place_derive_key(0x10, v.ki);
  const Bytes params = fixed_input_params(v, 16);
  Bytes enc = v.before;
  enc.insert(enc.end(), v.after.begin(), v.after.end());
  const Tmpl out = test::secret_template(0x10, v.l / 8, true, "derived", false);
  Reply r = run(op::kDeriveKey, test::derive_inputs(user_.session, 0x251, base, params, out), 24);
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(r.op_flags, std::optional<uint8_t>(kNodeIndex));
  Reply value = get_attr(user_, be64(r.data, 16), a::kValue);
  ASSERT_EQ(value.code, 0u);
  EXPECT_EQ(Bytes(value.data.begin() + 20, value.data.end()), v.ko);

  // Label and context: identical derivations give the same key, another label another one.
  const uint64_t aes_base = aes(user_);
  // The derived keys are sensitive, so the replies with their KCVs are compared in place of the
  // values. Every call makes a new key object, and equal replies mean equal KCVs from the same
  // inputs.
  auto derive = [&](const std::string& label, uint32_t mode) {
    const Bytes p = test::kdf_params(32, mode, 32, {{1, Bytes(label.begin(), label.end())}, {2, Bytes{1, 2, 3}}});
    Reply d = run(op::kDeriveKey, test::derive_inputs(user_.session, 0x251, aes_base, p,
                                                      test::secret_template(0x1F, 16, true)), 24);
    EXPECT_EQ(d.code, 0u);
    return get_attr(user_, be64(d.data, 16), a::kKcv).data;
  };
  EXPECT_EQ(derive("label", 1), derive("label", 1));
  EXPECT_NE(derive("label", 1), derive("label", 2));
  EXPECT_NE(derive("label", 1), derive("other", 1));
  // Refusals: an unknown PRF, a base key that may not derive, malformed parameters.
  EXPECT_EQ(run(op::kDeriveKey, test::derive_inputs(user_.session, 0x90000001, base, params, out), 24).code,
            rc::kInvalidCryptoMechanism);
  Tmpl no_derive = test::secret_template(0x1F, 16, true);
  // The template is emptied and built again without kDerive. An absent attribute must count as no
  // permission, just like a false one.
  no_derive.bytes.clear();
  no_derive.count = 0;
  no_derive.add(rec_int(a::kClass, 4)).add(rec_int(a::kKeyType, 0x1F)).add(rec_int(a::kValueLen, 16)).add(rec_int(a::kToken, 1));
  const uint64_t plain = generate(user_, 0x1080, no_derive);
  EXPECT_EQ(run(op::kDeriveKey, test::derive_inputs(user_.session, 0x251, plain, params, out), 24).code,
            rc::kFunctionNotPermitted);
  // In order: a counter of 64 bits, mode 1 with a width of 0, a field of type 9, and ten bytes
  // that form no parameters. The base key and mechanism are those that worked above, so only the
  // parameters can cause the refusals.
  for (const Bytes& p : {test::kdf_params(64, 0, 0, {{3, enc}}), test::kdf_params(16, 1, 0, {{3, enc}}),
                         test::kdf_params(16, 0, 0, {{9, enc}}), Bytes(10, 1)}) {
    EXPECT_EQ(run(op::kDeriveKey, test::derive_inputs(user_.session, 0x251, base, p, out), 24).code,
              rc::kInvalidInput);
  }
}

// The CMAC mechanism is narrower than the HMAC ones: it accepts the fixed input but not label and
// context, and its base key must be of type 0x1F with a valid length. The vectors come first, so
// the refusals below are known not to be a general failure.
TEST_F(KeyStoreTest, DerivationWithAesCmacTakesAnAesKeyAndTheFixedInputOnly) {
  std::map<std::string, KbkdfVector> rows;  // one per PRF and counter place
  for (const auto& x : kbkdf_vectors()) {
    // emplace keeps the first vector for each name and ignores later ones, so three key lengths
    // and three counter places leave nine rows.
    if (x.prf.rfind("CMAC_AES", 0) == 0 && x.rlen == 16) rows.emplace(x.prf + x.location, x);
  }
  ASSERT_EQ(rows.size(), 9u);
  auto place = [&](uint32_t key_type, const Bytes& value) { return place_derive_key(key_type, value); };
  auto fixed_input = [](const KbkdfVector& v) { return fixed_input_params(v, v.rlen); };
  for (const auto& [name, v] : rows) {
    const uint64_t base = place(0x1F, v.ki);
    const Tmpl out = test::secret_template(0x10, v.l / 8, true, "derived", false);
    Reply r = run(op::kDeriveKey, test::derive_inputs(user_.session, 0x90000000, base, fixed_input(v), out), 24);
    ASSERT_EQ(r.code, 0u) << name;
    const uint64_t derived = be64(r.data, 16);
    Reply value = get_attr(user_, derived, a::kValue);
    ASSERT_EQ(value.code, 0u);
    EXPECT_EQ(Bytes(value.data.begin() + 20, value.data.end()), v.ko) << name;
    // 0x90000000 is 2415919104, more than a signed 32-bit number can hold. A signed conversion
    // anywhere on the way would show up as a negative text.
    EXPECT_EQ(attr_text(user_, derived, a::kKeyGenMech), std::to_string(0x90000000u)) << name;
  }
  const KbkdfVector& v = rows.begin()->second;
  const Tmpl out = test::secret_template(0x10, 16, true, "derived", false);
  auto derive = [&](uint64_t base, const Bytes& params) {
    return run(op::kDeriveKey, test::derive_inputs(user_.session, 0x90000000, base, params, out), 24).code;
  };
  // Label and context; a base key of another type; an AES value of another length.
  const Bytes labelled = test::kdf_params(16, 1, 32, {{1, Bytes{'l'}}, {2, Bytes{1, 2, 3}}});
  EXPECT_EQ(derive(place(0x1F, v.ki), labelled), rc::kInvalidInput);
  EXPECT_EQ(derive(place(0x10, v.ki), fixed_input(v)), rc::kKeyTypeInconsistent);
  // kGenerateKey would refuse 20 bytes, so only direct placement can bring such a key before the
  // derivation's own length check.
  EXPECT_EQ(derive(place(0x1F, Bytes(20, 7)), fixed_input(v)), rc::kKeySizeRange);
}

// The password travels in clear inside the command, so the trace must lose it. The test checks
// both sides: the derived key equals plain PBKDF2 output, and redaction removes the password but
// keeps the salt readable.
TEST_F(KeyStoreTest, PasswordKeyIsPbkdf2AndItsPasswordStaysOutOfTheTrace) {
  const Bytes salt = {1, 2, 3, 4, 5, 6, 7, 8};
  Tmpl t;
  t.add(rec_int(a::kClass, 4)).add(rec_int(a::kKeyType, 0x15)).add(rec_int(a::kToken, 1));
  t.add(rec_bool(a::kSensitive, false)).add(rec_bool(a::kExtractable, true));
  for (uint32_t mech : {0x8203u, 0x820Du}) {
    auto in = test::pbe_inputs(user_.session, mech, "correct horse", salt, 1000, t);
    Reply r = run(op::kGeneratePbeKey, in, 24);
    ASSERT_EQ(r.code, 0u);
    Reply v = get_attr(user_, be64(r.data, 16), a::kValue);
    // The template gives no length; key type 0x15 fixes it at 24 bytes, so that much output is
    // requested for the comparison.
    auto want = keys::pbkdf2(mech == 0x8203 ? EVP_sha1() : EVP_sha256(),
                             Bytes{'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'}, salt, 1000, 24);
    EXPECT_EQ(Bytes(v.data.begin() + 20, v.data.end()), Bytes(want->data(), want->data() + 24));
    Bytes traced;
    for (const auto& i : in) traced.insert(traced.end(), i.begin(), i.end());
    redact_for_trace(op::kGeneratePbeKey, traced);
    // The - 1 leaves out the literal's terminating zero. With it, the search could miss a password
    // that is followed by some other byte.
    EXPECT_EQ(std::search(traced.begin(), traced.end(), std::begin("horse"), std::end("horse") - 1), traced.end());
    EXPECT_NE(std::search(traced.begin(), traced.end(), salt.begin(), salt.end()), traced.end());
  }
  EXPECT_EQ(run(op::kGeneratePbeKey, test::pbe_inputs(user_.session, 0x1234, "pw", salt, 10, t), 24).code,
            rc::kInvalidCryptoMechanism);
  // The same mechanism with 1000 iterations worked above, so the count of 10001 is what gets
  // refused.
  EXPECT_EQ(run(op::kGeneratePbeKey, test::pbe_inputs(user_.session, 0x8203, "pw", salt, 10001, t), 24).code,
            rc::kInvalidInput);
  Bytes garbage(7, 'x');
  redact_for_trace(op::kGeneratePbeKey, garbage);
  EXPECT_EQ(garbage, Bytes(7, 0)) << "unreadable: blanked whole";
}

// A part is a plain slice of the key. 64 bytes in four parts of 16 give part i the bytes from 16 *
// i on, so part 2 starts at 32. Joining the parts in order gives the whole key back.
TEST_F(KeyStoreTest, SplitGivesPartsOfTheKey) {
  const uint64_t base = generate(user_, 0x350, test::secret_template(0x10, 64, true, "whole", false));
  Tmpl part = test::secret_template(0x1F, 16, true, "part", false);
  Reply r = run(op::kSplitSecretKey, {test::split_input(user_.session, base, 4), part.object()}, 424);
  ASSERT_EQ(r.code, 0u);
  ASSERT_EQ(r.data.size(), 424u);
  EXPECT_EQ(be32(r.data, 16), 4u);
  Reply whole = get_attr(user_, base, a::kValue);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint64_t h = be64(r.data, 24 + 8 * i);
    Reply v = get_attr(user_, h, a::kValue);
    EXPECT_TRUE(std::equal(v.data.begin() + 20, v.data.end(), whole.data.begin() + 20 + 16 * i)) << i;
    EXPECT_EQ(attr_text(user_, h, a::kIsSplit), "1");
  }
  // Unused places in the reply are zero. It always has room for (424 - 24) / 8 = 50 handles, which
  // is also why 51 parts are invalid input.
  EXPECT_EQ(be64(r.data, 24 + 8 * 4), 0u);
  // Five parts of 16 bytes would need 80 and the key has 64, so nothing is padded or shared
  // between parts.
  EXPECT_EQ(run(op::kSplitSecretKey, {test::split_input(user_.session, base, 5), part.object()}, 424).code,
            rc::kKeySizeRange);
  EXPECT_EQ(run(op::kSplitSecretKey, {test::split_input(user_.session, base, 51), part.object()}, 424).code,
            rc::kInvalidInput);
}

// The key agreements: the KEK by ECDH with the partition's P-521 key (28 with an EC host key), the
// PEK from a nonce encrypted under an RSA host key (29); both keys are the ones the node keeps.
TEST_F(KeyStoreTest, KeyExchangesAgreeTheNodesKeysAndOwnerChanges) {
  // Sends the command head, a length covering nonce and PEM together, the 32-byte host nonce and
  // the PEM. The nonce is fixed so that both sides of the derivation can be repeated here.
  auto exchange = [&](uint16_t opcode, EVP_PKEY* host, uint32_t rlen) {
    const std::string pem = keys::public_pem(host);
    Bytes c = test::session_cmd(user_.session);
    orv::WireWriter(c).u32be(static_cast<uint32_t>(pem.size() + 32));
    return run(opcode, {c, Bytes(32, 7), Bytes(pem.begin(), pem.end())}, rlen);
  };
  const Bytes host_nonce(32, 7);
  keys::PkeyPtr ec = keys::generate_ec(NID_secp521r1);
  Reply two = exchange(op::kGenKeyEncKey, ec.get(), 20 + 32 + 1024);
  ASSERT_EQ(two.code, 0u);
  ASSERT_GT(two.data.size(), 52u);
  EXPECT_EQ(be32(two.data, 16), two.data.size() - 20);
  const std::string node_pem(two.data.begin() + 52, two.data.end());
  // The BIO reads node_pem in place without copying it, so the string must live as long as the BIO
  // does.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(node_pem.data(), static_cast<int>(node_pem.size())),
                                                BIO_free);
  keys::PkeyPtr node_key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(node_key);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> d(EVP_PKEY_CTX_new(ec.get(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  // A P-521 secret has 66 bytes, so 132 is ample. OpenSSL writes the true length to len, and the
  // resize matters because spare zeros would change the derived key.
  Bytes shared(132);
  size_t len = shared.size();
  ASSERT_EQ(EVP_PKEY_derive_init(d.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(d.get(), node_key.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive(d.get(), shared.data(), &len), 1);
  shared.resize(len);
  // The node's nonce fills bytes 20 to 51 of the reply, before its PEM. Both nonces enter the
  // derivation, and the order of the arguments must match the node's.
  const auto kek = agreement_kdf(shared, "", host_nonce, Bytes(two.data.begin() + 20, two.data.begin() + 52), "");
  node_.inspect([&](NodeState& st) {
    EXPECT_TRUE(std::equal(kek.begin(), kek.begin() + 32, AdminState::of(st).kek.data()));
  });
  EXPECT_EQ(exchange(op::kGenKeyEncKey, ec.get(), 40).code, rc::kResultSize);
  EXPECT_EQ(exchange(op::kGenPswdEncKey, ec.get(), 2048).code, rc::kInvalidInput) << "the PEK needs an RSA key";

  keys::PkeyPtr rsa = keys::generate_rsa(2048, 65537);
  Reply one = exchange(op::kGenPswdEncKey, rsa.get(), 2048);
  ASSERT_EQ(one.code, 0u);
  ASSERT_EQ(be32(one.data, 16), 256u);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> r(EVP_PKEY_CTX_new(rsa.get(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  Bytes nonce(256);
  len = nonce.size();
  ASSERT_EQ(EVP_PKEY_decrypt_init(r.get()), 1);
  // The node encrypts a full block of 256 bytes without padding. Any padding mode here would
  // reject the block or cut off part of it.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(r.get(), RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_decrypt(r.get(), nonce.data(), &len, one.data.data() + 20, 256), 1);
  node_.inspect([&](NodeState& st) {
    // The decrypted nonce is used twice, as the secret and as the node's nonce. The label and the
    // serial number also go in, unlike for the KEK, where both are empty.
    const auto pek = agreement_kdf(nonce, st.cfg.label, host_nonce, nonce, node_serial(st));
    EXPECT_TRUE(std::equal(st.pek.begin(), st.pek.end(), pek.begin()));
  });

  // The owner hands a key to another user.
  const uint64_t h = aes(officer_);
  Bytes c = test::session_cmd(officer_.session);
  orv::WireWriter w(c);
  w.u32be(0).u64be(h).u16be(2).zeros(8).u8(0).zeros(5);
  // Checks the layout built by hand above: 28 bytes are appended to the 20 of the session command.
  // A shift here would move the handle or the new owner's number 2.
  ASSERT_EQ(c.size(), 48u);
  ASSERT_EQ(run(op::kModifyKeyOwner, {c}, 20).code, 0u);
  EXPECT_EQ(attr_text(user_, h, a::kLabel), "k");
  // The former owner keeps nothing, not even a share; the key now belongs to alice alone.
  EXPECT_EQ(get_attr(officer_, h, a::kLabel).code, rc::kKeyAccessDenied);
}

// One token key and one session key are made, so the test covers both lifetimes. The size is noted
// before the wipe to show that there was something to remove.
TEST_F(KeyStoreTest, ZeroisationWipesEverything) {
  aes(user_);
  aes(user_, false);
  size_t n = 0;
  node_.inspect([&](NodeState& st) {
    auto& ks = keys::KeyStore::of(st);
    n = ks.size();
    ks.zeroise();
    EXPECT_EQ(ks.size(), 0u);
  });
  EXPECT_EQ(n, 2u);
}


// Public-key results kept in contexts: the ECDH shared secret (51) and an RSA decryption in
// context mode (class 7) land in the named context as its secret.
TEST_F(KeyStoreTest, EcdhAndRsaContextModeKeepTheirResultsInTheContext) {
  keys::PkeyPtr ec = keys::generate_ec(NID_X9_62_prime256v1), peer = keys::generate_ec(NID_X9_62_prime256v1);
  keys::PkeyPtr rsa = keys::generate_rsa(2048, 65537);
  ASSERT_TRUE(ec && peer && rsa);
  uint32_t ec_h = 0, rsa_h = 0;
  node_.inspect([&](NodeState& st) {
    for (auto [k, h] : {std::pair{ec.get(), &ec_h}, std::pair{rsa.get(), &rsa_h}}) {
      keys::KeyObject o;
      o.attrs.set_code(a::kClass, 3);
      o.attrs.set_code(a::kKeyType, EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA ? 0 : 3);
      // Both the test's pointer and the stored object will free the key, so a second reference is
      // taken first. Without it the key would be freed twice.
      EVP_PKEY_up_ref(k);
      o.pkey.reset(k);
      auto ins = keys::KeyStore::of(st).insert(std::move(o), false);
      ASSERT_TRUE(ins.has_value());
      *h = (*ins)->handle;
    }
  });
  // Opens a new context for user_'s session and returns its handle. The command class is set by
  // hand because cmd() leaves it at its default.
  auto context = [&] {
    Command c = cmd(1, {}, 24);
    c.command_type = 2;
    c.sess_handle = user_.session;
    Reply r = node_.run(c, Origin{conn_, 0});
    EXPECT_EQ(r.code, 0u);
    return be64(r.data, 16);
  };
  // Reads the context's result directly from the node. The context's mutex is held while the bytes
  // are copied, and the lookup uses user_'s application, to which the contexts belong. A failed
  // ASSERT ends the lambda and gives an empty result.
  auto secret_of = [&](uint64_t ctx) {
    Bytes out;
    node_.inspect([&](NodeState& st) {
      auto c = sym::ContextStore::of(st).get(user_.app, ctx);
      ASSERT_TRUE(c.has_value());
      std::lock_guard lock((*c)->mu);
      auto* s = (*c)->as<sym::SecretStream>();
      ASSERT_NE(s, nullptr);
      out.assign(s->secret.span().begin(), s->secret.span().end());
    });
    return out;
  };

  const uint64_t c1 = context();
  const Bytes point = keys::ec_point(peer.get());
  Bytes ecdh_cmd(32, 0);
  // The session is at 12, the length of the point at 24 and the private key's handle at 28, in
  // four bytes. The context is not in these bytes but in the command's ctx field.
  orv::put_be32(ecdh_cmd.data() + 12, user_.session);
  orv::put_be32(ecdh_cmd.data() + 24, static_cast<uint32_t>(point.size()));
  orv::put_be32(ecdh_cmd.data() + 28, ec_h);
  Command e = cmd(51, {ecdh_cmd, point}, 16);
  e.ctx = c1;
  // This command reports its result in the first word of the reply data, so that is read here
  // instead of Reply::code.
  ASSERT_EQ(be32(node_.run(e, Origin{conn_, 0}).data, 0), 0u);
  Bytes expected(32);
  size_t n = 32;
  // The expected secret is computed from the other side, with the peer's private key and the
  // public half of the stored key. Both sides reach the same 32 bytes, so the node's own ECDH code
  // is not used to check itself.
  EVP_PKEY_CTX* d = EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr);
  keys::PkeyPtr mine = keys::ec_public_key(NID_X9_62_prime256v1, keys::ec_point(ec.get()));
  ASSERT_TRUE(EVP_PKEY_derive_init(d) == 1 && EVP_PKEY_derive_set_peer(d, mine.get()) == 1 &&
              EVP_PKEY_derive(d, expected.data(), &n) == 1);
  EVP_PKEY_CTX_free(d);
  EXPECT_EQ(secret_of(c1), expected);
  // A context of nobody's, or a point off the curve, is refused.
  e.ctx = c1 + 16;
  EXPECT_EQ(be32(node_.run(e, Origin{conn_, 0}).data, 0), rc::kInvalidInput);
  Bytes bad = point;
  // Byte 40 belongs to the Y coordinate, which fills bytes 33 to 64. X is unchanged, so the point
  // falls off the curve.
  bad[40] ^= 1;
  e = cmd(51, {ecdh_cmd, bad}, 16);
  e.ctx = c1;
  EXPECT_EQ(be32(node_.run(e, Origin{conn_, 0}).data, 0), 0x41u);

  const uint64_t c2 = context();
  const Bytes msg = {'k', 'e', 'p', 't'};
  Bytes ct(256);
  n = ct.size();
  EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr);
  ASSERT_TRUE(EVP_PKEY_encrypt_init(enc) == 1 && EVP_PKEY_CTX_set_rsa_padding(enc, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(enc, ct.data(), &n, msg.data(), msg.size()) == 1);
  EVP_PKEY_CTX_free(enc);
  Bytes key(8);
  orv::put_be64(key.data(), rsa_h);
  Command r = cmd(0x0102, {key, ct}, 48);
  r.command_type = 7;
  r.param1 = 256;
  r.param2 = 1;
  r.ctx = c2;
  r.sess_handle = user_.session;
  const Reply rep = node_.run(r, Origin{conn_, 0});
  ASSERT_EQ(rep.code, 0u);
  // The plaintext goes only into the context. An empty reply shows that it is not handed to the
  // client as well.
  EXPECT_TRUE(rep.data.empty());
  // Exactly the four bytes of the message: the PKCS #1 padding has been removed before the result
  // was stored.
  EXPECT_EQ(secret_of(c2), msg);
}

}  // namespace
}  // namespace hsm_sim
