// scard_util_sim: our stand-in for the outside smart-card utility. It connects to the shell's
// smart-card listener (plain TCP, or TLS 1.2 with a client certificate), answers the shell's
// 10-byte version handshake and then serves 8213-byte requests until the end message (100):
//   2        signs the 32-byte SHA-256 digest (RSA PKCS#1 v1.5, SHA-256 DigestInfo) with the private
//            key file that stands for the card;
//   10, 11   keeps and returns certificates by type;
//   12 - 17  keeps and returns the random, the KEK and the KBK.
// Every command is logged, one line each ("command N"), to the log file; the utility can be told
// to announce another version or response code, to answer every request with a non-zero code, or
// to stay silent.
//
//   scard_util_sim --port P [--host 127.0.0.1] [--version 2.4] [--handshake-code 0]
//                  [--fail-code N] [--silent] [--card-key KEY.pem] [--log FILE]
//                  [--tls --cert CERT --key KEY --ca CA] [--batches N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMsg = 8213;
constexpr size_t kUnion = 13;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int major = 2, minor = 4;
  int handshake_code = 0;
  int fail_code = 0;
  bool silent = false;
  std::string card_key, log, cert, key, ca;
  bool tls = false;
  int batches = 1;
};

FILE* g_log = nullptr;
void log_line(const std::string& s) {
  if (g_log == nullptr) return;
  std::fprintf(g_log, "%s\n", s.c_str());
  std::fflush(g_log);
}

uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
  bool write(const uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      const long r = ssl != nullptr ? SSL_write(ssl, p + done, static_cast<int>(n - done))
                                    : ::send(fd, p + done, n - done, MSG_NOSIGNAL);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  bool read(uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      const long r = ssl != nullptr ? SSL_read(ssl, p + done, static_cast<int>(n - done)) : ::recv(fd, p + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  void close() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Connects to the listener, trying for at most 30 s while it is not up yet.
int connect_listener(const Options& o) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::vector<uint8_t> sign_digest(const std::string& key_file, const uint8_t* digest) {
  std::vector<uint8_t> sig;
  FILE* f = std::fopen(key_file.c_str(), "r");
  if (f == nullptr) return sig;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return sig;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  sig.resize(len);
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 || EVP_PKEY_sign(ctx, sig.data(), &len, digest, 32) != 1) {
    sig.clear();
  } else {
    sig.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

// One batch: connect, handshake, requests until 100 or the shell closes. False when it ended
// before the handshake.
bool serve(const Options& o, SSL_CTX* ctx, std::map<uint32_t, std::vector<uint8_t>>& certs,
           std::map<int, std::vector<uint8_t>>& data) {
  Link l;
  l.fd = connect_listener(o);
  if (l.fd < 0) {
    log_line("connect failed");
    return false;
  }
  log_line("connected");
  if (ctx != nullptr) {
    l.ssl = SSL_new(ctx);
    SSL_set_fd(l.ssl, l.fd);
    if (SSL_connect(l.ssl) != 1) {
      log_line("tls failed");
      l.close();
      return false;
    }
  }
  uint8_t hs[10] = {};
  if (!l.read(hs, sizeof hs)) {
    log_line("handshake not received");
    l.close();
    return false;
  }
  log_line("handshake " + std::to_string(get32(hs)) + " " + std::to_string(hs[8]) + "." + std::to_string(hs[9]));
  uint8_t mine[10] = {};
  put32(mine, 1);
  put32(mine + 4, static_cast<uint32_t>(o.handshake_code));
  mine[8] = static_cast<uint8_t>(o.major);
  mine[9] = static_cast<uint8_t>(o.minor);
  if (!l.write(mine, sizeof mine)) {
    l.close();
    return false;
  }
  std::vector<uint8_t> req(kMsg), resp(kMsg);
  while (l.read(req.data(), kMsg)) {
    const auto cmd = static_cast<int>(get32(req.data()));
    log_line("command " + std::to_string(cmd));
    if (cmd == 100) break;
    if (o.silent) continue;
    std::fill(resp.begin(), resp.end(), 0);
    std::memcpy(resp.data() + 4, req.data() + 4, 9);
    uint8_t* u = resp.data() + kUnion;
    const uint8_t* in = req.data() + kUnion;
    uint32_t code = static_cast<uint32_t>(o.fail_code);
    if (code == 0) {
      switch (cmd) {
        case 2: {
          const auto sig = sign_digest(o.card_key, in);
          if (sig.empty() || sig.size() > 512) {
            code = 1;
          } else {
            std::memcpy(u, sig.data(), sig.size());
          }
          break;
        }
        case 10:
          certs[get32(req.data() + 8209)].assign(in, in + std::min<uint32_t>(get32(req.data() + 8205), 8192));
          break;
        case 11: {
          const auto& c = certs[get32(in)];
          std::memcpy(u, c.data(), c.size());
          put32(resp.data() + 8205, static_cast<uint32_t>(c.size()));
          break;
        }
        case 12:
        case 14:
        case 16:
          data[cmd].assign(in, in + std::min<uint32_t>(get32(req.data() + 4109), 4096));
          break;
        case 13:
        case 15:
        case 17: {
          const auto& d = data[cmd - 1];
          std::memcpy(u, d.data(), d.size());
          put32(resp.data() + 4109, static_cast<uint32_t>(d.size()));
          break;
        }
        default:
          code = 1;
      }
    }
    put32(resp.data(), code);
    if (!l.write(resp.data(), kMsg)) break;
  }
  l.close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") {
      o.port = std::atoi(next().c_str());
    } else if (a == "--host") {
      o.host = next();
    } else if (a == "--version") {
      const std::string v = next();
      std::sscanf(v.c_str(), "%d.%d", &o.major, &o.minor);
    } else if (a == "--handshake-code") {
      o.handshake_code = std::atoi(next().c_str());
    } else if (a == "--fail-code") {
      o.fail_code = std::atoi(next().c_str());
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--card-key") {
      o.card_key = next();
    } else if (a == "--log") {
      o.log = next();
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--cert") {
      o.cert = next();
    } else if (a == "--key") {
      o.key = next();
    } else if (a == "--ca") {
      o.ca = next();
    } else if (a == "--batches") {
      o.batches = std::atoi(next().c_str());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.port <= 0 || o.port > 65535) {
    std::fprintf(stderr, "--port is required\n");
    return 2;
  }
  if (!o.log.empty()) g_log = std::fopen(o.log.c_str(), "a");
  SSL_CTX* ctx = nullptr;
  if (o.tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (!o.cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
                            SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
      std::fprintf(stderr, "cannot load the client certificate\n");
      return 2;
    }
    if (!o.ca.empty()) {
      SSL_CTX_load_verify_locations(ctx, o.ca.c_str(), nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
  }
  std::map<uint32_t, std::vector<uint8_t>> certs;
  std::map<int, std::vector<uint8_t>> data;
  for (int b = 0; b < o.batches; ++b) {
    if (!serve(o, ctx, certs, data)) break;
  }
  SSL_CTX_free(ctx);
  if (g_log != nullptr) std::fclose(g_log);
  return 0;
}
