// The firmware end of the end-to-end channel on the shared record layer (orv::E2eChannel).
#include <fmt/format.h>

#include "hsm_sim/e2e_channel.h"
#include "orv/e2e.h"

namespace hsm_sim {

namespace {

// Adapts the shared record layer to the simulator's interface: calls go to the wrapped channel,
// and its error objects become plain text.
class FirmwareChannel : public E2eServerChannel {
 public:
  explicit FirmwareChannel(orv::E2eChannel ch) : ch_(std::move(ch)) {}

  std::expected<std::vector<uint8_t>, std::string> handshake(
      std::span<const uint8_t> client_flight) override {
    // An empty flight is refused here and does not reach the channel's handshake state.
    if (client_flight.empty()) return std::unexpected("empty handshake flight");
    auto r = ch_.handshake(client_flight);
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
  }
  bool established() const override { return ch_.established(); }
  std::expected<std::vector<uint8_t>, std::string> open(
      uint64_t seq, std::span<const uint8_t> record_body) override {
    // The record body comes without its sequence number, so the caller supplies it from outside.
    auto r = ch_.open_body(record_body, seq);
    if (!r) return std::unexpected(r.error().message());
    return std::move(r->plaintext);
  }
  std::expected<Sealed, std::string> seal(std::span<const uint8_t> plaintext) override {
    auto r = ch_.seal(plaintext);
    if (!r) return std::unexpected(r.error().message());
    Sealed s;
    // The number goes back beside the body, as the peer needs it to open the record.
    s.seq = r->seq;
    const auto body = r->body();
    // The bytes are copied into the result because r ends with this function.
    s.body.assign(body.begin(), body.end());
    return s;
  }

 private:
  orv::E2eChannel ch_;
};

class FirmwareFactory : public E2eServerFactory {
 public:
  explicit FirmwareFactory(orv::SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
  std::expected<std::unique_ptr<E2eServerChannel>, std::string> create() override {
    // The factory keeps ownership of the context and lends it to each channel it creates.
    auto ch = orv::E2eChannel::create(ctx_.get(), orv::E2eRole::server);
    if (!ch) return std::unexpected(ch.error().message());
    return std::make_unique<FirmwareChannel>(std::move(*ch));
  }

 private:
  orv::SslCtxPtr ctx_;
};

}  // namespace

std::expected<std::unique_ptr<E2eServerFactory>, std::string> make_firmware_e2e_factory(
    const std::string& cert_file, const std::string& key_file) {
  // Certificate and key are loaded once, so a bad file shows up here and not at the first
  // connection.
  auto ctx = orv::e2e_server_context(cert_file, key_file);
  if (!ctx) return std::unexpected(ctx.error().message());
  return std::make_unique<FirmwareFactory>(std::move(*ctx));
}

}  // namespace hsm_sim
