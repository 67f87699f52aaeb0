// Keys across the simulated HSM's boundary through the client API: keys of known value imported
// and exported, the NIST key-wrap vectors through the host-buffer request, AES-GCM and RSA wraps
// opened on the host, the SP800-108 vectors through a derivation, public-key export, and the codes
// of refused wraps.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "sim_cluster_fixture.h"
#include "vector_files.h"

namespace {

using namespace vorlin::simtest;
namespace ss = vorlin::simsend;

// Codes expected from refused requests. The tests compare for the exact value, so a request
// refused for a different reason also fails the test.
constexpr uint32_t kInvalidInput = 0x81;
constexpr uint32_t kKeyUnextractable = 0x11E;
constexpr uint32_t kWrappingKeyInvalid = 0x11D;
constexpr uint32_t kUnwrappingKeyInvalid = 0x11B;
constexpr uint32_t kInvalidMechanism = 0x11F;
constexpr size_t kPerSection = 3;  // vectors taken from each section of a vector file

// One node is enough here: the tests look at key values and result codes, and the trace check asks
// for node 0 alone.
class SimWrap : public SimCluster {
 protected:
  size_t node_count() const override { return 1; }
};

// Imports random values of several key types and exports them again, so each value crosses the
// boundary in both directions. The length and, for AES, the KCV are read as attributes and
// compared with figures worked out on the host.
TEST_F(SimWrap, KnownKeysComeBackAsImported) {
  struct Row {
    uint32_t type;
    size_t len;
  };
  // The DES3 value is plain random bytes with no parity adjustment, so the comparison below also
  // demands that its parity bits come back unchanged.
  for (const Row& r : {Row{KEY_TYPE_AES, 16}, Row{KEY_TYPE_AES, 32}, Row{KEY_TYPE_GENERIC_SECRET, 48},
                       Row{KEY_TYPE_DES3, 24}}) {
    Bytes value(r.len);
    RAND_bytes(value.data(), static_cast<int>(value.size()));
    uint64_t h = 0;
    ASSERT_EQ(import_key(r.type, value, &h), 0u) << r.type;
    EXPECT_EQ(export_key(h), value) << r.type;
    Bytes len;
    ASSERT_EQ(read(h, OBJ_ATTR_VALUE_LEN, &len), 0u);
    // The length attribute is decimal text, not a binary integer: a 32-byte key answers the two
    // characters "32".
    EXPECT_EQ(std::string(len.begin(), len.end()), std::to_string(r.len));
    if (r.type == KEY_TYPE_AES) {
      // The node's KCV is that of the value imported.
      Bytes kcv;
      ASSERT_EQ(read(h, OBJ_ATTR_KCV, &kcv), 0u);
      // The reference KCV is the first three bytes of a zero block encrypted with AES-ECB under
      // the value. A 16-byte key selects aes-128 (16 * 8), and od with tr leaves six hex digits
      // without spaces, the form to_hex is compared in.
      const std::string ref = run_command("head -c 16 /dev/zero | openssl enc -aes-" + std::to_string(r.len * 8) +
                                          "-ecb -nopad -K " + to_hex(value) + " | od -An -tx1 -N3 | tr -d ' \\n'");
      EXPECT_EQ(to_hex(kcv), ref);
    }
  }
  // Nothing of the values reached the node's trace.
  const json trace = node_->control({{"cmd", "trace"}, {"node", 0}});
  // Only entries of the host-buffer wrap opcode that carry data are examined. The data is text,
  // and finding no character other than '0' means the buffer's content was blanked before it was
  // traced.
  for (const auto& e : trace["trace"]) {
    if (e.value("opcode", 0) == QD_NIST_AES_WRAP_UNWRAP2 && e.contains("data")) {
      const std::string d = e["data"].get<std::string>();
      EXPECT_EQ(d.find_first_not_of('0'), std::string::npos) << "host buffer traced";
    }
  }
}

// Runs 16 vector files (four kinds, two key sizes, with and without the inverse cipher) through
// the host-buffer request. AE files are wrapped and compared with C; AD files are unwrapped and
// compared with P.
TEST_F(SimWrap, NistKeyWrapVectorsThroughHostBuffers) {
  const std::string dir = std::string(ORV_VECTORS_DIR) + "/keywrap/kwtestvectors/";
  size_t checked = 0;
  for (const char* kind : {"KW_AE", "KW_AD", "KWP_AE", "KWP_AD"}) {
    for (const char* bits : {"128", "256"}) {
      for (const bool inverse : {false, true}) {
        // Builds names such as KW_AE_128.txt and KWP_AD_256_inv.txt; these must match the file
        // names in the vector directory.
        const std::string name = std::string(kind) + "_" + bits + (inverse ? "_inv" : "") + ".txt";
        // The third character tells the two kinds apart: it is '_' in "KW_AE" and 'P' in "KWP_AE".
        const bool pad = kind[2] == 'P';
        const bool encrypt = std::string(kind).ends_with("AE");
        const uint32_t mech = pad ? VORLIN_MECH_AES_KEY_WRAP_PAD : VORLIN_MECH_AES_KEY_WRAP;
        for (const Section& s : read_vectors(dir + name, kPerSection)) {
          for (const auto& v : s.entries) {
            const Bytes k = from_hex(v.at("K"));
            // P may be absent from an entry, and p is then empty. K and C are required, since at()
            // throws when they are missing.
            const Bytes p = v.contains("P") ? from_hex(v.at("P")) : Bytes{};
            const Bytes c = from_hex(v.at("C"));
            uint64_t h = 0;
            // The host-buffer request works on data rather than on a key object, so the key is
            // given the encrypt and decrypt rights, not wrap and unwrap.
            ASSERT_EQ(import_key(KEY_TYPE_AES, k, &h, {rec(OBJ_ATTR_ENCRYPT, "1"), rec(OBJ_ATTR_DECRYPT, "1")}), 0u)
                << name;
            // The 16 spare bytes cover the growth of a wrap: 8 bytes without padding, and at most
            // 15 with it, as when 1 byte is padded to 8 and becomes 16.
            Bytes out(std::max(p.size(), c.size()) + 16);
            // len goes in as the capacity of out and comes back as the number of bytes produced,
            // so it is set afresh for each vector.
            uint32_t len = static_cast<uint32_t>(out.size());
            if (encrypt) {
              // The 1 after &len asks for wrapping; the unwrapping call below passes 0 in the same
              // place.
              const uint32_t rc = Vqx2AesWrapUnwrapBufferCommon(alice().session, h, p.data(),
                                                                static_cast<uint32_t>(p.size()), 0, out.data(), &len,
                                                                1, mech, 0, nullptr);
              if (inverse) {
                // Wrapping with the inverse cipher is not what the node does.
                EXPECT_TRUE(rc != 0 || Bytes(out.begin(), out.begin() + len) != c) << name << " " << v.at("COUNT");
              } else {
                ASSERT_EQ(rc, 0u) << name << " " << v.at("COUNT");
                EXPECT_EQ(Bytes(out.begin(), out.begin() + len), c) << name << " " << v.at("COUNT");
              }
            } else {
              const uint32_t rc = Vqx2AesWrapUnwrapBufferCommon(alice().session, h, c.data(),
                                                                static_cast<uint32_t>(c.size()), 0, out.data(), &len,
                                                                0, mech, 0, nullptr);
              // For an inverse-cipher vector or one marked FAIL, a refusal and a result other than
              // P are both accepted. The test of rc comes first, so out is compared only after a
              // successful call.
              if (inverse || v.contains("FAIL")) {
                EXPECT_TRUE(rc != 0 || Bytes(out.begin(), out.begin() + len) != p) << name << " " << v.at("COUNT");
              } else {
                ASSERT_EQ(rc, 0u) << name << " " << v.at("COUNT");
                EXPECT_EQ(Bytes(out.begin(), out.begin() + len), p) << name << " " << v.at("COUNT");
              }
            }
            ++checked;
          }
        }
      }
    }
  }
  // Without this floor, empty section lists would let the loops above finish with nothing checked
  // and the test would still pass.
  EXPECT_GE(checked, 100u) << "vector files found";
}

// Imports each vector's KI as a base key, derives a key from it in counter mode and collects the
// handles. The derived values are exported together at the end and compared with KO.
TEST_F(SimWrap, Sp800108CounterVectorsThroughADerivation) {
  struct Prf {
    const char* name;
    uint32_t mechanism;
  };
  const std::vector<Prf> prfs = {{"HMAC_SHA1", 0x221},   {"HMAC_SHA224", 0x256}, {"HMAC_SHA256", 0x251},
                                 {"HMAC_SHA384", 0x261}, {"HMAC_SHA512", 0x271}};
  // derived and expected grow in step, one entry each per derivation, so the same index in both
  // belongs to the same vector.
  std::vector<uint64_t> derived;
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Section& s : read_vectors(std::string(ORV_VECTORS_DIR) + "/KDF/nist-800-108-KBKDF-CTR.txt", 1)) {
    // prf points into prfs, which does not change during the loop. A section whose PRF is not in
    // the table leaves it null and is skipped.
    const Prf* prf = nullptr;
    for (const Prf& p : prfs)
      if (s.header.find(std::string("[PRF=") + p.name + "]") != std::string::npos) prf = &p;
    if (!prf) continue;
    const size_t r = s.header.find("RLEN=");
    // The 5 skips the characters of "RLEN=", and stoul stops at the first character that is not a
    // digit, so any text after the number does no harm.
    const uint32_t rlen = static_cast<uint32_t>(std::stoul(s.header.substr(r + 5)));
    for (const auto& v : s.entries) {
      const uint32_t l_bits = static_cast<uint32_t>(std::stoul(v.at("L")));
      // value_len counts bytes, so only whole-byte lengths can be asked for: an L of 256 becomes
      // 32, while an L of 257 would be skipped.
      if (l_bits % 8 != 0) continue;
      Bytes fixed;
      // The counter's place is given as a byte offset into the fixed data. Offset 0 puts it in
      // front, and the full size puts it behind. With 50 bytes before and 10 after, fixed holds 60
      // bytes and the offset is 50.
      uint32_t offset = 0;
      if (s.header.find("MIDDLE_FIXED") != std::string::npos) {
        fixed = from_hex(v.at("DataBeforeCtrData"));
        // The offset must be taken before the second part is appended; afterwards size() would
        // give the end of the data instead of the counter's place.
        offset = static_cast<uint32_t>(fixed.size());
        const Bytes after = from_hex(v.at("DataAfterCtrData"));
        fixed.insert(fixed.end(), after.begin(), after.end());
      } else {
        fixed = from_hex(v.at("FixedInputData"));
        if (s.header.find("AFTER_FIXED") != std::string::npos) offset = static_cast<uint32_t>(fixed.size());
      }
      uint64_t base = 0;
      ASSERT_EQ(import_key(KEY_TYPE_GENERIC_SECRET, from_hex(v.at("KI")), &base, {rec(OBJ_ATTR_DERIVE, "1")}), 0u);
      DeriveSymKeyArgs args{};
      args.session = alice().session;
      args.base_key = base;
      args.counter_width = rlen;
      args.counter_mode = 0;
      args.prf_mechanism = prf->mechanism;
      // args holds only a pointer to the fixed data, so fixed must stay alive and unchanged until
      // Vqx2DeriveKey returns.
      args.prfEncInfo = fixed.data();
      args.prfEncInfo_len = static_cast<uint32_t>(fixed.size());
      args.counter_offset = offset;
      DerivedKeyAttributes at{};
      at.key_type = KEY_TYPE_GENERIC_SECRET;
      at.value_len = l_bits / 8;
      at.token = 1;
      // The derived key must be extractable, or its value could not be exported for the comparison
      // at the end.
      at.extractable = 1;
      ASSERT_EQ(Vqx2DeriveKey(&args, &at), 0u) << s.header;
      derived.push_back(args.new_key_handle);
      expected.push_back({s.header, v.at("KO")});
    }
  }
  // The exact count matters because sections and vectors can be skipped above: if a wanted
  // combination dropped out, the remaining comparisons alone would not show it.
  ASSERT_EQ(derived.size(), 60u) << "5 PRFs, 3 counter places, 4 counter widths";
  const std::vector<Bytes> values = export_keys(derived);
  ASSERT_EQ(values.size(), derived.size());
  for (size_t i = 0; i < derived.size(); ++i) EXPECT_EQ(to_hex(values[i]), expected[i].second) << expected[i].first;
}

// Wraps a key with AES-GCM on the node, opens the result with an independent implementation on the
// host, then unwraps it on the node and finally tries a damaged tag.
TEST_F(SimWrap, GcmWrapOpensOnTheHostAndUnwrapsBack) {
  Bytes kek(32), value(32), aad = {'a', 'a', 'd'};
  RAND_bytes(kek.data(), 32);
  RAND_bytes(value.data(), 32);
  uint64_t wrapping = 0, target = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, kek, &wrapping, {rec(OBJ_ATTR_WRAP, "1"), rec(OBJ_ATTR_UNWRAP, "1")}), 0u);
  ASSERT_EQ(import_key(KEY_TYPE_AES, value, &target), 0u);
  Bytes iv(12), tag(16), out(256);
  RAND_bytes(iv.data(), 12);
  // p holds pointers to iv, tag and aad, not copies. The wrap stores its tag through p.tag, and
  // both unwraps below read it from the same place.
  key_wrap_params p{};
  p.iv = iv.data();
  p.iv_len = 12;
  p.tag = tag.data();
  p.tag_len = 16;
  p.aad = aad.data();
  p.aad_len = 3;
  uint32_t len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(Vqx2WrapCommonExtended(alice().session, VORLIN_MECH_AES_GCM, wrapping, target, out.data(), &len, &p,
                                   nullptr), 0u);
  // GCM ciphertext is as long as its plaintext, so a 32-byte key gives 32 bytes; the tag is kept
  // apart in p.
  ASSERT_EQ(len, 32u);
  // The Python call expects the tag directly behind the ciphertext, so the two hex strings are
  // joined into one argument. The order is key, IV, ciphertext with tag, AAD.
  const std::string plain = run_command(
      "/usr/bin/python3 -c 'import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; a=sys.argv; "
      "print(AESGCM(bytes.fromhex(a[1])).decrypt(bytes.fromhex(a[2]), bytes.fromhex(a[3]), bytes.fromhex(a[4])).hex())' " +
      to_hex(kek) + " " + to_hex(iv) + " " + to_hex(out.data(), len) + to_hex(tag) + " " + to_hex(aad));
  // The 32 bytes print as 64 hex digits; taking just those drops the newline that print adds.
  EXPECT_EQ(plain.substr(0, 64), to_hex(value));

  // Unwrapped with the same IV, AAD and tag; a flipped tag byte is refused.
  const Bytes tmpl = records({rec(OBJ_ATTR_CLASS, "4"), rec(OBJ_ATTR_KEY_TYPE, "31"), rec(OBJ_ATTR_TOKEN, "1"),
                              rec(OBJ_ATTR_EXTRACTABLE, "1")});
  uint64_t back = 0;
  // The 4 after the template's size is the number of records in tmpl and has to change with it.
  // The extractable record is what allows the export that follows.
  ASSERT_EQ(Vqx2UnwrapWithTemplateCommonExtended(alice().session, 1, VORLIN_MECH_AES_GCM, out.data(), len,
                                                 tmpl.data(), static_cast<uint32_t>(tmpl.size()), 4, wrapping, &back,
                                                 nullptr, nullptr, &p, nullptr), 0u);
  EXPECT_EQ(export_key(back), value);
  // Flipping one bit here is enough to change the next call, because p.tag points at this buffer.
  tag[0] ^= 1;
  EXPECT_EQ(Vqx2UnwrapWithTemplateCommonExtended(alice().session, 1, VORLIN_MECH_AES_GCM, out.data(), len,
                                                 tmpl.data(), static_cast<uint32_t>(tmpl.size()), 4, wrapping, &back,
                                                 nullptr, nullptr, &p, nullptr), kInvalidInput);
}

// Creates a public key on the node from a host key pair's modulus, wraps an AES key under it with
// OAEP and with PKCS#1 v1.5, and has openssl decrypt both with the private key that stayed on the
// host.
TEST_F(SimWrap, RsaWrapsUnderAHostKeyOpenOnTheHost) {
  // A fixed RSA-2048 key pair of the build tree (mgmt_util/tests/make_rsa_test_keys).
  const std::string key_file = std::string(ORV_RSA_TEST_KEYS_DIR) + "/rsa2048-a.pem";
  // openssl prints the modulus as "Modulus=" and hex digits. cut keeps the part behind the equals
  // sign, and the newline is removed before from_hex.
  const std::string modulus = run_command("openssl rsa -in " + key_file + " -noout -modulus | cut -d= -f2");
  const Bytes n = from_hex(modulus.substr(0, modulus.find('\n')));
  ASSERT_EQ(n.size(), 256u);
  // The modulus is the big-endian byte string openssl printed, and the exponent bytes 1, 0, 1 are
  // 65537. The template has six records, the count passed to the create call.
  const Bytes tmpl = records({rec(OBJ_ATTR_CLASS, "2"), rec(OBJ_ATTR_KEY_TYPE, "0"), rec(OBJ_ATTR_TOKEN, "1"),
                              rec(OBJ_ATTR_WRAP, "1"), rec(OBJ_ATTR_MODULUS, n),
                              rec(OBJ_ATTR_PUBLIC_EXPONENT, Bytes{1, 0, 1})});
  uint64_t pub = 0;
  ASSERT_EQ(Vqx2CreateObjectWithTemplateCommon(alice().session, nullptr, 0, static_cast<uint32_t>(tmpl.size()),
                                               tmpl.data(), 6, &pub, nullptr, nullptr, nullptr), 0u);
  Bytes value(32);
  RAND_bytes(value.data(), 32);
  uint64_t target = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, value, &target), 0u);
  for (const uint32_t mech : {VORLIN_MECH_RSA_OAEP, VORLIN_MECH_RSA_PKCS}) {
    Bytes out(512);
    // Reset on each pass, since the call overwrites it with the 256 bytes of the wrapped block,
    // the size of the modulus whatever the key's length.
    uint32_t len = static_cast<uint32_t>(out.size());
    // The common-flags byte names the OAEP hash (PKCS#1 v1.5 ignores it).
    const uint8_t hash = 2;  // SHA1_TYPE
    ASSERT_EQ(Vqx2WrapKey5(alice().session, pub, target, nullptr, mech, hash, 0, out.data(), &len, 1, 0, nullptr), 0u);
    ASSERT_EQ(len, 256u);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl opens it. The second pass replaces the first one's content.
    std::ofstream(dir_.file("wrapped.bin"), std::ios::binary).write(reinterpret_cast<const char*>(out.data()), len);
    // The OAEP digest named here must agree with the hash passed to the wrap, or openssl could not
    // remove the padding.
    const std::string opts = mech == VORLIN_MECH_RSA_OAEP ? " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1"
                                                           : " -pkeyopt rsa_padding_mode:pkcs1";
    // od needs -v: without it repeated lines are shortened to an asterisk and the hex comparison
    // would break.
    const std::string plain = run_command("openssl pkeyutl -decrypt -inkey " + key_file + opts + " -in " +
                                          dir_.file("wrapped.bin") + " | od -An -tx1 -v | tr -d ' \\n'");
    EXPECT_EQ(plain, to_hex(value)) << mech;
  }
  // The public key comes back as the host's SubjectPublicKeyInfo.
  Bytes spki(1024);
  uint32_t spki_len = static_cast<uint32_t>(spki.size());
  ASSERT_EQ(Vqx2ExportPublicKey(alice().session, pub, spki.data(), &spki_len, nullptr), 0u);
  const std::string ref = run_command("openssl pkey -in " + key_file + " -pubout -outform DER | od -An -tx1 -v | tr -d ' \\n'");
  EXPECT_EQ(to_hex(spki.data(), spki_len), ref);
}

// Generates an EC pair and follows its public point through the node's export, the public key's
// attribute, openssl's reading of the exported private key, and a second import of that private
// key.
TEST_F(SimWrap, PrivateKeysTravelAsPkcs8AndEcPublicKeysAsPoints) {
  uint64_t pub = 0, priv = 0;
  const Bytes label = {'e', 'c'};
  ASSERT_EQ(Vqx2ECCGenKeyPair(alice().session, 415, nullptr, 0, label.data(), 2, label.data(), 2, 1, &pub, &priv), 0u);
  Bytes point(256);
  uint32_t point_len = static_cast<uint32_t>(point.size());
  // The handle passed is the private key's. The point it yields must equal the attribute read from
  // the public key object below.
  ASSERT_EQ(Vqx2ExportPublicKey(alice().session, priv, point.data(), &point_len, nullptr), 0u);
  Bytes attr;
  ASSERT_EQ(read(pub, 0x181, &attr), 0u);
  EXPECT_EQ(Bytes(point.begin(), point.begin() + point_len), attr);
  // An uncompressed point is one leading byte and two coordinates, here 1 + 32 + 32 = 65 bytes.
  EXPECT_EQ(point_len, 65u);
  // The private key exported, read by openssl as PKCS#8, has the same public point.
  const Bytes der = export_key(priv);
  ASSERT_FALSE(der.empty());
  std::ofstream(dir_.file("priv.der"), std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                               static_cast<std::streamsize>(der.size()));
  const std::string pub_der = run_command("openssl pkey -inform DER -in " + dir_.file("priv.der") +
                                          " -pubout -outform DER | od -An -tx1 -v | tr -d ' \\n'");
  // The DER that openssl writes wraps the point in a header, so the test looks for the point
  // inside it rather than for equality.
  EXPECT_NE(pub_der.find(to_hex(attr)), std::string::npos);
  // Imported again under the import key, it keeps its public point.
  uint64_t again = 0;
  ASSERT_EQ(import_key(KEY_TYPE_EC, der, &again, {}, 3), 0u);
  Bytes again_point(256);
  uint32_t again_len = static_cast<uint32_t>(again_point.size());
  ASSERT_EQ(Vqx2ExportPublicKey(alice().session, again, again_point.data(), &again_len, nullptr), 0u);
  EXPECT_EQ(Bytes(again_point.begin(), again_point.begin() + again_len), attr);
}

TEST_F(SimWrap, RefusedWrapsAnswerTheirCodes) {
  // All the keys here are imported with this one value and differ only in their attributes, so
  // differing answers cannot come from the key material.
  Bytes k(16, 7);
  uint64_t no_rights = 0, wrapper = 0, locked = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, k, &no_rights), 0u);
  ASSERT_EQ(import_key(KEY_TYPE_AES, k, &wrapper, {rec(OBJ_ATTR_WRAP, "1")}), 0u);
  ASSERT_EQ(import_key(KEY_TYPE_AES, k, &locked, {rec(OBJ_ATTR_EXTRACTABLE, "0")}), 0u);
  Bytes out(256);
  // Each call starts with the full capacity in a len of its own and writes into the shared out, so
  // the caller sees the wrapped bytes but not their length.
  auto wrap = [&](uint64_t with, uint64_t what, uint32_t mech) {
    uint32_t len = static_cast<uint32_t>(out.size());
    return Vqx2WrapKey5(alice().session, with, what, nullptr, mech, 0, 0, out.data(), &len, 1, 0, nullptr);
  };
  EXPECT_EQ(wrap(no_rights, wrapper, VORLIN_MECH_AES_KEY_WRAP), kWrappingKeyInvalid);
  EXPECT_EQ(wrap(wrapper, locked, VORLIN_MECH_AES_KEY_WRAP), kKeyUnextractable);
  EXPECT_EQ(wrap(wrapper, VORLIN_IMPORT_KEY_HANDLE, VORLIN_MECH_AES_KEY_WRAP), kKeyUnextractable);
  EXPECT_EQ(wrap(wrapper, no_rights, 310), kInvalidMechanism);
  // The same two keys succeed with a supported mechanism, which shows that the refusals above came
  // from the one thing changed in each call.
  EXPECT_EQ(wrap(wrapper, no_rights, VORLIN_MECH_AES_KEY_WRAP), 0u);
  // Unwrapping needs the unwrap right; a template the store refuses gets its code.
  uint32_t len = static_cast<uint32_t>(out.size());
  // This wrap leaves its result in out for the two unwraps below. A 16-byte key wrapped with
  // padding takes 16 + 8 = 24 bytes, the figure set by hand because the lambda keeps its length to
  // itself.
  ASSERT_EQ(wrap(wrapper, no_rights, VORLIN_MECH_AES_KEY_WRAP_PAD), 0u);
  len = 24;
  const Bytes bad = records({rec(OBJ_ATTR_CLASS, "4"), rec(OBJ_ATTR_KEY_TYPE, "31"), rec(OBJ_ATTR_LOCAL, "1")});
  uint64_t h = 0;
  // wrapper was imported with the wrap right alone, and the missing unwrap right decides the
  // answer even though the template also carries a local record.
  EXPECT_EQ(Vqx2UnwrapWithTemplateCommon(alice().session, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr, 0, out.data(),
                                         len, bad.data(), static_cast<uint32_t>(bad.size()), 3, wrapper, &h, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, 1, nullptr),
            kUnwrappingKeyInvalid);
  EXPECT_EQ(Vqx2UnwrapWithTemplateCommon(alice().session, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr, 0, out.data(),
                                         len, bad.data(), static_cast<uint32_t>(bad.size()), 3,
                                         VORLIN_IMPORT_KEY_HANDLE, &h, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                                         nullptr),
            kInvalidInput) << "wrapped under another key";

  // A host buffer unwrapped with 4242 whose padding is wrong: refused and nothing handed back.
  uint64_t buf_key = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, k, &buf_key, {rec(OBJ_ATTR_ENCRYPT, "1"), rec(OBJ_ATTR_DECRYPT, "1")}), 0u);
  Bytes plain(16, 0x42);  // no valid padding: the last byte is 0x42
  Bytes wrapped(24);
  uint32_t wlen = 24;
  // Wrapping without padding gives the block a valid integrity value, so the unwrap below can
  // object only to the padding inside.
  ASSERT_EQ(Vqx2AesWrapUnwrapBufferCommon(alice().session, buf_key, plain.data(), 16, 0, wrapped.data(), &wlen, 1,
                                          VORLIN_MECH_AES_KEY_WRAP, 0, nullptr), 0u);
  // The 0xEE filling makes the clearing visible: the zeros expected after the refusal cannot be
  // left over from the buffer's initial state.
  Bytes back(16, 0xEE);
  uint32_t blen = 16;
  EXPECT_EQ(Vqx2AesWrapUnwrapBufferPad(alice().session, buf_key, wrapped.data(), 24, 0, back.data(), &blen, 0, 0,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7), kInvalidInput);
  EXPECT_EQ(blen, 0u);
  EXPECT_EQ(back, Bytes(16, 0));
  // The same with 4242 both ways gives the plain bytes back (13 bytes: three bytes of padding).
  Bytes thirteen(13, 9), w13(24), b13(16);
  uint32_t w13_len = 24, b13_len = 16;
  // 13 bytes are padded to 16 and the wrap adds 8, which gives 24. Unwrapping strips the padding,
  // so b13_len comes back as 13 although 16 was offered.
  ASSERT_EQ(Vqx2AesWrapUnwrapBufferPad(alice().session, buf_key, thirteen.data(), 13, 0, w13.data(), &w13_len, 1, 0,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7), 0u);
  EXPECT_EQ(w13_len, 24u);
  ASSERT_EQ(Vqx2AesWrapUnwrapBufferPad(alice().session, buf_key, w13.data(), 24, 0, b13.data(), &b13_len, 0, 0,
                                       VORLIN_MECH_AES_KEY_WRAP_PKCS7), 0u);
  EXPECT_EQ(Bytes(b13.begin(), b13.begin() + b13_len), thirteen);
}

// Wraps a key together with its attributes and unwraps it without supplying a template, so what
// the new object carries has to come from the wrapped data.
TEST_F(SimWrap, CarriedTemplateRoundTrip) {
  Bytes kek(32, 3), value(32);
  RAND_bytes(value.data(), 32);
  uint64_t wrapping = 0, target = 0;
  ASSERT_EQ(import_key(KEY_TYPE_AES, kek, &wrapping, {rec(OBJ_ATTR_WRAP, "1"), rec(OBJ_ATTR_UNWRAP, "1")}), 0u);
  ASSERT_EQ(import_key(KEY_TYPE_AES, value, &target, {rec(OBJ_ATTR_ID, "k1"), rec(OBJ_ATTR_LABEL, "carried")}), 0u);
  // The buffer is far larger than the 32-byte key because the wrapped data carries the key's
  // attributes too.
  Bytes out(4096);
  uint32_t len = static_cast<uint32_t>(out.size());
  ASSERT_EQ(Vqx2WrapKey(alice().session, wrapping, target, out.data(), &len), 0u) << "zero IV with 4241";
  uint64_t back = 0;
  // Only the wrapping key and the data are given. The label checked below can therefore have come
  // only from what was wrapped.
  ASSERT_EQ(Vqx2UnWrapKey(alice().session, wrapping, out.data(), len, &back), 0u);
  EXPECT_NE(back, 0u);
  EXPECT_EQ(export_key(back), value);
  Bytes label;
  ASSERT_EQ(read(back, OBJ_ATTR_LABEL, &label), 0u);
  EXPECT_EQ(std::string(label.begin(), label.end()), "carried");
}

}  // namespace
