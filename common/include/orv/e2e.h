// The end-to-end channel between a client (daemon, shell, provider) and the HSM firmware.
//
// The channel is a TLS 1.2 session whose bytes never touch a socket: the caller carries the
// handshake flights and the records inside HSM messages. OpenSSL runs the handshake over two
// memory BIOs; once it is finished, the key block is derived from the session's master secret and
// both randoms with the TLS 1.2 PRF, and this layer protects the records itself (AES-128-GCM in
// the TLS 1.2 record format) with explicit sequence numbers, so records can be opened in any
// order. A stock TLS 1.2 peer reads our records in order and we read its records.
//
// Record format (RFC 5246 / RFC 5288):
//   header   type u8 | version u16 (0x0303) | body length u16, all big-endian
//   body     explicit nonce (8, our side writes the sequence number) | ciphertext | tag (16)
//   nonce    4-byte salt from the key block || explicit nonce
//   AAD      sequence number u64 | type | version | plaintext length u16
// The body of a record with n plaintext bytes is n + 24 bytes.
//
// One E2eChannel serves both ends: the clients create it as `client`, the simulated HSM as
// `server`. All member functions are thread-safe (one internal lock per channel; the context's
// verify callback runs under it and must not call back into the channel). A moved-from channel
// refuses every operation with not_established.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orv/wire.h"

namespace orv {

// ---------------------------------------------------------------------------------------------
// Errors

// One list for the codes and their texts.
#define ORV_E2E_ERRORS(X)                                                      \
  X(invalid_argument, "invalid argument")                                      \
  X(handshake_failed, "end-to-end TLS handshake failed")                       \
  X(not_established, "end-to-end channel is not established")                  \
  X(already_established, "end-to-end handshake already finished")              \
  X(unsupported_session, "negotiated session is not TLS 1.2 with AES-128-GCM") \
  X(record_too_large, "record exceeds the maximum record size")                \
  X(malformed_record, "malformed record")                                      \
  X(bad_record_type, "unexpected record type")                                 \
  X(bad_record_version, "unexpected record version")                           \
  X(below_window, "sequence number is below the window")                       \
  X(above_window, "sequence number is above the window")                       \
  X(already_processed, "sequence number has already been processed")           \
  X(window_failure, "sequence number handling failed")                         \
  X(bad_record_mac, "record authentication failed")                            \
  X(sequence_exhausted, "write sequence numbers are exhausted")                \
  X(crypto_failure, "cryptographic library failure")

enum class E2eErrc : uint8_t {
#define ORV_E2E_ENUM(name, text) name,
  ORV_E2E_ERRORS(ORV_E2E_ENUM)
#undef ORV_E2E_ENUM
};

// The fixed text of a code.
const char* e2e_errc_text(E2eErrc code);

struct E2eError {
  E2eErrc code;
  std::string detail;  // OpenSSL's error text for handshake failures; never secret material
  // "text" or "text: detail".
  std::string message() const;
};

template <typename T>
using E2eResult = std::expected<T, E2eError>;

// ---------------------------------------------------------------------------------------------
// Constants of the record format and of the HSM messages that carry the channel

inline constexpr uint8_t kTlsApplicationData = 23;
inline constexpr uint16_t kTls12Version = 0x0303;
inline constexpr size_t kTlsHeaderSize = 5;
inline constexpr size_t kE2eNonceSize = 8;
inline constexpr size_t kE2eTagSize = 16;
inline constexpr size_t kE2eOverhead = kE2eNonceSize + kE2eTagSize;  // 24
inline constexpr size_t kE2eMaxPlaintext = 16384;
inline constexpr size_t kE2eMaxBody = kE2eMaxPlaintext + kE2eOverhead;

// msg_type values of the set-up messages, and the e2e_msg header values.
inline constexpr uint8_t kE2eMsgInitRequest = 75;         // 'K', E2eInitMsg
inline constexpr uint8_t kE2eMsgInitReply = 74;           // 'J', 4-byte session handle
inline constexpr uint8_t kE2eMsgHelloRequest = 67;        // 'C', client's first flight
inline constexpr uint8_t kE2eMsgHelloReply = 68;          // 'D', server's first flight
inline constexpr uint8_t kE2eMsgKeyExchangeRequest = 69;  // 'E', client's second flight
inline constexpr uint8_t kE2eMsgKeyExchangeReply = 71;    // 'G', ChangeCipherSpec + Finished
inline constexpr uint8_t kE2eHandshakeMsg = 1;            // E2E_ENCRYPTION_HS_MSG
inline constexpr uint8_t kE2eEncryptedMsg = 2;            // E2E_ENCRYPTED_MSG
inline constexpr uint8_t kE2eEncryptedMsgErr = 3;         // E2E_ENCRYPTED_MSG_ERR

// ---------------------------------------------------------------------------------------------
// Ownership of the OpenSSL objects the callers hand in

struct SslCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A TLS 1.2-only server context for the firmware end: certificate chain and key from PEM files,
// AES-128-GCM suites only (ECDHE first, then RSA key transport), no tickets, no session cache,
// no compression. The error detail names the file or OpenSSL's error text.
E2eResult<SslCtxPtr> e2e_server_context(const std::string& cert_chain_file,
                                        const std::string& key_file);

// A TLS 1.2-only client context trusting the certificates of one PEM file, AES-128-GCM suites
// only, peer certificate required. The daemon, shell and provider build their own contexts with
// their own options and verify callbacks; any context works as long as it negotiates TLS 1.2 with
// an AES-128-GCM suite and does not use session tickets.
E2eResult<SslCtxPtr> e2e_client_context(const std::string& ca_file);

// ---------------------------------------------------------------------------------------------
// Sliding window of processed read sequence numbers
//
// Window start s is the lowest number not yet processed (1 at first: the peer's Finished is record
// 0). Offsets 0..127 from s are tracked; a number up to 1023 beyond s is accepted and slides the
// window so that it lands on the last slot; numbers further ahead (up to 65,535) are
// above_window, beyond that window_failure; numbers below s are below_window; a number seen
// before is already_processed.
class E2eSeqWindow {
 public:
  static constexpr uint64_t kWidth = 128;
  static constexpr uint64_t kHorizon = 1024;
  static constexpr uint64_t kLimit = 65535;

  explicit E2eSeqWindow(uint64_t start = 1) : start_(start) {}

  // Whether n would be accepted; changes nothing.
  std::expected<void, E2eErrc> check(uint64_t n) const;
  // check(n), then record n as processed (slide, mark, advance past processed numbers).
  std::expected<void, E2eErrc> accept(uint64_t n);

  uint64_t start() const { return start_; }
  // Whether n is recorded inside the current window (numbers below the start count as seen).
  bool seen(uint64_t n) const;

 private:
  uint64_t start_;
  std::bitset<kWidth> marks_;  // bit k: start_ + k has been processed
};

// ---------------------------------------------------------------------------------------------
// The channel

enum class E2eRole : uint8_t { client, server };

struct E2eSealed {
  uint64_t seq = 0;             // write sequence number of this record
  uint64_t read_seq = 0;        // the channel's next read sequence number when it was sealed
  std::vector<uint8_t> record;  // 5-byte header and body
  std::span<const uint8_t> body() const {
    return std::span<const uint8_t>(record).subspan(kTlsHeaderSize);
  }
};

struct E2eOpened {
  uint8_t type = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> plaintext;
};

// The numbers of a record sealed into the caller's buffer.
struct E2eSealedNumbers {
  uint64_t seq = 0;       // write sequence number of the record
  uint64_t read_seq = 0;  // the channel's next read sequence number when it was sealed
};

// A record body opened in the caller's buffer: the plaintext lies within that body.
struct E2eOpenedInPlace {
  uint8_t type = 0;
  uint64_t seq = 0;
  std::span<uint8_t> plaintext;
};

class E2eChannel {
 public:
  // A channel in handshake state on the given context (the channel keeps its own reference).
  static E2eResult<E2eChannel> create(SSL_CTX* ctx, E2eRole role);

  E2eChannel(E2eChannel&&) noexcept;
  E2eChannel& operator=(E2eChannel&&) noexcept;
  ~E2eChannel();  // frees the TLS objects and cleanses the keys

  E2eRole role() const;

  // One handshake step: feeds the peer's bytes (empty for the client's first call), advances the
  // handshake and returns the bytes to carry to the peer (possibly none). The client's first call
  // yields the ClientHello; the server answers it with its first flight; the client's second
  // flight ends with its Finished; the server then answers with ChangeCipherSpec and Finished
  // and is established; the client is established after feeding those.
  E2eResult<std::vector<uint8_t>> handshake(std::span<const uint8_t> peer_bytes);
  bool established() const;
  // The negotiated suite's OpenSSL name once established (e.g. "AES128-GCM-SHA256").
  std::string cipher_name() const;

  // The sequence number of the next record seal() produces, and the next read sequence number
  // (one above the last opened record, 1 right after the handshake).
  uint64_t next_write_seq() const;
  uint64_t next_read_seq() const;

  // Protects one record of at most 16384 plaintext bytes under the next write sequence number.
  E2eResult<E2eSealed> seal(std::span<const uint8_t> plaintext, uint8_t type = kTlsApplicationData);
  // The same without the record header, sealed into `body`, which must hold exactly the
  // plaintext and kE2eOverhead bytes (explicit nonce, ciphertext, tag) and must not overlap it.
  E2eResult<E2eSealedNumbers> seal_body_into(std::span<const uint8_t> plaintext, std::span<uint8_t> body,
                                             uint8_t type = kTlsApplicationData);

  // Opens a complete record (5-byte header and body) that the peer sealed under sequence
  // number seq; a record of another type than the expected one is refused (bad_record_type).
  // Records may come in any order within the window; each number opens once. A refused record
  // changes nothing: a later record still opens.
  E2eResult<E2eOpened> open(std::span<const uint8_t> record, uint64_t seq,
                            uint8_t expected_type = kTlsApplicationData);
  // The same for a record body whose header was not carried (the type is authenticated too).
  E2eResult<E2eOpened> open_body(std::span<const uint8_t> body, uint64_t seq,
                                 uint8_t type = kTlsApplicationData);
  // open_body in the caller's buffer: the plaintext takes the ciphertext's place (after the
  // explicit nonce). A body that fails authentication has that place wiped; one refused before
  // decryption (size, type, window) is left as it was.
  E2eResult<E2eOpenedInPlace> open_body_in_place(std::span<uint8_t> body, uint64_t seq,
                                                 uint8_t type = kTlsApplicationData);

  // The window of processed read sequence numbers (for logging and tests).
  E2eSeqWindow read_window() const;

 private:
  struct Impl;
  explicit E2eChannel(std::unique_ptr<Impl> impl);
  // Opens a checked body into `out` (its plaintext's size; may be the ciphertext's own place),
  // which is wiped if the record is refused after decryption began.
  E2eResult<void> open_into(std::span<const uint8_t> body, uint64_t seq, uint8_t type, uint8_t* out);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Framing of the channel inside HSM messages

// E2E initialisation request payload (8 bytes): application id u32 little-endian, management
// flag u8, three zero bytes.
struct E2eInitMsg {
  static constexpr size_t kSize = 8;
  uint32_t app_id = 0;
  uint8_t master = 0;
  void write(WireWriter& w) const;
  static E2eResult<E2eInitMsg> parse(std::span<const uint8_t> payload);
};

// Payload of an encrypted request (`e2e_enc_record`): a 28-byte prefix, then the record body.
//   write_seq u64 BE | read_seq u64 BE | length u32 LE (body length = plaintext + 24) |
//   rlength u32 LE (expected reply: both fragment lengths + 24) | frag1_rlen u32 LE | body
// A 100-byte plaintext gives a 152-byte payload; 16384 bytes give 16436.
struct E2eEncRecord {
  static constexpr size_t kPrefixSize = 28;
  uint64_t write_seq = 0;
  uint64_t read_seq = 0;
  uint32_t rlength = 0;
  uint32_t frag1_rlen = 0;
  std::span<const uint8_t> body;

  void write(WireWriter& w) const;
  // The 28 bytes before the body (whose length they carry).
  void write_prefix(WireWriter& w) const;
  // Checks that the length field matches the body and that the body fits one record.
  static E2eResult<E2eEncRecord> parse(std::span<const uint8_t> payload);
};

// Payload of an encrypted reply: the record body, then the record's sequence number u64 BE.
struct E2eReplyRecord {
  static constexpr size_t kSeqSize = 8;
  std::span<const uint8_t> body;
  uint64_t seq = 0;

  void write(WireWriter& w) const;
  // Refuses payloads whose body cannot be a record (shorter than 24 or longer than a record).
  static E2eResult<E2eReplyRecord> parse(std::span<const uint8_t> payload);
};

}  // namespace orv
