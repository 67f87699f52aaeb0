// EMSA-PSS on the host: the encoded messages of the RSA-PSS vectors verify, our encodings raised to
// d verify in python3-cryptography, python3-cryptography's signatures raised to e verify here, and
// every refusal has its own kind.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvelant/crypto/ossl.h"
#include "orvelant/crypto/rsa_pss_padding.h"
#include "tests/crypto_oracle.h"

namespace orvelant::crypto {
namespace {

using core::DigestMechanism;
using testing::Bytes;
using testing::hex;
using testing::TempDir;
using testing::unhex;
using K = RsaPkcsPssVerifyPaddingError::Kind;

// Ties the mechanism passed to the padding calls to one name that serves three lookups:
// EVP_get_digestbyname in hash(), getattr on the Python hashes module, and the names read back
// from Python's output. A spelling that either library does not know would break the tests that
// use it.
struct Digest {
  DigestMechanism mechanism;
  const char* name;  // EVP and python3-cryptography name
};
constexpr Digest kSha1{DigestMechanism::DigestSha1, "SHA1"};
constexpr Digest kSha224{DigestMechanism::DigestSha224, "SHA224"};
constexpr Digest kSha256{DigestMechanism::DigestSha256, "SHA256"};
constexpr Digest kSha384{DigestMechanism::DigestSha384, "SHA384"};
constexpr Digest kSha512{DigestMechanism::DigestSha512, "SHA512"};

Bytes hash(const Digest& d, const Bytes& message) {
  // Starts at the largest size EVP can write and is cut to the n bytes actually produced, 20 for
  // SHA1 for example. The cut matters because the padding calls compare the digest's length with
  // the one the mechanism expects.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_get_digestbyname(d.name), nullptr);
  out.resize(n);
  return out;
}

// base^exponent mod n, as k big-endian bytes.
Bytes mod_exp(const Bytes& base, const Bytes& exponent, const Bytes& n) {
  // Each BignumPtr returned here is a temporary that lives until the end of the full expression
  // using it, so the raw pointers taken with get() stay valid throughout the BN_mod_exp call
  // below.
  auto bn = [](const Bytes& b) { return BignumPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); };
  BignumPtr result(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  BN_mod_exp(result.get(), bn(base).get(), bn(exponent).get(), bn(n).get(), ctx.get());
  Bytes out(n.size());
  // Pads on the left with zeros to the modulus length. An encoded message can begin with zero
  // bytes, and a plain conversion would drop them and leave a buffer shorter than the k bytes
  // verify_padding expects. The result is below n, so it fits.
  BN_bn2binpad(result.get(), out.data(), static_cast<int>(out.size()));
  return out;
}

struct VectorKey {
  int bits = 0;
  Bytes n, e, d;
  struct Signature {
    Bytes message, salt, signature;
  };
  std::vector<Signature> signatures;
};

// The keys and signatures of pss-vect.txt: "# Label:" lines, each followed by hex lines.
std::vector<VectorKey> read_pss_vectors() {
  // A file that cannot be opened gives no lines and so an empty list, not an error. The callers
  // therefore check the number of keys or signatures, so that a missing file cannot pass as
  // success.
  std::ifstream in(testing::vector_path("asymmetric/RSA/pkcs-1v2-1d2-vec/pss-vect.txt"));
  std::vector<VectorKey> keys;
  std::string line, label;
  // Counts how often each label occurred within the current key, because Modulus and Exponent
  // appear more than once. It is cleared at each key heading.
  std::map<std::string, int> seen;
  // Chooses the buffer that the hex lines after the current label belong to, or null when they are
  // to be skipped. The first Modulus fills n and later ones are ignored; the first Exponent is e
  // and a later one is d. It relies on the label having been counted already, so a first
  // occurrence reads 1.
  auto target = [&]() -> Bytes* {
    if (keys.empty()) return nullptr;
    VectorKey& k = keys.back();
    if (label == "Modulus") return seen["Modulus"] == 1 ? &k.n : nullptr;
    if (label == "Exponent") return seen["Exponent"] == 1 ? &k.e : &k.d;
    // Signature labels mean nothing until a PSS example has been opened for this key.
    if (k.signatures.empty()) return nullptr;
    if (label == "Message to be signed") return &k.signatures.back().message;
    if (label == "Salt") return &k.signatures.back().salt;
    if (label == "Signature") return &k.signatures.back().signature;
    return nullptr;
  };
  Bytes* current = nullptr;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The two heading tests and the label test must come before the general test for '#', which
    // would otherwise discard those lines as remarks.
    if (line.starts_with("# Example ")) {
      keys.push_back({});
      // Skips the four characters of ": A " and lets stoi stop at the first non-digit, so a
      // heading that continues with "1024-bit" yields 1024.
      keys.back().bits = std::stoi(line.substr(line.find(": A ") + 4));
      seen.clear();
      // The push_back above may move the keys to new storage, which would leave current dangling,
      // so it is dropped here. The same holds when a signature is added.
      current = nullptr;
    } else if (line.starts_with("# PSS Example") && !keys.empty()) {
      keys.back().signatures.push_back({});
      current = nullptr;
    } else if (line.starts_with("# ") && line.ends_with(":")) {
      // Cuts the leading "# " and the final colon: "# Salt:" has 7 characters, so the 4 from index
      // 2 give "Salt".
      label = line.substr(2, line.size() - 3);
      ++seen[label];
      current = target();
    } else if (line.empty() || line[0] == '#' || line[0] == '=') {
      // A blank line, remark or rule ends the value, and anything after it is ignored until
      // another label chooses a target.
      current = nullptr;
    } else if (current != nullptr) {
      const Bytes more = unhex(line);
      // Long values are wrapped over several lines, so each line is appended to what the label has
      // collected so far.
      current->insert(current->end(), more.begin(), more.end());
    }
  }
  return keys;
}

// The byte-aligned keys (1024, 1536 and 2048 bits).
std::vector<VectorKey> aligned_vector_keys() {
  std::vector<VectorKey> out;
  for (auto& k : read_pss_vectors()) {
    // Other sizes do not suit a length given in whole bytes: a 1025-bit modulus takes 129 bytes,
    // but its encoding covers 1024 bits and takes 128, one byte less than mod_exp returns.
    if (k.bits % 8 == 0) out.push_back(std::move(k));
  }
  return out;
}

// Raising a signature to e undoes the private operation and recovers the encoded message the
// signer built. That message must then verify against the SHA1 digest of the vector's message at
// the length of the vector's own salt.
TEST(RsaPss, VectorEncodedMessagesVerify) {
  const auto keys = aligned_vector_keys();
  ASSERT_EQ(keys.size(), 3u);
  for (const auto& key : keys) {
    SCOPED_TRACE(key.bits);
    // Confirms that the modulus was collected completely: a 1024-bit key must have exactly 128
    // bytes. A label assigned to the wrong buffer would show here and not as an obscure padding
    // failure.
    ASSERT_EQ(key.n.size() * 8, static_cast<size_t>(key.bits));
    ASSERT_EQ(key.signatures.size(), 6u);
    for (const auto& sig : key.signatures) {
      const Bytes em = mod_exp(sig.signature, key.e, key.n);
      auto ok = RsaPkcsPssPadding::verify_padding(em, hash(kSha1, sig.message), kSha1.mechanism,
                                                  key.n.size(), sig.salt.size());
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(ok) << ok.error().display();
    }
  }
}

// The refusals of a genuine encoding changed one way each.
TEST(RsaPss, MismatchesHaveTheirKinds) {
  const auto keys = aligned_vector_keys();
  ASSERT_FALSE(keys.empty());
  const VectorKey& key = keys.back();  // 2048 bits
  const auto& sig = key.signatures.front();
  const size_t k = key.n.size();
  const Bytes em = mod_exp(sig.signature, key.e, key.n);
  const Bytes digest = hash(kSha1, sig.message);

  // One altered input with the exact refusal it must produce. The salt field is the length claimed
  // to verify_padding; the genuine encoding holds 20 bytes of salt.
  struct Case {
    const char* name;
    Bytes em;
    Bytes digest;
    uint64_t salt;
    K kind;
    const char* text;
  };
  Bytes other_digest = digest;
  // One flipped bit leaves the encoding well formed, so the salt is still recovered at 20 bytes
  // and only the final hash comparison can fail.
  other_digest[0] ^= 1;
  Bytes last = em;
  // 0xBC is the fixed trailer byte of an EMSA-PSS encoding; any other value makes the bytes
  // invalid before a salt is looked for.
  last.back() = 0xBB;
  Bytes first = em;
  // The encoding is one bit shorter than the modulus, 2047 bits in 256 bytes here, so the top bit
  // of the first byte has to be zero.
  first[0] |= 0x80;
  Bytes no_separator = em;  // the zero run in front of the separator gets a 0x02
  // With 256 bytes, a 20-byte hash and a 20-byte salt, the masked block has 256 - 20 - 1 = 235
  // bytes: 214 zeros, the 0x01 separator and the salt. Index 10 is therefore among the zeros. The
  // mask is an XOR derived from the untouched hash, so flipping a masked bit flips the same bit
  // after unmasking.
  no_separator[10] ^= 0x02;
  Bytes early_separator = em;  // ... or an early 0x01, which gives a longer salt
  // The separator now seems to be at index 10, which leaves 235 - 11 = 224 bytes of apparent salt
  // where 20 were claimed. This is why the result is a wrong salt length and not a failed
  // recovery.
  early_separator[10] ^= 0x01;
  const std::vector<Case> cases = {
      {"other digest", em, other_digest, 20, K::SignatureMismatch,
       "Bad signature provided for Rsa Pkcs Pss Verification."},
      {"last byte not 0xBC", last, digest, 20, K::InvalidSignatureBytes,
       "Invalid signature bytes provided for Rsa Pkcs Pss verification."},
      {"top bit set", first, digest, 20, K::InvalidSignatureBytes,
       "Invalid signature bytes provided for Rsa Pkcs Pss verification."},
      {"other salt length", em, digest, 19, K::InvalidSaltLength,
       "Invalid Salt length 19 provided for Rsa Pkcs Pss operation."},
      {"no salt", em, digest, 0, K::InvalidSaltLength,
       "Invalid Salt length 0 provided for Rsa Pkcs Pss operation."},
      {"no separator", no_separator, digest, 20, K::SaltLengthRecovery,
       "Salt length recovery failed for Rsa Pkcs Pss verification."},
      {"early separator", early_separator, digest, 20, K::InvalidSaltLength,
       "Invalid Salt length 20 provided for Rsa Pkcs Pss operation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RsaPkcsPssPadding::verify_padding(c.em, c.digest, kSha1.mechanism, k, c.salt);
    // Must be an assertion that stops the test, because the lines below read error(), which exists
    // only on a refusal.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(r.error().error_cause(), core::ErrorCause::CallerError);
    EXPECT_FALSE(r.error().retryable());
  }
  // A salt that cannot fit the encoding: OpenSSL's own reason, reported as a padding failure.
  auto too_long = RsaPkcsPssPadding::verify_padding(em, digest, kSha1.mechanism, k, 300);
  ASSERT_FALSE(too_long);
  // The encoding would need 20 + 300 + 2 = 322 bytes and only 256 are available. Unlike the cases
  // above, this one counts as a system error.
  EXPECT_EQ(too_long.error().kind(), K::Padding);
  EXPECT_EQ(too_long.error().error_cause(), core::ErrorCause::SystemError);
  // Only the fixed prefix is compared, since the wording after it comes from OpenSSL.
  EXPECT_TRUE(too_long.error().display().starts_with("Failed to verify RSA PKCS PSS Padding. Error: "));
}

// Our encodings, raised to d with the vector keys, verify in python3-cryptography at the same salt
// length, for several digests.
TEST(RsaPss, AddPaddingSignaturesVerifyInPython) {
  TempDir dir;
  std::string lines;
  // Also supplies the last byte of each message, so the messages signed are all different.
  size_t count = 0;
  struct Use {
    Digest digest;
    uint64_t salt;
  };
  // Each pair must fit the smallest key, 128 bytes, as hash + salt + 2. SHA384 with 48 needs 98
  // bytes; SHA512 with a 64-byte salt would need 130, while with no salt it needs 66.
  const Use uses[] = {{kSha1, 20}, {kSha224, 0}, {kSha256, 32}, {kSha384, 48}, {kSha512, 0}};
  for (const auto& key : aligned_vector_keys()) {
    for (const auto& use : uses) {
      const Bytes message = {'o', 'r', 'v', static_cast<uint8_t>(count)};
      auto em = RsaPkcsPssPadding::add_padding(hash(use.digest, message), use.digest.mechanism,
                                               key.n.size(), use.salt);
      ASSERT_TRUE(em) << em.error().display();
      ASSERT_EQ(em->size(), key.n.size());
      EXPECT_TRUE(RsaPkcsPssPadding::verify_padding(*em, hash(use.digest, message),
                                                    use.digest.mechanism, key.n.size(), use.salt));
      // The private operation without any padding of its own. The encoding's top bit is clear and
      // the modulus's is set, so the number is below n and raising it to e gives back the same
      // bytes.
      const Bytes signature = mod_exp(*em, key.d, key.n);
      // Six fields separated by spaces, in the order the script unpacks them. No field may be
      // empty, or split() would return fewer than six.
      lines += hex(key.n) + " " + hex(key.e) + " " + use.digest.name + " " + std::to_string(use.salt) +
               " " + hex(message) + " " + hex(signature) + "\n";
      ++count;
    }
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(dir.file("signatures.txt")) << lines;
  // key.verify raises an exception on a bad signature, so the number is printed only after the
  // whole file has verified.
  const std::string out = testing::python(dir, R"(
from cryptography.hazmat.primitives.asymmetric import rsa, padding
from cryptography.hazmat.primitives import hashes
good = 0
for line in open(')" + dir.file("signatures.txt") + R"('):
    n, e, h, salt, msg, sig = line.split()
    key = rsa.RSAPublicNumbers(int(e, 16), int(n, 16)).public_key()
    h = getattr(hashes, h)()
    key.verify(bytes.fromhex(sig), bytes.fromhex(msg),
               padding.PSS(mgf=padding.MGF1(h), salt_length=int(salt)), h)
    good += 1
print(good)
)");
  EXPECT_EQ(std::stoul(out), count);
  // Three keys times five uses. Without this check an empty key list would satisfy the comparison
  // above with 0 equal to 0.
  EXPECT_EQ(count, 15u);
}

// python3-cryptography's signatures, raised to e, pass verify_padding.
TEST(RsaPss, PythonSignaturesVerify) {
  TempDir dir;
  // Generates a new 2048-bit key on each run, so the modulus and exponent are printed with every
  // signature.
  const std::string out = testing::python(dir, R"(
from cryptography.hazmat.primitives.asymmetric import rsa, padding
from cryptography.hazmat.primitives import hashes
key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
n = key.public_key().public_numbers()
for h, salt in (('SHA224', 20), ('SHA256', 32), ('SHA384', 0), ('SHA512', 64), ('SHA1', 20)):
    msg = ('message ' + h).encode()
    alg = getattr(hashes, h)()
    sig = key.sign(msg, padding.PSS(mgf=padding.MGF1(alg), salt_length=salt), alg)
    print(format(n.n, 'x'), format(n.e, 'x'), h, salt, msg.hex(), sig.hex())
)");
  std::istringstream in(out);
  std::string n, e, name, message, signature;
  uint64_t salt = 0;
  int count = 0;
  const Digest digests[] = {kSha1, kSha224, kSha256, kSha384, kSha512};
  // Reads six fields for each signature and stops at the end of the output or at a field that does
  // not parse; the count after the loop catches output that was too short.
  while (in >> n >> e >> name >> salt >> message >> signature) {
    SCOPED_TRACE(name);
    const Digest* d = nullptr;
    for (const auto& x : digests) {
      if (name == x.name) d = &x;
    }
    ASSERT_NE(d, nullptr);
    // Python's format(..., 'x') writes no leading zeros, so a number may have an odd count of
    // digits: 65537 prints as 10001. Message and signature come from hex() with two digits for
    // each byte, so plain unhex suits them.
    const Bytes modulus = testing::unhex_number(n);
    const Bytes em = mod_exp(unhex(signature), testing::unhex_number(e), modulus);
    const Bytes digest = hash(*d, unhex(message));
    auto ok = RsaPkcsPssPadding::verify_padding(em, digest, d->mechanism, modulus.size(), salt);
    EXPECT_TRUE(ok) << ok.error().display();
    // One more than the true length must be refused even when the true length is 0. The larger
    // value still fits the key, 64 + 65 + 2 = 131 of 256 bytes for SHA512, so the refusal concerns
    // the length found and not the available space.
    auto wrong = RsaPkcsPssPadding::verify_padding(em, digest, d->mechanism, modulus.size(), salt + 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), K::InvalidSaltLength);
    ++count;
  }
  EXPECT_EQ(count, 5);
}

// Uses the padding calls alone, with modulus sizes passed as plain numbers and no key. The first
// part checks the shape of a good encoding, the second the refusals and which one wins when
// several apply.
TEST(RsaPss, ArgumentChecks) {
  using SK = RsaPkcsPssSignPaddingError::Kind;
  const Bytes digest256(32, 0x5A);
  auto em = RsaPkcsPssPadding::add_padding(digest256, kSha256.mechanism, 256, 32);
  ASSERT_TRUE(em);
  ASSERT_EQ(em->size(), 256u);
  EXPECT_EQ(em->back(), 0xBC);
  // A clear top bit keeps the encoding below a modulus whose top bit is set.
  EXPECT_EQ((*em)[0] & 0x80, 0);
  EXPECT_TRUE(RsaPkcsPssPadding::verify_padding(*em, digest256, kSha256.mechanism, 256, 32));
  // Fresh salt every time.
  EXPECT_NE(*em, *RsaPkcsPssPadding::add_padding(digest256, kSha256.mechanism, 256, 32));

  struct SignCase {
    Bytes digest;
    DigestMechanism mechanism;
    size_t k;
    uint64_t salt;
    SK kind;
    std::string text;
    core::ErrorCause cause;
  };
  // The expected 2147483655 is 8 * (2^28 + 1) - 1, just past the largest 32-bit int; 2^28 bytes
  // would give 2147483647 and still fit. The salt row also has a short digest and a zero modulus,
  // which proves that the salt check comes first.
  const std::vector<SignCase> sign_cases = {
      {Bytes(20, 1), DigestMechanism::DigestSha256, 256, 32, SK::DigestLengthMismatch,
       "Length of digested message 20 doesn't match expected length generated by mechanism: 32.",
       core::ErrorCause::CallerError},
      {digest256, DigestMechanism::DigestSha256, 0, 32, SK::Initialization,
       "Failed to calculate the modulus bits 0 needed for RSA PKCS PSS Padding.",
       core::ErrorCause::CallerError},
      {digest256, DigestMechanism::DigestSha256, (size_t{1} << 28) + 1, 32, SK::Initialization,
       "Failed to convert modulus bits 2147483655 to c_int.", core::ErrorCause::CallerError},
      // The salt length is checked before anything else.
      {Bytes(20, 1), DigestMechanism::DigestSha256, 0, 2147483648u, SK::SaltLengthConversion,
       "Failed to convert salt length 2147483648 to c_int.", core::ErrorCause::CallerError},
      {Bytes(64, 1), DigestMechanism::DigestSha512, 64, 64, SK::DataTooLargeForKeySize,
       "Digested data buffer length 64 is too large for use with key of modulus size 64.",
       core::ErrorCause::CallerError},
  };
  for (const auto& c : sign_cases) {
    SCOPED_TRACE(c.text);
    auto r = RsaPkcsPssPadding::add_padding(c.digest, c.mechanism, c.k, c.salt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(r.error().error_cause(), c.cause);
    EXPECT_FALSE(r.error().retryable());
  }

  struct VerifyCase {
    Bytes em;
    Bytes digest;
    size_t k;
    uint64_t salt;
    K kind;
    std::string text;
  };
  // The rows add one fault at a time: a 255-byte encoding alone reports the modulus size, a short
  // digest as well reports the digest, and an oversized salt on top reports the salt. In the last
  // row an empty encoding matches modulus size 0, so no size mismatch can hide the initialization
  // error.
  const std::vector<VerifyCase> verify_cases = {
      {Bytes(255, 1), digest256, 256, 32, K::ModulusSizeMismatch,
       "Modulus size 256 doesn't match the length of padded digest data 255."},
      {Bytes(255, 1), Bytes(20, 1), 256, 32, K::DigestLengthMismatch,
       "Length of digested message 20 doesn't match expected length generated by mechanism: 32."},
      {Bytes(255, 1), Bytes(20, 1), 256, 1u << 31, K::SaltLengthConversion,
       "Failed to convert salt length 2147483648 to c_int."},
      {Bytes{}, digest256, 0, 32, K::Initialization,
       "Failed to calculate the modulus bits 0 needed for RSA PKCS PSS Padding."},
  };
  for (const auto& c : verify_cases) {
    SCOPED_TRACE(c.text);
    auto r = RsaPkcsPssPadding::verify_padding(c.em, c.digest, kSha256.mechanism, c.k, c.salt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(r.error().error_cause(), core::ErrorCause::CallerError);
  }
}

}  // namespace
}  // namespace orvelant::crypto
