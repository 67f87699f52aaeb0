// AES key wrap on the host against the NIST SP 800-38F files of python3-cryptography-vectors
// (KW and KWP, wrap and unwrap, failures included, the inverse-cipher wrap files), and the two
// padding mechanisms of the client API.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "orvtools/openssl_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

struct Vector {
  Bytes k, p, c;
  bool fail = false;
};

std::vector<Vector> read_vectors(const std::string& name) {
  std::ifstream in(std::string(ORV_VECTORS_DIR) + "/keywrap/kwtestvectors/" + name);
  std::vector<Vector> out;
  Vector cur;
  bool open = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("COUNT = ", 0) == 0) {
      if (open) out.push_back(cur);
      cur = {};
      open = true;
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
  if (open) out.push_back(cur);
  return out;
}

enum class Kind { Kw, Kwp };

void check_wrap_file(const std::string& name, Kind kind, int inverse) {
  const auto vs = read_vectors(name);
  ASSERT_GT(vs.size(), 10u) << name;
  for (size_t i = 0; i < vs.size(); ++i) {
    const Vector& v = vs[i];
    Bytes out(v.p.size() + 16, 0xEE);
    const size_t n = kind == Kind::Kw ? KW_AE(v.k.data(), v.k.size(), nullptr, v.p.data(), v.p.size(), out.data(), inverse)
                                      : KWP_AE(v.k.data(), v.k.size(), nullptr, v.p.data(), v.p.size(), out.data(), inverse);
    out.resize(n);
    ASSERT_EQ(out, v.c) << name << " #" << i;
  }
}

size_t check_unwrap_file(const std::string& name, Kind kind) {
  const auto vs = read_vectors(name);
  EXPECT_GT(vs.size(), 10u) << name;
  size_t failures = 0;
  for (size_t i = 0; i < vs.size(); ++i) {
    const Vector& v = vs[i];
    Bytes out(v.c.size(), 0xEE);
    const size_t n = kind == Kind::Kw ? KW_AD(v.k.data(), v.k.size(), nullptr, v.c.data(), v.c.size(), out.data())
                                      : KWP_AD(v.k.data(), v.k.size(), nullptr, v.c.data(), v.c.size(), out.data());
    if (v.fail) {
      ++failures;
      EXPECT_EQ(n, 0u) << name << " #" << i;
      // Nothing unauthenticated is left behind.
      const size_t written = kind == Kind::Kw ? v.c.size() - 8 : v.c.size();
      EXPECT_EQ(Bytes(out.begin(), out.begin() + written), Bytes(written, 0)) << name << " #" << i;
    } else {
      out.resize(n);
      EXPECT_EQ(out, v.p) << name << " #" << i;
    }
  }
  return failures;
}

TEST(KeyWrap, NistKwAndKwpFiles) {
  for (const char* bits : {"128", "192", "256"}) {
    const std::string b = bits;
    check_wrap_file("KW_AE_" + b + ".txt", Kind::Kw, 0);
    check_wrap_file("KWP_AE_" + b + ".txt", Kind::Kwp, 0);
    check_wrap_file("KW_AE_" + b + "_inv.txt", Kind::Kw, 1);
    check_wrap_file("KWP_AE_" + b + "_inv.txt", Kind::Kwp, 1);
    EXPECT_GT(check_unwrap_file("KW_AD_" + b + ".txt", Kind::Kw), 0u);
    EXPECT_GT(check_unwrap_file("KWP_AD_" + b + ".txt", Kind::Kwp), 0u);
  }
}

TEST(KeyWrap, LengthRules) {
  const Bytes key(16, 0x11);
  Bytes in(40, 0x22), out(64, 0);
  EXPECT_EQ(KW_AE(key.data(), 16, nullptr, in.data(), 8, out.data(), 0), 16u);
  Bytes back(64, 0);
  EXPECT_EQ(KW_AD(key.data(), 16, nullptr, out.data(), 16, back.data()), 8u);
  EXPECT_EQ(KW_AD(key.data(), 16, nullptr, out.data(), 8, back.data()), 0u);
  EXPECT_EQ(KW_AD(key.data(), 16, nullptr, out.data(), 20, back.data()), 0u);
  EXPECT_EQ(KW_AE(key.data(), 16, nullptr, in.data(), 12, out.data(), 0), 0u);
  EXPECT_EQ(KW_AE(key.data(), 20, nullptr, in.data(), 16, out.data(), 0), 0u);  // not an AES key length
  // KWP: 1 to 8 bytes make one AES block; 9 pads to 16 and gives 24; 0 gives 0.
  for (size_t n = 1; n <= 8; ++n) {
    ASSERT_EQ(KWP_AE(key.data(), 16, nullptr, in.data(), n, out.data(), 0), 16u);
    EXPECT_EQ(KWP_AD(key.data(), 16, nullptr, out.data(), 16, back.data()), n);
  }
  EXPECT_EQ(KWP_AE(key.data(), 16, nullptr, in.data(), 9, out.data(), 0), 24u);
  EXPECT_EQ(KWP_AE(key.data(), 16, nullptr, in.data(), 0, out.data(), 0), 0u);
  EXPECT_EQ(KWP_AD(key.data(), 16, nullptr, out.data(), 8, back.data()), 0u);
  // A wrong prefix: refused and the output cleared.
  const uint8_t other[4] = {1, 2, 3, 4};
  ASSERT_EQ(KWP_AE(key.data(), 16, nullptr, in.data(), 20, out.data(), 0), 32u);
  std::fill(back.begin(), back.end(), 0xEE);
  EXPECT_EQ(KWP_AD(key.data(), 16, other, out.data(), 32, back.data()), 0u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 32), Bytes(32, 0));
  // KWP_AE wraps in place.
  Bytes inplace(40, 0);
  std::memcpy(inplace.data(), in.data(), 20);
  ASSERT_EQ(KWP_AE(key.data(), 16, nullptr, inplace.data(), 20, inplace.data(), 0), 32u);
  EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + 32), Bytes(out.begin(), out.begin() + 32));
}

// A KWP block whose MLI or padding is wrong, made with the KW rounds and the KWP prefix.
TEST(KeyWrap, KwpRefusesBadLengthIndicatorAndNonZeroPadding) {
  const Bytes key(32, 0x5A);
  Bytes out(64), back(64);
  auto wrap_raw = [&](uint32_t mli, const Bytes& padded) {
    uint8_t aiv[8] = {0xA6, 0x59, 0x59, 0xA6, static_cast<uint8_t>(mli >> 24), static_cast<uint8_t>(mli >> 16),
                      static_cast<uint8_t>(mli >> 8), static_cast<uint8_t>(mli)};
    return KW_AE(key.data(), key.size(), aiv, padded.data(), padded.size(), out.data(), 0);
  };
  Bytes data(24, 0x33);
  data[21] = data[22] = data[23] = 0;  // 21 bytes of key, 3 of padding
  struct Case {
    uint32_t mli;
    size_t zero_from;
    size_t want;
  } cases[] = {{21, 21, 21}, {16, 21, 0}, {25, 21, 0}, {21, 22, 0}, {17, 21, 0}};
  for (const auto& c : cases) {
    Bytes d = data;
    for (size_t i = 21; i < c.zero_from; ++i) d[i] = 1;  // the first padding byte not zero
    ASSERT_EQ(wrap_raw(c.mli, d), 32u);
    EXPECT_EQ(KWP_AD(key.data(), key.size(), nullptr, out.data(), 32, back.data()), c.want) << c.mli;
  }
}

TEST(KeyWrap, PaddingMechanisms) {
  const Bytes kek(32, 0x42);
  // 4242 with a 16-byte key: 32 bytes, the caller's buffer untouched past the key, unwraps to 16.
  Bytes key(24, 0xC3);
  for (size_t i = 16; i < 24; ++i) key[i] = 0x77;
  Bytes wrapped(64);
  uint32_t wlen = 0, klen = 0;
  ASSERT_EQ(wrap_key_on_host(0, 16, key.data(), 32, kek.data(), &wlen, wrapped.data(), nullptr, kMechAesKeyWrapPkcsPad), 0u);
  EXPECT_EQ(wlen, 32u);
  EXPECT_EQ(Bytes(key.begin() + 16, key.end()), Bytes(8, 0x77));
  Bytes back(64, 0);
  ASSERT_EQ(unwrap_key_on_host(0, wlen, wrapped.data(), 32, kek.data(), &klen, back.data(), nullptr, kMechAesKeyWrapPkcsPad), 0u);
  EXPECT_EQ(klen, 16u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 16), Bytes(key.begin(), key.begin() + 16));
  for (size_t i = 16; i < 24; ++i) EXPECT_EQ(back[i], 8);
  // 8185 and 8186 bytes pad to 8192; 8192 would need 8200.
  Bytes big(8192, 0x01), big_out(8300);
  EXPECT_EQ(wrap_key_on_host(0, 8185, big.data(), 32, kek.data(), &wlen, big_out.data(), nullptr, kMechAesKeyWrapPkcsPad), 0u);
  EXPECT_EQ(wlen, 8200u);
  EXPECT_EQ(wrap_key_on_host(0, 8186, big.data(), 32, kek.data(), &wlen, big_out.data(), nullptr, kMechAesKeyWrapPkcsPad), 0u);
  EXPECT_EQ(wrap_key_on_host(0, 8192, big.data(), 32, kek.data(), &wlen, big_out.data(), nullptr, kMechAesKeyWrapPkcsPad),
            kErrDataLenRange);
  // A last byte naming no valid padding (0, above 8, above the data) fails like a failed unwrap,
  // output wiped.
  for (uint8_t last : {uint8_t{0}, uint8_t{9}, uint8_t{0xFF}}) {
    Bytes raw(16, 0x10);
    raw[15] = last;
    uint8_t iv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
    ASSERT_EQ(KW_AE(kek.data(), 32, iv, raw.data(), 16, wrapped.data(), 0), 24u);
    std::fill(back.begin(), back.end(), 0xEE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(unwrap_key_on_host(0, 24, wrapped.data(), 32, kek.data(), &klen, back.data(), nullptr, kMechAesKeyWrapPkcsPad),
              0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "AES_unwrap_key failed");
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 16), Bytes(16, 0)) << int(last);
  }
  // 4241 is KWP; other mechanisms are refused with their messages.
  ASSERT_EQ(wrap_key_on_host(0, 16, key.data(), 32, kek.data(), &wlen, wrapped.data(), nullptr, kMechAesKeyWrapPad), 0u);
  EXPECT_EQ(wlen, 24u);
  ASSERT_EQ(unwrap_key_on_host(0, wlen, wrapped.data(), 32, kek.data(), &klen, back.data(), nullptr, kMechAesKeyWrapPad), 0u);
  EXPECT_EQ(klen, 16u);
  wrapped[3] ^= 1;
  EXPECT_EQ(unwrap_key_on_host(0, wlen, wrapped.data(), 32, kek.data(), &klen, back.data(), nullptr, kMechAesKeyWrapPad),
            kOpensslUtilError);
  testing::internal::CaptureStderr();
  EXPECT_EQ(wrap_key_on_host(0, 16, key.data(), 32, kek.data(), &wlen, wrapped.data(), nullptr, 4240), kErrInvalidInput);
  EXPECT_EQ(unwrap_key_on_host(0, 24, wrapped.data(), 32, kek.data(), &klen, back.data(), nullptr, 4240), kErrInvalidInput);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error : Invalid mechansim 4240\nError: Invalid mechansim 4240\n");
}

}  // namespace
