// Test helpers for the simulator: a temporary directory, a TLS client that speaks raw frames, the
// control client, message builders and a fake end-to-end record layer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hsm_sim/codes.h"
#include "hsm_sim/control_client.h"
#include "hsm_sim/e2e_channel.h"
#include "hsm_sim/frame.h"
#include "orv/test_tls_offer.h"
#include "orv/wire.h"

namespace hsm_sim::test {

using Bytes = std::vector<uint8_t>;

// Gives the simulator's tests both ends of the protocol: builders for frames, command bodies and
// login records, a TLS client that sends and reassembles them, and a fake record layer to stand in
// for the real end-to-end channel. A typical test builds a body, pairs it with a header from
// command_header or control_header, and passes both to TlsClient::call, which frames them and
// waits for the answer. For encrypted commands, packet output goes into fake_encrypted_request,
// whose layout FakeChannel::open checks and strips. TempDir removes its directory and contents on
// destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hsm_sim_test_XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer.
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

inline Bytes unhex(const std::string& s) {
  Bytes out;
  // The bound i + 1 skips a trailing odd digit: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs a shell command; returns its exit status.
inline int run(const std::string& cmd) { return std::system(cmd.c_str()); }


// Header fields a test sets.
struct Msg {
  Header h;
  Bytes payload;
};

inline Bytes frame(Header h, std::span<const uint8_t> payload) {
  // Overwrites whatever in_len the caller set. A test that wants a length that disagrees with the
  // payload has to build the bytes itself and use send_raw.
  h.in_len = static_cast<uint16_t>(payload.size());
  return build_message(h, payload);
}

inline Header control_header(uint8_t msg_type) {
  Header h;
  h.msg_type = msg_type;
  return h;
}

// A plain command: parameter block, one descriptor per buffer, inputs.
inline Bytes command_body(uint16_t p1, uint16_t p2, const std::vector<Bytes>& inputs,
                          const std::vector<uint16_t>& outputs, uint16_t command_type = 0) {
  Bytes b;
  orv::WireWriter w(b);
  size_t in_total = 0;
  for (const auto& i : inputs) in_total += i.size();
  size_t out_total = 0;
  for (auto o : outputs) out_total += o;
  w.u8(0).u8(static_cast<uint8_t>(inputs.size())).u8(static_cast<uint8_t>(outputs.size())).u8(0);
  // The totals are 16-bit fields, so the inputs together, and the outputs together, must stay
  // within 65535 bytes.
  w.u16le(p1).u16le(p2).u16le(static_cast<uint16_t>(in_total));
  w.u16le(static_cast<uint16_t>(out_total)).u16le(command_type).u16le(0);
  w.u32le(0).u32le(120).u64le(0).u64le(0);
  // The fixed block before this is 40 bytes and each descriptor takes 6, inputs first and marked
  // 0, outputs after them and marked 1. Two inputs and one output therefore put the first input
  // byte at offset 40 + 18 = 58.
  for (const auto& i : inputs) w.u8(0).u8(0).u16le(0).u16le(static_cast<uint16_t>(i.size()));
  for (auto o : outputs) w.u8(1).u8(0).u16le(0).u16le(o);
  for (const auto& i : inputs) w.bytes(i);
  return b;
}

inline Header command_header(uint16_t opcode, uint32_t sess, uint32_t out_total) {
  Header h;
  h.msg_type = 0x56;
  h.opcode = opcode;
  h.sess_handle = sess;
  h.inconnid = 0xFFFFFFFFFFFFFFFFull;
  // Derived from the opcode, so requests with different opcodes carry different ids, while repeats
  // of one opcode share an id unless the test changes it.
  h.req_id = 0x40000000u + opcode;
  h.op_ctx = 0x1122334455667788ull;
  h.pending_req = 0xAABBCCDDull;
  // The 32-bit output length is split over two 16-bit fields, low half first: 0x12345 gives
  // out_len 0x2345 and out_len2 1.
  h.out_len = static_cast<uint16_t>(out_total & 0xFFFF);
  h.out_len2 = static_cast<uint16_t>(out_total >> 16);
  return h;
}

// Command records.
inline Bytes session_header(uint32_t handle, uint32_t flags = 0) {
  Bytes b;
  // A 20-byte record. The flags go before the handle on the wire, the reverse of the parameter
  // order.
  orv::WireWriter(b).zeros(8).u32be(flags).u32be(handle).u32be(0);
  return b;
}

inline Bytes user_command(uint32_t flags, uint32_t handle, uint32_t type, const std::string& name,
                          uint32_t pswd_len) {
  Bytes b = session_header(handle, flags);
  orv::WireWriter w(b);
  w.u32be(type).u32be(static_cast<uint32_t>(name.size()));
  // The name field is always 32 bytes, zero-filled. A name longer than that would make the
  // unsigned subtraction wrap, so callers must keep within it. With the 20-byte session header the
  // whole record is 64 bytes.
  w.raw(name.data(), name.size()).zeros(32 - name.size());
  w.u32be(pswd_len);
  return b;
}

// Host-side password encryption: IV, then AES-256-CBC of password, handle (BE), nonce, padding.
inline Bytes encrypt_password(std::span<const uint8_t> pek, const std::string& pw, uint32_t handle,
                              uint32_t nonce, bool nonce_le = false) {
  Bytes plain(pw.begin(), pw.end());
  orv::WireWriter w(plain);
  // The mask clears the top two bits of the handle before it is encrypted; the receiver must
  // compare against the masked value.
  w.u32be(handle & 0x3FFFFFFF);
  if (nonce_le) {
    w.u32le(nonce);
  } else {
    w.u32be(nonce);
  }
  // Padding in the PKCS#7 style over password plus the 8 bytes of handle and nonce. A 7-character
  // password makes 15 bytes and gets 1 byte of padding; an 8-character one makes 16 and gets a
  // full block of 16.
  const size_t pad = 16 - (pw.size() + 8) % 16;
  plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
  Bytes out(16 + plain.size());
  RAND_bytes(out.data(), 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  // The IV is read from the first 16 bytes of out, which RAND_bytes has just filled, so it travels
  // in front of the ciphertext. The key must be 32 bytes long for AES-256.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, pek.data(), out.data());
  // The padding is already in the plaintext. Left on, OpenSSL would add another block and write
  // past the end of out, which is sized for the IV and the plaintext alone.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data() + 16, &l1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 16 + l1, &l2);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The login inputs: command, password block, zero block up to 484 bytes, flag byte.
inline std::vector<Bytes> login_inputs(uint32_t handle, uint32_t type, const std::string& name,
                                       const Bytes& block) {
  // Block and filler add up to 484 bytes, so the block may not be longer than that. A 7-character
  // password gives a block of 16 + 16 = 32 bytes and a filler of 452.
  return {user_command(0x10000010, handle, type, name, static_cast<uint32_t>(block.size())), block,
          Bytes(484 - block.size(), 0), Bytes(1, 0)};
}

// ---------------------------------------------------------------------------------------------

class TlsClient {
 public:
  // `cert` names the client certificate and key files in `dir` ("" for none).
  TlsClient(const std::string& dir, const std::string& address, uint16_t port,
            const std::string& cert = "client") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // The whole offer is the client's own, whatever the configuration the test runs under: the
    // nodes' keys are RSA, a client's certificate RSA or P-256 (the foreign owner's).
    const std::string refused = orv::testing::apply_offer(
        ctx_, {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "P-256", "RSA-PSS+SHA256", "RSA-PSS+SHA256:ECDSA+SHA256"});
    if (!refused.empty()) {
      std::fprintf(stderr, "TlsClient: the TLS offer was refused: %s\n", refused.c_str());
      return;  // not ok()
    }
    if (!cert.empty()) {
      SSL_CTX_use_certificate_file(ctx_, (dir + "/" + cert + ".crt").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/" + cert + ".key").c_str(), SSL_FILETYPE_PEM);
    }
    SSL_CTX_load_verify_locations(ctx_, (dir + "/ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // On this return ssl_ is still null, so a test must check ok() before it sends or receives.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    // Set before the handshake, so a silent peer makes SSL_connect fail after five seconds instead
    // of blocking the test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    // A failed handshake leaves entries in the thread's OpenSSL error queue, which a later
    // SSL_get_error on the same thread could take for its own.
    ERR_clear_error();
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close
    // it.
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }

  bool send_raw(std::span<const uint8_t> b) {
    return SSL_write(ssl_, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
  }
  bool send(const Header& h, std::span<const uint8_t> payload) { return send_raw(frame(h, payload)); }

  // Reads one message; nullopt on close or after `timeout_ms` without a complete message.
  // The next message; nothing when the connection ended or `timeout_ms` (a hang guard) ran out.
  std::optional<Msg> recv(int timeout_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Looks in the buffer before the socket, because one read may bring several messages or just
      // part of one. Whatever follows the message taken here stays in buf_ and begins the next
      // one.
      if (buf_.size() >= kHeaderSize) {
        auto h = Header::parse(buf_);
        if (buf_.size() >= kHeaderSize + h->in_len) {
          Msg m{*h, Bytes(buf_.begin() + kHeaderSize, buf_.begin() + kHeaderSize + h->in_len)};
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(kHeaderSize + h->in_len));
          return m;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Bytes that OpenSSL has already decrypted are invisible to poll, so waiting on the socket
      // could stall with data at hand.
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        // Running out of time leaves closed_ false, which lets a test tell a quiet connection from
        // one whose read failed below.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      }
      uint8_t tmp[16384];
      const int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }
  bool closed() const { return closed_; }

  // Sends and returns the next message that is not a cluster-information push.
  std::optional<Msg> call(const Header& h, std::span<const uint8_t> payload) {
    if (!send(h, payload)) return std::nullopt;
    // Reads at most eight messages, so a node that sends nothing but pushes cannot keep the test
    // here. The skipped pushes are kept in order for the test to inspect.
    for (int i = 0; i < 8; ++i) {
      auto m = recv();
      if (!m || m->h.msg_type != msg::kClusterInfoPush) return m;
      pushes.push_back(*m);
    }
    return std::nullopt;
  }

  std::vector<Msg> pushes;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  Bytes buf_;
};

// A connection to the simulator's control socket (several requests on one connection).
using ControlClient = hsm_sim::ControlConnection;

// A stand-in record layer: handshake flights are fixed bytes, records carry the plaintext between
// an 8-byte nonce (the sequence number) and a 16-byte tag of 0xEE.
class FakeChannel : public E2eServerChannel {
 public:
  std::expected<Bytes, std::string> handshake(std::span<const uint8_t> in) override {
    if (in.empty()) return std::unexpected("empty flight");
    // Counts each non-empty flight, the refused ones too. After two flights established() is true;
    // a third fails and moves the count to 3, which makes established() false again.
    ++steps_;
    if (steps_ == 1) return Bytes{'S', 'H', 'E', 'L', 'L', 'O'};
    if (steps_ == 2) return Bytes(51, 0x14);
    return std::unexpected("too many flights");
  }
  bool established() const override { return steps_ == 2; }
  std::expected<Bytes, std::string> open(uint64_t seq, std::span<const uint8_t> body) override {
    // 24 is the 8-byte nonce plus the 16-byte tag, so a record with no plaintext still passes. A
    // 29-byte body yields 5 bytes of plaintext.
    if (body.size() < 24) return std::unexpected("record too short");
    orv::WireReader r(body);
    uint64_t nonce = 0;
    if (!r.u64be(nonce) || nonce != seq) return std::unexpected("sequence mismatch");
    for (size_t i = body.size() - 16; i < body.size(); ++i) {
      if (body[i] != 0xEE) return std::unexpected("bad tag");
    }
    return Bytes(body.begin() + 8, body.end() - 16);
  }
  std::expected<Sealed, std::string> seal(std::span<const uint8_t> pt) override {
    Sealed s;
    // Incremented before use, so the first sealed record has sequence number 1.
    s.seq = ++write_seq_;
    orv::WireWriter w(s.body);
    w.u64be(s.seq).bytes(pt);
    s.body.insert(s.body.end(), 16, 0xEE);
    return s;
  }

 private:
  int steps_ = 0;
  uint64_t write_seq_ = 0;
};

class FakeFactory : public E2eServerFactory {
 public:
  std::expected<std::unique_ptr<E2eServerChannel>, std::string> create() override {
    // Each channel starts with its own flight and sequence counts, so connections do not affect
    // one another.
    return std::make_unique<FakeChannel>();
  }
};

// Client side of the fake channel: the encrypted request for one command packet.
inline Bytes fake_encrypted_request(uint64_t seq, std::span<const uint8_t> packet,
                                    uint32_t reply_len) {
  Bytes record;
  orv::WireWriter r(record);
  r.u64be(seq).bytes(packet);
  record.insert(record.end(), 16, 0xEE);
  Bytes out;
  orv::WireWriter w(out);
  // The sequence number appears here and again as the record's nonce, and FakeChannel::open
  // refuses the record if the two differ. This header is 28 bytes, so a 100-byte packet becomes a
  // 124-byte record and a 152-byte request.
  w.u64be(seq).u64be(0).u32le(static_cast<uint32_t>(record.size()));
  // The reply is a record too, so room for its nonce and tag, 8 + 16 bytes, is added to the length
  // asked for.
  w.u32le(reply_len + 24).u32le(0).bytes(record);
  return out;
}

// A command packet: 56-byte header, then the inputs.
inline Bytes packet(uint32_t session, uint16_t opcode, uint16_t rlen, const std::vector<Bytes>& in) {
  Bytes data;
  for (const auto& i : in) data.insert(data.end(), i.begin(), i.end());
  Bytes p;
  orv::WireWriter w(p);
  // The data length is written twice, at offset 22 here and at offset 46 below, and both must
  // match the bytes appended after the header.
  w.zeros(16).u32be(0xFFFFFFFF).u16le(0).u16be(static_cast<uint16_t>(data.size())).u32be(0).zeros(4);
  w.u32be(session).u16be(0).u16be(rlen).u16be(opcode).u16be(0).u16be(0);
  w.u16be(static_cast<uint16_t>(data.size())).u64be(0);
  w.bytes(data);
  return p;
}

}  // namespace hsm_sim::test
