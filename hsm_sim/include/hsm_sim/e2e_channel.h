// The firmware's side of one end-to-end channel: the TLS 1.2 server handshake carried in handshake
// messages, then one record per request and per reply with explicit sequence numbers. The
// simulator talks to it only through this interface, so the record layer behind it can be
// swapped (the shared record layer in common/, or a fake in tests).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace hsm_sim {

class E2eServerChannel {
 public:
  virtual ~E2eServerChannel() = default;
  // Feeds one client handshake flight and returns the firmware's answer (the server's first
  // flight for the hello step; ChangeCipherSpec and Finished for the key-exchange step).
  virtual std::expected<std::vector<uint8_t>, std::string> handshake(
      std::span<const uint8_t> client_flight) = 0;
  virtual bool established() const = 0;
  // Decrypts one application-data record body (explicit nonce, ciphertext, tag) that the client
  // sealed under sequence number `seq`.
  virtual std::expected<std::vector<uint8_t>, std::string> open(
      uint64_t seq, std::span<const uint8_t> record_body) = 0;
  // Seals one reply; returns the record body and the sequence number it was sealed under.
  struct Sealed {
    std::vector<uint8_t> body;
    uint64_t seq = 0;
  };
  virtual std::expected<Sealed, std::string> seal(std::span<const uint8_t> plaintext) = 0;
};

class E2eServerFactory {
 public:
  virtual ~E2eServerFactory() = default;
  // A new channel for one connection, or an error text when the firmware identity is unusable.
  virtual std::expected<std::unique_ptr<E2eServerChannel>, std::string> create() = 0;
};

// The factory the program uses: the shared record layer with the node's firmware certificate
// chain and key; an error text when they cannot be loaded.
std::expected<std::unique_ptr<E2eServerFactory>, std::string> make_firmware_e2e_factory(
    const std::string& cert_file, const std::string& key_file);

}  // namespace hsm_sim
