// scard_util_sim: our stand-in for the outside smart-card utility. It connects to the shell's
// smart-card listener (plain TCP, or TLS 1.2 with a client certificate), answers the shell's
// 10-byte version handshake and then serves 8213-byte requests until the end message (100):
//   2        signs the 32-byte SHA-256 digest (RSA PKCS#1 v1.5, SHA-256 DigestInfo) with the private
//            key file that stands for the card;
//   10, 11   keeps and returns certificates by type;
//   12 - 17  keeps and returns the random, the KEK and the KBK.
// With --owner-ca the utility is a card that authenticates itself (cert_exchange.h): 11 returns
// the card's own certificates (--card-cert TYPE=FILE, types 2, 8 and 16), 13 draws the card's
// random, 14 checks the HSM's certificates (10) against the owner CA and the HSM's key-exchange
// blob against its random (12) and answers with the card's blob (15); the key both then hold
// unwraps a KBK sent to the card (16, RFC 3394) and wraps the kept KBK when it is asked for (17),
// under the key of the authentication that precedes each.
// Every command is logged, one line each ("command N"), to the log file; the utility can be told
// to announce another version or response code, to answer every request with a non-zero code, or
// to stay silent.
//
//   scard_util_sim --port P [--host 127.0.0.1] [--version 2.4] [--handshake-code 0]
//                  [--fail-code N] [--silent] [--card-key KEY.pem] [--log FILE]
//                  [--tls --cert CERT --key KEY --ca CA] [--batches N]
//                  [--owner-ca CA --card-cert TYPE=FILE ... --card-sign-key KEY.pem]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cert_exchange.h"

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
  std::string owner_ca, sign_key;
  std::map<uint32_t, std::string> card_certs;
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

// What the authenticating card keeps across batches.
struct Card {
  std::vector<uint8_t> own_random, hsm_random, card_blob;
  std::optional<std::array<uint8_t, certx::kKey>> agreed;
  std::vector<uint8_t> kbk;  // 32 bytes once a KBK was sent
  ~Card() {
    if (agreed) OPENSSL_cleanse(agreed->data(), agreed->size());
    OPENSSL_cleanse(kbk.data(), kbk.size());
  }
};

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// AES key wrap (RFC 3394) under a 32-byte key.
std::vector<uint8_t> key_wrap(const std::array<uint8_t, certx::kKey>& key, const uint8_t* in, size_t n, bool wrap) {
  std::vector<uint8_t> out(n + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int l1 = 0, l2 = 0;
  bool ok = ctx != nullptr && (wrap || n >= 16);
  if (ok) {
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    ok = EVP_CipherInit_ex(ctx, EVP_aes_256_wrap(), nullptr, key.data(), nullptr, wrap ? 1 : 0) == 1 &&
         EVP_CipherUpdate(ctx, out.data(), &l1, in, static_cast<int>(n)) == 1 &&
         EVP_CipherFinal_ex(ctx, out.data() + l1, &l2) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return {};
  }
  out.resize(static_cast<size_t>(l1 + l2));
  return out;
}

// The authenticating card's answer to one of the commands 11 - 17: 0 or 1.
uint32_t card_command(const Options& o, Card& card, std::map<uint32_t, std::vector<uint8_t>>& hsm_certs, int cmd,
                      const uint8_t* req, uint8_t* resp) {
  const uint8_t* in = req + kUnion;
  uint8_t* u = resp + kUnion;
  const uint32_t len = std::min<uint32_t>(get32(req + 4109), 4096);
  auto answer = [&](const std::vector<uint8_t>& d) {
    std::memcpy(u, d.data(), d.size());
    put32(resp + 4109, static_cast<uint32_t>(d.size()));
    return 0u;
  };
  switch (cmd) {
    case 11: {
      const auto it = o.card_certs.find(get32(in));
      if (it == o.card_certs.end()) return 1;
      const auto pem = read_all(it->second);
      if (pem.empty() || pem.size() > 8192) return 1;
      std::memcpy(u, pem.data(), pem.size());
      put32(resp + 8205, static_cast<uint32_t>(pem.size()));
      return 0;
    }
    case 13:
      card.own_random.assign(certx::kRandom, 0);
      if (RAND_bytes(card.own_random.data(), static_cast<int>(certx::kRandom)) != 1) return 1;
      if (card.agreed) OPENSSL_cleanse(card.agreed->data(), card.agreed->size());
      card.agreed.reset();
      return answer(card.own_random);
    case 12:
      card.hsm_random.assign(in, in + len);
      return 0;
    case 14: {
      std::vector<uint8_t> chain;
      for (uint32_t t : {2u, 8u, 16u}) chain.insert(chain.end(), hsm_certs[t].begin(), hsm_certs[t].end());
      certx::Pkey hsm = certx::verify_chain(chain, o.owner_ca);
      certx::Pkey signer = certx::load_private_key(o.sign_key.empty() ? o.card_key : o.sign_key);
      if (!hsm || !signer || card.own_random.size() != certx::kRandom) {
        log_line("certificate check failed");
        return 1;
      }
      auto point = certx::open_blob(hsm.get(), std::span(in, len), card.hsm_random, card.own_random);
      if (!point) {
        log_line("key exchange refused");
        return 1;
      }
      certx::Pkey eph;
      card.card_blob = certx::make_blob(signer.get(), card.own_random, card.hsm_random, &eph);
      if (card.card_blob.empty()) return 1;
      card.agreed = certx::agree(eph.get(), *point, card.own_random, card.hsm_random);
      if (!card.agreed) return 1;
      log_line("key agreed");
      return 0;
    }
    case 15:
      if (card.card_blob.empty()) return 1;
      return answer(card.card_blob);
    case 16: {
      if (!card.agreed) return 1;
      auto kbk = key_wrap(*card.agreed, in, len, false);
      if (kbk.size() != 32) return 1;
      OPENSSL_cleanse(card.kbk.data(), card.kbk.size());
      card.kbk = std::move(kbk);
      log_line("kbk kept");
      return 0;
    }
    case 17: {
      if (!card.agreed || card.kbk.size() != 32) return 1;
      const auto wrapped = key_wrap(*card.agreed, card.kbk.data(), card.kbk.size(), true);
      if (wrapped.empty()) return 1;
      return answer(wrapped);
    }
    default:
      return 1;
  }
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
           std::map<int, std::vector<uint8_t>>& data, Card& card) {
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
    if (code == 0 && !o.owner_ca.empty() && cmd >= 11 && cmd <= 17) {
      code = card_command(o, card, certs, cmd, req.data(), resp.data());
    } else if (code == 0) {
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
    } else if (a == "--owner-ca") {
      o.owner_ca = next();
    } else if (a == "--card-sign-key") {
      o.sign_key = next();
    } else if (a == "--card-cert") {
      const std::string v = next();
      const auto eq = v.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "--card-cert takes TYPE=FILE\n");
        return 2;
      }
      o.card_certs[static_cast<uint32_t>(std::atoi(v.substr(0, eq).c_str()))] = v.substr(eq + 1);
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
    // The whole offer is the utility's own (the listener it meets offers P-256 alone, and the
    // test PKI's keys are RSA), so that the OpenSSL configuration it runs under changes nothing.
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES128-GCM-SHA256") != 1 || SSL_CTX_set1_groups_list(ctx, "P-256") != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx, "RSA-PSS+SHA256") != 1) {
      std::fprintf(stderr, "cannot set the TLS offer\n");
      return 2;
    }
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
  Card card;
  for (int b = 0; b < o.batches; ++b) {
    if (!serve(o, ctx, certs, data, card)) break;
  }
  SSL_CTX_free(ctx);
  if (g_log != nullptr) std::fclose(g_log);
  return 0;
}
