// What an HSM server hands an HSM connection: the replies of the end-to-end set-up, encrypted
// replies opened on an established channel, out-of-band messages (cluster information,
// persistent-key mitigation answers, anything else) and the headers the metrics classify.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvelant/connection/e2e_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/util/log.h"

using namespace orvelant;

namespace {

// An established channel: the client end here, the firmware end in-process.
struct Channel {
  std::shared_ptr<connection::E2eConnection> conn;
  // Declared before server, so it is destroyed after the channel that was created from its raw
  // pointer.
  orv::SslCtxPtr server_ctx;
  std::optional<orv::E2eChannel> server;
  // Completes a whole handshake in memory: E2eConnection::create drives the client side, and each
  // request it sends is answered by the exchange lambda from the server channel. The server must
  // be in place before the coroutine runs, since the lambda reaches it through this.
  Channel() {
    const std::string pki = ORV_TEST_PKI_DIR;
    server_ctx = std::move(*orv::e2e_server_context(pki + "/firmware.crt", pki + "/firmware.key"));
    server.emplace(std::move(*orv::E2eChannel::create(server_ctx.get(), orv::E2eRole::server)));
    auto exchange = [this](zeph1::HsmRequest r)
        -> asio::awaitable<std::expected<zeph1::HsmResponse, connection::E2eEncryptionError>> {
      zeph1::qyv_msg_fixed h;
      // The init request is answered with a fixed four-byte handle and never reaches the server
      // channel; other requests carry handshake bytes for it.
      if (r.header().msg_type == orv::kE2eMsgInitRequest) {
        h.msg_type = orv::kE2eMsgInitReply;
        const uint8_t handle[] = {1, 0, 0, 0};
        co_return zeph1::HsmResponse(h, util::ByteBuf::copy_of(handle));
      }
      auto out = server->handshake(r.payload());
      // A hello request gets a hello reply; whatever else arrives here is answered as a key
      // exchange.
      h.msg_type = r.header().msg_type == orv::kE2eMsgHelloRequest ? orv::kE2eMsgHelloReply : orv::kE2eMsgKeyExchangeReply;
      co_return zeph1::HsmResponse(h, util::ByteBuf::copy_of(*out));
    };
    asio::io_context io;
    auto f = asio::co_spawn(io, connection::E2eConnection::create(exchange, 1, pki + "/owner.crt", 1), asio::use_future);
    // Runs the coroutine to its end on this thread. Calling f.get() first would block for good, as
    // no other thread serves the io_context.
    io.run();
    conn = std::move(*f.get());
  }
};

// Stands in for both the cluster message receiver and the connection pool, so a handler that asks
// for the pool gets this same object and, through it, the tracker.
class Receiver final : public connection::ClusterMessageReceiver, public connection::MitigationTrackerSource {
 public:
  std::string debug() const override { return "fuzz"; }
  asio::awaitable<std::expected<void, connection::HandleClusterInfoMessageError>> handle_cluster_info_message(
      cluster::ClusterInfo) override {
    co_return std::expected<void, connection::HandleClusterInfoMessageError>{};
  }
  asio::awaitable<std::expected<std::shared_ptr<connection::MitigationTrackerSource>, connection::GetConnectionPoolError>>
  get_connection_pool_arc() override {
    co_return self;
  }
  std::expected<std::shared_ptr<connection::PersistentKeyMitigationTracker>,
                connection::GetPersistentKeyMitigationTrackerError>
  get_persistent_key_handle_mitigation_tracker_arc() const override {
    return tracker;
  }
  std::shared_ptr<connection::PersistentKeyMitigationTracker> tracker =
      std::make_shared<connection::PersistentKeyMitigationTracker>();
  // Set by the creator once the shared_ptr exists. It must be filled before
  // get_connection_pool_arc is called, which would otherwise hand out a null pointer.
  std::shared_ptr<Receiver> self;
};

class Context final : public connection::OutOfBandContext {
 public:
  asio::awaitable<std::optional<uint32_t>> node_id() const override { co_return 1; }
  // Parses the message as if sent by a fixed loopback server and forwards it only if parsing
  // succeeds. A parse failure is dropped, and success is reported either way.
  asio::awaitable<std::expected<void, connection::OutOfBandMessageHandlingError>> handle_cluster_info(
      connection::ClusterMessageReceiver& handler, std::span<const uint8_t> header,
      std::span<const uint8_t> records) override {
    cluster::HsmInfo sender("127.0.0.1", 1, 1, 1, true);
    auto info = cluster::ClusterInfo::from_cluster_info_message(header, records, sender);
    if (info) (void)co_await handler.handle_cluster_info_message(std::move(*info));
    co_return std::expected<void, connection::OutOfBandMessageHandlingError>{};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    util::log::set_level(util::log::Level::Off);
    return true;
  }();
  (void)quiet;
  // Built on the first input and kept, so the handshake runs once and later inputs meet the
  // channel as earlier ones left it.
  static Channel channel;
  static auto receiver = [] {
    auto r = std::make_shared<Receiver>();
    r->self = r;
    // Seeds the tracker with an entry for 77 once, not per input; the tracker's state carries over
    // between inputs.
    r->tracker->insert_or_join(77, 1, nullptr);
    return r;
  }();
  auto response = zeph1::HsmResponse::from_slice(std::span<const uint8_t>(data, size));
  if (!response) return 0;
  (void)connection::has_qyv_server_error(response->header());
  (void)connection::process_e2e_encrypt_init_response(*response);
  (void)connection::check_e2e_handshake_response(*response, 68);
  (void)connection::handle_3des_persistent_key_mitigation_response_inner(
      *receiver->tracker, *response, std::optional<uint32_t>(1));
  {
    // process_e2e_response consumes its argument, and the original reply is still needed for the
    // out-of-band handler below.
    zeph1::HsmResponse copy(response->header(), util::ByteBuf::copy_of(response->payload()));
    (void)channel.conn->process_e2e_response(std::move(copy));
  }
  // A fresh io_context per input, because one whose run() has returned stays stopped until it is
  // restarted.
  asio::io_context io;
  Context ctx;
  // The coroutine keeps its reference parameters: the handler must be an object that outlives it
  // (a converted temporary would die with this statement).
  static const std::shared_ptr<connection::ClusterMessageReceiver> handler = receiver;
  // The last use of the reply, so it can be moved. The completion handler discards both result and
  // exception: a refused message is an acceptable outcome.
  asio::co_spawn(io, connection::handle_oob_response(handler, ctx, std::move(*response)),
                 [](std::exception_ptr, auto) {});
  // The handler does its work here, while ctx, which it holds by reference, is still alive.
  io.run();
  return 0;
}
