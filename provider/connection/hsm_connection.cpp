/*
 * Keeps one logical connection to an HSM, made of a management server link, an optional
 * cryptographic link and an end-to-end encrypted channel over each. A start-up attempt runs the
 * server handshake, opens and authorises the channels, verifies the partition, installs the result
 * as a record and lets an updater finish the job before the state becomes Ready. A request copies
 * its share of the record under a short lock, compares the session handle if it is an end-to-end
 * one, and then runs without the lock. Dropping the record is how a connection ends: requests in
 * flight hold their own share and can still finish. Attempts are serialised by an async lock,
 * while the state itself is guarded by a plain mutex that is not held across a wait.
 */
#include "orvelant/connection/hsm_connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "orv/bytes.h"
#include "orvelant/connection/e2e_connection.h"
#include "hsm_glue.h"
#include "orvelant/util/async/mutex.h"
#include "orvelant/util/log.h"
#include "orvelant/zeph1/e2e_records.h"
#include "orvelant/zeph1/info.h"
#include "orvelant/zeph1/startup.h"

namespace orvelant::connection {

namespace {

using HK = HsmConnectionError::Kind;
using State = HsmConnectionState;
using zeph1::HsmRequest;
using zeph1::HsmResponse;
using Duration = std::chrono::steady_clock::duration;

constexpr std::string_view kServerPropertiesTarget = "orvelant_provider::zeph1::hsm_connection::server_properties";
constexpr std::string_view kPartitionInfoTarget = "orvelant_provider::zeph1::hsm_connection::partition_info";
// Sent as the major and minor version in the first request of server_handshake, so a change here
// alters what the server is asked to speak.
constexpr uint8_t kClientMajor = 2;
constexpr uint8_t kClientMinor = 8;

// Gives a coroutine a fully typed result to co_return, since the bare error does not say which
// value type the expected holds. T is that value type and has to be named at the call.
template <typename T>
std::expected<T, HsmConnectionError> fail(HsmConnectionError e) {
  return std::unexpected(std::move(e));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Internals

struct ConnectionWrapper {
  // Shared rather than owned outright, because each exchange in flight keeps its own reference to
  // the channel that has to open its reply.
  std::shared_ptr<E2eConnection> e2e;
  uint32_t e2e_session_handle = 0;
  std::shared_ptr<ServerLink> server;
};

// Filled step by step by create_hsm_connection and handed over only when complete. After that the
// accessors read it without a lock, so its fields must not be changed once the
// HsmConnectionInternal exists.
struct HsmConnectionInternal::Impl {
  std::string sender_id;   // the HSM's address text
  std::string hsm_debug;   // "HSM { IP: ..., Port: ... }"
  Duration keep_alive_timeout{};
  std::shared_ptr<HsmConnectionMetrics> metrics;
  // Layout as the code here reads it: bytes 0 to 15 partition name, 16 to 19 node id, 20 to 23
  // zone id, 24 to 55 the password encryption key material, 56 to 63 the value echoed when the
  // cryptographic link starts.
  std::array<uint8_t, zeph1::kServerDetailsSize> server_details{};
  zeph1::InitializationProps init_props;
  ConnectionWrapper management;
  // Empty for a management-only connection. Code that wants the cryptographic side goes through
  // crypto_or_management, which then yields the management wrapper.
  std::optional<ConnectionWrapper> cryptographic;

  // The details include the pek bytes, so they are wiped on destruction. OPENSSL_cleanse is used
  // because a plain memset of memory about to die may be optimised away.
  ~Impl() { OPENSSL_cleanse(server_details.data(), server_details.size()); }
  const ConnectionWrapper& crypto_or_management() const {
    return cryptographic ? *cryptographic : management;
  }
};

HsmConnectionInternal::HsmConnectionInternal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HsmConnectionInternal::~HsmConnectionInternal() = default;

uint32_t HsmConnectionInternal::management_e2e_session_handle() const {
  return impl_->management.e2e_session_handle;
}
// On a management-only connection this equals the management handle, so callers can use one handle
// check for both shapes of connection.
uint32_t HsmConnectionInternal::cryptographic_e2e_session_handle() const {
  return impl_->crypto_or_management().e2e_session_handle;
}
bool HsmConnectionInternal::management_only() const { return !impl_->cryptographic.has_value(); }
// Returns the first 16 bytes unchanged, with no trimming or text conversion;
// get_and_verify_partition_info puts them in its request as they are.
std::array<uint8_t, 16> HsmConnectionInternal::partition_name_raw() const {
  std::array<uint8_t, 16> out{};
  std::copy_n(impl_->server_details.begin(), out.size(), out.begin());
  return out;
}
uint32_t HsmConnectionInternal::node_id() const {
  uint32_t v;
  // Copied out instead of read through a cast pointer, because the byte array promises no uint32_t
  // alignment and such a cast would break the aliasing rules.
  std::memcpy(&v, impl_->server_details.data() + 16, sizeof v);
  return v;
}
uint32_t HsmConnectionInternal::zone_id() const {
  uint32_t v;
  std::memcpy(&v, impl_->server_details.data() + 20, sizeof v);
  return v;
}
const std::shared_ptr<HsmConnectionMetrics>& HsmConnectionInternal::metrics() const { return impl_->metrics; }
// Joins two start-up results: the key bytes from the server details and the nonce from the
// initialise response. Both belong to one start-up, so parameters obtained before a reconnect do
// not describe the connection after it.
PasswordEncryptionParameters HsmConnectionInternal::password_encryption_parameters() const {
  constexpr size_t kPekOffset = 24;
  constexpr size_t kPekSize = 32;
  // With offset 24 and size 32 the slice ends at byte 56, so the build stops if the details block
  // ever becomes shorter than that.
  static_assert(kPekOffset + kPekSize <= zeph1::kServerDetailsSize);
  PasswordEncryptionParameters out;
  out.pek = util::SecretVec::from(std::span<const uint8_t>(impl_->server_details).subspan(kPekOffset, kPekSize));
  out.login_nonce = impl_->init_props.login_nonce;
  return out;
}
// One unhealthy link is enough to make the whole connection unhealthy. Without a cryptographic
// link the management link decides alone.
bool HsmConnectionInternal::is_healthy() const {
  if (!impl_->management.server->is_healthy()) return false;
  return !impl_->cryptographic || impl_->cryptographic->server->is_healthy();
}

namespace {

// One end-to-end exchange, shared by its two hooks and its caller: what the writer seals into the
// request's packet, and what the server connection made of the exchange: why the request's record
// could not be sealed (written on the writer before the request fails), and on its reader why the
// reply's record could not be opened and whether its outer status counts against the connection
// (written before the reply is handed back). One allocation per request; each hook holds it alone,
// so that both fit in place.
struct E2eExchangeState {
  std::shared_ptr<E2eConnection> e2e;
  util::ByteBuf plaintext;
  // Size of the sealed record, noted before the request is moved away, so that the writer can find
  // the record's place at the end of the packet.
  size_t payload_size = 0;
  int32_t frag0 = 0;
  int32_t frag1 = 0;
  std::optional<E2eEncryptionError> not_sealed;
  std::optional<E2eEncryptionError> not_opened;
  // Read from the outer header of the reply, so it is known even when the record inside cannot be
  // opened.
  bool server_error = false;
};

// The end-to-end data path of one request. The server connection's writer seals the request's
// record into its packet as the packet leaves, and its reader opens the reply's record as it
// arrives, not when this caller runs: both replay windows (the HSM's for requests, ours for
// replies) see the records in sequence however the callers are scheduled, while a replayed or
// forged record is refused all the same.
asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_to_e2e_internal(
    const ConnectionWrapper& wrapper, HsmConnectionMetrics& metrics, HsmRequest request,
    uint32_t session_handle, Duration timeout, LateReply late) {
  // The wrapper and the metrics are borrowed by reference across the waits below, so the caller
  // has to keep them alive until this coroutine ends. The send methods of HsmConnectionInternal do
  // that by holding a share of themselves.
  auto packet = zeph1::prepare_packet_data_wrapper(std::move(request), session_handle);
  if (!packet) {
    co_return fail<HsmResponse>(HsmConnectionError(HK::E2eRequestProcessingError, core::Error(std::move(packet.error()))));
  }
  ORV_TRACE(kHsmConnectionInternalTarget, "Successfully formatted e2e request.");
  auto frame = zeph1::create_e2e_encrypt_frame(std::move(packet->request));
  if (!frame) {
    ORV_ERROR(kHsmConnectionInternalTarget, "Failed to format packet for e2e channel. Error: {}", frame.error().debug());
    co_return fail<HsmResponse>(to_connection_error(E2eEncryptionError(E2eEncryptionError::Kind::EncryptFormattingFailed)));
  }
  // The hooks may outlive this frame, for instance when the caller has timed out and a reply still
  // arrives. Holding the state in a shared_ptr lets them keep working on it without touching the
  // coroutine's locals.
  auto state = std::make_shared<E2eExchangeState>();
  state->e2e = wrapper.e2e;
  state->plaintext = std::move(frame->plaintext);
  // Has to be read before the request is moved into send below; afterwards the frame no longer
  // holds a payload to measure.
  state->payload_size = frame->request.payload().size();
  state->frag0 = packet->frag0_rlen;
  state->frag1 = packet->frag1_rlen;
  RequestHooks hooks;
  // The record fills the tail of the packet: the frame's payload.
  hooks.on_write = [state](std::span<uint8_t> wire) -> std::expected<void, core::Error> {
    // With a 200 byte packet and a payload size of 150 the record is written to bytes 50 to 199.
    // The std::min is there because span::last requires a count no larger than the span: a packet
    // shorter than the payload gives the whole packet instead of undefined behaviour.
    auto sealed = state->e2e->seal_into(state->plaintext.span(), wire.last(std::min(state->payload_size, wire.size())),
                                        state->frag0, state->frag1);
    state->plaintext = util::ByteBuf();  // sealed or refused: it is not needed again (wiped)
    if (!sealed) {
      // The reason is stored here as well as returned, because the caller gets the failure back as
      // a general request error and would otherwise lose the precise encryption error.
      state->not_sealed = sealed.error();
      return std::unexpected(core::Error(std::move(sealed).error()));
    }
    ORV_TRACE(kHsmConnectionInternalTarget, "Successfully encrypted e2e request.");
    return {};
  };
  hooks.on_reply = [state](HsmResponse& reply) {
    // The status has to be taken first: the next call consumes the reply, header included.
    state->server_error = has_qyv_server_error(reply.header());
    auto plain = state->e2e->process_e2e_response(std::move(reply));
    if (plain) {
      reply = std::move(*plain);
    } else {
      // The reply object has been moved from at this point and holds nothing usable. This field is
      // what tells the caller, or the late hook, not to hand it on.
      state->not_opened = std::move(plain).error();
    }
  };
  // With an empty LateReply no late hook is set, and a reply that comes after the time-out reaches
  // nobody through this exchange.
  if (late) {
    // A reply after the time-out was opened by on_reply as this caller's would have been.
    hooks.on_late_reply = [state, late = std::move(late)](HsmResponse reply) mutable {
      // Relies on on_reply having run before this hook, since the reply given here is already
      // plaintext or already spent.
      if (state->not_opened) {
        late(std::unexpected(to_connection_error(*state->not_opened)));
      } else {
        late(std::move(reply));
      }
    };
  }
  auto response = co_await wrapper.server->send(std::move(frame->request), timeout, std::move(hooks));
  if (!response) {
    // A request that could not be sealed also shows up as a failed send, so the stored cause is
    // looked at first; otherwise the caller would see only the general request error.
    if (state->not_sealed) co_return fail<HsmResponse>(to_connection_error(*state->not_sealed));
    co_return fail<HsmResponse>(from_request_error(response.error()));
  }
  ORV_TRACE(kHsmConnectionInternalTarget, "Received response for e2e request from HSM.");
  // The metric follows the outer status alone. A reply with a good status counts as a success even
  // if its record could not be opened, and a request that got no reply counts as neither.
  if (state->server_error) {
    metrics.add_error();
  } else {
    metrics.add_success();
  }
  // Must stay ahead of the final return, because after a failed opening the response has been
  // moved from.
  if (state->not_opened) co_return fail<HsmResponse>(to_connection_error(*state->not_opened));
  co_return std::move(*response);
}

// Asks the HSM to authorise the session named by target, over the wrapper's own channel and under
// its own session handle. If the management handle is 7 and the cryptographic one 9, start-up
// calls this with target 7 and then with target 9, both times sent under handle 7. Each failure
// after the request is built is reported as AuthorizeSessionFailed with the cause inside.
asio::awaitable<std::expected<void, HsmConnectionError>> perform_session_authorization(
    const ConnectionWrapper& wrapper, HsmConnectionMetrics& metrics, uint32_t target, Duration timeout) {
  auto request = zeph1::AuthorizeSessionCommandBuilder()
                     .session_handle(wrapper.e2e_session_handle)
                     .target_session_handle(target)
                     .create_authorize_request();
  if (!request) {
    co_return fail<void>(HsmConnectionError(HK::AuthorizeSessionRequestFailed, core::Error(std::move(request.error()))));
  }
  ORV_TRACE(kHsmConnectionInternalTarget, "Sending authorize request to HSM.");
  LateReply none;
  auto response = co_await send_to_e2e_internal(wrapper, metrics, std::move(*request), wrapper.e2e_session_handle,
                                                timeout, std::move(none));
  if (!response) co_return fail<void>(HsmConnectionError(HK::AuthorizeSessionFailed, core::Error(std::move(response.error()))));
  ORV_TRACE(kHsmConnectionInternalTarget, "Received authorize session response from the HSM using e2e.");
  // A delivered and decrypted reply does not yet mean consent: the HSM's answer to the command is
  // inside it and is checked here.
  if (auto ok = zeph1::AuthorizeSessionCommandBuilder::process_authorize_response(std::move(*response)); !ok) {
    co_return fail<void>(HsmConnectionError(HK::AuthorizeSessionFailed, core::Error(std::move(ok.error()))));
  }
  ORV_TRACE(kHsmConnectionInternalTarget, "Authorization command succeeded on HSM.");
  co_return std::expected<void, HsmConnectionError>{};
}

// One keep-alive request on one server connection.
asio::awaitable<std::expected<void, KeepAliveError>> send_keepalive_to_server(
    const ServerLink& server, HsmConnectionMetrics& metrics, const std::string& hsm_debug, Duration timeout) {
  ORV_TRACE(kHsmConnectionInternalTarget, "Sending keep alive to server {}", hsm_debug);
  // The const_cast removes only a const added by this function's parameter; both callers pass an
  // object held through a pointer to non-const ServerLink.
  auto response = co_await const_cast<ServerLink&>(server).send(zeph1::create_keepalive_request(), timeout);
  if (!response) {
    co_return std::unexpected(KeepAliveError(KeepAliveError::Kind::Internal,
                                             core::Error(from_request_error(response.error()))));
  }
  ORV_TRACE(kHsmConnectionInternalTarget, "Received keep alive response from HSM {}", hsm_debug);
  if (auto ok = zeph1::is_keepalive_response_valid(*response); !ok) {
    // An error is counted when a reply came but was not valid. A request that failed to get a
    // reply is returned as an error without touching the counter here.
    metrics.add_error();
    co_return std::unexpected(KeepAliveError(KeepAliveError::Kind::Internal, core::Error(std::move(ok.error()))));
  }
  co_return std::expected<void, KeepAliveError>{};
}

}  // namespace

asio::awaitable<std::expected<void, KeepAliveError>> HsmConnectionInternal::send_keepalive() {
  // Keep this object alive for the exchange even if the state drops it meanwhile.
  auto self = shared_from_this();
  // With a single link there is nothing to run in parallel, so its result is the result of the
  // exchange.
  if (!impl_->cryptographic) {
    co_return co_await send_keepalive_to_server(*impl_->management.server, *impl_->metrics, impl_->hsm_debug,
                                                impl_->keep_alive_timeout);
  }
  // Both server connections at once: the first failure ends the exchange and the other request is
  // abandoned (its cancellation frees its keep-alive slot on that connection). The group completes
  // only once both have ended, so they may borrow from this object.
  using Result = std::expected<void, KeepAliveError>;
  // Both requests are spawned on the caller's executor, and deferred keeps them from starting
  // until the group is awaited.
  const auto ex = co_await asio::this_coro::executor;
  auto [order, management_thrown, management, cryptographic_thrown, cryptographic] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex,
                         send_keepalive_to_server(*impl_->management.server, *impl_->metrics, impl_->hsm_debug,
                                                  impl_->keep_alive_timeout),
                         asio::experimental::deferred),
          asio::co_spawn(ex,
                         send_keepalive_to_server(*impl_->cryptographic->server, *impl_->metrics,
                                                  impl_->hsm_debug, impl_->keep_alive_timeout),
                         asio::experimental::deferred))
          .async_wait(
              [](const std::exception_ptr& thrown, const Result& r) {
                // Runs as each side completes. An exception or an error result cancels the side
                // still running; a success returns none, so the group goes on waiting for the
                // other.
                return thrown || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
              },
              asio::use_awaitable);
  // The outcome that came first decides: a failure, or (both succeeded) success.
  for (const size_t i : order) {
    const std::exception_ptr& thrown = i == 0 ? management_thrown : cryptographic_thrown;
    Result& r = i == 0 ? management : cryptographic;
    // The exception is checked before the result, because a side that threw has no meaningful
    // result to read.
    if (thrown) std::rethrow_exception(thrown);
    if (!r) co_return std::move(r);
  }
  co_return Result{};
}

std::string HsmConnectionInternal::get_sender_id() const { return impl_->sender_id; }

namespace {

// One end-to-end request counted as pending from before it is handed to its channel until it has
// ended, however it ends: a reply, an error, a time-out, the caller's cancellation or the end of
// its coroutine.
class PendingRequest {
 public:
  // Counting in the constructor and the destructor ties the count to the coroutine frame, so an
  // early co_return, an exception or the destruction of the frame cannot leave it too high.
  // Copying is disabled because each copy would decrement once more.
  explicit PendingRequest(HsmConnectionMetrics& metrics) : metrics_(metrics) { metrics_.increment_pending_requests(); }
  ~PendingRequest() { metrics_.decrement_pending_requests(); }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

 private:
  // A plain reference: the metrics have to outlive this object. The callers see to it by declaring
  // their share of the connection first, so that it is destroyed last.
  HsmConnectionMetrics& metrics_;
};

}  // namespace

ConnResult<HsmResponse> HsmConnectionInternal::send_to_management_e2e(HsmRequest request, Duration timeout,
                                                                      uint32_t session_handle) {
  // Keeps the wrapper and the metrics alive while the request waits, even if the connection is
  // disconnected in the meantime and drops its record.
  auto self = shared_from_this();
  PendingRequest pending(*impl_->metrics);
  LateReply none;
  co_return co_await send_to_e2e_internal(impl_->management, *impl_->metrics, std::move(request), session_handle,
                                          timeout, std::move(none));
}

ConnResult<HsmResponse> HsmConnectionInternal::send_to_management_e2e_with_late_reply(HsmRequest request,
                                                                                     Duration timeout,
                                                                                     uint32_t session_handle,
                                                                                     LateReply late) {
  // Order matters: locals are destroyed in reverse, so the pending count goes down while self
  // still keeps the metrics alive.
  auto self = shared_from_this();
  PendingRequest pending(*impl_->metrics);
  co_return co_await send_to_e2e_internal(impl_->management, *impl_->metrics, std::move(request), session_handle,
                                          timeout, std::move(late));
}

ConnResult<HsmResponse> HsmConnectionInternal::send_to_cryptographic_e2e(HsmRequest request, Duration timeout,
                                                                         uint32_t session_handle) {
  auto self = shared_from_this();
  PendingRequest pending(*impl_->metrics);
  LateReply none;
  // On a management-only connection this goes over the management channel, and the session handle
  // must then be that channel's.
  co_return co_await send_to_e2e_internal(impl_->crypto_or_management(), *impl_->metrics, std::move(request),
                                          session_handle, timeout, std::move(none));
}

ConnResult<HsmResponse> HsmConnectionInternal::send_to_management_server(HsmRequest request, Duration timeout) {
  auto self = shared_from_this();
  // Goes straight to the server link without the end-to-end channel. Neither the pending count nor
  // the success and error counters are touched on this path.
  auto r = co_await impl_->management.server->send(std::move(request), timeout);
  if (!r) co_return fail<HsmResponse>(from_request_error(r.error()));
  co_return std::move(*r);
}

ConnResult<HsmResponse> HsmConnectionInternal::send_to_cryptographic_server(HsmRequest request, Duration timeout) {
  auto self = shared_from_this();
  auto r = co_await impl_->crypto_or_management().server->send(std::move(request), timeout);
  if (!r) co_return fail<HsmResponse>(from_request_error(r.error()));
  co_return std::move(*r);
}

ConnResult<void> HsmConnectionInternal::send_to_cryptographic_server_no_response(HsmRequest request) {
  auto self = shared_from_this();
  // There is no reply and no time-out here. Success speaks for the sending alone and says nothing
  // about what the HSM did with the request.
  auto r = co_await impl_->crypto_or_management().server->send_no_response(std::move(request));
  if (!r) co_return fail<void>(from_request_error(r.error()));
  co_return std::expected<void, HsmConnectionError>{};
}

// ---------------------------------------------------------------------------------------------
// Start-up exchange of the server connections

namespace {

// What the management handshake learns and the later start-up steps need. The declared destructor
// suppresses the implicit move, so returning this type copies the array, and each copy wipes
// itself when it dies.
struct ServerProperties {
  std::array<uint8_t, zeph1::kServerDetailsSize> details{};
  zeph1::InitializationProps init;
  ~ServerProperties() { OPENSSL_cleanse(details.data(), details.size()); }
};

ServerHandshakeError handshake_error(ServerHandshakeError::Kind k, core::Error inner) {
  return ServerHandshakeError(k, std::move(inner));
}

// Runs the start-up conversation on the management link, strictly one step after another: version
// exchange, client version report, server information, application initialisation. The first
// failure ends it, and the error kind tells which step failed. The time-out applies to each
// awaited reply separately, so the whole exchange may take up to three times as long, not counting
// the send without a reply.
asio::awaitable<std::expected<ServerProperties, ServerHandshakeError>> server_handshake(
    ServerLink& link, const core::SdkVersion& sdk, Duration timeout) {
  using K = ServerHandshakeError::Kind;
  const auto T = kServerPropertiesTarget;
  ServerProperties props;
  // Protocol version.
  {
    auto request = zeph1::ServerVersionInfoCommandBuilder().major_version(kClientMajor).minor_version(kClientMinor)
                       .create_daemon_version_packet();
    if (!request) co_return std::unexpected(handshake_error(K::ServerVersionExchange, std::move(request.error())));
    ORV_TRACE(T, "Successfully created server version request. {}", request->debug());
    auto response = co_await link.send(std::move(*request), timeout);
    if (!response) co_return std::unexpected(handshake_error(K::ServerVersionExchange, std::move(response.error())));
    ORV_TRACE(T, "Successfully requested server version.");
    auto version = zeph1::process_component_version_response(std::move(*response));
    if (!version) co_return std::unexpected(handshake_error(K::ServerVersionExchange, std::move(version.error())));
    ORV_INFO(T, "Version handshake with server succeeded. Received version: {}", zeph1::debug(*version));
    ORV_TRACE(T, "Server version exchange succeeded");
  }
  // Client version report, no reply.
  {
    auto request = zeph1::ZxoClientVersionInfo::create_request(sdk);
    if (!request) co_return std::unexpected(handshake_error(K::ZxoVersion, std::move(request.error())));
    ORV_TRACE(T, "Successfully created ZXO version request. {}", request->debug());
    auto sent = co_await link.send_no_response(std::move(*request));
    if (!sent) co_return std::unexpected(handshake_error(K::ZxoVersion, std::move(sent.error())));
    ORV_TRACE(T, "Successfully sent the ZXO version request.");
  }
  // Server information.
  {
    ORV_TRACE(T, "Successfully created management connection server info request.");
    auto response = co_await link.send(zeph1::ManagementConnectionServerInfo::create_request(), timeout);
    if (!response) co_return std::unexpected(handshake_error(K::ServerInfoExchange, std::move(response.error())));
    ORV_TRACE(T, "Successfully received management connection server info response.");
    auto details = zeph1::ManagementConnectionServerInfo::process_response(std::move(*response));
    if (!details) co_return std::unexpected(handshake_error(K::ServerInfoExchange, std::move(details.error())));
    // Kept beyond this step because the partition name, the ids, the pek and the value for the
    // cryptographic link are all cut out of these bytes later.
    std::copy_n(details->bytes().begin(), props.details.size(), props.details.begin());
    ORV_TRACE(T, "Server information exchange succeeded");
  }
  // Application initialisation.
  {
    auto request = zeph1::ApplInitializeCommand::create_initialize_request();
    if (!request) co_return std::unexpected(handshake_error(K::AppInitialization, std::move(request.error())));
    ORV_TRACE(T, "Sending initialize request to HSM.");
    auto response = co_await link.send(std::move(*request), timeout);
    if (!response) co_return std::unexpected(handshake_error(K::AppInitialization, std::move(response.error())));
    ORV_TRACE(T, "Received response for initialize request from HSM.");
    auto init = zeph1::InitializationProps::from_hsm_response(std::move(*response));
    if (!init) co_return std::unexpected(handshake_error(K::AppInitialization, std::move(init.error())));
    // Carries the app_id that both end-to-end channels are created with and the nonce that
    // password_encryption_parameters hands out.
    props.init = *init;
    ORV_TRACE(T, "Application initialization with server succeeded");
  }
  co_return std::move(props);
}

// The shorter start-up of the second link. It depends on the server details from the management
// handshake, so that one has to be complete first; version exchange and application initialisation
// are not repeated here.
asio::awaitable<std::expected<void, ServerHandshakeError>> cryptographic_connection_handshake(
    const ServerProperties& props, ServerLink& link, Duration timeout) {
  using K = ServerHandshakeError::Kind;
  const auto T = kServerPropertiesTarget;
  // Bytes 56 to 63 of the server details, echoed as they are.
  const uint64_t link_value = orv::get_le64(props.details.data() + 56);
  auto request = zeph1::CryptographicConnectionServerInfo::create_request(link_value);
  ORV_TRACE(T, "Successfully created cryptographic connection server info request.");
  auto response = co_await link.send(std::move(request), timeout);
  if (!response) co_return std::unexpected(handshake_error(K::ServerInfoExchange, std::move(response.error())));
  ORV_TRACE(T, "Successfully received cryptographic connection server info response.");
  // Success is judged by the status in the reply's header alone; the body is not read.
  if (auto fw = zeph1::firmware_error_try_from(response->header().status); fw) {
    co_return std::unexpected(handshake_error(K::ServerInfoExchange, std::move(*fw)));
  }
  co_return std::expected<void, ServerHandshakeError>{};
}

// Adapts a server link to the send function that E2eConnection::create wants for its key exchange,
// turning link errors into the end-to-end error type.
E2eExchange startup_exchange(std::shared_ptr<ServerLink> link, Duration timeout) {
  // The link is captured as a shared_ptr, so the function object keeps it alive. The captures live
  // in that object and not in the coroutine frame, so it must itself stay alive until the returned
  // awaitable has finished.
  return [link, timeout](HsmRequest r) -> asio::awaitable<std::expected<HsmResponse, E2eEncryptionError>> {
    auto response = co_await link->send(std::move(r), timeout);
    if (!response) {
      co_return std::unexpected(
          E2eEncryptionError(E2eEncryptionError::Kind::ServerConnection, std::move(response.error())));
    }
    co_return std::move(*response);
  };
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HsmConnection

namespace {

// Everything that exists only while connected, kept together so that a single swap under the lock
// installs or removes it as a whole.
struct ConnectedRecord {
  uint32_t management_handle = 0;
  uint32_t cryptographic_handle = 0;
  std::shared_ptr<HsmConnectionInternal> internal;
  std::shared_ptr<KeepAliveWorker> worker;
  uint64_t hsm_session = 0;  // the start-up that made it (set when it is installed)
};

// The numbers of HSM sessions, unique in the process: a number names one start-up of one
// connection, so a session key bound to it can never be taken for one of another connection or of
// a later start-up. 0 is no session's.
uint64_t next_hsm_session() {
  static std::atomic<uint64_t> counter{0};
  // The first call gets 0 from fetch_add and returns 1, which keeps 0 free. Relaxed order is
  // enough because only the uniqueness of the number matters; no other data is published through
  // it.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

struct HsmConnection::Impl {
  glue::Endpoint endpoint;
  core::SdkVersion sdk;
  std::shared_ptr<ClusterMessageReceiver> handler;
  HsmConnectionOptions options;

  // The state. Held only to look or to swap, never across a wait; a dropped record is released
  // outside the lock.
  mutable std::mutex mu;
  // Kind and record change together under mu: the record is present in Connected, Ready and
  // FailedAuthentication, and absent in Disconnected and Connecting. A new transition has to keep
  // this pairing, because connected() relies on it.
  State kind = State::Disconnected;
  std::optional<ConnectedRecord> record;
  bool closed = false;  // close() was called: no connect any more
  // Set when a start-up begins and copied into the record when that start-up is installed. It
  // therefore runs ahead of the record during an attempt and keeps its value after a disconnect.
  uint64_t hsm_session = 0;  // the number of the latest start-up (next_hsm_session)

  // Every task a connect starts (out-of-band, keep-alive) and its TLS streams until their
  // close_notify is out; close() waits for them.
  util::async::TaskTracker tasks;
  // Held by the one start-up attempt that runs: a connect finds it taken and is refused, a
  // reconnect waits for it.
  util::async::AsyncMutex attempt;

  // What a request copies out of a connected state (not the keep-alive worker: a request in
  // flight must not keep it running).
  struct Connected {
    uint32_t management_handle;
    uint32_t cryptographic_handle;
    std::shared_ptr<HsmConnectionInternal> internal;
    uint64_t hsm_session;
  };
  // Whatever the state was, Connected with this record; the old record is released unlocked.
  // After close() the record is released instead and the result is false.
  bool install_connected(ConnectedRecord r) {
    // Declared before the lock so that it is destroyed after the unlock. Releasing a record can
    // run the destructors of the worker and the links, which should not happen while mu is held.
    std::optional<ConnectedRecord> old;
    {
      std::lock_guard lock(mu);
      // close() does not cancel a start-up that is already running, so this check is what stops
      // its result from bringing a closed connection back.
      if (closed) {
        kind = State::Disconnected;
        old = std::move(r);
        return false;
      }
      kind = State::Connected;
      // Only one attempt runs at a time, so the number set by its to_connecting is still the
      // current one here.
      r.hsm_session = hsm_session;
      old = std::exchange(record, std::move(r));
    }
    return true;
  }
  void close() {
    std::optional<ConnectedRecord> old;
    {
      std::lock_guard lock(mu);
      // Not reset anywhere, so closing is final: to_connecting refuses from now on.
      closed = true;
      kind = State::Disconnected;
      old = std::exchange(record, std::nullopt);
    }
  }
  void set_disconnected() {
    std::optional<ConnectedRecord> old;
    {
      std::lock_guard lock(mu);
      kind = State::Disconnected;
      old = std::exchange(record, std::nullopt);
    }
  }
  // An attempt that ends without reaching Ready, FailedAuthentication or Disconnected (it was
  // cancelled, or it threw) leaves Disconnected behind, releasing whatever it installed.
  void abandon_attempt() {
    std::optional<ConnectedRecord> old;
    {
      std::lock_guard lock(mu);
      // After an ordinary end the state is already Ready, FailedAuthentication or Disconnected,
      // and this returns without doing anything. Only the two intermediate states mean that the
      // attempt stopped halfway.
      if (kind != State::Connecting && kind != State::Connected) return;
      kind = State::Disconnected;
      old = std::exchange(record, std::nullopt);
    }
    ORV_WARN(kHsmConnectionTarget, "CC000: Connecting to HSM {} ended before it completed", endpoint.display());
  }
  std::expected<void, HsmConnectionError> to_connecting() {
    std::lock_guard lock(mu);
    // Checked before the kind, because a closed connection is also Disconnected and would
    // otherwise be allowed to start again.
    if (closed) return std::unexpected(HsmConnectionError(HK::Disconnected));
    switch (kind) {
      case State::Disconnected:
        kind = State::Connecting;
        // A new number for each start-up, taken in the same locked step as the change to
        // Connecting, so no other thread sees Connecting with the old number.
        hsm_session = next_hsm_session();
        return {};
      case State::Connected:
      case State::Connecting:
        // Connected still counts as in progress, because the updater has yet to finish and move
        // the state on to Ready.
        return std::unexpected(HsmConnectionError(HK::ConnectingInProgress));
      default:
        // Reached from Ready and FailedAuthentication. A plain connect is refused there; reconnect
        // gets through because it disconnects first.
        return std::unexpected(invalid_state_transition(kind, State::Connecting));
    }
  }
  // Allowed from Connected alone. If close() or a disconnect came in while the updater was
  // running, the state is Disconnected by now and the attempt ends with that error instead of
  // reviving it.
  std::expected<void, HsmConnectionError> to_ready() {
    std::lock_guard lock(mu);
    switch (kind) {
      case State::Connected:
        kind = State::Ready;
        return {};
      case State::Connecting:
        return std::unexpected(HsmConnectionError(HK::ConnectingInProgress));
      case State::Disconnected:
        return std::unexpected(HsmConnectionError(HK::Disconnected));
      default:
        return std::unexpected(invalid_state_transition(kind, State::Ready));
    }
  }
  // The record is kept, so the links, the keep-alive and requests go on working in
  // FailedAuthentication. A start-up may come here only from Connected; with from_ready set, a
  // login that fails later can also mark a Ready connection.
  std::expected<void, HsmConnectionError> to_failed_authentication(bool from_ready = false) {
    std::lock_guard lock(mu);
    if (kind != State::Connected && !(from_ready && kind == State::Ready)) {
      return std::unexpected(invalid_state_transition(kind, State::FailedAuthentication));
    }
    kind = State::FailedAuthentication;
    return {};
  }
  // Takes the snapshot a request works with. It succeeds in Connected too, which lets the updater
  // send its own requests before the connection is Ready, and in FailedAuthentication.
  std::expected<Connected, HsmConnectionError> connected() const {
    std::lock_guard lock(mu);
    if (!record || kind == State::Connecting || kind == State::Disconnected) {
      return std::unexpected(HsmConnectionError(HK::Disconnected));
    }
    return Connected{record->management_handle, record->cryptographic_handle, record->internal, record->hsm_session};
  }
};

HsmConnection::HsmConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HsmConnection::~HsmConnection() = default;

// Fills in the defaults that depend on the new object. When the caller brings its own link
// factory, that one is used as it is and the server_connect options are not consulted here.
std::shared_ptr<HsmConnection> HsmConnectionFactory::make(glue::Endpoint endpoint, core::SdkVersion sdk,
                                                          std::shared_ptr<ClusterMessageReceiver> handler,
                                                          HsmConnectionOptions options) {
  auto impl = std::make_unique<HsmConnection::Impl>();
  impl->endpoint = std::move(endpoint);
  impl->sdk = std::move(sdk);
  impl->handler = std::move(handler);
  if (!options.server_link_factory) {
    // Ties the links' tasks to this connection's tracker, so that close() can wait for them. It
    // has to be set before the factory is built from these options on the next line.
    if (!options.server_connect.tasks) options.server_connect.tasks = impl->tasks;
    options.server_link_factory = impl->endpoint.product_server_links(options.server_connect);
  }
  if (!options.clock) options.clock = MonotonicClock::steady();
  impl->options = std::move(options);
  return std::shared_ptr<HsmConnection>(new HsmConnection(std::move(impl)));
}

std::shared_ptr<HsmConnection> HsmConnection::create_plain(std::string host, uint16_t port, std::string ca_file,
                                                           Duration timeout, core::SdkVersion sdk_version,
                                                           std::shared_ptr<ClusterMessageReceiver> handler,
                                                           HsmConnectionOptions options) {
  return HsmConnectionFactory::make(glue::Endpoint(glue::EndpointValues{std::move(host), port, std::move(ca_file), timeout}),
                                    std::move(sdk_version), std::move(handler), std::move(options));
}

std::string HsmConnection::display() const { return impl_->endpoint.display(); }
std::string HsmConnection::debug() const {
  return fmt::format("HsmConnection {{ hsm_info: {} }}", impl_->endpoint.hsm_debug());
}
std::string HsmConnection::address_debug() const { return impl_->endpoint.hsm_debug(); }
// Compares which HSM the two endpoints stand for. State, sessions and options play no part, so a
// connected and a disconnected object for the same HSM are equal.
bool HsmConnection::operator==(const HsmConnection& o) const { return impl_->endpoint.same_hsm(o.impl_->endpoint); }
const cluster::HsmInfo& HsmConnection::get_hsm_info() const { return impl_->endpoint.hsm_info(); }
const std::string& HsmConnection::cluster() const { return impl_->options.cluster; }

asio::awaitable<HsmConnectionState> HsmConnection::state() const {
  // The lock lives inside the lambda, so it is released before the coroutine returns and cannot be
  // held across a suspension.
  const auto kind = [this] {
    std::lock_guard lock(impl_->mu);
    return impl_->kind;
  }();
  co_return kind;
}

// Stricter than the links' own health: the state has to be Ready and the keep-alive worker has to
// agree. A connection whose updater is still running therefore counts as not healthy.
bool HsmConnection::healthy_now() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->kind != State::Ready || !impl_->record) return false;
  return impl_->record->internal->is_healthy() && impl_->record->worker->is_healthy();
}

asio::awaitable<bool> HsmConnection::is_healthy() const { co_return healthy_now(); }

ConnResult<std::shared_ptr<HsmConnectionInternal>> HsmConnection::hsm_connection_internal() const {
  auto rec = impl_->connected();
  if (!rec) co_return fail<std::shared_ptr<HsmConnectionInternal>>(std::move(rec.error()));
  // The caller gets a share of its own. It stays valid after a disconnect or reconnect, but then
  // refers to the old start-up and not to the current one.
  co_return rec->internal;
}

ConnResult<PasswordEncryptionParameters> HsmConnection::password_encryption_parameters() const {
  auto rec = impl_->connected();
  if (!rec) co_return fail<PasswordEncryptionParameters>(std::move(rec.error()));
  co_return rec->internal->password_encryption_parameters();
}

ConnResult<uint32_t> HsmConnection::get_hsm_management_session_handle() const {
  co_return management_session_handle_now();
}

std::expected<uint32_t, HsmConnectionError> HsmConnection::management_session_handle_now() const {
  auto rec = impl_->connected();
  if (!rec) return fail<uint32_t>(std::move(rec.error()));
  return rec->management_handle;
}

ConnResult<uint32_t> HsmConnection::get_hsm_session_handle() const {
  auto rec = impl_->connected();
  if (!rec) co_return fail<uint32_t>(std::move(rec.error()));
  co_return rec->cryptographic_handle;
}

ConnResult<std::shared_ptr<HsmConnectionMetrics>> HsmConnection::get_metrics() const {
  auto rec = impl_->connected();
  if (!rec) co_return fail<std::shared_ptr<HsmConnectionMetrics>>(std::move(rec.error()));
  // The metrics object is made anew by each start-up, so a pointer fetched before a reconnect goes
  // on showing the old counters.
  co_return rec->internal->metrics();
}

asio::awaitable<std::optional<uint32_t>> HsmConnection::get_node_id() const { co_return node_id_now(); }

// Answered from the endpoint and not from the record, so it needs no connected state. The value is
// stored by run_attempt through update_ids.
std::optional<uint32_t> HsmConnection::node_id_now() const { return impl_->endpoint.node_id_now(); }

// ---- requests ----

ConnResult<HsmResponse> HsmConnection::send_to_management_e2e_with_timeout(HsmRequest request, Duration timeout,
                                                                           uint32_t session_handle) {
  auto rec = impl_->connected();
  if (!rec) co_return fail<HsmResponse>(std::move(rec.error()));
  // A handle kept from an earlier start-up is refused here, before anything is sent. The check
  // uses the same copied record the request then goes out on, so a reconnect in between cannot mix
  // the two.
  if (rec->internal->management_e2e_session_handle() != session_handle) {
    co_return fail<HsmResponse>(HsmConnectionError(HK::E2eSessionHandleMismatch));
  }
  co_return co_await rec->internal->send_to_management_e2e(std::move(request), timeout, session_handle);
}

ConnResult<HsmResponse> HsmConnection::send_to_management_e2e_with_late_reply(HsmRequest request, Duration timeout,
                                                                             uint32_t session_handle, LateReply late) {
  auto rec = impl_->connected();
  if (!rec) co_return fail<HsmResponse>(std::move(rec.error()));
  if (rec->internal->management_e2e_session_handle() != session_handle) {
    co_return fail<HsmResponse>(HsmConnectionError(HK::E2eSessionHandleMismatch));
  }
  co_return co_await rec->internal->send_to_management_e2e_with_late_reply(std::move(request), timeout, session_handle,
                                                                           std::move(late));
}

ConnResult<HsmResponse> HsmConnection::send_to_management_e2e_with_late_reply(HsmRequest request,
                                                                             uint32_t session_handle, LateReply late) {
  co_return co_await send_to_management_e2e_with_late_reply(std::move(request), impl_->endpoint.timeout(),
                                                            session_handle, std::move(late));
}

ConnResult<HsmResponse> HsmConnection::send_to_management_e2e_in_session(HsmRequest request, uint32_t session_handle,
                                                                         uint64_t hsm_session) {
  // The record a request copies is the one it is sent on: the session is compared with that
  // record's, so no start-up between the caller's look and the send can let it through.
  auto rec = impl_->connected();
  if (!rec) co_return fail<HsmResponse>(std::move(rec.error()));
  // Handles are chosen anew with each start-up and might repeat, so an equal handle alone does not
  // prove it is the same session. Example: a key bound to session 3 is refused with
  // HsmSessionEnded once the record carries session 4, even if the handle is unchanged.
  if (rec->hsm_session != hsm_session) co_return fail<HsmResponse>(HsmConnectionError(HK::HsmSessionEnded));
  if (rec->internal->management_e2e_session_handle() != session_handle) {
    co_return fail<HsmResponse>(HsmConnectionError(HK::E2eSessionHandleMismatch));
  }
  co_return co_await rec->internal->send_to_management_e2e(std::move(request), impl_->endpoint.timeout(),
                                                           session_handle);
}

ConnResult<HsmResponse> HsmConnection::send_to_cryptographic_e2e_with_timeout(HsmRequest request, Duration timeout,
                                                                              uint32_t session_handle) {
  auto rec = impl_->connected();
  if (!rec) co_return fail<HsmResponse>(std::move(rec.error()));
  // For a management-only connection the handle expected here is the management one, because both
  // accessors then name the same channel.
  if (rec->internal->cryptographic_e2e_session_handle() != session_handle) {
    co_return fail<HsmResponse>(HsmConnectionError(HK::E2eSessionHandleMismatch));
  }
  co_return co_await rec->internal->send_to_cryptographic_e2e(std::move(request), timeout, session_handle);
}

ConnResult<HsmResponse> HsmConnection::send_to_management_e2e(HsmRequest request, uint32_t session_handle) {
  co_return co_await send_to_management_e2e_with_timeout(std::move(request), impl_->endpoint.timeout(), session_handle);
}

ConnResult<HsmResponse> HsmConnection::send_to_cryptographic_e2e(HsmRequest request, uint32_t session_handle) {
  co_return co_await send_to_cryptographic_e2e_with_timeout(std::move(request), impl_->endpoint.timeout(),
                                                            session_handle);
}

ConnResult<HsmResponse> HsmConnection::send_to_management_server_with_timeout(HsmRequest request, Duration timeout) {
  auto rec = impl_->connected();
  if (!rec) co_return fail<HsmResponse>(std::move(rec.error()));
  // No session handle is compared on the direct server paths, since they bypass the end-to-end
  // channel.
  co_return co_await rec->internal->send_to_management_server(std::move(request), timeout);
}

ConnResult<HsmResponse> HsmConnection::send_to_cryptographic_server_with_timeout(HsmRequest request, Duration timeout) {
  auto rec = impl_->connected();
  if (!rec) co_return fail<HsmResponse>(std::move(rec.error()));
  co_return co_await rec->internal->send_to_cryptographic_server(std::move(request), timeout);
}

ConnResult<HsmResponse> HsmConnection::send_to_management_server(HsmRequest request) {
  co_return co_await send_to_management_server_with_timeout(std::move(request), impl_->endpoint.timeout());
}

ConnResult<HsmResponse> HsmConnection::send_to_cryptographic_server(HsmRequest request) {
  co_return co_await send_to_cryptographic_server_with_timeout(std::move(request), impl_->endpoint.timeout());
}

ConnResult<void> HsmConnection::send_to_cryptographic_server_no_response(HsmRequest request) {
  auto rec = impl_->connected();
  if (!rec) co_return fail<void>(std::move(rec.error()));
  co_return co_await rec->internal->send_to_cryptographic_server_no_response(std::move(request));
}

// ---- state transitions ----

asio::awaitable<void> HsmConnection::to_disconnected(std::weak_ptr<UpdateHsmConnectionState> updater) {
  // Done before the updater is called, so during its cleanup the connection already reports
  // Disconnected and requests made through it are refused.
  impl_->set_disconnected();  // stops keep-alive; requests in flight keep their own share
  if (auto u = updater.lock()) {
    ORV_DEBUG(kHsmConnectionTarget, "Cleaning up HSM connection state");
    auto r = co_await u->cleanup_hsm_connection_state(shared_from_this());
    // A failed cleanup is only logged: the connection is already disconnected, and the callers
    // carry on either way.
    if (!r) ORV_WARN(kHsmConnectionTarget, "Hsm connection cleanup failed: {}", r.error().display());
  }
}

// The forms without an updater name their empty updater: a temporary handed straight to a
// coroutine's by-value parameter is what g++ 12 copies bitwise and destroys twice.
ConnResult<void> HsmConnection::connect_and_update_state() {
  std::weak_ptr<UpdateHsmConnectionState> none;
  return connect_and_update_state(std::move(none));
}

ConnResult<void> HsmConnection::reconnect() {
  std::weak_ptr<UpdateHsmConnectionState> none;
  return reconnect(std::move(none));
}

asio::awaitable<void> HsmConnection::to_disconnected() {
  std::weak_ptr<UpdateHsmConnectionState> none;
  return to_disconnected(std::move(none));
}

ConnResult<void> HsmConnection::to_failed_authentication() { co_return impl_->to_failed_authentication(); }
ConnResult<void> HsmConnection::to_failed_authentication_after_login() {
  // The flag also accepts Ready as the starting state, which the form without after_login refuses.
  co_return impl_->to_failed_authentication(true);
}

uint64_t HsmConnection::hsm_session() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hsm_session;
}

asio::awaitable<void> HsmConnection::close() {
  // Keeps the object, and with it the tracker, alive while waiting, even if the caller lets go of
  // its last reference.
  auto self = shared_from_this();
  // Comes before the wait: closing drops the record and with it the keep-alive worker and this
  // object's hold on the links, while waiting first could wait for tasks that have no reason to
  // end.
  impl_->close();
  co_await impl_->tasks.wait_idle();
}

ConnResult<void> HsmConnection::reconnect(std::weak_ptr<UpdateHsmConnectionState> updater) {
  auto self = shared_from_this();
  // A start-up in flight finishes first; then this one runs on its own.
  auto attempt = co_await impl_->attempt.async_lock(asio::use_awaitable);
  // The guard from the line above lives until this coroutine ends, so disconnect and new start-up
  // count as one step for any other attempt. The updater is copied here because the next line
  // still needs it.
  co_await to_disconnected(updater);
  co_return co_await run_attempt(std::move(updater));
}

ConnResult<void> HsmConnection::reconnect_if_unhealthy(std::weak_ptr<UpdateHsmConnectionState> updater) {
  auto self = shared_from_this();
  auto attempt = co_await impl_->attempt.async_lock(asio::use_awaitable);
  // Decided under the attempt lock: a start-up that was in flight may have made it healthy.
  const auto kind = co_await state();
  const bool healthy = co_await is_healthy();
  // Goes on in two cases: Disconnected, or Ready but unhealthy. A healthy Ready connection needs
  // nothing, and FailedAuthentication is deliberately left alone, so this path does not repeat a
  // login that was refused.
  if (kind != State::Disconnected && (kind != State::Ready || healthy)) {
    co_return std::expected<void, HsmConnectionError>{};
  }
  co_await to_disconnected(updater);
  co_return co_await run_attempt(std::move(updater));
}

ConnResult<void> HsmConnection::connect_and_update_state(std::weak_ptr<UpdateHsmConnectionState> updater) {
  auto self = shared_from_this();
  // Tries once and does not wait, unlike reconnect: a second connect during a start-up gets
  // ConnectingInProgress at once.
  auto attempt = impl_->attempt.try_lock();
  if (!attempt) co_return fail<void>(HsmConnectionError(HK::ConnectingInProgress));
  co_return co_await run_attempt(std::move(updater));
}

namespace {

// Builds the internals: both server connections, their start-up exchanges, their end-to-end
// channels and both authorisations; starts the out-of-band task.
asio::awaitable<std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>> create_hsm_connection(
    const glue::Endpoint& endpoint, const core::SdkVersion& sdk, const std::shared_ptr<ClusterMessageReceiver>& handler,
    const HsmConnectionOptions& options, util::async::TaskTracker tasks) {
  using Result = std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>;
  auto ex = co_await asio::this_coro::executor;
  // Both server links get a copy of the sending end and the single out-of-band task gets the
  // receiving end, so messages from either link reach the same handler.
  auto [oob_tx, oob_rx] = out_of_band_queue();
  auto impl = std::make_unique<HsmConnectionInternal::Impl>();
  impl->sender_id = endpoint.host();
  impl->hsm_debug = endpoint.hsm_debug();
  // New counters for this start-up; nothing is carried over from an earlier connection.
  impl->metrics = std::make_shared<HsmConnectionMetrics>(options.clock);
  impl->keep_alive_timeout = options.keep_alive_timeout;
  const Duration startup = options.startup_timeout;

  // On a failure from here on the function simply returns. The half-built impl and the links are
  // released with the frame, and run_attempt sets the state back.
  auto management = co_await options.server_link_factory(oob_tx);
  if (!management) co_return Result(std::unexpected(HsmConnectionError(HK::InitializationError, std::move(management.error()))));
  auto props = co_await server_handshake(**management, sdk, startup);
  if (!props) co_return Result(std::unexpected(to_connection_error(props.error())));
  auto e2e = co_await E2eConnection::create(startup_exchange(*management, startup), 1, endpoint.ca_file(),
                                            props->init.app_id);
  if (!e2e) co_return Result(std::unexpected(to_connection_error(e2e.error())));
  impl->management = ConnectionWrapper{*e2e, (*e2e)->e2e_session_handle(), *management};
  // The management session authorises itself first. The cryptographic session further down is
  // authorised over this same channel, so the order cannot be turned round.
  if (auto ok = co_await perform_session_authorization(impl->management, *impl->metrics,
                                                       impl->management.e2e_session_handle, startup);
      !ok) {
    co_return Result(std::unexpected(std::move(ok.error())));
  }
  // One out-of-band task per attempt; it ends once both server connections are gone.
  endpoint.start_out_of_band_task(ex, handler, std::move(oob_rx), tasks.track());

  if (!options.management_only) {
    auto crypto = co_await options.server_link_factory(oob_tx);
    if (!crypto) co_return Result(std::unexpected(HsmConnectionError(HK::InitializationError, std::move(crypto.error()))));
    if (auto ok = co_await cryptographic_connection_handshake(*props, **crypto, startup); !ok) {
      co_return Result(std::unexpected(to_connection_error(ok.error())));
    }
    // Reuses the app_id from the management link's initialisation, since the cryptographic link
    // does not run an initialisation of its own.
    auto ce2e = co_await E2eConnection::create(startup_exchange(*crypto, startup), 0, endpoint.ca_file(),
                                               props->init.app_id);
    if (!ce2e) co_return Result(std::unexpected(to_connection_error(ce2e.error())));
    impl->cryptographic = ConnectionWrapper{*ce2e, (*ce2e)->e2e_session_handle(), *crypto};
    // Sent on the management channel but naming the cryptographic session as its target: the
    // wrapper passed here is not the one being authorised.
    if (auto ok = co_await perform_session_authorization(impl->management, *impl->metrics,
                                                         impl->cryptographic->e2e_session_handle, startup);
        !ok) {
      co_return Result(std::unexpected(std::move(ok.error())));
    }
  }
  // Copied in last. Until then the partition name, the ids and the pek accessors would read zeros,
  // which is harmless because the object that offers them is made on the line after next.
  impl->server_details = props->details;
  impl->init_props = props->init;
  co_return std::make_shared<HsmConnectionInternal>(std::move(impl));
}

// Asks for the partition named in the server details and refuses the start-up if its properties do
// not pass verification. It works on the internals directly, because the record is not installed
// yet and the public send methods would answer Disconnected.
asio::awaitable<std::expected<void, HsmConnectionError>> get_and_verify_partition_info(
    HsmConnectionInternal& internal, uint32_t session_handle, Duration startup) {
  const auto T = kPartitionInfoTarget;
  const auto name = internal.partition_name_raw();
  ORV_TRACE(T, "Creating GetPartitionInfo request");
  auto request = zeph1::create_get_partition_info_request(session_handle, name);
  if (!request) co_return fail<void>(HsmConnectionError(HK::InitializationError, std::move(request.error())));
  ORV_TRACE(T, "Invoking GetPartitionInfo on HSM");
  auto response = co_await internal.send_to_management_e2e(std::move(*request), startup, session_handle);
  if (!response) co_return fail<void>(std::move(response.error()));
  ORV_TRACE(T, "Processing GetPartitionInfo response");
  auto info = zeph1::process_get_partition_info_response(std::move(*response));
  if (!info) co_return fail<void>(HsmConnectionError(HK::InitializationError, std::move(info.error())));
  ORV_TRACE(kHsmConnectionTarget, "Verifying partition info");
  if (auto ok = zeph1::verify_partition_info(*info); !ok) {
    co_return fail<void>(HsmConnectionError(HK::InitializationError, std::move(ok.error())));
  }
  co_return std::expected<void, HsmConnectionError>{};
}

}  // namespace


namespace {

// Steps after Connected: the state updater, then Ready, FailedAuthentication or Disconnected.
asio::awaitable<std::expected<void, HsmConnectionError>> update_and_finish(
    std::shared_ptr<HsmConnection> self, std::weak_ptr<UpdateHsmConnectionState> updater) {
  // Starts out as a success, so an empty or expired updater counts as having nothing to update and
  // the connection goes on to Ready.
  std::expected<void, UpdateHsmConnectionStateError> updated{};
  ORV_INFO(kHsmConnectionTarget, "Updating the state of HSM {}", self->display());
  if (auto u = updater.lock()) {
    ORV_DEBUG(kHsmConnectionTarget, "Updating internal HSM connection state");
    // Runs in the state Connected with the attempt lock still held by the caller. An updater that
    // waited for reconnect() on this same connection would wait for itself.
    updated = co_await u->update_hsm_connection_state(self);
  }
  co_return co_await HsmConnectionFactory::finish(self, std::move(updated), std::move(updater));
}

}  // namespace

ConnResult<void> HsmConnection::run_attempt(std::weak_ptr<UpdateHsmConnectionState> updater) {
  auto self = shared_from_this();
  // Comes before the guard below on purpose: when the transition is refused, this attempt does not
  // own the state, and abandon_attempt must not tear down what belongs to someone else.
  if (auto ok = impl_->to_connecting(); !ok) co_return ok;
  // Every way out of this frame that is no co_return (a cancellation, an exception) passes here.
  struct Abandon {
    Impl& impl;
    // Also runs after a normal co_return, where the state is already final and the call changes
    // nothing.
    ~Abandon() { impl.abandon_attempt(); }
  } abandon{*impl_};
  ORV_INFO(kHsmConnectionTarget, "HSM {} is connecting", display());
  auto internal =
      co_await create_hsm_connection(impl_->endpoint, impl_->sdk, impl_->handler, impl_->options, impl_->tasks);
  if (!internal) {
    co_await to_disconnected(updater);
    co_return fail<void>(std::move(internal.error()));
  }
  // Stores the ids before the partition is verified, so get_node_id can answer even if the attempt
  // fails further on.
  co_await impl_->endpoint.update_ids((*internal)->node_id(), (*internal)->zone_id());
  const uint32_t management_handle = (*internal)->management_e2e_session_handle();
  const uint32_t cryptographic_handle = (*internal)->cryptographic_e2e_session_handle();
  if (auto ok = co_await get_and_verify_partition_info(**internal, management_handle, impl_->options.startup_timeout);
      !ok) {
    // Drops the new links before the updater's cleanup is awaited. They are not part of a record
    // yet, so to_disconnected would not release them.
    internal->reset();
    co_await to_disconnected(updater);
    co_return fail<void>(std::move(ok.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  // The worker gets a weak reference, so the keep-alive does not hold the connection open. It has
  // to be built before the install call, which moves the internals into the record.
  auto worker = std::make_shared<KeepAliveWorker>(ex, std::weak_ptr<KeepAliveSender>(*internal),
                                                  impl_->options.keep_alive_period,
                                                  impl_->options.keep_alive_attempts, impl_->tasks);
  // Refused only when close() was called during the start-up. The worker and the internals have
  // been moved into the rejected record and go with it.
  if (!impl_->install_connected(
          ConnectedRecord{management_handle, cryptographic_handle, std::move(*internal), std::move(worker)})) {
    ORV_DEBUG(kHsmConnectionTarget, "HSM {} was closed while it connected", display());
    co_return fail<void>(HsmConnectionError(HK::Disconnected));
  }

  co_return co_await update_and_finish(std::move(self), std::move(updater));
}


// Turns the updater's outcome into the final state. Success leads to Ready; missing MFA
// credentials or a terminal login error lead to FailedAuthentication, which keeps the links;
// anything else leads to Disconnected, from where another attempt may start.
ConnResult<void> HsmConnectionFactory::finish(std::shared_ptr<HsmConnection> self,
                                              std::expected<void, UpdateHsmConnectionStateError> updated,
                                              std::weak_ptr<UpdateHsmConnectionState> updater) {
  if (updated) {
    if (auto ok = self->impl_->to_ready(); !ok) co_return ok;
    ORV_INFO(kHsmConnectionTarget, "HSM {} is connected and ready", self->display());
    co_return std::expected<void, HsmConnectionError>{};
  }
  // A reference into the parameter, which lives in the coroutine frame, so it and the login
  // pointer stay valid across the waits below.
  const auto& err = updated.error();
  const bool mfa = err.kind() == UpdateHsmConnectionStateError::Kind::MfaCredentials;
  // Null when the inner error is not a login error, or when the MFA kind has already settled the
  // case. The code below uses that null to choose the error it returns.
  const core::LoginError* login = mfa ? nullptr : dynamic_cast<const core::LoginError*>(err.inner());
  if (mfa || (login && core::is_terminal(*login))) {
    // Refused if the state is no longer Connected, for example after close(). The fallback then
    // still runs the updater's cleanup.
    if (auto t = self->impl_->to_failed_authentication(); !t) {
      ORV_ERROR(kHsmConnectionTarget,
                "Failed to mark connection as failed authentication, falling back to disconnected. {}.",
                t.error().display());
      co_await self->to_disconnected(updater);
    }
  } else {
    co_await self->to_disconnected(updater);
  }
  // The error is chosen separately from the state. A login error that is not terminal ends in
  // Disconnected but still returns login_error, while the MFA case ends in FailedAuthentication
  // and returns InitializationError with the cause inside.
  if (mfa || !login) co_return fail<void>(HsmConnectionError(HK::InitializationError, core::Error(err)));
  co_return fail<void>(login_error(self->display(), *login));
}

}  // namespace orvelant::connection
