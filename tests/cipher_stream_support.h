// What the cipher stream tests share: random messages, a message cut into the chunks a caller
// sends, and a stream operation driven chunk by chunk to its end with what it answered kept.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_test_util.h"
#include "orvelant/core/symmetric.h"  // the cipher streams and their items

namespace cipher_stream_test {

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The host's cipher `name` ("AES-128-CBC", "DES-EDE3-ECB", ...) with OpenSSL, PKCS#7 padding when
// `padded`: the oracle of long and padded messages. Empty when OpenSSL refused.
inline Bytes host_cipher(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
                         bool padded = false) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  const bool ok = cipher != nullptr && ctx != nullptr &&
                  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                                     nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok) << name;
  return out;
}

// The message cut once at `at` (clamped): the two chunks a caller sends.
inline std::vector<Bytes> cut(const Bytes& m, size_t at) {
  at = std::min(at, m.size());
  return {Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(at)),
          Bytes(m.begin() + static_cast<std::ptrdiff_t>(at), m.end())};
}

// What an operation answered: one item per chunk and one for the end of input.
template <typename E>
struct Outcome {
  std::vector<orvelant::core::StreamResult<std::optional<orvelant::core::StreamBytes>, E>> items;
  // The output joined, when every item succeeded.
  std::optional<Bytes> joined() const {
    Bytes out;
    for (const auto& i : items) {
      if (!i) return std::nullopt;
      if (*i) out.insert(out.end(), (*i)->begin(), (*i)->end());
    }
    return out;
  }
  std::string first_error() const {
    for (const auto& i : items) {
      if (!i) return i.error().display();
    }
    return "";
  }
};

// Sends every chunk and then the end of input, each answered before the next goes; the output
// ends after the final item.
template <typename Streams>
auto drive(orvelant::util::async::testing::Pool& pool, Streams& streams, const std::vector<Bytes>& chunks) {
  using Item = typename decltype(pool.run(streams.receive()))::value_type;
  std::vector<Item> items;
  for (const auto& c : chunks) {
    auto r = pool.run(streams.exchange(orvelant::core::StreamBytes(c.begin(), c.end())));
    EXPECT_TRUE(r);
    if (!r) return items;
    items.push_back(std::move(*r));
  }
  auto f = pool.run(streams.finish());
  EXPECT_TRUE(f);
  if (f) items.push_back(std::move(*f));
  EXPECT_FALSE(pool.run(streams.receive()));
  return items;
}

// The operation `set_up` starts, driven through `chunks` (a test failure when it did not start).
template <typename E, typename SetUp>
Outcome<E> run(orvelant::util::async::testing::Pool& pool, SetUp set_up, const std::vector<Bytes>& chunks) {
  auto streams = pool.run(std::move(set_up));
  if (!streams) {
    ADD_FAILURE() << "set-up: " << streams.error().display();
    return {};
  }
  return Outcome<E>{drive(pool, *streams, chunks)};
}

}  // namespace cipher_stream_test
