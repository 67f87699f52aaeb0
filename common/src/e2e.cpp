// The end-to-end record layer: handshake over memory BIOs, key block from the TLS 1.2 PRF,
// AES-128-GCM records with explicit sequence numbers.
#include "orv/e2e.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "orv/bytes.h"

namespace orv {

namespace {

// Every libcrypto object we create is owned by one of these.
template <typename T, void (*F)(T*)>
struct Free {
  // The deleter is a stateless type built from the free function itself, so these pointers stay
  // the size of a raw one.
  void operator()(T* p) const { F(p); }
};
using SslPtr = std::unique_ptr<SSL, Free<SSL, SSL_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Free<EVP_CIPHER, EVP_CIPHER_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Free<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Free<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

constexpr size_t kKeySize = 16;
constexpr size_t kSaltSize = 4;
// Eight bytes of sequence number, one of type, two of version and two of length make 13; make_aad
// fills exactly these.
constexpr size_t kAadSize = 13;
constexpr size_t kRandomSize = 32;
// Every suite here is AES-128-GCM with SHA-256. derive_keys refuses a session with any other
// cipher, so a suite added here must also fit the key and salt sizes above.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256";

// Takes OpenSSL's error queue as one line (and empties it).
std::string openssl_errors() {
  // Reads the queue oldest entry first and joins the texts with "; ". Reading removes the entries,
  // so a second call for the same failure finds nothing and returns the fallback text.
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("no OpenSSL error recorded") : out;
}

std::unexpected<E2eError> fail(E2eErrc code, std::string detail = {}) {
  return std::unexpected(E2eError{code, std::move(detail)});
}

// These are the TLS content types: 20 change_cipher_spec, 21 alert, 22 handshake and 23
// application data.
bool valid_record_type(uint8_t type) { return type >= 20 && type <= 23; }

// Key material that wipes itself.
template <size_t N>
struct SecretBytes {
  // Copying is deleted so that no second copy escapes the wipe. That also rules out moving, so a
  // Direction, and the Impl holding two of them, must stay where it was built; a channel moves by
  // handing over its pointer.
  std::array<uint8_t, N> b{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // OPENSSL_cleanse is used because a plain memset just before destruction could be optimised
  // away.
  ~SecretBytes() { OPENSSL_cleanse(b.data(), b.size()); }
};

// One direction of the record protection: a cipher context keyed once, and the salt.
struct Direction {
  CipherCtxPtr ctx;
  SecretBytes<kSaltSize> salt;

  // Builds the 12-byte GCM nonce: the 4 secret salt bytes from the key block, then the 8 bytes
  // that travel at the front of the record body.
  void nonce(const uint8_t explicit_nonce[kE2eNonceSize], uint8_t out[12]) const {
    std::memcpy(out, salt.b.data(), kSaltSize);
    std::memcpy(out + kSaltSize, explicit_nonce, kE2eNonceSize);
  }
};

// The additional data binds the sequence number, type and version to the ciphertext without
// sending the number in it. The length is that of the plaintext, not of the record body: a
// 100-byte message is authenticated as 100, although its body also carries a nonce and a tag.
// Callers must bound plain_len first, since it is cut to 16 bits.
void make_aad(uint64_t seq, uint8_t type, size_t plain_len, uint8_t out[kAadSize]) {
  WireWriter w(std::span<uint8_t>(out, kAadSize));
  w.u64be(seq).u8(type).u16be(kTls12Version).u16be(static_cast<uint16_t>(plain_len));
}

// Shared last step of both context builders. Minimum and maximum are both TLS 1.2 because
// derive_keys repeats that version's key expansion; a TLS 1.3 session has a different key schedule
// and would be refused there.
E2eResult<SslCtxPtr> finish_context(SslCtxPtr ctx) {
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1) {
    return fail(E2eErrc::crypto_failure, openssl_errors());
  }
  // Options are added to those already set, so the server's cipher preference survives this call.
  // Without tickets there is no stateless resumption either, which the disabled session cache
  // alone would not prevent.
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

const char* e2e_errc_text(E2eErrc code) {
  // The macro expands to one case per entry of the error list, so a new error gets its text from
  // the list and needs no change here.
  switch (code) {
#define ORV_E2E_CASE(name, text) \
  case E2eErrc::name:            \
    return text;
    ORV_E2E_ERRORS(ORV_E2E_CASE)
#undef ORV_E2E_CASE
  }
  // Reached only when the value matches no entry of the list, for example after a cast from an
  // integer.
  return "unknown end-to-end error";
}

std::string E2eError::message() const {
  if (detail.empty()) return e2e_errc_text(code);
  return fmt::format("{}: {}", e2e_errc_text(code), detail);
}

// ---------------------------------------------------------------------------------------------
// Contexts

E2eResult<SslCtxPtr> e2e_server_context(const std::string& cert_chain_file,
                                        const std::string& key_file) {
  // Errors left on this thread's queue by earlier calls would otherwise show up in the detail of a
  // failure here.
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(E2eErrc::crypto_failure, openssl_errors());
  // The file is PEM with the server's own certificate first, followed by the intermediates.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_chain_file.c_str()) != 1) {
    return fail(E2eErrc::invalid_argument, fmt::format("cannot load certificate chain {}: {}",
                                                       cert_chain_file, openssl_errors()));
  }
  // The certificate must be loaded before this point: the second call checks that the private key
  // belongs to it, so a mismatched pair fails here and not in the first handshake.
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail(E2eErrc::invalid_argument,
                fmt::format("cannot load private key {}: {}", key_file, openssl_errors()));
  }
  // Full handshakes only: a resumed session would change the shape of the flights.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // The server's order in kCipherList decides, so the ECDHE suites win over plain RSA key exchange
  // whenever the client offers both.
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  return finish_context(std::move(ctx));
}

E2eResult<SslCtxPtr> e2e_client_context(const std::string& ca_file) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(E2eErrc::crypto_failure, openssl_errors());
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    return fail(E2eErrc::invalid_argument,
                fmt::format("cannot load CA file {}: {}", ca_file, openssl_errors()));
  }
  // With SSL_VERIFY_PEER a client aborts the handshake when the server's chain does not verify
  // against ca_file; handshake() then adds the verification error to its detail.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return finish_context(std::move(ctx));
}

// ---------------------------------------------------------------------------------------------
// Sequence window

std::expected<void, E2eErrc> E2eSeqWindow::check(uint64_t n) const {
  // Tells whether n could be accepted now, without changing anything. The distance d from the
  // window start is safe to compute only after the first test, as it is unsigned. The larger bound
  // is tested first, so a number beyond kLimit is a window_failure and one merely past kHorizon is
  // above_window.
  if (n < start_) return std::unexpected(E2eErrc::below_window);
  const uint64_t d = n - start_;
  if (d > kLimit) return std::unexpected(E2eErrc::window_failure);
  if (d >= kHorizon) return std::unexpected(E2eErrc::above_window);
  // The last number is never produced by a sender (it cannot be followed), and refusing it keeps
  // the window start from overflowing.
  if (n == std::numeric_limits<uint64_t>::max()) return std::unexpected(E2eErrc::window_failure);
  // Numbers at kWidth or further have no mark yet; they are new by definition, and accept() will
  // slide the window to reach them.
  if (d < kWidth && marks_[d]) return std::unexpected(E2eErrc::already_processed);
  return {};
}

// Records n as used. The check is repeated here, so calling this alone is enough to refuse a
// duplicate; on refusal the window is unchanged.
std::expected<void, E2eErrc> E2eSeqWindow::accept(uint64_t n) {
  if (auto ok = check(n); !ok) return ok;
  const uint64_t d = n - start_;
  // Slides just far enough for n to take the last mark. With a width of 128 and start 1, n = 200
  // gives d = 199 and shift = 72: the start becomes 73 and n is marked at index 127. Numbers 1 to
  // 72 are below the window from then on, whether they arrived or not.
  const uint64_t shift = d >= kWidth - 1 ? d - (kWidth - 1) : 0;
  start_ += shift;
  marks_ >>= static_cast<size_t>(shift);  // shifts of 128 or more clear every mark
  marks_.set(static_cast<size_t>(d - shift));
  // Moves the start past the unbroken run of accepted numbers, so index 0 is clear whenever
  // accept() returns. From start 1, accepting 2 marks index 1 and moves nothing; accepting 1 then
  // runs the loop twice and the start becomes 3.
  while (marks_[0]) {
    ++start_;
    marks_ >>= 1;
  }
  return {};
}

// Everything below the start counts as seen, including numbers that never arrived but were passed
// over when the window slid. Such a number can no longer be accepted.
bool E2eSeqWindow::seen(uint64_t n) const {
  if (n < start_) return true;
  const uint64_t d = n - start_;
  return d < kWidth && marks_[d];
}

// ---------------------------------------------------------------------------------------------
// Channel

struct E2eChannel::Impl {
  // Guards the state below for all public calls, so sealing and opening on one channel take turns.
  // It is mutable so that the const getters can lock it.
  mutable std::mutex mu;
  // Set once in create(), before the channel is handed out, which is why role() reads it without
  // the lock.
  E2eRole role;
  SslPtr ssl;           // handshake only; freed once the keys are derived
  BIO* rbio = nullptr;  // owned by ssl: bytes from the peer
  BIO* wbio = nullptr;  // owned by ssl: bytes for the peer
  // Sticky: once a handshake step fails, later steps are refused and the channel cannot be
  // revived.
  bool failed = false;
  bool established = false;
  std::string cipher;
  CipherPtr aes;
  Direction write;
  Direction read;
  uint64_t write_seq = 1;  // the Finished messages were record 0 of each direction
  // One past the record opened most recently, not the highest seen: opening 5 and then 3 leaves 4
  // here. Duplicates are caught by the window, not by this number.
  uint64_t read_seq = 1;
  // Starts at 1 to match the counters, so a record claiming number 0 is refused as below the
  // window.
  E2eSeqWindow window{1};

  E2eResult<void> derive_keys();
  E2eResult<std::vector<uint8_t>> drain();
};

// Takes everything the TLS object has written for the peer. No pending bytes is a normal result
// and gives an empty vector; the read is skipped then, because reading an empty memory BIO reports
// failure.
E2eResult<std::vector<uint8_t>> E2eChannel::Impl::drain() {
  std::vector<uint8_t> out;
  const size_t pending = BIO_ctrl_pending(wbio);
  out.resize(pending);
  size_t got = 0;
  if (pending > 0 && (BIO_read_ex(wbio, out.data(), pending, &got) != 1 || got != pending)) {
    return fail(E2eErrc::crypto_failure, openssl_errors());
  }
  return out;
}

// Repeats the TLS 1.2 key expansion from the finished session, so that records can be protected
// outside the TLS object with sequence numbers of our own choosing. It needs a completed handshake
// and must run before ssl is freed, since the master secret and both randoms come from there.
E2eResult<void> E2eChannel::Impl::derive_keys() {
  if (SSL_version(ssl.get()) != TLS1_2_VERSION) {
    return fail(E2eErrc::unsupported_session, SSL_get_version(ssl.get()));
  }
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl.get());
  // The layout of the key block below holds only for AES-128-GCM; another cipher would have other
  // key sizes or need MAC keys.
  if (suite == nullptr || SSL_CIPHER_get_cipher_nid(suite) != NID_aes_128_gcm) {
    return fail(E2eErrc::unsupported_session, suite ? SSL_CIPHER_get_name(suite) : "no cipher");
  }
  // The PRF must use the digest the suite was negotiated with, or both ends would derive different
  // keys.
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(suite);
  const SSL_SESSION* session = SSL_get_session(ssl.get());
  if (md == nullptr || session == nullptr) return fail(E2eErrc::crypto_failure, "no session");
  cipher = SSL_CIPHER_get_name(suite);

  SecretBytes<SSL_MAX_MASTER_KEY_LENGTH> master;
  // Returns the number of bytes copied, 0 when the session has no master secret.
  const size_t master_len = SSL_SESSION_get_master_key(session, master.b.data(), master.b.size());
  // seed = "key expansion" || server_random || client_random
  static constexpr char kLabel[] = "key expansion";
  // The label goes in without its terminating zero: 13 + 2 * 32 = 77 bytes. The server's random
  // comes first here, the reverse of the order used to compute the master secret; swapping them
  // gives keys the peer does not share.
  std::array<uint8_t, sizeof kLabel - 1 + 2 * kRandomSize> seed{};
  std::memcpy(seed.data(), kLabel, sizeof kLabel - 1);
  const size_t srv = SSL_get_server_random(ssl.get(), seed.data() + sizeof kLabel - 1, kRandomSize);
  const size_t cli =
      SSL_get_client_random(ssl.get(), seed.data() + sizeof kLabel - 1 + kRandomSize, kRandomSize);
  // A short random would leave zeros in the seed and silently produce wrong keys, so the exact
  // lengths are required.
  if (master_len == 0 || srv != kRandomSize || cli != kRandomSize) {
    return fail(E2eErrc::crypto_failure, "session secrets unavailable");
  }

  // key block = client key | server key | client salt | server salt (no MAC keys for AEAD)
  SecretBytes<2 * kKeySize + 2 * kSaltSize> block;
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
  KdfCtxPtr kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!kctx) return fail(E2eErrc::crypto_failure, openssl_errors());
  // The parameter constructor wants a writable char pointer, hence this copy; it must outlive the
  // derive call. The size 0 passed below means the string is zero-terminated.
  std::string digest = EVP_MD_get0_name(md);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master.b.data(), master_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(kctx.get(), block.b.data(), block.b.size(), params) != 1) {
    return fail(E2eErrc::crypto_failure, openssl_errors());
  }

  // The 40 bytes split into client key 0-15, server key 16-31, client salt 32-35 and server salt
  // 36-39.
  const uint8_t* client_key = block.b.data();
  const uint8_t* server_key = client_key + kKeySize;
  const uint8_t* client_salt = server_key + kKeySize;
  const uint8_t* server_salt = client_salt + kSaltSize;
  // Each side writes with its own key and salt and reads with the peer's. The four choices below
  // must agree, or this side's records will not open at the peer.
  const bool is_client = role == E2eRole::client;

  // Cipher and key are loaded here with no IV. Each record then supplies just its nonce, which
  // keeps the expanded key from one record to the next; GCM's default IV length is the 12 bytes
  // that nonce() produces.
  aes.reset(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  write.ctx.reset(EVP_CIPHER_CTX_new());
  read.ctx.reset(EVP_CIPHER_CTX_new());
  if (!aes || !write.ctx || !read.ctx ||
      EVP_EncryptInit_ex2(write.ctx.get(), aes.get(), is_client ? client_key : server_key, nullptr,
                          nullptr) != 1 ||
      EVP_DecryptInit_ex2(read.ctx.get(), aes.get(), is_client ? server_key : client_key, nullptr,
                          nullptr) != 1) {
    return fail(E2eErrc::crypto_failure, openssl_errors());
  }
  std::memcpy(write.salt.b.data(), is_client ? client_salt : server_salt, kSaltSize);
  std::memcpy(read.salt.b.data(), is_client ? server_salt : client_salt, kSaltSize);
  return {};
}

// The constructor and the defaulted members are defined here because Impl must be a complete type
// wherever the unique_ptr may destroy it.
E2eChannel::E2eChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
E2eChannel::E2eChannel(E2eChannel&&) noexcept = default;
E2eChannel& E2eChannel::operator=(E2eChannel&&) noexcept = default;
E2eChannel::~E2eChannel() = default;

// Builds a channel ready for its first handshake() call; nothing is sent or received yet. SSL_new
// takes its own reference to the context, so the caller may release ctx afterwards.
E2eResult<E2eChannel> E2eChannel::create(SSL_CTX* ctx, E2eRole role) {
  if (ctx == nullptr) return fail(E2eErrc::invalid_argument, "no TLS context");
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  impl->ssl.reset(SSL_new(ctx));
  if (!impl->ssl) return fail(E2eErrc::crypto_failure, openssl_errors());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    // Until SSL_set_bio runs nobody else owns the BIOs, so whichever one was created has to be
    // freed by hand; BIO_free accepts a null pointer.
    BIO_free(rbio);
    BIO_free(wbio);
    return fail(E2eErrc::crypto_failure, openssl_errors());
  }
  // An empty memory BIO asks the reader to retry instead of reporting end of file.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(impl->ssl.get(), rbio, wbio);  // the SSL object owns both from here on
  // Borrowed pointers for feeding and draining; they are valid only as long as ssl is, and
  // handshake() clears them when it frees it.
  impl->rbio = rbio;
  impl->wbio = wbio;
  // The side must be chosen before the first SSL_do_handshake, which otherwise cannot tell whether
  // to speak first.
  if (role == E2eRole::client) {
    SSL_set_connect_state(impl->ssl.get());
  } else {
    SSL_set_accept_state(impl->ssl.get());
  }
  return E2eChannel(std::move(impl));
}

// A moved-from channel answers every call with not_established (or a neutral value).
E2eRole E2eChannel::role() const { return impl_ ? impl_->role : E2eRole::client; }

// One step of the handshake: takes the peer's bytes and returns those to send back. The client
// starts with an empty span and gets its ClientHello; each side then passes on what the other
// returned until established() is true. The server finishes first and its last flight must still
// be delivered; the client finishes on reading it and returns an empty vector.
E2eResult<std::vector<uint8_t>> E2eChannel::handshake(std::span<const uint8_t> peer_bytes) {
  if (!impl_) return fail(E2eErrc::not_established, "moved-from channel");
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  // Must come before any use of ssl, which is null once the handshake is complete.
  if (s.established) return fail(E2eErrc::already_established);
  if (s.failed) return fail(E2eErrc::handshake_failed, "an earlier step failed");
  // SSL_get_error looks at this thread's error queue, so a stale entry could turn an ordinary wait
  // for more bytes into a fatal error.
  ERR_clear_error();
  if (!peer_bytes.empty()) {
    size_t put = 0;
    // The peer's bytes need not be a whole flight: the memory BIO keeps what has arrived, and the
    // handshake resumes when the rest is fed in.
    if (BIO_write_ex(s.rbio, peer_bytes.data(), peer_bytes.size(), &put) != 1 ||
        put != peer_bytes.size()) {
      s.failed = true;
      return fail(E2eErrc::crypto_failure, openssl_errors());
    }
  }
  const int rc = SSL_do_handshake(s.ssl.get());
  if (rc != 1) {
    const int err = SSL_get_error(s.ssl.get(), rc);
    // Wanting to read is the normal pause between flights. Anything else ends the handshake for
    // good.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      s.failed = true;
      std::string detail = openssl_errors();
      // The verification result is kept apart from the error queue and gives the actual reason,
      // such as an expired certificate.
      const long verify = SSL_get_verify_result(s.ssl.get());
      if (verify != X509_V_OK) {
        detail += fmt::format(" (certificate: {})", X509_verify_cert_error_string(verify));
      }
      return fail(E2eErrc::handshake_failed, std::move(detail));
    }
  }
  // Has to happen before ssl is freed below, as the BIO goes with it. It runs when the handshake
  // is complete too, because the server's last flight is still waiting there.
  auto out = s.drain();
  if (!out) {
    s.failed = true;
    return out;
  }
  if (rc == 1) {
    if (auto keys = s.derive_keys(); !keys) {
      s.failed = true;
      return std::unexpected(keys.error());
    }
    // Set only after the keys are in place: seal and open test this flag alone before using the
    // cipher contexts.
    s.established = true;
    // The TLS object holds its own copy of the session secrets; it has done its work.
    s.ssl.reset();
    s.rbio = s.wbio = nullptr;
  }
  return out;
}

bool E2eChannel::established() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->established;
}

std::string E2eChannel::cipher_name() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  return impl_->cipher;
}

// A live channel starts at 1, so 0 can only mean a moved-from channel; next_read_seq() follows the
// same rule.
uint64_t E2eChannel::next_write_seq() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->write_seq;
}

uint64_t E2eChannel::next_read_seq() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->read_seq;
}

// Returns a copy taken under the lock; later records do not show up in it.
E2eSeqWindow E2eChannel::read_window() const {
  if (!impl_) return E2eSeqWindow{};
  std::lock_guard lock(impl_->mu);
  return impl_->window;
}

// Produces a whole record: header, then explicit nonce, ciphertext and tag. The length field
// counts everything after the header, so with an 8-byte nonce and a 16-byte tag, 100 plaintext
// bytes give 124.
E2eResult<E2eSealed> E2eChannel::seal(std::span<const uint8_t> plaintext, uint8_t type) {
  const size_t n = plaintext.size();
  // Tested before the buffer is sized, although seal_body_into tests it again, so an oversized
  // request allocates nothing.
  if (n > kE2eMaxPlaintext) return fail(E2eErrc::record_too_large, fmt::format("{} plaintext bytes", n));
  E2eSealed out;
  out.record.resize(kTlsHeaderSize + kE2eOverhead + n);
  auto numbers = seal_body_into(plaintext, std::span<uint8_t>(out.record).subspan(kTlsHeaderSize), type);
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  out.record[0] = type;
  put_be16(out.record.data() + 1, kTls12Version);
  put_be16(out.record.data() + 3, static_cast<uint16_t>(n + kE2eOverhead));
  out.seq = numbers->seq;
  out.read_seq = numbers->read_seq;
  return out;
}

// Seals straight into the caller's buffer, with no record header, and returns the number used. All
// argument checks come before the lock and before a sequence number is taken, so a refused call
// consumes none.
E2eResult<E2eSealedNumbers> E2eChannel::seal_body_into(std::span<const uint8_t> plaintext,
                                                        std::span<uint8_t> body, uint8_t type) {
  const size_t n = plaintext.size();
  if (n > kE2eMaxPlaintext) return fail(E2eErrc::record_too_large, fmt::format("{} plaintext bytes", n));
  // The size must match exactly, because the tag's position is computed from n and the caller
  // takes the whole span as the record body.
  if (body.size() != n + kE2eOverhead) {
    return fail(E2eErrc::invalid_argument,
                fmt::format("{}-byte record body for {} plaintext bytes", body.size(), n));
  }
  const auto at = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
  // Two half-open ranges overlap when each starts before the other ends; ranges that merely touch
  // are allowed. Overlap matters because the ciphertext lands a nonce's length into the body and
  // would overwrite plaintext not yet read. Addresses are compared as integers since ordering
  // pointers into different buffers is unspecified.
  if (n > 0 && at(plaintext.data()) < at(body.data()) + body.size() &&
      at(body.data()) < at(plaintext.data()) + n) {
    return fail(E2eErrc::invalid_argument, "the plaintext overlaps the record body");
  }
  if (!valid_record_type(type)) return fail(E2eErrc::bad_record_type, fmt::format("{}", type));
  if (!impl_) return fail(E2eErrc::not_established, "moved-from channel");
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  if (!s.established) return fail(E2eErrc::not_established);
  // The last number is never used: no number may repeat under one key.
  if (s.write_seq == std::numeric_limits<uint64_t>::max()) return fail(E2eErrc::sequence_exhausted);

  // Both numbers are read under the same lock, so read_seq is the reading position at the moment
  // this record was numbered.
  const E2eSealedNumbers out{s.write_seq, s.read_seq};
  uint8_t* explicit_nonce = body.data();
  // The sequence number doubles as the explicit nonce, so nonces under this key differ as long as
  // the numbers do.
  put_be64(explicit_nonce, out.seq);
  uint8_t* ct = explicit_nonce + kE2eNonceSize;
  uint8_t* tag = ct + n;
  uint8_t iv[12];
  uint8_t aad[kAadSize];
  s.write.nonce(explicit_nonce, iv);
  make_aad(out.seq, type, n, aad);
  EVP_CIPHER_CTX* c = s.write.ctx.get();
  int len = 0;
  int fin = 0;
  // The null cipher and key keep what derive_keys loaded and replace only the IV. The update with
  // null output feeds the additional data and also sets len to 13, which is why the final call
  // must not add len when there is no plaintext. The tag can be fetched only after the final call.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, aad, sizeof aad) != 1 ||
      (n > 0 && EVP_EncryptUpdate(c, ct, &len, plaintext.data(), static_cast<int>(n)) != 1) ||
      EVP_EncryptFinal_ex(c, ct + (n > 0 ? len : 0), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kE2eTagSize), tag) != 1) {
    return fail(E2eErrc::crypto_failure, openssl_errors());
  }
  ++s.write_seq;
  return out;
}

// Opens one complete record, header included. The sequence number comes from the caller because
// the header does not carry it.
E2eResult<E2eOpened> E2eChannel::open(std::span<const uint8_t> record, uint64_t seq,
                                      uint8_t expected_type) {
  WireReader r(record);
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t length = 0;
  if (!r.u8(type) || !r.u16be(version) || !r.u16be(length)) {
    return fail(E2eErrc::malformed_record,
                fmt::format("{} bytes, no record header", record.size()));
  }
  // A different but valid type is refused here, before any decryption.
  if (type != expected_type) {
    return fail(E2eErrc::bad_record_type, fmt::format("{}, expected {}", type, expected_type));
  }
  if (version != kTls12Version) {
    return fail(E2eErrc::bad_record_version, fmt::format("0x{:04x}", version));
  }
  // The span must hold exactly one record: both a truncated body and trailing bytes are refused.
  if (length != r.remaining()) {
    return fail(E2eErrc::malformed_record,
                fmt::format("header says {} body bytes, {} present", length, r.remaining()));
  }
  return open_body(r.rest(), seq, type);
}

namespace {

// What a record body must be before anything is decrypted.
E2eResult<void> check_record_body(size_t size, uint8_t type) {
  // Both ways of opening a body run these tests first. The lower bound keeps body size minus
  // overhead from wrapping around; a body of exactly the overhead is valid and holds an empty
  // plaintext.
  if (!valid_record_type(type)) return fail(E2eErrc::bad_record_type, fmt::format("{}", type));
  if (size < kE2eOverhead) return fail(E2eErrc::malformed_record, fmt::format("{}-byte record body", size));
  if (size > kE2eMaxBody) return fail(E2eErrc::record_too_large, fmt::format("{}-byte record body", size));
  return {};
}

}  // namespace

// Decrypts into a new buffer and leaves the body as it was. The buffer is returned only if
// open_into succeeds.
E2eResult<E2eOpened> E2eChannel::open_body(std::span<const uint8_t> body, uint64_t seq,
                                           uint8_t type) {
  if (auto ok = check_record_body(body.size(), type); !ok) return std::unexpected(std::move(ok.error()));
  E2eOpened out;
  out.type = type;
  out.seq = seq;
  out.plaintext.resize(body.size() - kE2eOverhead);
  if (auto ok = open_into(body, seq, type, out.plaintext.data()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return out;
}

// Decrypts over the ciphertext, so the result is a view into the caller's buffer and lives only as
// long as it. With an 8-byte nonce and a 16-byte tag, a 124-byte body yields bytes 8 to 107. When
// decryption or authentication fails that stretch is wiped, so the same buffer cannot be tried
// again.
E2eResult<E2eOpenedInPlace> E2eChannel::open_body_in_place(std::span<uint8_t> body, uint64_t seq,
                                                           uint8_t type) {
  if (auto ok = check_record_body(body.size(), type); !ok) return std::unexpected(std::move(ok.error()));
  const auto plaintext = body.subspan(kE2eNonceSize, body.size() - kE2eOverhead);
  if (auto ok = open_into(body, seq, type, plaintext.data()); !ok) return std::unexpected(std::move(ok.error()));
  return E2eOpenedInPlace{type, seq, plaintext};
}

// Common core of both opens. The caller must have run check_record_body, and out must have room
// for the body size less the overhead; it may be the ciphertext's own address but must not overlap
// it otherwise.
E2eResult<void> E2eChannel::open_into(std::span<const uint8_t> body, uint64_t seq, uint8_t type,
                                      uint8_t* out) {
  if (!impl_) return fail(E2eErrc::not_established, "moved-from channel");
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  if (!s.established) return fail(E2eErrc::not_established);
  // Turns away duplicates and out-of-range numbers before any decryption. The window itself is not
  // touched yet.
  if (auto ok = s.window.check(seq); !ok) return fail(ok.error(), fmt::format("{}", seq));

  const size_t n = body.size() - kE2eOverhead;
  const uint8_t* explicit_nonce = body.data();
  const uint8_t* ct = explicit_nonce + kE2eNonceSize;
  // Taken first: when `out` is the ciphertext's own place, the tag after it stays untouched, but
  // the tag is read from this copy all the same.
  uint8_t tag[kE2eTagSize];
  std::memcpy(tag, ct + n, kE2eTagSize);
  uint8_t iv[12];
  uint8_t aad[kAadSize];
  // The nonce is taken from the record while seq enters through the additional data, so a wrong
  // seq shows up as a failed tag.
  s.read.nonce(explicit_nonce, iv);
  make_aad(seq, type, n, aad);

  EVP_CIPHER_CTX* c = s.read.ctx.get();
  int len = 0;
  int fin = 0;
  // Decryption writes plaintext to out before the tag has been compared, so from here each failing
  // path must wipe it.
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, iv, nullptr) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, aad, sizeof aad) != 1 ||
      (n > 0 && EVP_DecryptUpdate(c, out, &len, ct, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kE2eTagSize), tag) != 1) {
    OPENSSL_cleanse(out, n);
    return fail(E2eErrc::crypto_failure, openssl_errors());
  }
  // The final call compares the tag. A mismatch is an expected outcome with an error code of its
  // own, so the queue is emptied and not reported.
  if (EVP_DecryptFinal_ex(c, out + (n > 0 ? len : 0), &fin) != 1) {
    OPENSSL_cleanse(out, n);
    ERR_clear_error();
    return fail(E2eErrc::bad_record_mac, fmt::format("sequence number {}", seq));
  }
  // The number is marked only after the tag has been verified; otherwise a corrupted record would
  // use up its number and the genuine one would be refused as a duplicate. The lock has been held
  // since the check above, so both calls see the same window.
  if (auto ok = s.window.accept(seq); !ok) {
    OPENSSL_cleanse(out, n);
    return fail(ok.error(), fmt::format("{}", seq));
  }
  s.read_seq = seq + 1;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Framing

void E2eInitMsg::write(WireWriter& w) const { w.u32le(app_id).u8(master).zeros(3); }

// Accepts exactly 4 + 1 + 3 = 8 bytes. The three padding bytes must be present, but their values
// are not looked at.
E2eResult<E2eInitMsg> E2eInitMsg::parse(std::span<const uint8_t> payload) {
  WireReader r(payload);
  E2eInitMsg m;
  std::span<const uint8_t> pad;
  if (!r.u32le(m.app_id) || !r.u8(m.master) || !r.bytes(3, pad) || !r.done()) {
    return fail(
        E2eErrc::malformed_record,
        fmt::format("E2E initialisation payload of {} bytes, expected {}", payload.size(), kSize));
  }
  return m;
}

void E2eEncRecord::write(WireWriter& w) const {
  write_prefix(w);
  w.bytes(body);
}

// Writes the 8 + 8 + 4 + 4 + 4 = 28 bytes ahead of the body, for callers that place the body
// themselves. The body span must already have its final size, since the length field is taken from
// it. Sequence numbers are big-endian and the other fields little-endian.
void E2eEncRecord::write_prefix(WireWriter& w) const {
  w.u64be(write_seq).u64be(read_seq).u32le(static_cast<uint32_t>(body.size()));
  w.u32le(rlength).u32le(frag1_rlen);
}

// The returned body is a view into the payload, which must therefore outlive the record.
E2eResult<E2eEncRecord> E2eEncRecord::parse(std::span<const uint8_t> payload) {
  WireReader r(payload);
  E2eEncRecord e;
  uint32_t length = 0;
  if (!r.u64be(e.write_seq) || !r.u64be(e.read_seq) || !r.u32le(length) || !r.u32le(e.rlength) ||
      !r.u32le(e.frag1_rlen)) {
    return fail(
        E2eErrc::malformed_record,
        fmt::format("encrypted request of {} bytes, prefix needs {}", payload.size(), kPrefixSize));
  }
  // Compared with what is really there before the value is used, so the size limits below apply to
  // actual bytes.
  if (length != r.remaining()) {
    return fail(E2eErrc::malformed_record,
                fmt::format("length field {} but {} body bytes", length, r.remaining()));
  }
  if (length < kE2eOverhead) {
    return fail(E2eErrc::malformed_record, fmt::format("{}-byte record body", length));
  }
  if (length > kE2eMaxBody) {
    return fail(E2eErrc::record_too_large, fmt::format("{}-byte record body", length));
  }
  e.body = r.rest();
  return e;
}

void E2eReplyRecord::write(WireWriter& w) const { w.bytes(body).u64be(seq); }

// A reply has no length field: the sequence number is the last kSeqSize bytes and the body is
// whatever precedes it. The body is again a view into the payload.
E2eResult<E2eReplyRecord> E2eReplyRecord::parse(std::span<const uint8_t> payload) {
  if (payload.size() < kE2eOverhead + kSeqSize) {
    return fail(E2eErrc::malformed_record,
                fmt::format("encrypted reply of {} bytes, at least {} needed", payload.size(),
                            kE2eOverhead + kSeqSize));
  }
  // The first test guarantees that this subtraction cannot wrap around.
  if (payload.size() - kSeqSize > kE2eMaxBody) {
    return fail(E2eErrc::record_too_large,
                fmt::format("{}-byte record body", payload.size() - kSeqSize));
  }
  E2eReplyRecord rec;
  WireReader r(payload);
  if (!r.bytes(payload.size() - kSeqSize, rec.body) || !r.u64be(rec.seq) || !r.done()) {
    return fail(E2eErrc::malformed_record, "encrypted reply");
  }
  return rec;
}

}  // namespace orv
