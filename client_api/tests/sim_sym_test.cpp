// Symmetric cryptography on a simulated HSM through the client API: HSM-side contexts, ciphers,
// digests, MACs and random numbers, checked against the NIST and RFC vectors of
// python3-cryptography-vectors with keys of known value.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "sim_cluster_fixture.h"
#include "vector_files.h"
#include "vorlin/vorlin_sym.h"

namespace {

using namespace vorlin::simtest;
namespace ss = vorlin::simsend;

// The node answers with this for a context handle that was already freed, is zero, was not handed
// out, or is used from another application's session.
constexpr uint32_t kInvalidInput = 0x81;
constexpr uint32_t kSessionHandleInvalid = 0x90;

// Expected when a GCM or CCM tag does not verify. A failed HMAC or CMAC check has its own code,
// kMacMismatch, so the two are not interchangeable in the checks below.
constexpr uint32_t kTagMismatch = 0x12C;
constexpr uint32_t kMacMismatch = 0x12;
// Expected when an allocated context has not been started for the operation asked of it: RC4 data
// before the key is set, a hash finish without a start, a hash update of another type, or DRBG
// output before initialisation.
constexpr uint32_t kNotInitialized = 0x224;
constexpr uint32_t kNotPermitted = 0x119;
constexpr size_t kPerFile = 6;  // entries taken from each vector file

const std::string kVectors = ORV_VECTORS_DIR;

// Fixture for the tests below. They import keys of known value through key(), send requests in
// alice's session and compare the node's answers with vector files or with OpenSSL on the host;
// officer() supplies a second application where ownership is tested.
class SimSym : public SimCluster {
 protected:
  // With a single node, the control commands that name node 0 clear, read and disturb the same
  // node that serves the requests.
  size_t node_count() const override { return 1; }

  // A key of known value with every usage right (or the ones given).
  uint64_t key(uint32_t type, const Bytes& value, std::vector<Record> rights = {}) {
    // An empty list means the four default rights, so it cannot ask for a key without rights. A
    // test that wants a right absent has to list it with the value "0", as the CMAC test does.
    if (rights.empty()) {
      rights = {rec(OBJ_ATTR_ENCRYPT, "1"), rec(OBJ_ATTR_DECRYPT, "1"), rec(OBJ_ATTR_SIGN, "1"),
                rec(OBJ_ATTR_VERIFY, "1")};
    }
    uint64_t h = 0;
    // A function that returns a value cannot use ASSERT, so a failed import is only recorded here.
    // The test carries on with the handle as it stands, and later errors in the same test may
    // merely follow from this one.
    EXPECT_EQ(import_key(type, value, &h, rights), 0u) << "importing a key of type " << type;
    return h;
  }
  uint32_t session() const { return alice().session; }
};

// A field that is not in the entry gives empty bytes, not an error. That lets ECB entries go
// without an IV, but a misspelt field name also shows up only as an empty value.
Bytes hx(const std::map<std::string, std::string>& e, const std::string& k) {
  auto it = e.find(k);
  return it == e.end() ? Bytes{} : from_hex(it->second);
}
// A missing field counts as 0, while text that does not start with a number makes std::stoul
// throw.
size_t num(const std::map<std::string, std::string>& e, const std::string& k) {
  auto it = e.find(k);
  return it == e.end() ? 0 : std::stoul(it->second);
}
// The narrowing is unchecked: 65536 would become 0. Callers have to keep lengths at or below
// 65535.
uint16_t u16(size_t n) { return static_cast<uint16_t>(n); }
// The data() of an empty vector may be null, and Vqx2Mac called with null pointers and length 0 is
// used below as a key check. An empty message therefore needs a real address. The byte is static
// so that the pointer outlives the call, and it must go with a length of 0.
const uint8_t* ptr(const Bytes& b) {
  static const uint8_t empty = 0;
  return b.empty() ? &empty : b.data();
}

TEST_F(SimSym, ContextsAreAlignedAndBelongToTheirApplication) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(Vqx2AllocContext3(alice().session, &a), 0u);
  // The key handle is a plain number, not one returned by an import; the allocation is expected to
  // succeed all the same.
  ASSERT_EQ(Vqx2AllocContextWithKey(alice().session, &b, 0x1234), 0u);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  // Both alignment rules hold: a multiple of 16.
  EXPECT_EQ(a % 16, 0u);
  // The tests rely on this multiple of 16 later: ctx + 16 is still a well-formed handle that was
  // not allocated, while 12 is malformed.
  EXPECT_EQ(b % 16, 0u);
  // Another application may neither free nor derive from them.
  uint64_t c = 0;
  // The refusals must leave the context intact, which the owner's successful derivation from it
  // two steps on confirms.
  EXPECT_EQ(Vqx2FreeContext3(officer().session, a), kInvalidInput);
  EXPECT_EQ(Vqx2AllocContextWithContext(officer().session, &c, a, 0), kInvalidInput);
  EXPECT_EQ(Vqx2AllocContextWithContext(alice().session, &c, a, 0), 0u);
  EXPECT_EQ(c % 16, 0u);
  // The source context goes first and the derived one last, so this also shows that a derived
  // context outlives the one it was made from.
  for (uint64_t h : {a, b, c}) EXPECT_EQ(Vqx2FreeContext3(alice().session, h), 0u);
  // Freed once only; unknown sessions are refused.
  EXPECT_EQ(Vqx2FreeContext3(alice().session, a), kInvalidInput);
  EXPECT_EQ(Vqx2FreeContext3(alice().session, 0), kInvalidInput);
  // Read with the masks of the session test, this handle is device 0, application slot 0xFFFC and
  // session 1, a combination the test did not open.
  EXPECT_EQ(Vqx2AllocContext3(0x3FFF0001, &c), kSessionHandleInvalid);
}

}  // namespace

namespace {

TEST_F(SimSym, AesEcbAndCbcMatchTheNistVectors) {
  for (const char* mode : {"ECB", "CBC"}) {
    for (const char* bits : {"128", "192", "256"}) {
      // For CBC and 192 this gives /ciphers/AES/CBC/CBCMMT192.rsp below the vector directory.
      const std::string file = kVectors + "/ciphers/AES/" + mode + "/" + mode + "MMT" + bits + ".rsp";
      const auto entries = read_entries(file, "CIPHERTEXT", kPerFile);
      // Without this check a file that yields no entries would let the loop run zero times and the
      // test pass.
      ASSERT_FALSE(entries.empty()) << file;
      for (const auto& e : entries) {
        // The trace adds the file name to failures that do not print it themselves, including a
        // failed import inside key().
        SCOPED_TRACE(file);
        const Bytes k = hx(e, "KEY"), iv = hx(e, "IV"), pt = hx(e, "PLAINTEXT"), ct = hx(e, "CIPHERTEXT");
        const uint64_t h = key(KEY_TYPE_AES, k);
        // The buffers have exactly the input's length, because whole blocks go in and no padding
        // is added. Decryption starts from the vector's ciphertext and not from the output just
        // made, so two errors that cancel out in a round trip are still caught.
        Bytes out(pt.size()), back(ct.size());
        if (std::string(mode) == "ECB") {
          ASSERT_EQ(Vqx2EncryptAesECB(session(), 0, u16(pt.size()), pt.data(), out.data(), h, nullptr, nullptr), 0u);
          ASSERT_EQ(Vqx2DecryptAesECB(session(), 0, u16(ct.size()), ct.data(), back.data(), h, nullptr, nullptr), 0u);
        } else {
          ASSERT_EQ(Vqx2EncryptAes(session(), 0, u16(pt.size()), pt.data(), out.data(), iv.data(), h, nullptr), 0u);
          ASSERT_EQ(Vqx2DecryptAesCBC(session(), 0, u16(ct.size()), ct.data(), back.data(), iv.data(), h, nullptr), 0u);
        }
        EXPECT_EQ(to_hex(out), to_hex(ct));
        EXPECT_EQ(to_hex(back), to_hex(pt));
      }
    }
  }
}

// Five bytes are sent and a full block of 16 comes back. The expected block is computed on the
// host from the same five bytes followed by eleven zeros.
TEST_F(SimSym, CbcEncryptionZeroPadsAPartialBlock) {
  Bytes k(16, 0x42), iv(16, 0x01), pt = {1, 2, 3, 4, 5};
  const uint64_t h = key(KEY_TYPE_AES, k);
  Bytes out(16);
  ASSERT_EQ(Vqx2EncryptAesByCipherMode(session(), 0, 5, pt.data(), out.data(), VORLIN_CBC, iv.data(), h, nullptr,
                                       nullptr), 0u);
  Bytes padded = pt;
  padded.resize(16, 0);
  // OpenSSL may write up to one block beyond the input length, hence 32 bytes for an input of 16;
  // the unused half is cut off before the comparison.
  Bytes want(32);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, k.data(), iv.data());
  // With padding left on, OpenSSL would append a whole PKCS#7 block to the 16 bytes. Switched off,
  // the update gives n = 16 and the final call adds nothing.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, want.data(), &n, padded.data(), 16);
  EVP_EncryptFinal_ex(c, want.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  want.resize(16);
  EXPECT_EQ(to_hex(out), to_hex(want));
}

TEST_F(SimSym, AesCounterModeMatchesTheRfcVectors) {
  for (const char* bits : {"128", "192", "256"}) {
    const std::string file = kVectors + "/ciphers/AES/CTR/aes-" + bits + "-ctr.txt";
    const auto entries = read_entries(file, "CIPHERTEXT", kPerFile);
    ASSERT_FALSE(entries.empty()) << file;
    for (const auto& e : entries) {
      const Bytes k = hx(e, "KEY"), iv = hx(e, "IV"), pt = hx(e, "PLAINTEXT"), ct = hx(e, "CIPHERTEXT");
      const uint64_t h = key(KEY_TYPE_AES, k);
      Bytes out(pt.size()), back(ct.size());
      // Counter mode needs no padding, so input and output lengths are equal. Both directions
      // start from the vector's own data and are checked independently.
      ASSERT_EQ(Vqx2EncryptAesCtr(session(), 0, u16(pt.size()), pt.data(), out.data(), iv.data(), h, nullptr, nullptr), 0u);
      ASSERT_EQ(Vqx2DecryptAesCtr(session(), 0, u16(ct.size()), ct.data(), back.data(), iv.data(), h, nullptr, nullptr), 0u);
      EXPECT_EQ(to_hex(out), to_hex(ct)) << file;
      EXPECT_EQ(to_hex(back), to_hex(pt)) << file;
    }
  }
}

TEST_F(SimSym, TripleDesMatchesTheNistVectors) {
  for (const char* mode : {"ECB", "CBC"}) {
    for (const char* n : {"1", "2", "3"}) {
      // For CBC and 2 this gives /ciphers/3DES/CBC/TCBCMMT2.rsp.
      const std::string file = kVectors + "/ciphers/3DES/" + mode + "/T" + mode + "MMT" + n + ".rsp";
      const auto entries = read_entries(file, "CIPHERTEXT", kPerFile);
      ASSERT_FALSE(entries.empty()) << file;
      for (const auto& e : entries) {
        // The file lists the three DES keys separately, whereas the import takes them as one value
        // in the order KEY1, KEY2, KEY3, together 24 bytes. Another order would give a different
        // cipher.
        Bytes k = hx(e, "KEY1");
        const Bytes k2 = hx(e, "KEY2"), k3 = hx(e, "KEY3");
        k.insert(k.end(), k2.begin(), k2.end());
        k.insert(k.end(), k3.begin(), k3.end());
        const Bytes iv = hx(e, "IV"), pt = hx(e, "PLAINTEXT"), ct = hx(e, "CIPHERTEXT");
        const uint64_t h = key(KEY_TYPE_DES3, k);
        Bytes out(pt.size()), back(ct.size());
        if (std::string(mode) == "ECB") {
          ASSERT_EQ(Vqx2Encrypt3DesECB(session(), 0, u16(pt.size()), pt.data(), out.data(), h, nullptr, nullptr), 0u);
          ASSERT_EQ(Vqx2Decrypt3DesECB(session(), 0, u16(ct.size()), ct.data(), back.data(), h, nullptr, nullptr), 0u);
        } else {
          ASSERT_EQ(Vqx2Encrypt3Des(session(), 0, u16(pt.size()), pt.data(), out.data(), iv.data(), h, nullptr), 0u);
          ASSERT_EQ(Vqx2Decrypt3DesCBC(session(), 0, u16(ct.size()), ct.data(), back.data(), iv.data(), h, nullptr), 0u);
        }
        EXPECT_EQ(to_hex(out), to_hex(ct)) << file;
        EXPECT_EQ(to_hex(back), to_hex(pt)) << file;
      }
    }
  }
}

TEST_F(SimSym, GcmWithExternalIvMatchesTheNistVectors) {
  for (const char* bits : {"128", "192", "256"}) {
    const std::string file = kVectors + "/ciphers/AES/GCM/gcmEncryptExtIV" + bits + ".rsp";
    // Far more entries are read than are used, because the filter in the loop drops those whose IV
    // is not 12 bytes long.
    auto entries = read_entries(file, "CT", 400);
    size_t used = 0;
    for (const auto& e : entries) {
      const Bytes k = hx(e, "Key"), iv = hx(e, "IV"), pt = hx(e, "PT"), aad = hx(e, "AAD"), ct = hx(e, "CT"),
                  tag = hx(e, "Tag");
      // The call below passes an IV length of 12 as a literal, so other lengths cannot be run. At
      // most 2 * 6 = 12 entries are taken from each file.
      if (iv.size() != 12 || used >= 2 * kPerFile) continue;
      ++used;
      const uint64_t h = key(KEY_TYPE_AES, k);
      // The extra byte keeps out.data() a real address when the plaintext is empty. The tag buffer
      // has the full 16 bytes even where the vector's tag is shorter.
      Bytes ivbuf = iv, out(pt.size() + 1), t(16);
      uint64_t cap = out.size();
      ASSERT_EQ(Vqx2EncryptAesGcmWithExternalIV(session(), 0, ivbuf.data(), 12, 1, h, u16(aad.size()), ptr(aad),
                                                u16(pt.size()), ptr(pt), out.data(), &cap, t.data(), nullptr), 0u);
      // The length goes in as the buffer's capacity, one more than needed, and comes back as the
      // number of bytes written.
      EXPECT_EQ(cap, pt.size());
      out.resize(pt.size());
      EXPECT_EQ(to_hex(out), to_hex(ct)) << file;
      // A shorter tag is the leading part of the full one: for a 12-byte tag the first 24 hex
      // digits are compared.
      EXPECT_EQ(to_hex(t).substr(0, 2 * tag.size()), to_hex(tag)) << file;
    }
    // The exact count proves that the filter left enough entries in this file and that the loop
    // did not pass by skipping them all.
    EXPECT_EQ(used, 2 * kPerFile) << file;
  }
}

// Takes both valid and deliberately damaged messages from the decryption vectors. The two counters
// run across all three files, so the limit of six applies to each kind in total and the first file
// alone may use it up.
TEST_F(SimSym, GcmDecryptionRefusesTheFailEntries) {
  size_t fails = 0, passes = 0;
  for (const char* bits : {"128", "192", "256"}) {
    const std::string file = kVectors + "/ciphers/AES/GCM/gcmDecrypt" + bits + ".rsp";
    for (const auto& e : read_entries(file, "CT", 600)) {
      const Bytes k = hx(e, "Key"), iv = hx(e, "IV"), pt = hx(e, "PT"), aad = hx(e, "AAD"), ct = hx(e, "CT"),
                  tag = hx(e, "Tag");
      const bool fail = e.contains("FAIL");
      // Tag lengths of 4, 8, 12 and 16 bytes pass this filter; 13, 14 and 15 are skipped. The
      // conditional picks the counter of the entry's own kind, so many failing entries cannot
      // crowd out the passing ones.
      if (iv.size() != 12 || tag.size() % 4 || (fail ? fails : passes) >= kPerFile) continue;
      ++(fail ? fails : passes);
      const uint64_t h = key(KEY_TYPE_AES, k);
      Bytes out(ct.size() + 1);
      uint64_t cap = ct.size();
      const uint32_t rc = Vqx2DecryptAesGcm3(session(), 0, iv.data(), 12, h, u16(aad.size()), ptr(aad),
                                             u16(ct.size()), ptr(ct), u16(tag.size()), tag.data(), out.data(), &cap,
                                             nullptr);
      if (fail) {
        EXPECT_EQ(rc, kTagMismatch) << file;
        // The buffer was created as zeros, so equality with zeros shows that nothing was written
        // to it, not even in the spare byte at its end.
        EXPECT_EQ(out, Bytes(ct.size() + 1)) << "no plaintext of a refused message";
      } else {
        ASSERT_EQ(rc, 0u) << file;
        out.resize(ct.size());
        EXPECT_EQ(to_hex(out), to_hex(pt)) << file;
      }
    }
  }
  // Together with the limit in the loop this means exactly six of each kind were run.
  EXPECT_GE(fails, kPerFile);
  EXPECT_GE(passes, kPerFile);
}

TEST_F(SimSym, GcmWithAnHsmDrawnIvOpensOnTheHost) {
  const Bytes k(32, 0x5A), aad = {'h', 'd', 'r', 1, 2}, pt(100, 0x33);
  const uint64_t h = key(KEY_TYPE_AES, k);
  // The IV is an output here. It starts as zeros so that the check after the call can tell whether
  // the node filled it in.
  Bytes iv(16), ct(pt.size()), tag(16);
  ASSERT_EQ(Vqx2EncryptAesGcm(session(), 0, iv.data(), h, u16(aad.size()), aad.data(), u16(pt.size()), pt.data(),
                              ct.data(), tag.data(), nullptr), 0u);
  EXPECT_NE(iv, Bytes(16)) << "the node draws the IV";
  Bytes back(pt.size());
  // Decryption takes the IV buffer just as encryption returned it. Both directions run through the
  // API here, so this shows that the two calls fit together; the vector tests cover the comparison
  // with known answers.
  ASSERT_EQ(Vqx2DecryptAesGcm(session(), 0, iv.data(), h, u16(aad.size()), aad.data(), u16(ct.size()), ct.data(),
                              16, tag.data(), back.data(), nullptr), 0u);
  EXPECT_EQ(back, pt);
  // One flipped bit in the tag must be enough for a refusal, with key, IV, header and ciphertext
  // unchanged.
  tag[3] ^= 1;
  EXPECT_EQ(Vqx2DecryptAesGcm(session(), 0, iv.data(), h, u16(aad.size()), aad.data(), u16(ct.size()), ct.data(),
                              16, tag.data(), back.data(), nullptr), kTagMismatch);
}

TEST_F(SimSym, CcmMatchesTheNistVectors) {
  for (const char* kind : {"VADT", "VNT", "VPT", "VTT"}) {
    for (const char* bits : {"128", "256"}) {
      const std::string file = kVectors + "/ciphers/AES/CCM/" + kind + bits + ".rsp";
      const auto entries = read_entries(file, "CT", 200);
      ASSERT_FALSE(entries.empty()) << file;
      size_t used = 0;
      // Picks three entries spread over the file: with 200 entries the step is 66 and the indices
      // are 0, 66 and 132. The lower bound of 1 matters for fewer than three entries, where a step
      // of 0 would run the first one again and again.
      for (size_t i = 0; i < entries.size() && used < 3; i += std::max<size_t>(1, entries.size() / 3), ++used) {
        const auto& e = entries[i];
        const size_t A = num(e, "Alen"), P = num(e, "Plen"), T = num(e, "Tlen");
        Bytes k = hx(e, "Key"), nonce = hx(e, "Nonce"), aad = hx(e, "Adata"), pt = hx(e, "Payload"), ct = hx(e, "CT");
        // The declared lengths decide, not the hex text. A field of length 0 may still be written
        // with a filler byte, which resizing to 0 removes.
        aad.resize(A);
        pt.resize(P);
        // The CT field holds the ciphertext followed by the tag. The code below depends on this
        // when it takes the tag from ct.data() + P.
        ASSERT_EQ(ct.size(), P + T) << file;
        const uint64_t h = key(KEY_TYPE_AES, k);
        // The nonce is passed as a copy so that the original stays available to show that the call
        // left it unchanged.
        Bytes n = nonce, out(P), tag(T);
        ASSERT_EQ(Vqx2EncryptAesCCM(session(), 0, h, u16(n.size()), n.data(), u16(A), A ? aad.data() : nullptr, u16(P),
                                    ptr(pt), out.data(), u16(T), tag.data(), 1, nullptr), 0u) << file;
        out.insert(out.end(), tag.begin(), tag.end());
        EXPECT_EQ(to_hex(out), to_hex(ct)) << file;
        EXPECT_EQ(n, nonce);
        // One spare byte gives the call a real address when the payload is empty.
        Bytes back(P + 1);
        ASSERT_EQ(Vqx2DecryptAesCCM(session(), 0, h, u16(nonce.size()), nonce.data(), u16(A), A ? aad.data() : nullptr,
                                    u16(P), ptr(ct), u16(T), ct.data() + P, back.data(), nullptr), 0u) << file;
        back.resize(P);
        EXPECT_EQ(to_hex(back), to_hex(pt)) << file;
        // Only the tag is altered, in the top bit of its first byte; the ciphertext is passed as
        // before, so the refusal can come from nothing but the tag check.
        Bytes bad(ct.begin() + static_cast<std::ptrdiff_t>(P), ct.end());
        bad[0] ^= 0x80;
        EXPECT_EQ(Vqx2DecryptAesCCM(session(), 0, h, u16(nonce.size()), nonce.data(), u16(A), A ? aad.data() : nullptr,
                                    u16(P), ptr(ct), u16(T), bad.data(), back.data(), nullptr), kTagMismatch) << file;
      }
    }
  }
}

TEST_F(SimSym, Rc4StreamsThroughAContext) {
  for (const char* bits : {"40", "128", "256"}) {
    const std::string file = kVectors + "/ciphers/ARC4/rfc-6229-" + bits + ".txt";
    const auto entries = read_entries(file, "CIPHERTEXT", 4);
    ASSERT_FALSE(entries.empty()) << file;
    for (const auto& e : entries) {
      const Bytes k = hx(e, "KEY"), pt = hx(e, "PLAINTEXT"), ct = hx(e, "CIPHERTEXT");
      const size_t offset = num(e, "OFFSET");
      const uint64_t h = key(KEY_TYPE_RC4, k);
      uint64_t ctx = 0;
      ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);
      ASSERT_EQ(Vqx2InitializeRc4(session(), 0, ctx, h, nullptr), 0u);
      // The vectors give key stream at a distance from the start. For an offset of 16, sixteen
      // zero bytes are encrypted first with the update flag set and the result is dropped, which
      // moves the context's stream to the place the vector describes.
      if (offset) {
        Bytes skip(offset), sink(offset);
        ASSERT_EQ(Vqx2EncryptRc4(session(), 0, ctx, 1, u16(offset), skip.data(), sink.data(), nullptr), 0u);
      }
      // Without the update flag the key stream stays where it is.
      Bytes once(pt.size()), twice(pt.size());
      ASSERT_EQ(Vqx2EncryptRc4(session(), 0, ctx, 0, u16(pt.size()), pt.data(), once.data(), nullptr), 0u);
      // The same input must give the same output again, which proves that the previous call did
      // not advance the stream.
      ASSERT_EQ(Vqx2EncryptRc4(session(), 0, ctx, 1, u16(pt.size()), pt.data(), twice.data(), nullptr), 0u);
      EXPECT_EQ(to_hex(once), to_hex(ct)) << file << " offset " << offset;
      EXPECT_EQ(to_hex(twice), to_hex(ct)) << file << " offset " << offset;
      EXPECT_EQ(Vqx2FreeContext3(session(), ctx), 0u);
    }
  }
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);
  // This context was allocated but no key was set up in it, so there is no key stream to use.
  Bytes b(4);
  EXPECT_EQ(Vqx2EncryptRc4(session(), 0, ctx, 1, 4, b.data(), b.data(), nullptr), kNotInitialized);
}

}  // namespace

namespace {

// Len counts bits, so 24 means three bytes. Resizing also turns an entry of length 0 into an empty
// message, whatever filler the Msg field has.
Bytes message(const std::map<std::string, std::string>& e) {
  Bytes m = hx(e, "Msg");
  m.resize(num(e, "Len") / 8);
  return m;
}

TEST_F(SimSym, HashesMatchTheNistVectorsInOneCallAndInParts) {
  struct File {
    const char* path;
    int32_t type;
  };
  const File files[] = {{"SHA1/SHA1ShortMsg", SHA1_TYPE},        {"SHA2/SHA224ShortMsg", SHA224_TYPE},
                        {"SHA2/SHA256ShortMsg", SHA256_TYPE},    {"SHA2/SHA384ShortMsg", SHA384_TYPE},
                        {"SHA2/SHA512ShortMsg", SHA512_TYPE},    {"SHA3/SHA3_224ShortMsg", SHA3_224_TYPE},
                        {"SHA3/SHA3_256ShortMsg", SHA3_256_TYPE}, {"SHA3/SHA3_384ShortMsg", SHA3_384_TYPE},
                        {"SHA3/SHA3_512ShortMsg", SHA3_512_TYPE}};
  // One context serves all hash types in turn, so a finish has to leave it ready for a start with
  // another type.
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);
  for (const File& f : files) {
    const std::string file = kVectors + "/hashes/" + f.path + ".rsp";
    const auto all = read_entries(file, "MD");
    // The fixed index 17 below needs at least 18 entries; the higher bound also catches a file
    // that was read only in part.
    ASSERT_GT(all.size(), 40u) << file;
    for (size_t i : {size_t{0}, size_t{1}, size_t{17}, all.size() - 1}) {
      const auto& e = all[i];
      const Bytes m = message(e), md = hx(e, "MD");
      Bytes out(64);
      ASSERT_EQ(Vqx2Hash(session(), 0, f.type, u16(m.size()), ptr(m), out.data(), nullptr), 0u) << file;
      EXPECT_EQ(to_hex(out.data(), md.size()), to_hex(md)) << file << " #" << i;
      // In three parts: start with the first byte, an update, the rest at the finish.
      const size_t a = std::min<size_t>(1, m.size()), b = m.size() / 2;
      // For ten bytes a is 1 and b is 5, so the parts are 1, 4 and 5 bytes long. For one byte a is
      // 1 and b is 0, and the update and the finish are empty. Taking the larger of a and b as the
      // start of the last part keeps the first byte from being hashed twice.
      Bytes parts(64);
      ASSERT_EQ(Vqx2HashStart(session(), 0, ctx, f.type, u16(a), ptr(m), nullptr), 0u);
      ASSERT_EQ(Vqx2HashUpdate(session(), 0, ctx, f.type, u16(b > a ? b - a : 0), ptr(m) + a, nullptr), 0u);
      ASSERT_EQ(Vqx2HashFinish(session(), 0, ctx, f.type, u16(m.size() - std::max(a, b)), ptr(m) + std::max(a, b),
                               parts.data(), nullptr), 0u);
      EXPECT_EQ(to_hex(parts.data(), md.size()), to_hex(md)) << file << " #" << i << " in parts";
      // The selection goes by the numeric order of the type constants, so the value of a type
      // added to the table decides whether it also runs here. The length n goes in as the capacity
      // of 64 and comes back as the digest length.
      if (f.type >= SHA3_256_TYPE) {
        Bytes s3(64);
        uint16_t n = static_cast<uint16_t>(s3.size());
        ASSERT_EQ(Vqx2SHA3(session(), 0, f.type, u16(m.size()), ptr(m), &n, s3.data(), nullptr), 0u);
        EXPECT_EQ(n, md.size());
        EXPECT_EQ(to_hex(s3.data(), md.size()), to_hex(md)) << file << " #" << i << " through 277";
      }
    }
  }
  // A finish without a start, and an update of another hash type, are refused.
  Bytes out(64);
  // The context was last used by a completed hash, so this also shows that a finish ends the
  // running hash and cannot be repeated.
  EXPECT_EQ(Vqx2HashFinish(session(), 0, ctx, SHA256_TYPE, 0, nullptr, out.data(), nullptr), kNotInitialized);
  ASSERT_EQ(Vqx2HashStart(session(), 0, ctx, SHA256_TYPE, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(Vqx2HashUpdate(session(), 0, ctx, SHA1_TYPE, 1, out.data(), nullptr), kNotInitialized);
}

TEST_F(SimSym, ShakeGivesTheRequestedLength) {
  for (auto [name, type] : {std::pair{"SHAKE128", SHAKE_128_TYPE}, std::pair{"SHAKE256", SHAKE_256_TYPE}}) {
    const std::string file = kVectors + "/hashes/SHAKE/" + name + "VariableOut.rsp";
    const auto all = read_entries(file, "Output");
    ASSERT_GT(all.size(), 10u) << file;
    for (size_t i : {size_t{0}, all.size() / 2, all.size() - 1}) {
      const auto& e = all[i];
      const Bytes m = hx(e, "Msg"), want = hx(e, "Output");
      // Outputlen counts bits, so 128 asks for 16 bytes. Unlike for the fixed-size digests, n
      // states here how much output is wanted.
      uint16_t n = static_cast<uint16_t>(num(e, "Outputlen") / 8);
      Bytes out(n);
      ASSERT_EQ(Vqx2SHA3(session(), 0, type, u16(m.size()), ptr(m), &n, out.data(), nullptr), 0u);
      EXPECT_EQ(to_hex(out), to_hex(want)) << file << " #" << i;
    }
  }
}

TEST_F(SimSym, HmacMatchesTheRfcVectorsInOneCallInPartsAndVerified) {
  struct File {
    const char* name;
    int32_t type;
  };
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);
  for (const File& f : {File{"sha224", SHA224_TYPE}, File{"sha256", SHA256_TYPE}, File{"sha384", SHA384_TYPE},
                        File{"sha512", SHA512_TYPE}}) {
    const std::string file = kVectors + "/HMAC/rfc-4231-" + f.name + ".txt";
    const auto all = read_entries(file, "MD");
    ASSERT_GE(all.size(), 6u) << file;
    const uint32_t size = vorlin_digest_size(f.type);
    for (const auto& e : all) {
      const Bytes k = hx(e, "Key"), m = hx(e, "Msg"), md = hx(e, "MD");
      const uint64_t h = key(KEY_TYPE_GENERIC_SECRET, k);
      Bytes mac(size);
      ASSERT_EQ(Vqx2Hmac(session(), 0, f.type, h, u16(m.size()), m.data(), mac.data(), nullptr, nullptr), 0u);
      // The vector may list a shortened MAC, so only as many leading bytes as it has are compared
      // with the full-length result.
      EXPECT_EQ(to_hex(mac.data(), md.size()), to_hex(md)) << file;
      Bytes parts(size);
      // The first part is always three bytes, so each message must have at least three; otherwise
      // m.size() - 3 would wrap around. The finish carries no data, which shows that a last part
      // may be empty.
      ASSERT_EQ(Vqx2HmacStart(session(), 0, ctx, h, f.type, 3, m.data(), nullptr), 0u);
      ASSERT_EQ(Vqx2HmacUpdate(session(), 0, ctx, f.type, u16(m.size() - 3), m.data() + 3, nullptr), 0u);
      ASSERT_EQ(Vqx2HmacFinish(session(), 0, ctx, f.type, 0, nullptr, parts.data(), nullptr), 0u);
      EXPECT_EQ(parts, mac) << file;
      EXPECT_EQ(Vqx2MacVerify(session(), 0, 0, f.type, h, m.size(), m.data(), size, mac.data(), nullptr, nullptr), 0u);
      // The context is started again right after the finish above, this time to verify. The whole
      // message goes in with the start and the finish brings only the MAC.
      ASSERT_EQ(Vqx2HmacVerifyStart(session(), 0, ctx, h, f.type, u16(m.size()), m.data(), nullptr), 0u);
      EXPECT_EQ(Vqx2HmacVerifyFinish(session(), 0, ctx, f.type, 0, nullptr, size, mac.data(), nullptr), 0u);
      // The MAC is altered only after the correct one has been used in the checks above. The
      // one-call and the context route must both notice the single changed bit.
      mac[0] ^= 1;
      EXPECT_EQ(Vqx2MacVerify(session(), 0, 0, f.type, h, m.size(), m.data(), size, mac.data(), nullptr, nullptr),
                kMacMismatch);
      ASSERT_EQ(Vqx2HmacVerifyStart(session(), 0, ctx, h, f.type, u16(m.size()), m.data(), nullptr), 0u);
      EXPECT_EQ(Vqx2HmacVerifyFinish(session(), 0, ctx, f.type, 0, nullptr, size, mac.data(), nullptr), kMacMismatch);
    }
  }
}

TEST_F(SimSym, CmacMatchesTheNistVectorsAndKeyRightsAreEnforced) {
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);
  for (const char* bits : {"128", "192", "256"}) {
    const std::string file = kVectors + "/CMAC/nist-800-38b-aes" + bits + ".txt";
    const auto all = read_entries(file, "OUTPUT");
    ASSERT_EQ(all.size(), 4u) << file;
    for (const auto& e : all) {
      const Bytes k = hx(e, "KEY"), m = hx(e, "MESSAGE"), want = hx(e, "OUTPUT");
      const uint64_t h = key(KEY_TYPE_AES, k);
      Bytes mac(16);
      // Compared with the HMAC calls above, the 1 selects the CMAC, and the hash type that follows
      // has no meaning for it and is 0.
      ASSERT_EQ(Vqx2Mac(session(), 0, 1, 0, h, m.size(), ptr(m), mac.data(), nullptr, nullptr), 0u);
      EXPECT_EQ(to_hex(mac), to_hex(want)) << file;
      // Only the first 12 of the 16 bytes are presented: a shortened MAC is accepted when its
      // bytes match.
      EXPECT_EQ(Vqx2MacVerify(session(), 0, 1, 0, h, m.size(), ptr(m), 12, mac.data(), nullptr, nullptr), 0u);
      // The same request structure is carried through init, update and final. Context, key and
      // session stay set, and only the data and MAC fields change between the calls.
      aes_cmac_request q{ctx, h, session(), 0, nullptr, nullptr, 0};
      ASSERT_EQ(Vqx2AesCmacInit(&q), 0u);
      q.data = ptr(m);
      q.data_len = static_cast<uint32_t>(m.size() / 2);
      ASSERT_EQ(Vqx2AesCmacUpdate(&q), 0u);
      Bytes parts(16);
      // The rest starts where the update stopped and takes the odd byte if there is one. For the
      // empty message both parts are empty.
      q.data = ptr(m) + m.size() / 2;
      q.data_len = static_cast<uint32_t>(m.size() - m.size() / 2);
      q.mac = parts.data();
      q.mac_len = 16;
      ASSERT_EQ(Vqx2AesCmacFinal(&q), 0u);
      EXPECT_EQ(parts, mac) << file;
      aes_cmac_request v{ctx, h, session(), static_cast<uint32_t>(m.size()), ptr(m), nullptr, 0};
      ASSERT_EQ(Vqx2AesCmacVerifyInit(&v), 0u);
      // The message already went in with the init call. Unless the length is cleared, the final
      // call would present it a second time.
      v.data_len = 0;
      v.mac = mac.data();
      v.mac_len = 16;
      EXPECT_EQ(Vqx2AesCmacVerifyFinal(&v), 0u);
      mac[15] ^= 1;
      EXPECT_EQ(Vqx2MacVerify(session(), 0, 1, 0, h, m.size(), ptr(m), 16, mac.data(), nullptr, nullptr), kMacMismatch);
    }
  }
  // Rights: a key without sign may not make a MAC; the key checks say so without data.
  const uint64_t enc_only = key(KEY_TYPE_AES, Bytes(16, 7), {rec(OBJ_ATTR_ENCRYPT, "1"), rec(OBJ_ATTR_SIGN, "0"),
                                                             rec(OBJ_ATTR_VERIFY, "0"), rec(OBJ_ATTR_DECRYPT, "0")});
  Bytes mac(16), data(16);
  EXPECT_EQ(Vqx2Mac(session(), 0, 1, 0, enc_only, data.size(), data.data(), mac.data(), nullptr, nullptr), kNotPermitted);
  // With no data and no MAC buffer the call asks only whether the key may be used, and it must
  // give the same refusal as the real request.
  EXPECT_EQ(Vqx2Mac(session(), 0, 1, 0, enc_only, 0, nullptr, nullptr, nullptr, nullptr), kNotPermitted);
  EXPECT_EQ(Vqx2MacVerify(session(), 0, 1, 0, enc_only, 0, nullptr, 0, nullptr, nullptr, nullptr), kNotPermitted);
  Bytes out(16);
  EXPECT_EQ(Vqx2DecryptAesECB(session(), 0, 16, data.data(), out.data(), enc_only, nullptr, nullptr), kNotPermitted);
  // Encryption with this key works, so the refusals above come from its missing rights and not
  // from a key that is unusable altogether.
  EXPECT_EQ(Vqx2EncryptAesECB(session(), 0, 16, data.data(), out.data(), enc_only, nullptr, nullptr), 0u);
  const uint64_t signer = key(KEY_TYPE_AES, Bytes(16, 8));
  // The key check of a usable key is answered with the key sanity code.
  EXPECT_EQ(Vqx2Mac(session(), 0, 1, 0, signer, 0, nullptr, nullptr, nullptr, nullptr), 0x123u);
  // A Triple-DES key is no AES key.
  const uint64_t des = key(KEY_TYPE_DES3, Bytes(24, 0x01));
  EXPECT_EQ(Vqx2EncryptAesECB(session(), 0, 16, data.data(), out.data(), des, nullptr, nullptr), 0x118u);
}

TEST_F(SimSym, RandomBytesAndFipsRandomInChunks) {
  Bytes a(64), b(64);
  ASSERT_EQ(Vqx2Random(session(), 0, 64, a.data(), nullptr), 0u);
  ASSERT_EQ(Vqx2Random(session(), 0, 64, b.data(), nullptr), 0u);
  // Two honest draws of 64 bytes are equal with a probability of 2 to the power of -512, so this
  // comparison does not fail by chance.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(64));

  // Clears what the fixture and the earlier draws left in the trace, so that the lengths collected
  // below belong to the next call alone.
  node_->control({{"cmd", "clear_trace"}, {"node", 0}});
  Bytes r(20000);
  ASSERT_EQ(Vqx2GenerateFipsRandom(session(), r.data(), static_cast<uint32_t>(r.size())), 0u);
  const json t = node_->control({{"cmd", "trace"}, {"node", 0}});
  std::vector<uint32_t> lengths;
  for (const auto& e : t["trace"]) {
    // Picks the random-number requests out of the trace; their param2 holds the requested length.
    // The 20000 bytes must appear as 8000, 8000 and 4000, in that order.
    if (e.value("command_type", 0) == 2 && e.value("opcode", 0) == 5) lengths.push_back(e.value("param2", 0u));
  }
  EXPECT_EQ(lengths, (std::vector<uint32_t>{8000, 8000, 4000}));
  // The last chunk has to land at offset 16000. Had it been written elsewhere, this part of the
  // zero-filled buffer would still be zero.
  EXPECT_NE(Bytes(r.begin() + 16000, r.end()), Bytes(4000));

  // The third chunk refused: nothing of the earlier ones is left.
  node_->control({{"cmd", "fault"}, {"node", 0}, {"opcode", 5}, {"action", "status"}, {"status", 0xAC},
                  {"skip", 2}, {"count", 1}});
  // The fault skips two requests and hits one, so the chunks at 0 and 8000 succeed and the one at
  // 16000 fails. Its status must reach the caller unchanged.
  EXPECT_EQ(Vqx2GenerateFipsRandom(session(), r.data(), static_cast<uint32_t>(r.size())), 0xACu);
  // The buffer was full of random bytes from the successful call before, so zeros here mean that
  // the failing call actively wiped the chunks it had already delivered.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 16000), Bytes(16000));
  EXPECT_EQ(Vqx2GenerateFipsRandom(session(), nullptr, 10), ERR_INVALID_ARGUMENTS);
}

TEST_F(SimSym, DrbgInitialisesReseedsAndGenerates) {
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);
  Bytes out(64), again(64);
  // The request structures in this test are filled by position, so a change in the order of their
  // fields would silently give the values another meaning.
  drbg_generate_request g{ctx, nullptr, nullptr, out.data(), session(), 0, 64, 0, 0};
  EXPECT_EQ(Vqx2DrbgGenerate(&g), kNotInitialized);
  const Bytes pers = {'s', 'i', 'm'}, extra(32, 9);
  drbg_init_request i{ctx, 1000, pers.data(), nullptr, extra.data(), session(), 5, 3, 32, 0, 0};
  ASSERT_EQ(Vqx2DrbgInit(&i), 0u);
  ASSERT_EQ(Vqx2DrbgGenerate(&g), 0u);
  // The second output goes to its own buffer, which leaves the first one in place for the
  // comparison.
  g.output = again.data();
  const Bytes add = {1, 2, 3, 4};
  g.additional_input = add.data();
  g.additional_input_len = 4;
  ASSERT_EQ(Vqx2DrbgGenerate(&g), 0u);
  EXPECT_NE(out, again);
  EXPECT_NE(out, Bytes(64));
  drbg_reseed_request rs{ctx, add.data(), nullptr, nullptr, session(), 4, 0, 0, 0};
  ASSERT_EQ(Vqx2DrbgReseed(&rs), 0u);
  // The request is the one used before the reseed; the context stays usable without a new
  // initialisation.
  ASSERT_EQ(Vqx2DrbgGenerate(&g), 0u);
  // The client's own checks.
  i.context = 12;
  EXPECT_EQ(Vqx2DrbgInit(&i), ERR_ILLEGAL_CONTEXT_HANDLE);
  // The good handle is put back first, so the next refusal can only come from the interval, which
  // is one above 2 to the power of 48.
  i.context = ctx;
  i.reseed_interval = (1ull << 48) + 1;
  EXPECT_EQ(Vqx2DrbgInit(&i), ERR_ARGUMENTS_BAD);
}

}  // namespace

namespace {

// AES-GCM on the host (the oracle): ciphertext and 16-byte tag, or plaintext ("" when the tag fails).
Bytes host_gcm(bool encrypt, const Bytes& k, const Bytes& iv, const Bytes& aad, const Bytes& in, Bytes& tag) {
  // Any key length other than 16 or 24 is treated as AES-256, so the caller must then supply 32
  // bytes.
  const EVP_CIPHER* c = k.size() == 16 ? EVP_aes_128_gcm() : k.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  // The order matters in OpenSSL: first the cipher, then the IV length, and only then the key and
  // IV, because the IV is read with the length in force at that moment.
  EVP_CipherInit_ex(x, c, nullptr, nullptr, nullptr, encrypt);
  EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_CipherInit_ex(x, nullptr, nullptr, k.data(), iv.data(), encrypt);
  if (!aad.empty()) EVP_CipherUpdate(x, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  // The call for the additional data sets n to that data's length. Without the reset, an empty
  // input would make the final call write at a wrong offset.
  n = 0;
  if (!in.empty()) EVP_CipherUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
  // When decrypting, the expected tag must be set before the final call, since that call does the
  // comparison and reports a mismatch.
  if (!encrypt) EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data());
  const bool ok = EVP_CipherFinal_ex(x, out.data() + n, &m) == 1;
  // The tag argument works both ways: it is overwritten when encrypting and read when decrypting.
  if (encrypt) {
    tag.assign(16, 0);
    EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  }
  EVP_CIPHER_CTX_free(x);
  out.resize(in.size());
  // An empty input gives an empty result whether the tag is right or wrong, so a caller can
  // recognise a failure only with non-empty data.
  return ok ? out : Bytes{};
}

TEST_F(SimSym, StreamedGcmEqualsOneCallGcmAtEverySplit) {
  const Bytes k(32, 0x21), aad = {'a', 'a', 'd', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes pt(200);
  // Since 7 is odd, the 200 bytes are all different, and a part written to the wrong place or
  // taken twice shows up in the comparison.
  for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<uint8_t>(i * 7);
  const uint64_t h = key(KEY_TYPE_AES, k);
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);
  // Splits: start / updates / end lengths (start and updates whole blocks).
  const std::vector<std::vector<size_t>> splits = {{0, 200}, {16, 184}, {32, 48, 120}, {192, 8}, {0, 0, 200}, {48, 16, 16, 120}};
  // The first length goes with the init call, the last with the final call and those between with
  // updates. So {32, 48, 120} is one update of 48 bytes, and {0, 200} has no update at all.
  for (const auto& split : splits) {
    Bytes iv(16, 0), tag(16), out(pt.size());
    for (size_t i = 0; i < 12; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    gcm_iv_aad_tag blk{iv.data(), 12, aad.data(), u16(aad.size()), tag.data(), 16};
    gcm_stream_request q{};
    q.session = session();
    q.key = h;
    q.context = ctx;
    q.external_iv = 1;
    q.block = &blk;
    size_t at = 0;
    for (size_t part = 0; part < split.size(); ++part) {
      q.input = pt.data() + at;
      q.input_len = u16(split[part]);
      q.output = out.data() + at;
      if (part == 0) {
        ASSERT_EQ(Vqx2EncryptAesGcmInit(&q), 0u);
        // The block with IV, additional data and tag buffer goes with the init and final calls
        // only. It is attached again before the final call, which writes the tag through it.
        q.block = nullptr;
      } else if (part + 1 < split.size()) {
        ASSERT_EQ(Vqx2EncryptAesGcmUpdate(&q), 0u);
      } else {
        q.block = &blk;
        ASSERT_EQ(Vqx2EncryptAesGcmFinal(&q), 0u);
      }
      at += split[part];
    }
    // Guards the table of splits: a row that does not add up to 200 would leave part of the
    // message unprocessed.
    ASSERT_EQ(at, pt.size());
    // The streamed result is compared with the node's one-call encryption and with OpenSSL on the
    // host, so an error shared by both node paths would still be found.
    Bytes one(pt.size()), one_tag(16), one_iv(iv.begin(), iv.begin() + 12);
    uint64_t cap = one.size();
    ASSERT_EQ(Vqx2EncryptAesGcmWithExternalIV(session(), 0, one_iv.data(), 12, 1, h, u16(aad.size()), aad.data(),
                                              u16(pt.size()), pt.data(), one.data(), &cap, one_tag.data(), nullptr), 0u);
    EXPECT_EQ(out, one);
    EXPECT_EQ(tag, one_tag);
    Bytes host_tag;
    EXPECT_EQ(host_gcm(true, k, Bytes(iv.begin(), iv.begin() + 12), aad, pt, host_tag), out);
    EXPECT_EQ(host_tag, tag);
  }
  // python3-cryptography's AESGCM agrees with the last stream.
  Bytes iv(12);
  for (size_t i = 0; i < 12; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes tag;
  const Bytes ct = host_gcm(true, k, iv, aad, pt, tag);
  const std::string py = run_command(
      "/usr/bin/python3 -c 'import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
      "print(AESGCM(bytes.fromhex(sys.argv[1])).encrypt(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), "
      "bytes.fromhex(sys.argv[4])).hex())' " + to_hex(k) + " " + to_hex(iv) + " " + to_hex(pt) + " " + to_hex(aad));
  Bytes joined = ct;
  joined.insert(joined.end(), tag.begin(), tag.end());
  // The library returns ciphertext and tag as one string, 200 + 16 bytes or 432 hex digits.
  // Cutting the output to that length removes the newline that print adds.
  EXPECT_EQ(py.substr(0, 2 * joined.size()), to_hex(joined));

  // An HSM-drawn IV comes back at the start.
  Bytes iv2(16), tag2(16), out2(32);
  // The request built around this block leaves external_iv at 0, which is what makes the node draw
  // the IV and write it into iv2.
  gcm_iv_aad_tag blk{iv2.data(), 12, nullptr, 0, tag2.data(), 16};
  gcm_stream_request q{};
  q.session = session();
  q.key = h;
  q.context = ctx;
  q.block = &blk;
  q.input = pt.data();
  q.input_len = 32;
  q.output = out2.data();
  ASSERT_EQ(Vqx2EncryptAesGcmInit(&q), 0u);
  EXPECT_NE(Bytes(iv2.begin(), iv2.begin() + 12), Bytes(12));
  // All the data went in with the init call, so the final call has no input and only produces the
  // tag.
  q.input_len = 0;
  ASSERT_EQ(Vqx2EncryptAesGcmFinal(&q), 0u);
  Bytes t2 = tag2;
  EXPECT_EQ(host_gcm(false, k, Bytes(iv2.begin(), iv2.begin() + 12), {}, out2, t2), Bytes(pt.begin(), pt.begin() + 32));
}

TEST_F(SimSym, StreamedGcmDecryptionChecksTheTagAndReencrypts) {
  const Bytes k(16, 0x31), k2(32, 0x32), aad = {9, 8, 7}, raad = {'r', 'e'};
  Bytes pt(150);
  for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<uint8_t>(i);
  const Bytes iv(12, 0x44);
  Bytes tag;
  // The ciphertext is made on the host, so the node has to open a message it did not produce
  // itself.
  const Bytes ct = host_gcm(true, k, iv, aad, pt, tag);
  const uint64_t h = key(KEY_TYPE_AES, k), h2 = key(KEY_TYPE_AES, k2);
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);

  for (bool wrong : {false, true}) {
    Bytes ivb = iv, t = tag;
    // The second round differs from the first only in the last bit of the tag.
    if (wrong) t[15] ^= 1;
    gcm_iv_aad_tag blk{ivb.data(), 12, aad.data(), u16(aad.size()), t.data(), 16};
    Bytes out(ct.size());
    gcm_stream_request q{};
    q.session = session();
    q.key = h;
    q.context = ctx;
    q.block = &blk;
    q.input = ct.data();
    q.input_len = 64;
    q.output = out.data();
    ASSERT_EQ(Vqx2DecryptAesGcmInit(&q), 0u);
    // The 150 bytes go in as 64, 64 and 22. Only the final call gets the block with the tag again.
    q.block = nullptr;
    q.input = ct.data() + 64;
    q.input_len = 64;
    q.output = out.data() + 64;
    ASSERT_EQ(Vqx2DecryptAesGcmUpdate(&q), 0u);
    uint8_t ra[16], rb[16];
    uint32_t ral = 16, rbl = 16;
    q.block = &blk;
    q.input = ct.data() + 128;
    q.input_len = u16(ct.size() - 128);
    q.output = out.data() + 128;
    q.result_a = ra;
    q.result_a_len = &ral;
    q.result_b = rb;
    q.result_b_len = &rbl;
    const uint32_t rc = Vqx2DecryptAesGcmFinal(&q);
    if (wrong) {
      EXPECT_EQ(rc, kTagMismatch);
      // This covers the 22 bytes of the last part only; nothing is asserted about the 128 bytes
      // handled by the earlier calls.
      EXPECT_EQ(Bytes(out.begin() + 128, out.end()), Bytes(ct.size() - 128)) << "the last part is withheld";
    } else {
      ASSERT_EQ(rc, 0u);
      EXPECT_EQ(out, pt);
    }
  }

  // Re-encrypted under AES-GCM with the destination key: opened on the host.
  Bytes dst_iv(16), out(ct.size()), dst_tag(16);
  // The length word states the room for this part's output and is set again before the second
  // part. The first part is 96 bytes, six whole blocks, and the second has the remaining 54.
  uint16_t len = 96;
  decrypt_encrypt_request d{};
  d.src_type = 2;
  d.src_mode = VORLIN_GCM;
  d.src_iv = iv.data();
  d.src_iv_len = 12;
  d.src_aad = aad.data();
  d.src_aad_len = u16(aad.size());
  d.src_key = h;
  d.streaming = 1;
  d.stage = 0x1000;
  d.context = ctx;
  d.dst_type = 2;
  d.dst_mode = VORLIN_GCM;
  // No length is set for the destination IV, and the buffer is read back after both parts. Its
  // first 12 bytes are the IV with which the host opens the result.
  d.dst_iv = dst_iv.data();
  d.dst_aad = raad.data();
  d.dst_aad_len = u16(raad.size());
  d.reenc_key = h2;
  d.session = session();
  d.input = ct.data();
  d.input_len = 96;
  d.output = out.data();
  d.output_len = &len;
  ASSERT_EQ(Vqx2DecryptAndEncrypt(&d), 0u);
  d.stage = 0x3000;
  // IVs and additional data belong to the first part. They are cleared so that the second carries
  // only the rest of the data, the source tag to check and the room for the new tag.
  d.src_iv = nullptr;
  d.src_iv_len = 0;
  d.src_aad = nullptr;
  d.src_aad_len = 0;
  d.dst_aad = nullptr;
  d.dst_aad_len = 0;
  d.dst_iv = nullptr;
  d.src_tag = tag.data();
  d.src_tag_len = 16;
  d.dst_tag_out = dst_tag.data();
  uint8_t ra[8], rb[8];
  uint32_t ral = 8, rbl = 8;
  d.result_a = ra;
  d.result_a_len = &ral;
  d.result_b = rb;
  d.result_b_len = &rbl;
  d.input = ct.data() + 96;
  d.input_len = u16(ct.size() - 96);
  d.output = out.data() + 96;
  len = d.input_len;
  ASSERT_EQ(Vqx2DecryptAndEncrypt(&d), 0u);
  Bytes t = dst_tag;
  // Both parts were written one after the other into the same buffer, so opening it as a single
  // message proves that they form one continuous GCM stream under the second key.
  EXPECT_EQ(host_gcm(false, k2, Bytes(dst_iv.begin(), dst_iv.begin() + 12), raad, out, t), pt);
}

TEST_F(SimSym, CbcCiphertextIsReencryptedUnderGcmInOneCall) {
  const Bytes k1(16, 0x51), k2(24, 0x52), cbc_iv(16, 0x07), daad = {'x'};
  Bytes pt(64, 0x61);
  const uint64_t h1 = key(KEY_TYPE_AES, k1), h2 = key(KEY_TYPE_AES, k2);
  Bytes ct(64);
  ASSERT_EQ(Vqx2EncryptAes(session(), 0, 64, pt.data(), ct.data(), cbc_iv.data(), h1, nullptr), 0u);
  Bytes iv(12), out(64), tag(16);
  uint16_t cap = 64;
  // The fields not set below stay zero, including the streaming flag, so the whole conversion
  // happens in this one call. The destination key goes into dst_key here, not into reenc_key as in
  // the streamed request.
  decrypt_encrypt_request d{};
  d.src_type = 2;
  d.src_mode = VORLIN_CBC;
  d.src_iv = cbc_iv.data();
  d.src_iv_len = 16;
  d.src_key = h1;
  d.dst_type = 2;
  d.dst_mode = VORLIN_GCM;
  d.dst_iv = iv.data();
  d.dst_iv_len = 12;
  d.dst_aad = daad.data();
  d.dst_aad_len = 1;
  d.dst_tag = tag.data();
  d.dst_tag_len = 16;
  d.dst_key = h2;
  d.session = session();
  d.input = ct.data();
  d.input_len = 64;
  d.output = out.data();
  d.output_len = &cap;
  ASSERT_EQ(Vqx2DecryptAndEncrypt(&d), 0u);
  EXPECT_EQ(cap, 64u);
  Bytes t = tag;
  EXPECT_EQ(host_gcm(false, k2, iv, daad, out, t), pt);

  // To Triple-DES ECB: the output length is the length word, the output decrypts on the host side
  // through the node again.
  const Bytes k3(24, 0x13);
  const uint64_t h3 = key(KEY_TYPE_DES3, k3);
  decrypt_encrypt_request e{};
  e.src_type = 2;
  e.src_mode = VORLIN_CBC;
  e.src_iv = cbc_iv.data();
  e.src_iv_len = 16;
  e.src_key = h1;
  // Type 1 goes with the Triple-DES key and type 2 with the AES keys. ECB needs neither IV nor
  // tag, so those destination fields stay empty.
  e.dst_type = 1;
  e.dst_mode = VORLIN_ECB;
  e.dst_key = h3;
  e.session = session();
  e.input = ct.data();
  e.input_len = 64;
  Bytes des(64);
  uint16_t dcap = 64;
  e.output = des.data();
  e.output_len = &dcap;
  ASSERT_EQ(Vqx2DecryptAndEncrypt(&e), 0u);
  EXPECT_EQ(dcap, 64u);
  Bytes back(64);
  ASSERT_EQ(Vqx2Decrypt3DesECB(session(), 0, 64, des.data(), back.data(), h3, nullptr, nullptr), 0u);
  EXPECT_EQ(back, pt);
  // A source ciphertext under a wrong key does not decrypt to the same bytes, and a refused
  // source tag is reported.
  Bytes gtag;
  const Bytes gct = host_gcm(true, k1, Bytes(12, 1), {}, pt, gtag);
  // Only the source tag is wrong. Key, IV and ciphertext fit together, so the expected code must
  // come from checking the source before its data is re-encrypted.
  gtag[0] ^= 1;
  decrypt_encrypt_request g{};
  g.src_type = 2;
  g.src_mode = VORLIN_GCM;
  Bytes giv(12, 1);
  g.src_iv = giv.data();
  g.src_iv_len = 12;
  g.src_tag = gtag.data();
  g.src_tag_len = 16;
  g.src_key = h1;
  g.dst_type = 2;
  g.dst_mode = VORLIN_ECB;
  g.dst_key = h2;
  g.session = session();
  g.input = gct.data();
  g.input_len = 64;
  Bytes gout(64);
  uint16_t gcap = 64;
  g.output = gout.data();
  g.output_len = &gcap;
  EXPECT_EQ(Vqx2DecryptAndEncrypt(&g), kTagMismatch);
}

}  // namespace

namespace {

TEST_F(SimSym, PremasterSecretIsKeptInItsContext) {
  uint64_t ctx = 0;
  ASSERT_EQ(Vqx2AllocContext3(session(), &ctx), 0u);
  Bytes a(48), b(48);
  ASSERT_EQ(Vqx2GeneratePremasterSecret(session(), ctx, 3, 3, a.data()), 0u);
  // The second secret uses the same context and differs from the first request only in the second
  // version byte.
  ASSERT_EQ(Vqx2GeneratePremasterSecret(session(), ctx, 3, 1, b.data()), 0u);
  EXPECT_EQ(a[0], 3);
  EXPECT_EQ(a[1], 3);
  EXPECT_EQ(b[1], 1);
  // The comparison leaves out the two version bytes, which differ anyway, and so looks at the 46
  // generated bytes alone.
  EXPECT_NE(Bytes(a.begin() + 2, a.end()), Bytes(b.begin() + 2, b.end()));
  // Adding 16 keeps the handle aligned, so the refusal concerns a context that was not allocated
  // and not a malformed number.
  EXPECT_EQ(Vqx2GeneratePremasterSecret(session(), ctx + 16, 3, 3, a.data()), kInvalidInput);
  EXPECT_EQ(Vqx2GeneratePremasterSecret(officer().session, ctx, 3, 3, a.data()), kInvalidInput);
}

}  // namespace
