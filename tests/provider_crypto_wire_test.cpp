// The provider's cryptographic requests read back by the simulated HSM's own request parser
// (hsm_sim_core): opcodes, parameter words, the input buffers in order and the outputs described.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hsm_sim/frame.h"
#include "orv/bytes.h"
#include "orvelant/zeph1/aes.h"
#include "orvelant/zeph1/des3.h"
#include "orvelant/zeph1/ecdsa.h"
#include "orvelant/zeph1/mac.h"
#include "orvelant/zeph1/random.h"
#include "orvelant/zeph1/rsa.h"
#include "provider_wire_decode.h"

namespace orvelant::zeph1 {
namespace {

using Bytes = std::vector<uint8_t>;
namespace aes = aes_encrypt_decrypt;
namespace des3 = des3_encrypt_decrypt;

// All eight bytes differ, so a handle written in the wrong byte order fails the data comparisons.
// kKeyBytes is this value most significant byte first and has to be changed together with it.
constexpr uint64_t kKey = 0x1122334455667788;
constexpr uint32_t kSession = 0xC0004001;
const Bytes kKeyBytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// Takes a by value and extends that copy, so constants such as kKeyBytes stay as they are. Nested
// calls read from the inside out, and the buffers keep their left-to-right order.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Counting bytes make a shifted or shortened buffer compare unequal. The cast wraps after 0xFF, so
// seq(256) runs from 1 to 255 and ends in 0.
Bytes seq(size_t n, uint8_t start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}
// The opcode without the DMA bit of its low byte.
uint16_t base(uint16_t opcode) { return static_cast<uint16_t>(opcode & ~0x80); }

TEST(ProviderCryptoRequestsAsTheSimulatorReadsThem, AesModes) {
  const Bytes data = seq(32);
  const std::array<uint8_t, 16> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto ecb = decode(aes::aes_ecb::create_encrypt_aes_ecb_request(kKey, kSession, data));
  // base() clears 0x80, so 0x068E passes here as well as 0x060E: the test leaves open which of the
  // two forms the builder picks.
  EXPECT_EQ(base(ecb.cmd.opcode), 0x060E);
  EXPECT_EQ(ecb.cmd.param1, 16) << "ECB mode";
  EXPECT_EQ(ecb.cmd.command_type, 4);
  // ECB has no IV, so the key handle is the first buffer: 8 + 32 = 40 bytes.
  EXPECT_EQ(ecb.cmd.data, cat(kKeyBytes, data));
  EXPECT_EQ(ecb.cmd.rlen, 32u);

  // The create_request members take the session before the key, while the free functions take the
  // key first. Both are plain integers, so check the order when adding a case.
  auto ecb_dec = decode(aes::aes_ecb::Zeph1AesEcbDecryption::create_request(kSession, kKey, data));
  EXPECT_EQ(base(ecb_dec.cmd.opcode), 0x070E);

  auto cbc = decode(aes::aes_cbc::create_encrypt_aes_cbc_request(kKey, kSession, iv, data, 32));
  EXPECT_EQ(base(cbc.cmd.opcode), 0x060E);
  EXPECT_EQ(cbc.cmd.param1, 0) << "CBC mode";
  EXPECT_EQ(cbc.cmd.data, cat(cat(Bytes(iv.begin(), iv.end()), kKeyBytes), data));
  EXPECT_EQ(cbc.cmd.rlen, 32u);
  // The trailing 32 passed to the builder is the output length. It has to show up both in rlen and
  // as the single output buffer described.
  EXPECT_EQ(cbc.cmd.out_sizes, std::vector<uint16_t>{32});

  // Output length 0 announces no output buffer: the key probes rely on it.
  auto probe = decode(aes::common::create_encrypt_init_request_for_aes_key(kKey, kSession));
  EXPECT_EQ(probe.cmd.rlen, 0u);
  EXPECT_TRUE(probe.cmd.out_sizes.empty());
  // A zero IV, the key handle and one zero block, 16 + 8 + 16 = 40 bytes: the CBC layout with
  // nothing of the caller's in it.
  EXPECT_EQ(probe.cmd.data, cat(cat(Bytes(16), kKeyBytes), Bytes(16)));
  auto dprobe = decode(aes::common::create_decrypt_init_request_for_aes_key(kKey, kSession));
  EXPECT_EQ(base(dprobe.cmd.opcode), 0x070E);
  EXPECT_TRUE(dprobe.cmd.out_sizes.empty());

  // 20 bytes is deliberately no multiple of the 16-byte block: a counter mode needs no padding, so
  // input and output both stay at 20.
  auto ctr = decode(aes::aes_ctr::create_aes_ctr_encrypt_request(kKey, kSession, iv, seq(20)));
  // Compared without base(), so a DMA bit in the CTR opcode would fail here. Decryption differs
  // only in the high byte, 0x01 instead of 0x00.
  EXPECT_EQ(ctr.cmd.opcode, 0x0018);
  EXPECT_EQ(ctr.cmd.data, cat(cat(Bytes(iv.begin(), iv.end()), kKeyBytes), seq(20)));
  EXPECT_EQ(ctr.cmd.rlen, 20u);
  EXPECT_EQ(decode(aes::aes_ctr::create_aes_ctr_decrypt_request(kKey, kSession, iv, seq(20))).cmd.opcode, 0x0118);
}

TEST(ProviderCryptoRequestsAsTheSimulatorReadsThem, AesGcm) {
  // The three ranges do not overlap (0xA0 to 0xAB, 0x40 to 0x44, 1 to 20), so buffers in the wrong
  // order cannot match by chance.
  const Bytes iv = seq(12, 0xA0), aad = seq(5, 0x40), plain = seq(20);
  auto enc = decode(aes::aes_gcm::create_encrypt_aes_gcm_request(kKey, kSession, iv, aad, plain, 12));
  EXPECT_EQ(base(enc.cmd.opcode), 0x080E);
  EXPECT_EQ(enc.cmd.param1, 20) << "the plaintext length; the HSM-drawn IV bit is never set";
  // The tag length does not show in this word: it is 33 for the 12-byte tag here, and the 16-byte
  // tag below gives the same low bits.
  EXPECT_EQ(enc.cmd.param2, 33);
  // AAD length in an 8-byte field, the IV block (IV and four zero bytes), key handle, padded AAD,
  // plaintext.
  const Bytes want = cat(cat(cat(cat({0, 5, 0, 0, 0, 0, 0, 0}, cat(iv, Bytes(4))), kKeyBytes), cat(aad, Bytes(3))), plain);
  // The sizes add up to 8 + 16 + 8 + 8 + 20 = 60 bytes. The AAD grows from 5 to 8 bytes, yet the
  // length field keeps the unpadded 5, and the plaintext is not padded at all.
  EXPECT_EQ(enc.cmd.data, want);
  auto empty = decode(aes::aes_gcm::create_encrypt_aes_gcm_request(kKey, kSession, iv, std::nullopt, {}, 16));
  EXPECT_EQ(empty.cmd.param2, 33 | 0x8000) << "bit 15 marks an empty plaintext";

  const Bytes tag = seq(16, 0xE0);
  auto dec = decode(aes::aes_gcm::create_decrypt_aes_gcm_request(kKey, kSession, iv, std::nullopt, plain, tag));
  EXPECT_EQ(base(dec.cmd.opcode), 0x090E);
  // Unlike encryption, decryption encodes the tag length: 16 / 4 * 8 - 8 = 24, and with 0x20 set
  // the word is 56.
  EXPECT_EQ(dec.cmd.param2, (16 / 4 * 8 - 8) | 0x20);
  // Without AAD the length field is still sent, as eight zero bytes, but no AAD buffer follows.
  // The tag goes last as input and is not counted in the 20 bytes of output.
  EXPECT_EQ(dec.cmd.data, cat(cat(cat(cat(Bytes(8), cat(iv, Bytes(4))), kKeyBytes), plain), tag));
  EXPECT_EQ(dec.cmd.rlen, 20u);
}

TEST(ProviderCryptoRequestsAsTheSimulatorReadsThem, TripleDesWithAndWithoutTheKeyHandleHeader) {
  const std::array<uint8_t, 8> iv = {8, 7, 6, 5, 4, 3, 2, 1};
  for (bool with : {false, true}) {
    SCOPED_TRACE(with);
    auto cbc = decode(des3::des3_cbc::create_encrypt_des3_cbc_request(kKey, kSession, iv, seq(16), 16, with));
    EXPECT_EQ(base(cbc.cmd.opcode), 0x040E);
    // The flag bit in the frame header is the only difference expected between the two rounds. The
    // key handle stays in the data either way, which is why the data checks below do not depend on
    // `with`.
    EXPECT_EQ(cbc.header.srv_flag & 0x10, with ? 0x10 : 0);
    EXPECT_EQ(cbc.cmd.data, cat(cat(Bytes(iv.begin(), iv.end()), kKeyBytes), seq(16)));
    EXPECT_EQ(cbc.cmd.rlen, 16u);
    auto ecb = decode(des3::des3_ecb::create_decrypt_des3_ecb_request(kKey, kSession, seq(16), with));
    EXPECT_EQ(base(ecb.cmd.opcode), 0x050E);
    EXPECT_EQ(ecb.cmd.param1, 16);
    EXPECT_EQ(ecb.cmd.data, cat(kKeyBytes, seq(16)));
    auto probe = decode(des3::common::create_decrypt_init_request_for_des3_key(kKey, kSession, with));
    EXPECT_EQ(base(probe.cmd.opcode), 0x050E);
    EXPECT_TRUE(probe.cmd.out_sizes.empty());
    // The probe uses the IV-first layout with 8-byte blocks: zero IV, handle, zero block, 24 bytes
    // in all.
    EXPECT_EQ(probe.cmd.data, cat(cat(Bytes(8), kKeyBytes), Bytes(8)));
  }
}

TEST(ProviderCryptoRequestsAsTheSimulatorReadsThem, Rsa) {
  namespace p = rsa::rsa_pkcs;
  auto enc = decode(p::RsaPkcsEncrypt::create_request(kSession, kKey, seq(20), 256));
  EXPECT_EQ(enc.cmd.opcode, 0x0302);
  EXPECT_EQ(enc.cmd.param2, 1) << "encryption block";
  EXPECT_EQ(enc.cmd.data, cat(kKeyBytes, seq(20)));
  // 2 + 256 = 258: the last argument is the output size, and the builder adds the length word
  // itself.
  EXPECT_EQ(enc.cmd.rlen, 258u) << "length word and output";
  auto sign = decode(p::PrivateKeyRsaPkcsSign::create_sign_request(kSession, kKey, seq(51), 256));
  EXPECT_EQ(sign.cmd.opcode, 0x0402);
  EXPECT_EQ(sign.cmd.param2, 0) << "signature block";
  auto verify = decode(p::PublicKeyRsaPkcsVerify::create_request(kSession, kKey, seq(256)));
  EXPECT_EQ(verify.cmd.opcode, 0x0102);
  EXPECT_EQ(verify.cmd.param1, 256);
  auto dec = decode(p::RsaPkcsDecrypt::create_request(kSession, kKey, seq(128), 128));
  EXPECT_EQ(dec.cmd.opcode, 0x0204) << "17 to 128 bytes";
  // The probes: no data and only the length word, or 50 zero bytes and no room.
  auto sign_init = decode(p::PrivateKeyRsaPkcsSignInit::create_request(kSession, kKey));
  EXPECT_EQ(sign_init.cmd.opcode, 0x0402);
  EXPECT_EQ(sign_init.cmd.data, kKeyBytes);
  EXPECT_EQ(sign_init.cmd.rlen, 2u);
  auto enc_init = decode(p::RsaPkcsEncryptInit::create_encrypt_init_request(kSession, kKey));
  EXPECT_EQ(enc_init.cmd.opcode, 0x0402) << "the private-key encryption builder";
  // The opcode equals that of the signing probe above, so this word is what marks the block as
  // encryption.
  EXPECT_EQ(enc_init.cmd.param2, 1);
  auto dec_init = decode(p::RsaPkcsDecryptInit::create_decrypt_init_request(kSession, kKey));
  EXPECT_EQ(dec_init.cmd.opcode, 0x0204);
  EXPECT_EQ(dec_init.cmd.data, cat(kKeyBytes, Bytes(50)));
  auto verify_init = decode(p::PublicKeyRsaPkcsVerifyInit::create_request(kSession, kKey));
  // Not the 0x0102 of the 256-byte verification above: the probe has its own opcode along with its
  // shorter input.
  EXPECT_EQ(verify_init.cmd.opcode, 0x0104);
  EXPECT_EQ(verify_init.cmd.data, cat(kKeyBytes, Bytes(50)));

  namespace o = rsa::rsa_pkcs_oaep;
  const struct {
    core::HashAlgorithm hash;
    uint16_t selector;
  } hashes[] = {{core::HashAlgorithm::Sha1, 2},
                {core::HashAlgorithm::Sha224, 6},
                {core::HashAlgorithm::Sha256, 3},
                {core::HashAlgorithm::Sha384, 4},
                {core::HashAlgorithm::Sha512, 5}};
  for (const auto& h : hashes) {
    SCOPED_TRACE(h.selector);
    auto e = decode(o::create_rsa_pkcs_oaep_encryption_request(kKey, kSession, seq(10), h.hash, 256));
    EXPECT_EQ(e.cmd.opcode, 0x0004);
    // The shift binds tighter than the OR. For SHA-1 that gives 0x8002 | 8 = 0x800A, for SHA-512
    // 0x8002 | 20 = 0x8016.
    EXPECT_EQ(e.cmd.param2, 0x8002 | h.selector << 2);
    auto d = decode(o::create_rsa_pkcs_oaep_decryption_request(kKey, kSession, seq(256), h.hash));
    EXPECT_EQ(d.cmd.opcode, 0x0804);
    // The mask leaves bit 15 out of the comparison, so decryption may send it set or clear; the
    // remaining bits follow the same rule as encryption.
    EXPECT_EQ(d.cmd.param2 & 0x7FFF, 2 | h.selector << 2);
    EXPECT_EQ(d.cmd.rlen, 258u) << "the ciphertext's length and the length word";
  }

  namespace r = rsa::rsa_no_padding;
  auto raw_sign = decode(r::PrivateKeyRsaNoPaddingEncrypt::create_request(kSession, kKey, seq(256)));
  EXPECT_EQ(raw_sign.cmd.opcode, 0x0804);
  EXPECT_EQ(raw_sign.cmd.param1, 256);
  // Raw RSA has no length word in its reply: 256 bytes in, 256 out, where the padded forms above
  // expect 258.
  EXPECT_EQ(raw_sign.cmd.rlen, 256u);
  auto raw_enc = decode(r::PublicKeyRsaNoPaddingEncrypt::create_request(kSession, kKey, seq(10), 384));
  EXPECT_EQ(raw_enc.cmd.opcode, 0x0004);
  // The reply size comes from the 384 passed in, not from the 10 bytes of input.
  EXPECT_EQ(raw_enc.cmd.rlen, 384u);
  // Empty input is not refused by the builder: it yields a request with the handle alone and no
  // room for output.
  auto empty = decode(r::PublicKeyRsaNoPaddingDecrypt::create_request(kSession, kKey, {}));
  EXPECT_EQ(empty.cmd.data, kKeyBytes);
  EXPECT_EQ(empty.cmd.rlen, 0u);
}

TEST(ProviderCryptoRequestsAsTheSimulatorReadsThem, Ecdsa) {
  namespace e = ecdsa::sign_verify;
  // 28 and 66 are both no multiple of 8, so this one case exercises the padding of the digest and
  // of the prime-sized area.
  const Bytes digest = seq(28);
  auto sign = decode(e::EcdsaSign::create_request(kSession, kKey, digest, 66));
  EXPECT_EQ(sign.cmd.opcode, 0x601E);
  EXPECT_EQ(sign.cmd.param1, 66 << 8);
  // The length word (digest length | prime length << 16), 72 zero bytes (66 padded), the key
  // handle, the digest padded to 32.
  Bytes head(8);
  // 66 << 16 is 0x420000, and with 28 (0x1C) the word is 0x42001C, sent big-endian. The lengths
  // are the unpadded ones.
  orv::put_be64(head.data(), 28 | uint64_t{66} << 16);
  EXPECT_EQ(sign.cmd.data, cat(cat(cat(head, Bytes(72)), kKeyBytes), cat(digest, Bytes(4))));
  // Two halves of the padded prime length and two further bytes: 2 + 144 = 146.
  EXPECT_EQ(sign.cmd.rlen, 2u + 2 * 72);

  auto init = decode(e::EcdsaSignInit::create_request(kSession, kKey));
  EXPECT_EQ(init.cmd.param1, 0);
  EXPECT_EQ(init.cmd.data, cat(Bytes(8), kKeyBytes));

  // r covers 0x10 to 0x2F and s covers 0x50 to 0x6F, so swapping them changes the data.
  const Bytes r = seq(32, 0x10), s = seq(32, 0x50);
  auto verify = decode(e::EcdsaVerify::create_request(kSession, kKey, seq(32), r, s, 32));
  EXPECT_EQ(verify.cmd.opcode, 0x701E);
  Bytes vhead(8);
  // Only the digest length is set here; the bits where signing puts the prime length stay zero.
  orv::put_be64(vhead.data(), 32);
  EXPECT_EQ(verify.cmd.data, cat(cat(cat(cat(vhead, s), r), kKeyBytes), seq(32))) << "s comes before r";
  auto vinit = decode(e::EcdsaVerifyInit::create_request(kSession, kKey));
  EXPECT_EQ(vinit.cmd.param1, 0);
  EXPECT_EQ(vinit.cmd.data, cat(Bytes(8), kKeyBytes));
}

TEST(ProviderCryptoRequestsAsTheSimulatorReadsThem, MacsAndRandom) {
  // FIPS 180-4 initial hash values, sent in front of the key for SHA-224, SHA-384 and SHA-512.
  const Bytes h224 = {0xc1, 0x05, 0x9e, 0xd8, 0x36, 0x7c, 0xd5, 0x07, 0x30, 0x70, 0xdd, 0x17, 0xf7, 0x0e, 0x59, 0x39,
                      0xff, 0xc0, 0x0b, 0x31, 0x68, 0x58, 0x15, 0x11, 0x64, 0xf9, 0x8f, 0xa7, 0xbe, 0xfa, 0x4f, 0xa4};
  const Bytes h384_head = {0xcb, 0xbb, 0x9d, 0x5d, 0xc1, 0x05, 0x9e, 0xd8};
  const Bytes h512_head = {0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08};
  const struct {
    core::HashAlgorithm hash;
    uint16_t selector;
    uint16_t mac;
    // Number of initial-hash bytes expected before the key handle. It is the full state, not the
    // MAC size: 32 for the 28-byte SHA-224, 64 for the 48-byte SHA-384.
    size_t iv;
  } cases[] = {{core::HashAlgorithm::Sha1, 2, 20, 0},
               {core::HashAlgorithm::Sha224, 6, 28, 32},
               {core::HashAlgorithm::Sha256, 3, 32, 0},
               {core::HashAlgorithm::Sha384, 4, 48, 64},
               {core::HashAlgorithm::Sha512, 5, 64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto d = decode(hmac::create_hmac_request(kSession, kKey, seq(40), c.hash));
    EXPECT_EQ(base(d.cmd.opcode), 0x0607);
    EXPECT_EQ(d.cmd.param1, 8);
    EXPECT_EQ(d.cmd.param2, c.selector);
    EXPECT_EQ(d.cmd.out_sizes, std::vector<uint16_t>{c.mac});
    // Has to be an ASSERT: the iterators below step c.iv bytes into the data and would run past
    // the end of a shorter buffer. For SHA-384 the size is 64 + 8 + 40 = 112.
    ASSERT_EQ(d.cmd.data.size(), c.iv + 8 + 40);
    EXPECT_EQ(Bytes(d.cmd.data.begin() + static_cast<long>(c.iv), d.cmd.data.end()), cat(kKeyBytes, seq(40)));
    const Bytes iv(d.cmd.data.begin(), d.cmd.data.begin() + static_cast<long>(c.iv));
    // SHA-1 and SHA-256 match no branch because their prefix is empty, which the size check has
    // already established. For SHA-384 and SHA-512 only the first 8 of the 64 bytes are compared.
    if (c.selector == 6) {
      EXPECT_EQ(iv, h224);
    } else if (c.selector == 4) {
      EXPECT_EQ(Bytes(iv.begin(), iv.begin() + 8), h384_head);
    } else if (c.selector == 5) {
      EXPECT_EQ(Bytes(iv.begin(), iv.begin() + 8), h512_head);
    }
  }

  namespace cm = cmac::sign_verify;
  auto sign = decode(cm::create_cmac_sign_request(kSession, kKey, seq(30)));
  EXPECT_EQ(sign.cmd.param2, 7);
  // The 30 bytes go out as they are, without padding to the 16-byte block.
  EXPECT_EQ(sign.cmd.data, cat(kKeyBytes, seq(30)));
  EXPECT_EQ(sign.cmd.out_sizes, std::vector<uint16_t>{16});
  auto sign_init = decode(cm::CmacSignInit::create_request(kSession, kKey));
  EXPECT_EQ(sign_init.cmd.param1, 10) << "neither data nor output";
  EXPECT_TRUE(sign_init.cmd.out_sizes.empty());
  const Bytes mac = seq(16, 0x90);
  auto verify = decode(cm::CmacVerify::create_request(kSession, kKey, seq(30), mac));
  Bytes len(8);
  // The length word counts the MAC, not the message, and the MAC goes before the key handle.
  orv::put_be64(len.data(), 16);
  EXPECT_EQ(verify.cmd.param1, 9);
  EXPECT_EQ(verify.cmd.data, cat(cat(cat(len, mac), kKeyBytes), seq(30)));
  auto verify_init = decode(cm::CmacVerifyInit::create_request(kSession, kKey));
  EXPECT_EQ(verify_init.cmd.param1, 11);
  // The probe keeps the length word of 16 and puts zeros where the MAC would be, leaving out only
  // the message: 8 + 16 + 8 = 32 bytes.
  EXPECT_EQ(verify_init.cmd.data, cat(cat(len, Bytes(16)), kKeyBytes));

  // Both ends of the 16-bit range are covered. rlen has to equal n exactly, so zero is passed
  // through and nothing is added to 65535.
  for (uint16_t n : {uint16_t{0}, uint16_t{1}, uint16_t{8856}, uint16_t{65535}}) {
    auto rnd = decode(create_generate_random_request(kSession, n));
    EXPECT_EQ(rnd.cmd.opcode, 5);
    EXPECT_EQ(rnd.cmd.command_type, 2);
    EXPECT_EQ(rnd.cmd.rlen, n);
    EXPECT_TRUE(rnd.cmd.data.empty());
  }
}

}  // namespace
}  // namespace orvelant::zeph1
