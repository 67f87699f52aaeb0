// The shell's host cryptography against independent oracles: the openssl command line decrypts
// encrypted passwords and does raw RSA, NIST's key-wrap vectors check the wrap, python3-
// cryptography computes ECDH and reads RSA moduli.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mgmt/mgmt_openssl.h"
#include "orvtools/openssl_util.h"
#include "test_support.h"
#include "vorlin/vorlin_keys.h"

namespace {

using qyvtest::TempDir;

// Returns what the command wrote to standard output, or an empty string when the pipe cannot be
// opened. The exit status is dropped, so a tool that fails shows up in the caller's comparison of
// the text, not here.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  // Appends by count, since the buffer is not zero-terminated. A count of 0 ends the loop at the
  // end of the output and on a read error alike.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two digits and the terminating zero that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v;
  // Takes two digits at a time, so "0aff" gives 0x0A, 0xFF. A lone last digit is dropped and empty
  // text gives an empty vector, which the callers' size checks then catch; stoi throws on a pair
  // that does not begin with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// The key-file directory of the client API points at a temporary directory while alive.
struct KeyDir {
  TempDir dir;
  // The kzbe0 directory has to exist before a test opens a file in it: file() only builds the
  // path, and an ofstream does not create directories.
  KeyDir() {
    std::filesystem::create_directories(dir.path() + "/kzbe0");
    vorlin_set_key_file_dir(dir.path().c_str());
  }
  // The body of the destructor runs before the member dir is destroyed, so the client API is taken
  // off the path while the directory object still exists.
  ~KeyDir() { vorlin_set_key_file_dir(nullptr); }
  std::string file(const std::string& name) const { return dir.path() + "/kzbe0/" + name; }
};

// Decrypts an encrypted password with openssl enc: the plaintext's hex.
std::string openssl_decrypt(const uint8_t* key, const uint8_t* enc, uint32_t len, const TempDir& dir) {
  // The first 16 bytes of enc are the IV and the rest is ciphertext, so len must be at least 16.
  // The temporary ofstream is closed at the end of its statement, which puts the bytes on disk
  // before openssl reads them.
  const std::string f = dir.file("ct.bin");
  std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(enc + 16), len - 16);
  // With -nopad openssl leaves the padding in the output, so the caller can check those bytes too.
  // The -v of od keeps it from folding repeated lines into a star.
  return run("openssl enc -d -aes-256-cbc -nopad -K " + hex(key, 32) + " -iv " + hex(enc, 16) + " -in " + f +
             " | od -An -v -tx1 | tr -d ' \\n'");
}

TEST(ShellCrypto, EncryptedPasswordDecryptsToPasswordHandleNonceAndPadding) {
  KeyDir kd;
  uint8_t pek[32];
  for (int i = 0; i < 32; ++i) pek[i] = static_cast<uint8_t>(i * 3 + 1);
  const uint32_t nonce_bytes = 0x44332211;  // held as 11 22 33 44
  // The shortest and the longest length accepted, with one whole cipher block between them.
  for (const std::string& pswd : {std::string("1234567"), std::string("sixteen-chars-pw"), std::string(32, 'z')}) {
    uint8_t out[64];
    uint32_t len = 0;
    ASSERT_EQ(encrypt_pswd2(0xC5000123u, pswd.c_str(), static_cast<uint32_t>(pswd.size()), out, &len, pek, 32,
                            nonce_bytes),
              0u);
    // Padding fills the password and 8 bytes of handle and nonce up to a multiple of 16. For 7
    // characters it is 16 - 15 = 1; for 16 it is 16 - 24 % 16 = 8, which makes 16 + 8 + 8 and the
    // 16-byte IV, 48 in all. For 32 the total is 64, exactly the size of out.
    const uint32_t pad = 16 - ((pswd.size() + 8) % 16);
    EXPECT_EQ(len, pswd.size() + 8 + pad + 16);
    if (pswd.size() == 16) {
      EXPECT_EQ(len, 48u);
    }
    // Bits 30 and 31 of the handle are cleared; the nonce keeps its byte order.
    std::string expect = hex(reinterpret_cast<const uint8_t*>(pswd.data()), pswd.size()) + "05000123" + "11223344";
    // Each padding byte holds the padding length. Reading the first byte of the uint32_t gives
    // that value on a little-endian host.
    for (uint32_t i = 0; i < pad; ++i) expect += hex(reinterpret_cast<const uint8_t*>(&pad), 1);
    EXPECT_EQ(openssl_decrypt(pek, out, len, kd.dir), expect);
  }
  uint8_t out[64];
  uint32_t len = 0;
  ::testing::internal::CaptureStderr();
  // Lengths 6 and 33 lie just outside the range. The null password has an allowed length and gets
  // the same code, but the expected text below has only two lines, so it is refused without a
  // message.
  EXPECT_EQ(encrypt_pswd2(1, "123456", 6, out, &len, pek, 32, 0), 0x40000206u);
  EXPECT_EQ(encrypt_pswd2(1, std::string(33, 'a').c_str(), 33, out, &len, pek, 32, 0), 0x40000206u);
  EXPECT_EQ(encrypt_pswd2(1, nullptr, 8, out, &len, pek, 32, 0), 0x40000206u);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "min pswd len 7 and max pswd len 32\nmin pswd len 7 and max pswd len 32\n");
}

TEST(ShellCrypto, WithoutAPekTheKeyFileOfThePartitionIsRead) {
  KeyDir kd;
  uint8_t master[32], part5[32];
  // The two keys differ in their bytes, so a decryption that succeeds tells which of the files was
  // read.
  for (int i = 0; i < 32; ++i) {
    master[i] = static_cast<uint8_t>(0x40 + i);
    part5[i] = static_cast<uint8_t>(0x90 - i);
  }
  std::ofstream(kd.file("pek.key_master"), std::ios::binary).write(reinterpret_cast<const char*>(master), 32);
  std::ofstream(kd.file("pek.key_5"), std::ios::binary).write(reinterpret_cast<const char*>(part5), 32);
  uint8_t out[64];
  uint32_t len = 0;
  // The top byte of the handle picks the key file: 0x00 reads pek.key_master, 0x05 reads
  // pek.key_5, and 0x06, for which no file was written, fails with its own code.
  ASSERT_EQ(encrypt_pswd(0x00000007u, "password1", 9, out, &len, 0), 0u);
  // The nine characters are 18 hex digits. The handle, nonce and padding after them are left to
  // the test above.
  EXPECT_EQ(openssl_decrypt(master, out, len, kd.dir).substr(0, 18), hex(reinterpret_cast<const uint8_t*>("password1"), 9));
  ASSERT_EQ(encrypt_pswd(0x05000007u, "password1", 9, out, &len, 0), 0u);
  EXPECT_EQ(openssl_decrypt(part5, out, len, kd.dir).substr(0, 18), hex(reinterpret_cast<const uint8_t*>("password1"), 9));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(encrypt_pswd(0x06000007u, "password1", 9, out, &len, 0), 0x4000022Bu);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("failed to read password encryption key from the file"),
            std::string::npos);
}

TEST(ShellCrypto, ZeroizedHsmPasswordIsTheSetting) {
  uint8_t out[64];
  uint32_t len = 0;
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, "mirthal", 7, out, &len), 0u);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(std::memcmp(out, "mirthal", 7), 0);
  // The length given is 10, yet the password matches the seven-character setting: what follows the
  // zero byte does not count. An eighth character that is not zero, as in the next call, is
  // refused with 163.
  const char with_nul[10] = {'m', 'i', 'r', 't', 'h', 'a', 'l', 0, 'x', 'y'};
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, with_nul, 10, out, &len), 0u);
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, "mirthalx", 8, out, &len), 163u);
  ASSERT_TRUE(set_zeroize_default_password("otherpw"));
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, "mirthal", 7, out, &len), 163u);
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, "otherpw", 7, out, &len), 0u);
  EXPECT_FALSE(set_zeroize_default_password(std::string(33, 'q').c_str()));
  // Null brings the built-in password back. The setting outlives the test, so leaving "otherpw" in
  // place would change what later tests in the same process see.
  ASSERT_TRUE(set_zeroize_default_password(nullptr));
  EXPECT_EQ(encrypt_pswd_in_zeroize(0, "mirthal", 7, out, &len), 0u);
}

// The NIST SP 800-38F vectors of one file: K, P, C, and whether the unwrap must fail.
struct KwVector {
  std::vector<uint8_t> k, p, c;
  bool fail = false;
};
// Gathers the lines of one vector in cur and stores it when the next COUNT line arrives. Lines of
// other kinds are passed over. A file that cannot be opened gives an empty list, which the
// callers' count checks turn into a failure.
std::vector<KwVector> read_kw(const std::string& name) {
  std::ifstream f(std::string(ORV_VECTORS_DIR) + "/keywrap/kwtestvectors/" + name);
  std::vector<KwVector> out;
  KwVector cur;
  for (std::string line; std::getline(f, line);) {
    // A carriage return left at the end would keep the line from comparing equal to "FAIL", and
    // the vector would be taken for one that must unwrap.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("COUNT", 0) == 0) {
      // At the first COUNT line cur has no key yet, so no empty vector is stored.
      if (!cur.k.empty()) out.push_back(cur);
      cur = {};
    } else if (line.rfind("K = ", 0) == 0) {
      cur.k = unhex(line.substr(4));
    } else if (line.rfind("P = ", 0) == 0) {
      cur.p = unhex(line.substr(4));
    } else if (line.rfind("C = ", 0) == 0) {
      cur.c = unhex(line.substr(4));
    } else if (line == "FAIL") {
      cur.fail = true;
    }
  }
  // No COUNT line follows the last vector, so it is stored here.
  if (!cur.k.empty()) out.push_back(cur);
  return out;
}

TEST(ShellCrypto, KeyWrapAgainstNistVectors) {
  static const uint8_t kIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
  const auto ae = read_kw("KW_AE_256.txt");
  ASSERT_GT(ae.size(), 100u);
  for (const KwVector& v : ae) {
    // Wrapping adds one 8-byte block for the integrity check, so the output is 8 bytes longer than
    // the input.
    std::vector<uint8_t> out(v.p.size() + 8);
    uint32_t len = 0;
    ASSERT_EQ(aes256_key_wrap_raw(v.k.data(), v.p.data(), static_cast<uint32_t>(v.p.size()), kIv, out.data(), &len), 0);
    out.resize(len);
    EXPECT_EQ(out, v.c);
  }
  const auto ad = read_kw("KW_AD_256.txt");
  ASSERT_GT(ad.size(), 100u);
  size_t failures = 0;
  for (const KwVector& v : ad) {
    std::vector<uint8_t> out(v.c.size());
    uint32_t len = 0;
    const int rc = KEK_key_unwrap(v.k.data(), v.c.data(), static_cast<uint32_t>(v.c.size()), kIv, out.data(), &len);
    if (v.fail) {
      EXPECT_EQ(rc, 1);
      ++failures;
    } else {
      ASSERT_EQ(rc, 0);
      out.resize(len);
      EXPECT_EQ(out, v.p);
    }
  }
  // Shows that the FAIL lines were recognised and the refusing branch was really taken.
  EXPECT_GT(failures, 0u);
}

TEST(ShellCrypto, KekWrapPadsSixteenBytesToTwentyFourInItsOwnBuffer) {
  uint8_t key[32], iv[8];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(0xB0 + i);
  uint8_t in[16];
  for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(0xE0 + i);
  const std::vector<uint8_t> before(in, in + 16);
  uint8_t out[40], back[40];
  uint32_t len = 0, back_len = 0;
  ASSERT_EQ(KEK_key_wrap(key, in, 16, iv, out, &len), 0);
  // 16 bytes of input and 8 of padding make 24, and the wrap adds 8 more. The input array has only
  // 16 bytes, so the padding must be put on in other memory, which the next check supports.
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 16), before);
  // The same as wrapping the input with eight bytes of 8 appended, python3-cryptography's view
  // with the IV made part of the check.
  ASSERT_EQ(KEK_key_unwrap(key, out, len, iv, back, &back_len), 0);
  ASSERT_EQ(back_len, 24u);
  EXPECT_EQ(std::memcmp(back, in, 16), 0);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(back[i], 8);
  // Another IV does not unwrap.
  uint8_t iv2[8] = {};
  EXPECT_EQ(KEK_key_unwrap(key, out, len, iv2, back, &back_len), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(KEK_key_wrap(nullptr, in, 16, iv, out, &len), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "KEK_key_wrap:Invalid arguments\n");
}

TEST(ShellCrypto, MasterKeyMatchesEcdhAndRawRsaOracles) {
  KeyDir kd;
  uint8_t nonce_in[32], nonce_out[256];
  for (int i = 0; i < 32; ++i) nonce_in[i] = static_cast<uint8_t>(0x11 * (i % 15));
  for (int i = 0; i < 256; ++i) nonce_out[i] = static_cast<uint8_t>(255 - i);
  // Raw RSA needs an input below the modulus. A 2048-bit modulus has its top bit set, so a first
  // byte of 0x01 is always smaller.
  nonce_out[0] = 0x01;  // below any modulus
  const uint32_t handle = 0x03000010u;  // partition 3
  const std::string priv = kd.file("kek_pri_key.pem_3"), pub = kd.file("kek_hsm_pub_key.pem_3");
  const std::string own_pub = kd.dir.file("own_pub.pem");
  // ECDH on secp521r1: python3-cryptography computes the shared secret from the same files.
  ASSERT_EQ(generate_kek_ecc_key_pair("secp521r1", priv.c_str(), own_pub.c_str()), 0u);
  const std::string hsm_priv = kd.dir.file("hsm_pri.pem");
  // Only the public half of this second pair goes where the shell looks for the HSM's key. Its
  // private half stays in the other directory and is not used again.
  ASSERT_EQ(generate_kek_ecc_key_pair("secp521r1", hsm_priv.c_str(), pub.c_str()), 0u);
  uint8_t mk[64] = {};
  ASSERT_EQ(compute_master_key(0, handle, 0, nonce_in, nonce_out, 32, "LBL", "SER1", mk), 0);
  const std::string py =
      "/usr/bin/python3 -c \"from cryptography.hazmat.primitives import serialization as s; "
      "from cryptography.hazmat.primitives.asymmetric import ec; import hashlib; "
      "a=s.load_pem_private_key(open('" + priv + "','rb').read(),None); "
      "b=s.load_pem_public_key(open('" + pub + "','rb').read()); z=a.exchange(ec.ECDH(),b); "
      "print(hashlib.sha512(bytes(4)+z+b'LBL'+bytes.fromhex('" + hex(nonce_in, 32) + "')+bytes.fromhex('" +
      hex(nonce_out, 32) + "')+b'SER1').hexdigest())\"";
  EXPECT_EQ(hex(mk, 64) + "\n", run(py));

  // RSA: the pre-master key is openssl pkeyutl's raw decryption of the HSM's nonce.
  ASSERT_EQ(generate_kek_rsa_key_pair(2048, priv.c_str(), own_pub.c_str()), 0u);
  // The RSA private key has replaced the EC one under the same name, so the same handle now needs
  // 1 as its third argument, the RSA way, where 0 chose ECDH. The HSM's nonce is now 256 bytes,
  // one RSA block, instead of 32.
  ASSERT_EQ(compute_master_key(0, handle, 1, nonce_in, nonce_out, 256, "LBL", "SER1", mk), 0);
  const std::string in_file = kd.dir.file("nonce.bin");
  std::ofstream(in_file, std::ios::binary).write(reinterpret_cast<const char*>(nonce_out), 256);
  const std::vector<uint8_t> pmk = unhex(run("openssl pkeyutl -decrypt -inkey " + priv +
                                             " -pkeyopt rsa_padding_mode:none -in " + in_file +
                                             " | od -An -v -tx1 | tr -d ' \\n'"));
  ASSERT_EQ(pmk.size(), 256u);
  uint8_t expect[64];
  // KDF is the shell's own function here, so this half checks the pre-master key and how it is
  // passed on. The hash itself is checked by the ECDH half, where Python computes it.
  KDF(pmk.data(), 256, "LBL", 32, nonce_in, 256, nonce_out, nullptr, nullptr, "SER1", expect);
  EXPECT_EQ(hex(mk, 64), hex(expect, 64));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(compute_master_key(0, 0x04000000u, 1, nonce_in, nonce_out, 256, "LBL", "SER1", mk), 128);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed loading the key from the file " +
                                                          kd.file("kek_pri_key.pem_4")),
            std::string::npos);
}

TEST(ShellCrypto, PublicKeyBlockHoldsModulusAndRightAlignedExponent) {
  TempDir dir;
  for (int bits : {2048, 1024}) {
    const std::string key = dir.file("k" + std::to_string(bits) + ".pem");
    const std::string pub = dir.file("p" + std::to_string(bits) + ".pem");
    ASSERT_EQ(generate_kek_rsa_key_pair(static_cast<uint32_t>(bits), key.c_str(), pub.c_str()), 0u);
    uint8_t block[kRsaKeyBlockSize];
    EVP_PKEY* k = nullptr;
    ASSERT_EQ(convert_rsa_pem_to_bytes(pub.c_str(), block, &k), 0);
    // Freed before the next conversion stores another key in the same pointer.
    EVP_PKEY_free(k);
    const std::string py =
        "/usr/bin/python3 -c \"from cryptography.hazmat.primitives import serialization as s; "
        "n=s.load_pem_public_key(open('" + pub + "','rb').read()).public_numbers(); k=(n.n.bit_length()+7)//8; "
        "b=bytearray(512); b[0:k]=n.n.to_bytes(k,'big'); e=n.e.to_bytes((n.e.bit_length()+7)//8,'big'); "
        "b[2*k-len(e):2*k]=e; print(b.hex())\"";
    // The modulus of k bytes starts the block and the exponent ends at 2k, with zeros elsewhere.
    // For 1024 bits k is 128, so a three-byte exponent lies at 253 to 255 and the upper 256 bytes
    // are zero. The added newline is the one Python prints.
    EXPECT_EQ(hex(block, sizeof block) + "\n", run(py)) << bits;
    // The same from the PEM text; a signature made with the private key verifies.
    uint8_t block2[kRsaKeyBlockSize];
    ASSERT_EQ(convert_rsa_pem_string_to_bytes(qyvtest::read_file(pub), block2, &k), 0);
    EXPECT_EQ(std::memcmp(block, block2, sizeof block), 0);
    if (bits == 2048) {
      const std::string data_file = dir.file("data.bin");
      qyvtest::write_file(data_file, "encrypted password bytes");
      const std::vector<uint8_t> sig = unhex(run("openssl dgst -sha256 -sign " + key + " " + data_file +
                                                 " | od -An -v -tx1 | tr -d ' \\n'"));
      ASSERT_EQ(sig.size(), 256u);
      EXPECT_EQ(verify_sc_signature(reinterpret_cast<const uint8_t*>("encrypted password bytes"), 24, sig.data(), k), 1);
      // Compared with 1 and not with 0, because only 1 means a good signature; other values may
      // stand for a mismatch or an error.
      EXPECT_NE(verify_sc_signature(reinterpret_cast<const uint8_t*>("encrypted password byteZ"), 24, sig.data(), k), 1);
    }
    EVP_PKEY_free(k);
  }
  uint8_t block[kRsaKeyBlockSize];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(convert_rsa_pem_string_to_bytes("not a key", block, nullptr), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid RSA public key\n");
}

TEST(ShellCrypto, FileTokenSignsWithItsRsaKey) {
  KeyDir kd;
  ASSERT_EQ(generate_key_pair_on_file_token(0x02000000u, "token.pem"), 0);
  // The array includes the terminating zero, and sizeof signs it along with the text.
  const uint8_t data[] = "data to sign";
  uint8_t sig[256];
  ASSERT_EQ(get_signature_from_file_token(0x02000000u, "token.pem", data, sizeof data, sig), 0);
  const std::string keyfile = kd.file("token.pem_2");
  EXPECT_NE(run("openssl pkey -in " + keyfile + " -noout -text").find("2048 bit"), std::string::npos);
  // The key was made for partition 2 and stored with the suffix _2, so a handle of partition 5
  // finds no key file.
  EXPECT_EQ(get_signature_from_file_token(0x05000000u, "token.pem", data, sizeof data, sig), -1);
  EXPECT_EQ(get_signature_from_file_token(0x02000000u, "token.pem", data, sizeof data, nullptr), -1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(generate_key_pair_on_file_token(0, std::string(300, 'n').c_str()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "generate_key_pair_on_file_token failed. Invalid file length\n");
}

TEST(ShellCrypto, Tables) {
  EXPECT_EQ(get_openssl_curve_id(716), 716);
  EXPECT_EQ(get_openssl_curve_id(714), 0);
  EXPECT_EQ(get_wrap_mechanism(0), 0x1085);
  EXPECT_EQ(get_wrap_mechanism(4), 0x1091);
  // 5 and -1 lie just outside the table at either end, so both bounds are tested. A mechanism that
  // is not found gives -1, while a curve that is not found gives 0.
  EXPECT_EQ(get_wrap_mechanism(5), -1);
  EXPECT_EQ(get_wrap_mechanism(-1), -1);
}

}  // namespace
