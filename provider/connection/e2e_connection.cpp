/*
 * Sets up and runs an end-to-end TLS 1.2 channel to an HSM, with the TLS bytes carried inside HSM
 * request and response messages instead of a socket. E2eConnection::create checks the CA file,
 * builds the client context, obtains a session handle from the HSM, then drives two handshake
 * round trips through the caller's exchange function. After that the connection's channel seals
 * requests and opens replies, and each record travels with a sequence number that the channel
 * checks against a window. Failures pass through a chain of conversions, from channel or OpenSSL
 * errors to E2eEncryptionError and then to HsmConnectionError.
 */
#include "orvelant/connection/e2e_connection.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "orv/bytes.h"
#include "orv/wire.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::connection {

namespace {

using EK = E2eEncryptionError::Kind;
using zeph1::HsmRequest;
using zeph1::HsmResponse;
using zeph1::qyv_msg_fixed;

constexpr std::string_view kConnectorTarget =
    "orvelant_provider::zeph1::hsm_connection::e2e_encryption::openssl_connector";
// All three suites use AES-128-GCM, which in TLS 1.2 adds an 8-byte explicit nonce and a 16-byte
// tag to each record. That is the 24 body bytes decrypt counts on, so a suite with another record
// layout would break that reasoning.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256";
// from_prepare_response_error turns these two statuses into Disconnected instead of a firmware
// error, so to_connection_error ends up reporting a lost connection.
constexpr uint32_t kMemoryIssueStatus1 = 0x44400084;
constexpr uint32_t kMemoryIssueStatus2 = 0x44400085;

// OpenSSL's error queue as one line (and empties it).
std::string openssl_errors() {
  std::string out;
  unsigned long e;
  // ERR_get_error removes the oldest entry on each call, so the loop runs until the queue is empty
  // and nothing is left to show up in a later failure's text. Two entries come out as "first;
  // second".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  // Callers put this text straight into an error, so an empty queue still yields a readable
  // message.
  return out.empty() ? std::string("unknown OpenSSL error") : out;
}

E2eEncryptionError e2e(EK k) { return E2eEncryptionError(k); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error conversions

E2eEncryptionError from_establish_error(EstablishE2eError e) {
  using K = EstablishE2eError::Kind;
  switch (e.kind()) {
    // Both arguments are passed on in order, the path and then the reason, because
    // to_connection_error reads them by position.
    case K::CertFile:
      return E2eEncryptionError(EK::InvalidCACertPath, {e.args()[0], e.args()[1]});
    case K::MinTlsVersion:
    case K::MaxTlsVersion:
      return E2eEncryptionError(EK::InvalidTlsVersion, core::Error(std::move(e)));
    case K::Internal:
      return E2eEncryptionError(EK::NegotiateFailed, {e.args()[0]});
    case K::InvalidFutureState:
      return E2eEncryptionError(EK::NegotiateFailed, {e.display()});
  }
  return E2eEncryptionError(EK::NegotiateFailed, {e.display()});
}

// The sequence number is kept for the three window verdicts so that the message can name it. Any
// other code, window_failure included, becomes HandlingFailed without a number.
SetSequenceNumberError sequence_error(orv::E2eErrc code, uint64_t seq) {
  using K = SetSequenceNumberError::Kind;
  switch (code) {
    case orv::E2eErrc::below_window:
      return SetSequenceNumberError(K::BelowWindow, {seq});
    case orv::E2eErrc::above_window:
      return SetSequenceNumberError(K::AboveWindow, {seq});
    case orv::E2eErrc::already_processed:
      return SetSequenceNumberError(K::AlreadyProcessed, {seq});
    default:
      return SetSequenceNumberError(K::HandlingFailed);
  }
}

// A number outside the window costs just this reply: it is logged and reported as DecryptFailed. A
// repeated number or a failure of the window handling is reported as Disconnected. For example,
// number 5 with below_window becomes BelowWindow and then DecryptFailed, while number 5 with
// already_processed ends as Disconnected.
E2eEncryptionError from_sequence_error(const SetSequenceNumberError& e) {
  using K = SetSequenceNumberError::Kind;
  if (e.kind() == K::BelowWindow || e.kind() == K::AboveWindow) {
    ORV_ERROR(kE2eErrorTarget, "{}", e.display());
    return e2e(EK::DecryptFailed);
  }
  return E2eEncryptionError(
      EK::Disconnected, {fmt::format("Unordered sequence number handling failed. Error: {}", e.display())});
}

E2eEncryptionError from_prepare_response_error(const zeph1::PrepareE2eResponseError& e) {
  using K = zeph1::PrepareE2eResponseError::Kind;
  ORV_ERROR(kE2eErrorTarget, "Failed to prepare E2E response. Error: {}", e.display());
  switch (e.kind()) {
    case K::ErrorResponseCode: {
      // An argument that does not hold an unsigned number is treated as status 0, which matches
      // neither memory status and goes on to the firmware lookup.
      const auto status = static_cast<uint32_t>(e.args()[0].as_u64().value_or(0));
      if (status == kMemoryIssueStatus1 || status == kMemoryIssueStatus2) {
        return E2eEncryptionError(EK::Disconnected, {"Server reported memory issues. Disconnecting."});
      }
      // A status the firmware table knows travels as the inner error, which to_connection_error
      // later clones. For an unknown status the lookup's own error is logged, and the caller gets
      // the general header failure.
      auto fw = zeph1::firmware_error_try_from(status);
      if (fw) return E2eEncryptionError(EK::ServerResponseError, core::Error(std::move(*fw)));
      ORV_ERROR(kE2eErrorTarget, "{}", fw.error().display());
      return e2e(EK::E2eResponseHeaderFailed);
    }
    case K::InvalidResponseSize:
      return e2e(EK::E2eResponseLengthExceeded);
    default:
      return e2e(EK::E2eResponseHeaderFailed);
  }
}

// Last step of the error chain. The kinds that become Disconnected lose their detail in the
// returned error, so that detail is logged here first. The cases read args and inner by position,
// so whoever builds an E2eEncryptionError must supply what its kind needs: a message at index 1
// for HandshakeStepResponseFailed, a message at index 0 for Disconnected, and an inner error for
// ServerResponseError.
HsmConnectionError to_connection_error(const E2eEncryptionError& e) {
  using HK = HsmConnectionError::Kind;
  constexpr std::string_view kTarget = "orvelant_provider::zeph1::hsm_connection::error";
  switch (e.kind()) {
    case EK::InvalidCACertPath:
      // The file, then why it could not be used.
      return HsmConnectionError(HK::E2eInvalidCACertPath,
                                {e.args()[0], e.args().size() > 1 ? e.args()[1] : core::Arg("cannot read the file")});
    case EK::ServerConnection:
      ORV_ERROR(kTarget, "Server connection hit an error during e2e negotiation. Internal Error: {}",
                e.inner() ? e.inner()->display() : std::string());
      return HsmConnectionError(HK::Disconnected);
    case EK::HandshakeStepRequestFailed:
    case EK::NegotiateFailed:
      return HsmConnectionError(HK::E2eInitializeError, {e.display()});
    case EK::HandshakeStepResponseFailed:
      ORV_ERROR(kTarget, "Handshake failed. Message: {}", e.args()[1].display());
      return HsmConnectionError(HK::Disconnected);
    case EK::E2eInitializeFailed:
      return HsmConnectionError(HK::E2eInitializeError, {"E2E Encryption Initialization failed"});
    case EK::E2eInitializeResponseFailed:
      ORV_ERROR(kTarget, "Could not process E2e initialization response.");
      return HsmConnectionError(HK::Disconnected);
    case EK::EncryptFailed:
    case EK::EncryptFormattingFailed:
      return HsmConnectionError(HK::E2eRequestProcessingError, core::Error(e));
    case EK::DecryptFailed:
    case EK::E2eResponseHeaderFailed:
    case EK::E2eResponseFormattingFailed:
      return HsmConnectionError(HK::E2eResponseProcessingError, core::Error(e));
    case EK::Disconnected:
      ORV_ERROR(kTarget, "E2e disconnected. Message: {}", e.args()[0].display());
      return HsmConnectionError(HK::Disconnected);
    case EK::ServerResponseError:
      return HsmConnectionError(HK::ServerResponseError, core::Error(e.inner()->clone()));
    // These kinds have no counterpart of their own and share the internal error after the switch.
    // They are listed instead of using a default label, so a compiler that checks enum switches
    // can point out a newly added kind.
    case EK::InvalidTlsVersion:
    case EK::E2eIoServerStreamReadFailed:
    case EK::E2eResponseLengthExceeded:
      break;
  }
  return HsmConnectionError(HK::E2eInternalError, core::Error(e));
}

// ---------------------------------------------------------------------------------------------
// The client context

int certificate_verification_callback(int preverify_ok, X509_STORE_CTX* store) {
  ORV_DEBUG(kNegotiateTarget, "Certificate verification callback with verify result from OpenSSL: {}",
            preverify_ok != 0 ? "true" : "false");
  // With no current certificate there is nothing to judge. The error code is set before returning
  // 0 so that the failed verification carries a reason.
  if (X509_STORE_CTX_get_current_cert(store) == nullptr) {
    ORV_ERROR(kNegotiateTarget, "UX000: HSM failed to provide a certificate for validation");
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const int err = X509_STORE_CTX_get_error(store);
  if (err == X509_V_ERR_CERT_HAS_EXPIRED) {
    ORV_DEBUG(kNegotiateTarget, "Cluster certificate has expired. Ignoring.");
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 1;
  }
  // This branch only logs; the verdict OpenSSL passed in is returned unchanged below and decides
  // whether verification goes on.
  if (err != X509_V_OK) {
    ORV_ERROR(kNegotiateTarget, "Certificate verification error with error code {} and depth {}: {}",
              err, X509_STORE_CTX_get_error_depth(store), X509_verify_cert_error_string(err));
  }
  return preverify_ok;
}

std::expected<orv::SslCtxPtr, EstablishE2eError> build_e2e_client_context(const std::string& ca_file) {
  using K = EstablishE2eError::Kind;
  // Clears entries left on this thread by earlier OpenSSL calls, since openssl_errors reports the
  // whole queue and would otherwise blame this set-up for them.
  ERR_clear_error();
  orv::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return std::unexpected(EstablishE2eError(K::Internal, {openssl_errors()}));
  // Tickets are turned off together with the session cache below, as either could lead to a
  // resumed handshake. Renegotiation is refused because create carries handshake flights only
  // during set-up.
  SSL_CTX_set_options(ctx.get(), (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) |
                                     SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3 | SSL_OP_NO_TICKET |
                                     SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  // Full handshakes only: a resumed session would change the shape of the flights.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1) {
    return std::unexpected(EstablishE2eError(K::Internal, {openssl_errors()}));
  }
  // TLS_method can negotiate several versions, so the minimum and maximum are both set to TLS 1.2.
  // The two round trips in create rely on this: hello out and server hello flight back, then key
  // exchange out and server finished back. TLS 1.3 orders its flights differently and would not
  // fit those steps.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return std::unexpected(EstablishE2eError(K::MinTlsVersion, {TLS1_2_VERSION, openssl_errors()}));
  }
  if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return std::unexpected(EstablishE2eError(K::MaxTlsVersion, {TLS1_2_VERSION, openssl_errors()}));
  }
  // Only the first certificate of the file is trusted; the system's CAs are not.
  // A directory or a device is refused before it is read (reading one would throw).
  std::error_code kind_ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so a missing
  // file ends here too.
  if (!std::filesystem::is_regular_file(ca_file, kind_ec)) {
    return std::unexpected(EstablishE2eError(K::CertFile, {ca_file, "not a regular file"}));
  }
  std::string pem;
  try {
    std::ifstream in(ca_file, std::ios::binary);
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly, so a normal read leaves the stream good. A
    // file that could not be opened has its fail bit set without end-of-file and is caught here.
    if (!in.good() && !in.eof()) {
      return std::unexpected(EstablishE2eError(K::CertFile, {ca_file, "cannot read the file"}));
    }
  } catch (const std::exception&) {
    return std::unexpected(EstablishE2eError(K::CertFile, {ca_file, "cannot read the file"}));
  }
  // The BIO reads pem's memory without copying it, so pem must stay unchanged and outlive bio.
  // Declaring it earlier ensures that it is destroyed later.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  // A BIO that could not be created gives a null certificate, so both failures share the check
  // below.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return std::unexpected(EstablishE2eError(K::CertFile, {ca_file, openssl_errors()}));
  // The store takes its own reference to the certificate, so cert still releases its own on
  // return. The store itself belongs to the context and must not be freed here.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert.get()) != 1) {
    return std::unexpected(EstablishE2eError(K::Internal, {openssl_errors()}));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, certificate_verification_callback);
  ORV_TRACE(kNegotiateTarget, "Built the E2E client context trusting {}", ca_file);
  return ctx;
}

// ---------------------------------------------------------------------------------------------
// Set-up

HsmRequest create_e2e_encrypt_init_request(uint32_t application_id, uint8_t management_flag) {
  // The buffer has exactly the message's size, and the writer fills it in place, so the write has
  // to happen before the buffer is moved into the request. in_len states the same size.
  util::ByteBuf payload = util::ByteBuf::zeroed(orv::E2eInitMsg::kSize);
  orv::WireWriter w(payload.mutable_span());
  orv::E2eInitMsg{application_id, management_flag}.write(w);
  qyv_msg_fixed h;
  h.msg_type = orv::kE2eMsgInitRequest;
  h.e2e_msg = orv::kE2eHandshakeMsg;
  h.in_len = static_cast<uint16_t>(orv::E2eInitMsg::kSize);
  return HsmRequest::from_header_and_payload(h, std::move(payload));
}

std::expected<uint32_t, E2eEncryptionError> process_e2e_encrypt_init_response(const HsmResponse& response) {
  const auto& h = response.header();
  // A non-zero status or a wrong message type gives E2eInitializeResponseFailed, which
  // to_connection_error turns into a disconnect. A short payload gives E2eInitializeFailed, which
  // surfaces as an initialization error instead.
  if (h.status != 0) return std::unexpected(e2e(EK::E2eInitializeResponseFailed));
  if (h.msg_type != orv::kE2eMsgInitReply) {
    ORV_ERROR(kE2eTarget, "Received invalid response from the dispatcher.");
    return std::unexpected(e2e(EK::E2eInitializeResponseFailed));
  }
  const auto payload = response.payload();
  // The handle takes four bytes, and this check keeps the read below inside the payload. A longer
  // payload is accepted and its remaining bytes are ignored.
  if (payload.size() < 4) {
    ORV_ERROR(kE2eTarget, "Invalid hsm response payload length received. Payload length: {}. Minimum expected: {}",
              payload.size(), 4);
    return std::unexpected(e2e(EK::E2eInitializeFailed));
  }
  // The lowest byte comes first: 78 56 34 12 gives the handle 0x12345678.
  const uint32_t handle = orv::get_le32(payload.data());
  ORV_TRACE(kE2eTarget, "E2e session handle: {:x}", handle);
  return handle;
}

std::expected<void, E2eEncryptionError> check_e2e_handshake_response(const HsmResponse& response,
                                                                     uint8_t expected_type) {
  const auto& h = response.header();
  // The status is checked before the type, so an HSM failure is reported as such whatever type the
  // reply carries. Both errors put the expected type first and the message second, the order
  // to_connection_error reads.
  if (h.status != 0) {
    return std::unexpected(E2eEncryptionError(
        EK::HandshakeStepResponseFailed, {expected_type, "HSM returned an error during E2E handshake."}));
  }
  if (h.msg_type != expected_type) {
    return std::unexpected(E2eEncryptionError(
        EK::HandshakeStepResponseFailed,
        {expected_type, fmt::format("Invalid message type received from the dispatcher. received: {}, expected: {}",
                                 h.msg_type, expected_type)}));
  }
  return {};
}

namespace {

// One handshake step: carries the client's flight to the HSM and feeds the reply back.
asio::awaitable<std::expected<std::vector<uint8_t>, E2eEncryptionError>> handshake_step(
    const E2eExchange& exchange, orv::E2eChannel& channel, std::span<const uint8_t> flight,
    uint8_t request_type, uint8_t response_type) {
  // An empty flight means the handshake produced nothing to send although create still has a step
  // to make, so it stops here instead of sending an empty message. The upper bound is checked
  // before the size is narrowed to the 16-bit in_len.
  if (flight.empty() || flight.size() > kHandshakeReadBufferSize) {
    ORV_ERROR(kE2eTarget, "Failed to read TLS Handshake protocol data. Error: {}",
              "E2eIoServerStreamReadFailed");
    co_return std::unexpected(E2eEncryptionError(
        EK::HandshakeStepRequestFailed, {request_type, "Failed to read TLS Handshake protocol data."}));
  }
  ORV_DEBUG(kE2eTarget, "Read {} bytes of TLS handshake packets", flight.size());
  qyv_msg_fixed h;
  h.in_len = static_cast<uint16_t>(flight.size());
  h.msg_type = request_type;
  h.e2e_msg = orv::kE2eHandshakeMsg;
  // The request owns a copy of the flight. The exchange, channel and flight parameters only refer
  // to objects in create's coroutine frame, which stay alive because create awaits this step
  // directly.
  auto request = HsmRequest::from_header_and_payload(h, util::ByteBuf::copy_of(flight));
  ORV_TRACE(kE2eTarget, "successfully created TLS handshake request.");
  auto response = co_await exchange(std::move(request));
  // An error from the exchange is passed up unchanged, so a transport failure is not mistaken for
  // a failed negotiation.
  if (!response) co_return std::unexpected(std::move(response.error()));
  ORV_TRACE(kE2eTarget, "received HSM response for TLS handshake request.");
  if (auto ok = check_e2e_handshake_response(*response, response_type); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // The reply is handed to TLS only after its status and type have passed. The result is the
  // client's next flight, which create sends in the following step.
  auto next = channel.handshake(response->payload());
  if (!next) {
    ORV_TRACE(kNegotiateTarget, "E2E Handshake error. Error: {}", next.error().message());
    co_return std::unexpected(E2eEncryptionError(EK::NegotiateFailed, {next.error().message()}));
  }
  co_return std::move(*next);
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension. All local checks, from the CA file to the channel, come before the first exchange,
// so a bad configuration fails without a message being sent.
asio::awaitable<std::expected<std::shared_ptr<E2eConnection>, E2eEncryptionError>> E2eConnection::create(
    E2eExchange exchange, uint8_t management_flag, std::string ca_file, uint32_t application_id) {
  // Checked ahead of build_e2e_client_context so that a missing or unreadable file is reported
  // with the system's reason.
  if (::access(ca_file.c_str(), R_OK) != 0) {
    // errno is saved at once, since building the error below may make calls that change it.
    const int err = errno;
    co_return std::unexpected(E2eEncryptionError(EK::InvalidCACertPath, {ca_file, std::string(std::strerror(err))}));
  }
  ORV_TRACE(kConnectorTarget, "Starting Negotiation");
  auto ctx = build_e2e_client_context(ca_file);
  if (!ctx) co_return std::unexpected(from_establish_error(std::move(ctx.error())));
  auto made = orv::E2eChannel::create(ctx->get(), orv::E2eRole::client);
  if (!made) {
    co_return std::unexpected(from_establish_error(
        EstablishE2eError(EstablishE2eError::Kind::Internal, {made.error().message()})));
  }
  orv::E2eChannel channel = std::move(*made);
  ORV_TRACE(kE2eTarget, "Successfully created E2E negotiation task.");

  ORV_TRACE(kE2eTarget, "sending E2E_ENCRYPTION_INIT message");
  // The init exchange comes before any TLS bytes. Its handle is kept until the handshake is
  // complete and then goes into the connection.
  auto init = co_await exchange(create_e2e_encrypt_init_request(application_id, management_flag));
  if (!init) co_return std::unexpected(std::move(init.error()));
  auto handle = process_e2e_encrypt_init_response(*init);
  if (!handle) co_return std::unexpected(std::move(handle.error()));

  ORV_TRACE(kNegotiateTarget, "Start E2E negotiation using openssl connector");
  // There is no input from the server yet, so the empty argument starts the handshake and returns
  // the client's first flight.
  auto hello = channel.handshake({});
  if (!hello) {
    co_return std::unexpected(E2eEncryptionError(EK::NegotiateFailed, {hello.error().message()}));
  }
  auto second = co_await handshake_step(exchange, channel, *hello, orv::kE2eMsgHelloRequest,
                                        orv::kE2eMsgHelloReply);
  if (!second) co_return std::unexpected(std::move(second.error()));
  ORV_TRACE(kE2eTarget, "E2E handshake client/server hello processed successfully.");
  auto rest = co_await handshake_step(exchange, channel, *second, orv::kE2eMsgKeyExchangeRequest,
                                      orv::kE2eMsgKeyExchangeReply);
  if (!rest) co_return std::unexpected(std::move(rest.error()));
  ORV_TRACE(kE2eTarget, "E2E handshake key-exchange processed successfully.");
  // The flight returned by the second step is not sent. What counts is whether the channel
  // considers itself established, since a reply can be processed without error and still leave the
  // handshake unfinished.
  if (!channel.established()) {
    co_return std::unexpected(
        E2eEncryptionError(EK::NegotiateFailed, {"the handshake did not complete after the key exchange"}));
  }
  ORV_TRACE(kNegotiateTarget, "E2E Negotiation Complete");
  ORV_TRACE(kE2eTarget, "Successfully negotiated E2E handshake.");
  // The channel moves into the connection with its TLS and sequence state, so later sealing and
  // opening continue from the handshake just completed.
  co_return std::make_shared<E2eConnection>(*handle, std::move(channel));
}

// ---------------------------------------------------------------------------------------------
// Data path

namespace {

constexpr std::string_view kSealTarget =
    "orvelant_provider::zeph1::hsm_connection::e2e_encryption::openssl_connector::e2e_connector";

// Why the channel refused to seal a request's record.
E2eEncryptionError seal_failure(const orv::E2eError& error) {
  // The channel's message is logged here because the returned EncryptFailed does not carry it.
  ORV_ERROR(kE2eTarget, "Failed to encrypt the request: {}", error.message());
  return e2e(EK::EncryptFailed);
}

}  // namespace

std::expected<zeph1::EncryptedRecordWithSequenceNumber, E2eEncryptionError> E2eConnection::encrypt(
    std::span<const uint8_t> plaintext) {
  auto sealed = channel_.seal(plaintext);
  if (!sealed) return std::unexpected(seal_failure(sealed.error()));
  ORV_TRACE(kSealTarget, "Received write sequence number as: {}", sealed->seq);
  // The sequence number is returned together with the record, because the opening side needs it:
  // decrypt likewise takes a number next to its record.
  return zeph1::EncryptedRecordWithSequenceNumber::create(std::move(sealed->record), sealed->seq);
}

std::expected<void, E2eEncryptionError> E2eConnection::seal_into(std::span<const uint8_t> plaintext,
                                                                 std::span<uint8_t> payload, int32_t frag0_rlen,
                                                                 int32_t frag1_rlen) {
  // The space for the sealed body is found first, sized as the plaintext plus the channel's
  // overhead. If payload cannot hold it, the method returns before the channel has sealed
  // anything.
  auto body = zeph1::e2e_encrypt_record_body(payload, plaintext.size() + orv::kE2eOverhead);
  if (!body) {
    ORV_ERROR(kE2eTarget, "Failed to format packet for e2e channel. Error: {}", body.error().debug());
    return std::unexpected(e2e(EK::EncryptFormattingFailed));
  }
  auto sealed = channel_.seal_body_into(plaintext, *body);
  if (!sealed) return std::unexpected(seal_failure(sealed.error()));
  ORV_TRACE(kSealTarget, "Received write sequence number as: {}", sealed->seq);
  ORV_TRACE(kE2eTarget, "Successfully encrypted the payload of the request using e2e.");
  // The prefix is written last because it contains the sequence number, which is known only once
  // sealing has succeeded. After an earlier return the payload has no valid prefix and must not be
  // sent.
  zeph1::write_e2e_encrypt_prefix(payload, frag0_rlen, frag1_rlen, sealed->seq);
  return {};
}

namespace {

// Why the channel refused to open a reply's record.
E2eEncryptionError open_failure(const orv::E2eError& error, uint64_t sequence_number) {
  // The four window results go through two conversions, which decide between a failed decryption
  // and a disconnect. Any other code is treated as a record that failed to open.
  switch (error.code) {
    case orv::E2eErrc::below_window:
    case orv::E2eErrc::above_window:
    case orv::E2eErrc::already_processed:
    case orv::E2eErrc::window_failure:
      return from_sequence_error(sequence_error(error.code, sequence_number));
    default:
      ORV_ERROR(kE2eTarget, "Tls library silently failed to decrypt the payload.");
      return e2e(EK::DecryptFailed);
  }
}

}  // namespace

std::expected<util::ByteBuf, E2eEncryptionError> E2eConnection::decrypt(std::span<const uint8_t> record,
                                                                        uint64_t sequence_number) {
  // The empty test must come first, because it guards the read of record[0]. An empty record is
  // reported as type 0.
  if (record.empty() || record[0] != orv::kTlsApplicationData) {
    const unsigned type = record.empty() ? 0U : record[0];
    ORV_ERROR(kE2eTarget, "Found non application record during encryption.");
    return std::unexpected(E2eEncryptionError(
        EK::Disconnected,
        {fmt::format("Expected application data record: APPLICATION_DATA, Instead found record of type: {}.", type)}));
  }
  // Every record the firmware seals carries its explicit nonce and tag (24 body bytes even for an
  // empty plaintext), so a bare 5-byte header cannot be authenticated: it is refused as a record
  // that fails to open, never taken as an empty response.
  auto opened = channel_.open(record, sequence_number);
  if (!opened) return std::unexpected(open_failure(opened.error(), sequence_number));
  return util::ByteBuf::take(std::move(opened->plaintext));
}

std::expected<HsmResponse, E2eEncryptionError> E2eConnection::process_e2e_response(HsmResponse response) {
  // Takes the sequence number out of the reply and prepares its body for opening, so this has to
  // come before the payload is removed from the response below.
  auto seq = zeph1::take_e2e_response_body(response);
  if (!seq) return std::unexpected(from_prepare_response_error(seq.error()));
  // Opened where it arrived: the reply packet takes the ciphertext's place, and the inner reply
  // is gathered from there to the front of the same block.
  util::ByteBuf payload = std::move(response).into_payload();
  auto opened = channel_.open_body_in_place(payload.mutable_span(), *seq);
  // Opening works inside the payload buffer, so after a failure there is no intact ciphertext to
  // rely on for another attempt; the buffer is dropped on return.
  if (!opened) return std::unexpected(open_failure(opened.error(), *seq));
  // The response gave up its payload above and is rebuilt here from the opened bytes. It is
  // returned only if that succeeds, so the caller never receives it half filled.
  if (auto ok = zeph1::create_e2e_decrypt_record(response, std::move(payload), opened->plaintext); !ok) {
    return std::unexpected(e2e(EK::E2eResponseFormattingFailed));
  }
  ORV_TRACE(kE2eTarget, "Successfully decrypted E2e command response of size: {}.", response.payload().size());
  return response;
}

}  // namespace orvelant::connection
