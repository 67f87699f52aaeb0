/*
 * Authenticates an ephemeral P-256 exchange with certificate keys and derives a shared key through
 * OpenSSL's EVP interface. A caller gets the peer's public key from verify_chain, sends the output
 * of make_blob, passes the peer's blob to open_blob, and gives the resulting point with its own
 * ephemeral key to agree. Nothing is stored between calls, so the caller keeps the ephemeral key
 * and both randoms until agree has run. Failures come back as a null key, an empty vector or
 * nullopt.
 */
#include "cert_exchange.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

namespace certx {

namespace {

struct BioDel {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
// Frees the stack and the certificates in it, so a certificate belongs to the stack once its push
// succeeds.
struct StackDel {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreDel {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxDel {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct PctxDel {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdDel {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One format byte, then the 32-byte x and y coordinates: 1 + 32 + 32 = 65.
constexpr size_t kPoint = 65;  // uncompressed P-256 point
constexpr char kLabel[] = "cert auth key exchange";

// Builds the exact bytes that make_blob signs and open_blob verifies: 22 label bytes without the
// terminating NUL, the 65-byte point and two 64-byte randoms, 215 in all. The callers check these
// sizes, so the fields need no length prefixes.
std::vector<uint8_t> signed_text(std::span<const uint8_t> point, std::span<const uint8_t> signer_random,
                                 std::span<const uint8_t> other_random) {
  std::vector<uint8_t> t(kLabel, kLabel + sizeof kLabel - 1);
  t.insert(t.end(), point.begin(), point.end());
  t.insert(t.end(), signer_random.begin(), signer_random.end());
  t.insert(t.end(), other_random.begin(), other_random.end());
  return t;
}

// Appends the low 16 bits of v, high byte first, as take16 in open_blob reads them: 65 becomes 00
// 41.
void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Pkey verify_chain(std::span<const uint8_t> chain, const std::string& ca_file) {
  if (chain.empty() || ca_file.empty()) return nullptr;
  std::unique_ptr<BIO, BioDel> bio(BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size())));
  std::unique_ptr<STACK_OF(X509), StackDel> certs(sk_X509_new_null());
  if (!bio || !certs) return nullptr;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A failed push leaves the certificate outside the stack, so it must be freed here.
    if (sk_X509_push(certs.get(), x) <= 0) {
      X509_free(x);
      return nullptr;
    }
    // The test follows the push, so eight certificates pass and a ninth refuses the whole chain.
    if (sk_X509_num(certs.get()) > 8) return nullptr;
  }
  if (sk_X509_num(certs.get()) == 0) return nullptr;
  std::unique_ptr<X509_STORE, StoreDel> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) return nullptr;
  // Each certificate is verified as a target of its own with the full list as untrusted helpers;
  // trust comes only from the store loaded from ca_file. One certificate that does not lead there
  // refuses the chain.
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    std::unique_ptr<X509_STORE_CTX, StoreCtxDel> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), sk_X509_value(certs.get(), i), certs.get()) != 1 ||
        X509_verify_cert(ctx.get()) != 1) {
      return nullptr;
    }
  }
  // X509_get_pubkey returns a reference of its own, so the key outlives the stack freed on return.
  return Pkey(X509_get_pubkey(sk_X509_value(certs.get(), 0)));
}

// Null when the file cannot be opened or holds no readable key. No passphrase callback is given,
// so OpenSSL's default one prompts at the terminal for an encrypted key.
Pkey load_private_key(const std::string& pem_file) {
  std::unique_ptr<BIO, BioDel> bio(BIO_new_file(pem_file.c_str(), "r"));
  if (!bio) return nullptr;
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bool is_exchange_blob(std::span<const uint8_t> blob) {
  // The size test comes first so that memcmp stays within a short or empty blob.
  return blob.size() >= sizeof kBlobTag && std::memcmp(blob.data(), kBlobTag, sizeof kBlobTag) == 0;
}

std::vector<uint8_t> make_blob(EVP_PKEY* signer, std::span<const uint8_t> own_random,
                               std::span<const uint8_t> peer_random, Pkey* ephemeral) {
  if (signer == nullptr || own_random.size() != kRandom || peer_random.size() != kRandom) return {};
  Pkey eph(EVP_EC_gen("P-256"));
  if (!eph) return {};
  std::vector<uint8_t> point(kPoint);
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(eph.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &n) != 1 ||
      n != kPoint) {
    return {};
  }
  const std::vector<uint8_t> text = signed_text(point, own_random, peer_random);
  std::unique_ptr<EVP_MD_CTX, MdDel> md(EVP_MD_CTX_new());
  size_t sig_len = 0;
  // The call with a null buffer yields only an upper bound for the signature size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, signer) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sig_len, text.data(), text.size()) != 1) {
    return {};
  }
  std::vector<uint8_t> sig(sig_len);
  if (EVP_DigestSign(md.get(), sig.data(), &sig_len, text.data(), text.size()) != 1) return {};
  // A DER-encoded ECDSA signature varies in length, so the buffer is cut to what was written;
  // otherwise the length prefix would count padding as signature.
  sig.resize(sig_len);
  std::vector<uint8_t> out(kBlobTag, kBlobTag + sizeof kBlobTag);
  put16(out, point.size());
  out.insert(out.end(), point.begin(), point.end());
  put16(out, sig.size());
  out.insert(out.end(), sig.begin(), sig.end());
  *ephemeral = std::move(eph);
  return out;
}

std::optional<std::vector<uint8_t>> open_blob(EVP_PKEY* peer_key, std::span<const uint8_t> blob,
                                              std::span<const uint8_t> peer_random,
                                              std::span<const uint8_t> own_random) {
  if (peer_key == nullptr || !is_exchange_blob(blob) || peer_random.size() != kRandom ||
      own_random.size() != kRandom) {
    return std::nullopt;
  }
  size_t at = sizeof kBlobTag;
  // Reads a big-endian length and reports whether that many bytes follow it. `at` never passes the
  // end of the blob, which keeps the unsigned subtractions from wrapping; the tag check guarantees
  // this for the first call.
  auto take16 = [&](size_t& v) {
    if (blob.size() - at < 2) return false;
    v = size_t{blob[at]} << 8 | blob[at + 1];
    at += 2;
    return blob.size() - at >= v;
  };
  size_t point_len = 0, sig_len = 0;
  if (!take16(point_len) || point_len != kPoint) return std::nullopt;
  const std::span<const uint8_t> point = blob.subspan(at, point_len);
  at += point_len;
  // The signature must end exactly at the end of the blob, so trailing bytes are refused.
  if (!take16(sig_len) || at + sig_len != blob.size()) return std::nullopt;
  const std::span<const uint8_t> sig = blob.subspan(at, sig_len);
  // The signer put its own random first, so the peer's random leads here; swapping the two would
  // make every genuine blob fail.
  const std::vector<uint8_t> text = signed_text(point, peer_random, own_random);
  std::unique_ptr<EVP_MD_CTX, MdDel> md(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 0 for a mismatch and may give a negative value for an error, hence the
  // comparison with 1.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, peer_key) != 1 ||
      EVP_DigestVerify(md.get(), sig.data(), sig.size(), text.data(), text.size()) != 1) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(point.begin(), point.end());
}

std::optional<std::array<uint8_t, kKey>> agree(EVP_PKEY* ephemeral, std::span<const uint8_t> peer_point,
                                               std::span<const uint8_t> random_a, std::span<const uint8_t> random_b) {
  if (ephemeral == nullptr || random_a.size() != kRandom || random_b.size() != kRandom) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PctxDel> pc(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // OSSL_PARAM takes non-const pointers, though the import only reads them. The zero size makes
  // OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peer_point.data()),
                                        peer_point.size()),
      OSSL_PARAM_construct_end()};
  if (!pc || EVP_PKEY_fromdata_init(pc.get()) != 1 ||
      EVP_PKEY_fromdata(pc.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return std::nullopt;
  }
  Pkey peer(raw);
  std::unique_ptr<EVP_PKEY_CTX, PctxDel> dc(EVP_PKEY_CTX_new(ephemeral, nullptr));
  std::array<uint8_t, 32> secret{};
  size_t n = secret.size();
  if (!dc || EVP_PKEY_derive_init(dc.get()) != 1 || EVP_PKEY_derive_set_peer(dc.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dc.get(), secret.data(), &n) != 1 || n != secret.size()) {
    return std::nullopt;
  }
  // Sorting the randoms gives both sides the same 128-byte salt whichever one each calls random_a.
  // Randoms starting 01 and 02 are joined 01 first on both sides; equal ones give the same bytes
  // either way.
  const bool a_first = std::lexicographical_compare(random_a.begin(), random_a.end(), random_b.begin(), random_b.end());
  std::vector<uint8_t> salt;
  for (auto r : a_first ? std::array{random_a, random_b} : std::array{random_b, random_a}) salt.insert(salt.end(), r.begin(), r.end());
  std::array<uint8_t, kKey> key{};
  std::unique_ptr<EVP_PKEY_CTX, PctxDel> kc(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  static const char kInfo[] = "cert auth agreed key";
  size_t klen = key.size();
  // The init call must precede the setters, and both sides need the same hash, salt, secret and
  // 20-byte info to reach the same key.
  const bool ok = kc && EVP_PKEY_derive_init(kc.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(kc.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(kc.get(), salt.data(), static_cast<int>(salt.size())) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(kc.get(), secret.data(), static_cast<int>(secret.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(kc.get(), reinterpret_cast<const uint8_t*>(kInfo), sizeof kInfo - 1) == 1 &&
                  EVP_PKEY_derive(kc.get(), key.data(), &klen) == 1;
  // Wiped before `ok` is tested, so the ECDH secret is cleared whether HKDF succeeded or failed.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

}  // namespace certx
