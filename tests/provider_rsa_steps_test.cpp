// The RSA signature, PSS verification and OAEP encryption steps run on the operation loop against
// a simulated node, with keys of known value: the PKCS#1 v1.5 vectors, python3-cryptography's
// view of PSS and OAEP, the length bounds (and that a refused piece ends the operation without a
// request), and the AES-GCM key wrap opened on the host.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "orvelant/ops/digest.h"
#include "orvelant/ops/engine/loop.h"
#include "orvelant/ops/rsa/steps.h"
#include "orvelant/util/async/channel.h"
#include "orvelant/zeph1/rsa.h"
#include "orvelant/zeph1/wrap.h"
#include "provider_rsa_sim.h"

namespace provider_rsa_test {
namespace {

namespace rsa = orvelant::ops::rsa;
namespace engine = orvelant::ops::engine;
using orvelant::testing::hex;
using orvelant::testing::unhex;
using Level = orvelant::util::log::Level;
using core::DigestMechanism;
using core::VerifyStatus;


// Ties one hash to its three names: the mechanism given to the steps, the OpenSSL getter for the
// host digest, and the key into the Python script's H table. All three must mean the same hash, or
// the two sides would sign and check different digests.
struct HashCase {
  DigestMechanism mechanism;
  const EVP_MD* (*md)();
  const char* py;
};
const HashCase kSha1{DigestMechanism::DigestSha1, EVP_sha1, "sha1"};
const HashCase kSha256{DigestMechanism::DigestSha256, EVP_sha256, "sha256"};
const HashCase kSha512{DigestMechanism::DigestSha512, EVP_sha512, "sha512"};


// Builds the state of each operation by hand and runs its update and final functions on the loop,
// without going through the session's own calls. That lets a test choose the limits and look at
// the state afterwards.
class RsaSteps : public ProviderRsaSim {
 protected:
  // The loop over two steps, with the caller's ends of its channels.
  template <typename In, typename Out, typename Update, typename Final>
  core::StreamEnds<In, Out> start(Update update, Final final) {
    // Each channel is split between the two sides: the loop gets the receiver of inputs and the
    // sender of answers, and the caller keeps the opposite ends. Swapping a pair would leave both
    // sides waiting on the wrong end.
    auto [in_tx, in_rx] = orvelant::util::async::unbounded_channel<In>();
    auto [out_tx, out_rx] = orvelant::util::async::unbounded_channel<Out>();
    // The loop takes ownership of its channel ends and of both callables. The lambdas passed in
    // below hold their state by shared pointer, so the state lives as long as the loop may still
    // call a step.
    engine::set_up_async_loop_task(pool_.ctx().get_executor(), std::move(in_rx), std::move(out_tx),
                                   std::move(update), std::move(final));
    return core::StreamEnds<In, Out>(std::move(in_tx), std::move(out_rx));
  }
  // Each input answered in turn, then the final item; the answers to the inputs are returned in
  // `answers`.
  template <typename In, typename Out>
  Out run(core::StreamEnds<In, Out>& ends, std::vector<In> inputs, std::vector<Out>* answers = nullptr) {
    // An input is sent only after the one before it was answered, so answers[i] belongs to input
    // i. A refusal does not stop this loop: later inputs and the final request still go out, which
    // is how the bounds tests see what the final step answers after a refused piece.
    for (auto& in : inputs) {
      auto a = pool_.run(ends.exchange(std::move(in)));
      EXPECT_TRUE(a);
      if (answers && a) answers->push_back(std::move(*a));
    }
    // EXPECT is used because ASSERT needs a function that returns void. The check is that the loop
    // delivered a final item at all; whether that item is a result or an error is left to the
    // caller.
    auto last = pool_.run(ends.finish());
    EXPECT_TRUE(last);
    return std::move(*last);
  }
  // Cuts m at the given sizes and adds what is left as one more piece, or nothing if the sizes use
  // it up: 245 bytes with {200} give 200 and 45, while 246 with {200, 45, 1} give exactly three
  // pieces. The sizes must not add up to more than m holds, as subspan requires.
  static std::vector<core::StreamBytes> chunks(std::span<const uint8_t> m, std::initializer_list<size_t> sizes) {
    std::vector<core::StreamBytes> out;
    size_t at = 0;
    for (size_t n : sizes) {
      out.push_back(bytes_of(m.subspan(at, n)));
      at += n;
    }
    if (at < m.size()) out.push_back(bytes_of(m.subspan(at)));
    return out;
  }
  // The first piece has the rounded-down half, so 31 bytes give 15 and 16. An empty input gives
  // one empty piece, so the update step still runs once.
  static std::vector<core::StreamBytes> halves(std::span<const uint8_t> m) { return chunks(m, {m.size() / 2}); }

  // A key handle has meaning only together with the HSM connection and session it was imported on,
  // so the three travel as one value. Private and public key objects are addressed the same way.
  rsa::RsaTarget target(const keys::HsmKey& key) { return {hsm_, key.hsm_handle(), session_handle_}; }

  // ---- the seven operations, each run once over `inputs` ----

  rsa::PkcsSignItem pkcs_sign(const keys::HsmKey& key, size_t k, std::vector<core::StreamBytes> inputs,
                              std::shared_ptr<rsa::PkcsSignNoDigestState>* keep = nullptr,
                              std::vector<rsa::PkcsSignItem>* answers = nullptr) {
    auto s = std::make_shared<rsa::PkcsSignNoDigestState>();
    s->target = target(key);
    s->modulus_size = k;
    // PKCS#1 v1.5 signature padding takes at least 11 bytes: two leading bytes, eight or more of
    // fill and a zero separator. With k = 256 this leaves 245. The subtraction is unsigned, so k
    // must be at least 11.
    s->limit = k - 11;
    // Shares the state with the caller before the run starts, so that its buffer can still be read
    // once the operation has ended.
    if (keep) *keep = s;
    auto ends = start<core::StreamBytes, rsa::PkcsSignItem>(
        [s](core::StreamBytes c) { return rsa::rsa_pkcs_sign_no_digest_update(s, std::move(c)); },
        [s]() { return rsa::rsa_pkcs_sign_no_digest_final(s); });
    return run(ends, std::move(inputs), answers);
  }
  rsa::PkcsSignItem pkcs_sign_digest(const keys::HsmKey& key, size_t k, DigestMechanism mech,
                                     std::vector<core::StreamBytes> inputs) {
    // Here the inputs are pieces of the message itself, hashed on the host as they arrive; the
    // form above takes a block that is signed as given.
    auto hash = orvelant::ops::Hash::create(mech);
    EXPECT_TRUE(hash);
    auto s = std::make_shared<rsa::PkcsSignDigestState>();
    s->target = target(key);
    s->modulus_size = k;
    s->limit = k - 11;
    s->mechanism = mech;
    s->digest = orvelant::ops::make_digest_slot(std::move(*hash));
    auto ends = start<core::StreamBytes, rsa::PkcsSignItem>(
        [s](core::StreamBytes c) { return rsa::rsa_pkcs_sign_digest_update(s, std::move(c)); },
        [s]() { return rsa::rsa_pkcs_sign_digest_final(s); });
    return run(ends, std::move(inputs));
  }
  // With digest set, the inputs are pieces of the message. Without it they are pieces of a
  // finished hash, whose total length must match the mechanism in pss.
  rsa::PssSignItem pss_sign(const keys::HsmKey& key, rsa::PssParameters pss, bool digest,
                            std::vector<core::StreamBytes> inputs, std::vector<rsa::PssSignItem>* answers = nullptr) {
    auto s = std::make_shared<rsa::PssSignState>();
    s->target = target(key);
    s->pss = pss;
    // One final step serves both forms, so the hash slot is the only difference between them in
    // the state. It has to be filled when the digest update is chosen below and left empty
    // otherwise.
    if (digest) s->hash = *rsa::make_hash_slot(pss.mechanism);
    auto ends = start<core::StreamBytes, rsa::PssSignItem>(
        [s, digest](core::StreamBytes c) {
          return digest ? rsa::rsa_pkcs_pss_sign_digest_update(s, std::move(c))
                        : rsa::rsa_pkcs_pss_sign_no_digest_update(s, std::move(c));
        },
        [s]() { return rsa::rsa_pkcs_pss_sign_final(s); });
    return run(ends, std::move(inputs), answers);
  }
  rsa::PssVerifyItem pss_verify(const keys::HsmKey& key, rsa::PssParameters pss, bool digest,
                                std::vector<core::VerifyInputData> inputs,
                                std::vector<rsa::PssVerifyItem>* answers = nullptr) {
    auto s = std::make_shared<rsa::PssVerifyState>();
    s->target = target(key);
    s->pss = pss;
    // Unlike signing, verification has a single update for both forms. The presence of the hash
    // slot is therefore all that tells the steps whether data pieces are to be hashed or are
    // already the hash.
    if (digest) s->hash = *rsa::make_hash_slot(pss.mechanism);
    // Data and signature pieces come through the same channel, each tagged with its kind, so
    // either may be split over several inputs.
    auto ends = start<core::VerifyInputData, rsa::PssVerifyItem>(
        [s](core::VerifyInputData p) { return rsa::rsa_pkcs_pss_verify_update(s, std::move(p)); },
        [s]() { return rsa::rsa_pkcs_pss_verify_final(s); });
    return run(ends, std::move(inputs), answers);
  }
  rsa::OaepItem oaep_encrypt(const keys::HsmKey& key, size_t k, core::HashAlgorithm hash, uint64_t max,
                             std::vector<core::StreamBytes> inputs, std::vector<rsa::OaepItem>* answers = nullptr) {
    auto s = std::make_shared<rsa::OaepEncryptState>();
    s->target = target(key);
    s->hash = hash;
    s->modulus_size = k;
    // The caller works out the limit, since it depends on both the modulus and the hash; it must
    // fit the k and hash passed along with it.
    s->max_message_length = max;
    auto ends = start<core::StreamBytes, rsa::OaepItem>(
        [s](core::StreamBytes c) { return rsa::rsa_pkcs_oaep_encrypt_update(s, std::move(c)); },
        [s]() { return rsa::rsa_pkcs_oaep_encrypt_final(s); });
    return run(ends, std::move(inputs), answers);
  }

  // This and the next three helpers build a request just to read its opcode, so the tests need no
  // opcode numbers of their own. The handles and the one-byte input are placeholders, and the
  // request is not sent.
  static uint16_t pkcs_sign_opcode() {
    const Bytes d(1);
    return opcode_of(zeph1::rsa::rsa_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(1, 1, d, 256));
  }
  // PSS signing is counted by this opcode: the PSS encoding is done on the host, and the HSM is
  // asked for the raw private-key operation on the encoded block.
  static uint16_t raw_private_opcode() {
    const Bytes d(1);
    return opcode_of(zeph1::rsa::rsa_no_padding::PrivateKeyRsaNoPaddingEncrypt::create_request(1, 1, d));
  }
  // The counterpart for PSS verification, which needs the raw public-key operation before the host
  // can check the encoding.
  static uint16_t raw_public_opcode() {
    const Bytes d(1);
    return opcode_of(zeph1::rsa::rsa_no_padding::PublicKeyRsaNoPaddingDecrypt::create_request(1, 1, d));
  }
  static uint16_t oaep_opcode() {
    const Bytes d(1);
    return opcode_of(zeph1::rsa::rsa_pkcs_oaep::create_rsa_pkcs_oaep_encryption_request(
        1, 1, d, core::HashAlgorithm::Sha256, 256));
  }
};


// The DigestInfo prefix of SHA-1 (RFC 8017, 9.2 note 1), written out independently.
const Bytes kSha1DigestInfoPrefix = unhex("3021300906052b0e03021a05000414");

// PKCS#1 v1.5 signatures have no random part, so both forms must give the recorded signature byte
// for byte. Agreement between them also shows that the digest form builds the same DigestInfo as
// the test does.
TEST_F(RsaSteps, Pkcs1v15SignaturesReproduceTheVectors) {
  const auto vector_keys = rsa_oracle::read_vector_keys(tmp_, "asymmetric/RSA/pkcs1v15sign-vectors.txt");
  ASSERT_EQ(vector_keys.size(), 15u);
  size_t signed_count = 0;
  for (const auto& vk : vector_keys) {
    const auto key = import_rsa(vk.pkcs8);
    const size_t k = vk.modulus.size();
    for (const auto& ex : vk.examples) {
      SCOPED_TRACE(hex(ex.message));
      // The host digest and DigestInfo, then the HSM's signature of it.
      auto with_digest = pkcs_sign_digest(key, k, DigestMechanism::DigestSha1, halves(ex.message));
      ASSERT_TRUE(with_digest) << with_digest.error().display();
      EXPECT_EQ(hex(*with_digest->signature), hex(ex.result));
      // The caller's own DigestInfo signed as given.
      const Bytes info = orvelant::testing::concat(kSha1DigestInfoPrefix, host_digest(EVP_sha1(), ex.message));
      // The 15-byte prefix and the 20-byte SHA-1 digest make 35 bytes, sent as 17 and 18. The cut
      // falls inside the digest, so the pieces must be joined in order before signing.
      auto no_digest = pkcs_sign(key, k, halves(info));
      ASSERT_TRUE(no_digest) << no_digest.error().display();
      EXPECT_EQ(hex(*no_digest->signature), hex(ex.result));
      ++signed_count;
    }
  }
  // Without this count the test would pass with no work done if the reader returned keys that had
  // no examples. 300 over 15 keys is 20 for each on average.
  EXPECT_EQ(signed_count, 300u);
}

// A PSS signature with a salt differs on each run, so bytes cannot be compared. Each side instead
// checks what the other signed.
TEST_F(RsaSteps, PssSignaturesAndVerificationsAgreeWithPython) {
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto key = import_rsa(vk.pkcs8);
  const auto public_key = import_rsa_public(vk);
  const Bytes message = random_bytes(300);
  struct Case {
    HashCase hash;
    uint64_t salt;
    bool digest;
  };
  // The salts cover none at all, the hash length (20, 32, 64), a shorter one and the longest that
  // fits: for SHA-256 and a 256-byte modulus that is 256 - 32 - 2 = 222. Both input forms appear
  // with SHA-256 and with SHA-512.
  const std::vector<Case> cases = {{kSha1, 20, true},   {kSha256, 0, true},  {kSha256, 32, false},
                                   {kSha512, 64, true}, {kSha512, 10, false}, {kSha256, 222, true}};
  // The HSM signs every case; Python checks each and signs the same message its own way.
  std::string script = "m = bytes.fromhex('" + hex(message) + "')\n";
  for (const auto& c : cases) {
    const Bytes h = host_digest(c.hash.md(), message);
    // Whichever form is used, the signature covers the same message, so Python can verify it over
    // m without knowing whether the hash was made by the steps or by the host.
    auto sig = pss_sign(key, {c.hash.mechanism, 256, c.salt}, c.digest, c.digest ? halves(message) : halves(h));
    ASSERT_TRUE(sig) << sig.error().display();
    ASSERT_EQ(sig->signature->size(), 256u);
    // Each case adds two printed lines, a verdict and then a signature in hex. The reading loop
    // below depends on that number and order. The names pub, key, padding and H are not defined in
    // this script and must come from rsa_oracle::py.
    script += "try:\n  pub.verify(bytes.fromhex('" + hex(*sig->signature) + "'), m, padding.PSS(padding.MGF1(H['" +
              c.hash.py + "']()), " + std::to_string(c.salt) + "), H['" + c.hash.py + "']())\n  print('ok')\n" +
              "except InvalidSignature:\n  print('bad')\n";
    script += "print(key.sign(m, padding.PSS(padding.MGF1(H['" + std::string(c.hash.py) + "']()), " +
              std::to_string(c.salt) + "), H['" + c.hash.py + "']()).hex())\n";
  }
  // Python runs once for all the cases, and the second loop walks them in the same order as the
  // first to match output to case.
  std::istringstream lines(rsa_oracle::py(tmp_, vk, script));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hash.py) + " salt " + std::to_string(c.salt));
    std::string verdict, python_sig;
    lines >> verdict >> python_sig;
    EXPECT_EQ(verdict, "ok");
    const Bytes sig = unhex(python_sig);
    const Bytes h = host_digest(c.hash.md(), message);
    // Builds a fresh list for each call, because a verification consumes its inputs. The data
    // pieces come first and the signature last.
    auto inputs = [&](const Bytes& signature) {
      std::vector<core::VerifyInputData> in;
      for (auto& piece : c.digest ? halves(message) : halves(h)) in.push_back(core::VerifyInputData::data(std::move(piece)));
      in.push_back(core::VerifyInputData::signature(bytes_of(signature)));
      return in;
    };
    auto valid = pss_verify(public_key, {c.hash.mechanism, 256, c.salt}, c.digest, inputs(sig));
    ASSERT_TRUE(valid) << valid.error().display();
    EXPECT_EQ(*valid, VerifyStatus::Valid);
    // A signature of another message: the invalid status, not an error.
    auto other = pss_verify(public_key, {c.hash.mechanism, 256, c.salt}, c.digest, [&] {
      auto in = inputs(sig);
      // Flips one bit in the first data piece and leaves the signature alone. The piece is never
      // empty: it has 150 bytes of the message or half of the hash.
      in.front().bytes[0] ^= 1;
      return in;
    }());
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(*other, VerifyStatus::Invalid);
  }
}

// OAEP mixes in a random seed, so the cipher texts recorded in the vector file cannot be
// reproduced. The file supplies a key and messages, and decryption by Python is the check.
TEST_F(RsaSteps, OaepCipherTextsDecryptWithPython) {
  const auto vector_keys = rsa_oracle::read_vector_keys(tmp_, "asymmetric/RSA/oaep-custom/oaep-sha256-sha256.txt");
  ASSERT_FALSE(vector_keys.empty());
  const auto& vk = vector_keys.front();
  const size_t k = vk.modulus.size();
  ASSERT_EQ(k, 256u);
  const auto key = import_rsa(vk.pkcs8);
  struct Case {
    core::HashAlgorithm hash;
    const char* py;
    uint64_t max;
  };
  // The limit is k - 2h - 2 for a hash of h bytes: 256 - 64 - 2 = 190 for SHA-256 and 256 - 40 - 2
  // = 214 for SHA-1.
  const std::vector<Case> cases = {{core::HashAlgorithm::Sha256, "sha256", 190}, {core::HashAlgorithm::Sha1, "sha1", 214}};
  std::string script;
  std::vector<Bytes> messages;
  for (const auto& c : cases) {
    std::vector<Bytes> plain_texts;
    for (const auto& ex : vk.examples) plain_texts.push_back(ex.message);
    plain_texts.push_back(random_bytes(c.max));  // exactly the maximum is accepted
    plain_texts.push_back({});                   // an empty message still sends its request
    for (const auto& m : plain_texts) {
      auto ct = oaep_encrypt(key, k, c.hash, c.max, halves(m));
      ASSERT_TRUE(ct) << ct.error().display();
      // Success alone is not enough here: the item is optional, and an update succeeds with no
      // value. The cipher text must come with the final item.
      ASSERT_TRUE(ct->has_value());
      EXPECT_EQ((*ct)->size(), k);
      // An empty message would print a blank line, which the stream extraction below skips, and
      // each later message would then be compared with the wrong output. Printing '-' keeps one
      // word per cipher text.
      script += "print(key.decrypt(bytes.fromhex('" + hex(plain(**ct)) + "'), padding.OAEP(padding.MGF1(H['" +
                c.py + "']()), H['" + c.py + "'](), None)).hex() or '-')\n";
      messages.push_back(m);
    }
  }
  std::istringstream lines(rsa_oracle::py(tmp_, vk, script));
  for (const auto& m : messages) {
    std::string got;
    lines >> got;
    EXPECT_EQ(got, m.empty() ? "-" : hex(m));
  }
}

// The bounds of the updates and final steps, and that a refused piece ends the operation: the
// final step answers the refusal again and sends nothing.
TEST_F(RsaSteps, LengthBoundsAndRefusedPieces) {
  const auto vk = rsa_oracle::generate_key(tmp_, 2048);
  const auto key = import_rsa(vk.pkcs8);
  using DK = core::CommonDataError::Kind;
  // Written as a generic lambda because each operation has its own error type. It compares the
  // variant name and the text, which they have in common.
  auto is_data_len_range = [](const auto& e) {
    return e.variant_name() == "Data" && e.display() == core::CommonDataError(DK::DataLenRange).display();
  };

  {  // PKCS#1 v1.5 without digest: 245 bytes is the most for k = 256, signed as given.
    const Bytes block = random_bytes(245);
    auto sig = pkcs_sign(key, 256, chunks(block, {200}));
    ASSERT_TRUE(sig) << sig.error().display();
    // Recovering with no hash algorithm returns the whole block under the padding, so this shows
    // that the bytes were signed unchanged and with no DigestInfo added.
    EXPECT_EQ(rsa_oracle::py(tmp_, vk, "print(pub.recover_data_from_signature(bytes.fromhex('" + hex(*sig->signature) +
                                           "'), padding.PKCS1v15(), None).hex())"),
              hex(block));
  }
  {  // 246: the crossing piece is refused (the buffer keeps 245), the final step sends nothing.
    orvelant::testing::LogCapture log;
    // The block above sent one request with this same opcode, so the trace must be emptied for the
    // zero count below to hold.
    clear_trace();
    std::shared_ptr<rsa::PkcsSignNoDigestState> state;
    std::vector<rsa::PkcsSignItem> answers;
    const Bytes block = random_bytes(246);
    // The first two pieces reach the limit exactly, 200 + 45 = 245, and must be accepted. The last
    // byte makes 246 and is refused.
    auto last = pkcs_sign(key, 256, chunks(block, {200, 45, 1}), &state, &answers);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0] && answers[1]);
    ASSERT_FALSE(answers[2]);
    EXPECT_TRUE(is_data_len_range(answers[2].error()));
    EXPECT_TRUE(has_line(log, Level::Error, "Data length 246 for this operation is larger than expected 245"));
    // The buffer is shared with the loop's steps, so it is read under their lock. The refused byte
    // must not have been added to it.
    auto r = pool_.run(engine::lock_for_read(state->pending));
    EXPECT_EQ(r->size(), 245u);
    r.unlock();
    ASSERT_FALSE(last);
    EXPECT_TRUE(is_data_len_range(last.error()));
    EXPECT_EQ(requests(pkcs_sign_opcode()), 0u);
  }
  {  // PSS without digest, SHA-256: 20 + 12 bytes, then one more is refused; nothing is signed.
    clear_trace();
    std::vector<rsa::PssSignItem> answers;
    const Bytes h = random_bytes(33);
    // 20 + 12 = 32 is a full SHA-256 hash, so the one byte after it is the first that cannot
    // belong to the input.
    auto last = pss_sign(key, {DigestMechanism::DigestSha256, 256, 32}, false, chunks(h, {20, 12, 1}), &answers);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0] && answers[1]);
    ASSERT_FALSE(answers[2]);
    EXPECT_TRUE(is_data_len_range(answers[2].error()));
    ASSERT_FALSE(last);
    EXPECT_TRUE(is_data_len_range(last.error()));
    EXPECT_EQ(requests(raw_private_opcode()), 0u);
  }
  {  // PSS without digest: 31 bytes at the end are not a SHA-256 hash.
    orvelant::testing::LogCapture log;
    clear_trace();
    // The pieces of 15 and 16 bytes are both within the limit. That the hash is one byte short can
    // be known only when the input ends, so the final step has to find it.
    auto last = pss_sign(key, {DigestMechanism::DigestSha256, 256, 32}, false, halves(random_bytes(31)));
    ASSERT_FALSE(last);
    EXPECT_TRUE(is_data_len_range(last.error()));
    EXPECT_TRUE(has_line(log, Level::Error, "Buffer length 31 does not match expected input length 32"));
    EXPECT_EQ(requests(raw_private_opcode()), 0u);
  }
  {  // A salt length beyond a signed 32-bit number is refused by the host encoding, before a request.
    clear_trace();
    // 2147483648 is 2^31, one more than the largest signed 32-bit number. The salt length is a
    // 64-bit field, so the value reaches the encoding without being cut down.
    auto last = pss_sign(key, {DigestMechanism::DigestSha256, 256, 2147483648u}, true, halves(random_bytes(10)));
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().kind(), core::RsaPkcsPssSignStreamError::Kind::InvalidSaltLength);
    EXPECT_EQ(last.error().display(), "Salt length 2147483648 provided for RSA PKCS PSS operation is invalid.");
    EXPECT_EQ(requests(raw_private_opcode()), 0u);
  }
  {  // PSS verify: a signature longer than the modulus is refused at once, a shorter one at the end.
    orvelant::testing::LogCapture log;
    clear_trace();
    const Bytes h = random_bytes(32);
    std::vector<rsa::PssVerifyItem> answers;
    // The signature pieces add up to 200 + 57 = 257 bytes, one over the modulus, so the third
    // input is the one refused. The private key's handle serves here because the operation ends
    // before a request is made.
    auto last = pss_verify(key, {DigestMechanism::DigestSha256, 256, 32}, false,
                           {core::VerifyInputData::data(bytes_of(h)), core::VerifyInputData::signature(bytes_of(random_bytes(200))),
                            core::VerifyInputData::signature(bytes_of(random_bytes(57)))},
                           &answers);
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_FALSE(answers[2]);
    EXPECT_EQ(answers[2].error().display(), "Length of signature provided is invalid.");
    EXPECT_TRUE(has_line(log, Level::Error, "Buffer length 257 specified is larger than expected 256."));
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().variant_name(), "Signature");

    // Only the log is cleared between the two verifications. The trace is not, so the zero count
    // at the end of this block covers both.
    log.clear();
    auto short_sig = pss_verify(key, {DigestMechanism::DigestSha256, 256, 32}, true,
                                {core::VerifyInputData::data(bytes_of(random_bytes(1000))),
                                 core::VerifyInputData::signature(bytes_of(random_bytes(255)))});
    ASSERT_FALSE(short_sig);
    EXPECT_EQ(short_sig.error().variant_name(), "Signature");
    EXPECT_TRUE(has_line(log, Level::Error, "Signature length 255 does not match modulus size 256"));
    EXPECT_EQ(requests(raw_public_opcode()), 0u);
  }
  {  // OAEP with SHA-256 and k = 256: 190 is the most; 191 is refused and nothing is encrypted.
    orvelant::testing::LogCapture log;
    clear_trace();
    std::vector<rsa::OaepItem> answers;
    // 100 + 90 = 190 reaches the limit and is accepted, and the single byte after it is refused.
    auto last = oaep_encrypt(key, 256, core::HashAlgorithm::Sha256, 190, chunks(random_bytes(191), {100, 90, 1}),
                             &answers);
    ASSERT_EQ(answers.size(), 3u);
    // An accepted piece is answered with success and no value, since the cipher text is made from
    // the whole message at the end.
    EXPECT_TRUE(answers[0] && !answers[0]->has_value());
    ASSERT_FALSE(answers[2]);
    EXPECT_TRUE(is_data_len_range(answers[2].error()));
    EXPECT_TRUE(has_line(log, Level::Error, "Data length 191 for this operation is larger than expected 190"));
    ASSERT_FALSE(last);
    EXPECT_TRUE(is_data_len_range(last.error()));
    EXPECT_EQ(requests(oaep_opcode()), 0u);
  }
}

// ---- AES-GCM key wrap ----

class AesGcmWrap : public ProviderRsaSim {
 protected:
  static uint16_t wrap_opcode() {
    const std::array<uint8_t, 16> iv{};
    return opcode_of(zeph1::aes_gcm_wrap_unwrap::create_aes_gcm_wrap_key_request(1, 1, 2, 8192, iv, std::nullopt));
  }
  // Goes through the session's own call, unlike the RSA steps above, so the checks on the
  // arguments are part of what is tested.
  std::expected<core::AesGcm::WrappedWithIv, core::aes_gcm::WrapError> wrap(const core::Key& kek, const core::Key& key,
                                                                           std::optional<Bytes> iv, Bytes aad,
                                                                           std::optional<uint64_t> tag_bits) {
    return pool_.run(session_->wrap_key_aes_gcm(kek, key, std::move(iv), std::move(aad), tag_bits));
  }
  // The key value as Python's AES-GCM opens the blob (the tag at its end), or "bad".
  std::string open(const Bytes& kek, const core::AesGcm::WrappedWithIv& w, const Bytes& aad, size_t tag) {
    const size_t body = w.wrapped.size() - tag;
    // The blob is the cipher text followed by the tag, and GCM keeps the length of its input: a
    // 24-byte key with a 16-byte tag is split at 24. The library accepts tags under 16 bytes only
    // if min_tag_length is lowered, which the 12- and 8-byte tags need. A tag that does not match
    // makes finalize raise, giving "bad".
    return orvelant::testing::python(tmp_, R"PY(
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
blob = bytes.fromhex(')PY" + hex(w.wrapped) + R"PY(')
d = Cipher(algorithms.AES(bytes.fromhex(')PY" + hex(kek) + R"PY(')), modes.GCM(bytes.fromhex(')PY" + hex(w.iv) +
                                            R"PY('), blob[)PY" + std::to_string(body) + R"PY(:], min_tag_length=8)).decryptor()
d.authenticate_additional_data(bytes.fromhex(')PY" + hex(aad) + R"PY('))
try:
  print((d.update(blob[:)PY" + std::to_string(body) + R"PY(]) + d.finalize()).hex())
except Exception:
  print('bad')
)PY");
  }
};

TEST_F(AesGcmWrap, WrappedKeysOpenOnTheHost) {
  const Bytes kek = random_bytes(32);
  const Bytes value = random_bytes(24);
  // The wrapping key needs the Wrap attribute and the key to be wrapped must be Extractable. Both
  // values are known to the test, so the host can open the result and compare it.
  const auto wrapping = import_secret(kek, core::KeyType::Aes, {Attribute::of<AT::Wrap>(true)});
  const auto payload = import_secret(value, core::KeyType::Aes, {Attribute::of<AT::Extractable>(true)});
  struct Case {
    std::optional<Bytes> iv;
    Bytes aad;
    uint64_t tag_bits;
  };
  // No IV and twelve zero bytes are the two accepted ways to leave the choice to the HSM. The tags
  // of 128, 96 and 64 bits are 16, 12 and 8 bytes in the blob.
  const std::vector<Case> cases = {{std::nullopt, random_bytes(20), 128},
                                   {Bytes(12, 0), {}, 96},
                                   {std::nullopt, random_bytes(3), 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag_bits);
    auto w = wrap(wrapping, payload, c.iv, c.aad, c.tag_bits);
    ASSERT_TRUE(w) << w.error().display();
    ASSERT_EQ(w->iv.size(), 12u);
    EXPECT_NE(w->iv, Bytes(12, 0));  // the HSM chose it
    // The tag length is in bits for the wrap and in bytes for the split. The newline is the one
    // Python's print adds.
    EXPECT_EQ(open(kek, *w, c.aad, c.tag_bits / 8), hex(value) + "\n");
  }
}

TEST_F(AesGcmWrap, RefusalsBeforeAnyRequest) {
  const auto wrapping = import_secret(random_bytes(32), core::KeyType::Aes, {Attribute::of<AT::Wrap>(true)});
  const auto payload = import_secret(random_bytes(16), core::KeyType::Aes, {Attribute::of<AT::Extractable>(true)});
  // A token key that only this one HSM holds fails the availability rule.
  zeph1::ConnectionLink link{&pool_, hsm_, session_handle_};
  const uint64_t token = zeph1::import_secret_key(link, session_handle_, random_bytes(16), core::KeyType::Aes,
                                                  {Attribute::of<AT::Token>(true), Attribute::of<AT::Extractable>(true)});
  ASSERT_NE(token, 0u);
  // The key is a token object, so it is wrapped as a persistent key. The ephemeral builder used
  // for the session keys would not describe it correctly.
  const keys::HsmKey token_key(pool_.run(keys::create_persistent_hsm_key(token, hsm_, std::nullopt, false)));
  // Done after the imports, so that the count at the end covers just the wrap attempts.
  clear_trace();
  struct Case {
    const char* name;
    const keys::HsmKey* key;
    std::optional<Bytes> iv;
    std::optional<uint64_t> tag_bits;
    // An empty text marks the case whose message is not compared whole; the loop checks its error
    // variant and the key handle in it instead.
    std::string text;
  };
  // Each case has one thing wrong and is otherwise valid, so the error shows which rule refused
  // it. The 16-byte IV is all zero and fails by size alone; 100 bits lies between 64 and 128 but
  // is not a multiple of 32.
  const std::vector<Case> cases = {
      {"iv of 16 bytes", &payload, Bytes(16, 0), 128, "Invalid size specified for aes gcm. IV size: 16, Expected: 12"},
      {"iv not zero", &payload, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "Expect IV to be all 0"},
      {"no tag length", &payload, std::nullopt, std::nullopt, "Tag length is a required argument."},
      {"tag of 100 bits", &payload, std::nullopt, 100,
       "Tag length invalid. Reason: Tag length 100 should be a multiple of 32 between 64 bits and 128 bits"},
      {"token key on one HSM", &token_key, std::nullopt, 128, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = wrap(wrapping, *c.key, c.iv, {}, c.tag_bits);
    ASSERT_FALSE(w);
    if (!c.text.empty()) {
      EXPECT_EQ(w.error().display(), c.text);
    } else {
      EXPECT_EQ(w.error().variant_name(), "KeyUsage");
      // The message must name the handle of the key that was refused, so that a caller can tell
      // which of the two keys broke the rule.
      EXPECT_NE(w.error().display().find(std::to_string(token)), std::string::npos) << w.error().display();
    }
  }
  // One count after the loop is enough: a total of zero means that none of the cases reached the
  // node with a wrap request.
  EXPECT_EQ(requests(wrap_opcode()), 0u);
}

}  // namespace
}  // namespace provider_rsa_test
