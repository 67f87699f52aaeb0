// The simulated HSM process the client API's end-to-end tests talk to: a temporary directory, an
// hsm_sim program with one or more nodes on 127.0.0.1-3 (free ports), its control socket, and the
// host-side password block the login commands carry.
#pragma once

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hsm_sim/control_client.h"
#include "orv/child_process.h"
#include "orv/wire.h"

namespace vorlin::simtest {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vorlin_sim_XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const char* name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One hsm_sim process whose nodes listen on 127.0.0.1, 127.0.0.2 ... (node i on 127.0.0.(i+1)),
// each on a free port, with the test PKI, the initial administrator "admin" / "quillfen" and a
// login failure limit of 3. It is stopped by the destructor, and by the kernel should this test
// process die first.
class SimNode {
 public:
  explicit SimNode(const TempDir& dir, size_t nodes = 1) : dir_(dir) {
    const std::string pki = ORV_TEST_PKI_DIR;
    json list = json::array();
    for (size_t i = 0; i < nodes; ++i) {
      list.push_back({{"address", "127.0.0." + std::to_string(i + 1)}, {"port", 0}, {"node_id", i},
                      {"zone_id", 1}});
    }
    const json cfg = {
        {"control_socket", dir.file("ctl.sock")},
        {"ready_file", dir.file("ready.json")},
        {"log_level", "error"},
        {"login_fail_limit", 3},
        {"initial_admin", {{"username", "admin"}, {"password", "quillfen"}}},
        {"tls", {{"ca", pki + "/ca.crt"}, {"cert", pki + "/server.crt"}, {"key", pki + "/server.key"}}},
        {"firmware", {{"cert", pki + "/firmware.crt"}, {"key", pki + "/firmware.key"}, {"ca", pki + "/owner.crt"}}},
        {"nodes", list}};
    const std::string cfg_path = dir.file("sim.json");
    std::ofstream(cfg_path) << cfg.dump(2);
    pid_ = orv::testing::spawn({HSM_SIM_BINARY, "--config", cfg_path}, {orv::testing::io_file(1, dir.file("stdout.txt"))});
    // Up to 60 seconds (a hang guard) for the ready file to hold every node's port.
    for (int i = 0; i < 6000 && pid_ > 0; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::ifstream in(dir.file("ready.json"));
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        const json ready = json::parse(text.str(), nullptr, false);
        if (!ready.is_discarded() && ready.contains("nodes") && ready["nodes"].size() == nodes) {
          for (const auto& n : ready["nodes"]) ports_.push_back(n["port"].get<uint16_t>());
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SimNode() { stop(); }
  SimNode(const SimNode&) = delete;
  SimNode& operator=(const SimNode&) = delete;

  uint16_t port(size_t node = 0) const { return node < ports_.size() ? ports_[node] : 0; }
  static std::string address(size_t node) { return "127.0.0." + std::to_string(node + 1); }

  // One request to the control socket; the answer, or a discarded value when none came in 5 s.
  json control(const json& request) const {
    return json::parse(hsm_sim::control_request(dir_.file("ctl.sock"), request.dump()), nullptr, false);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  std::vector<uint16_t> ports_;
};

// The host-side password block: a fresh IV, then AES-256-CBC under the node's password key of
// password || session handle (BE) || login nonce (BE) || PKCS#7 padding.
inline Bytes encrypt_password(const Bytes& pek, const std::string& pw, uint32_t handle, uint32_t nonce) {
  Bytes plain(pw.begin(), pw.end());
  orv::WireWriter(plain).u32be(handle & 0x3FFFFFFFu).u32be(nonce);
  const size_t pad = 16 - plain.size() % 16;
  plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
  Bytes out(16 + plain.size());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n1 = 0, n2 = 0;
  const bool ok = RAND_bytes(out.data(), 16) == 1 && ctx &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, pek.data(), out.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data() + 16, &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + n1, &n2) == 1 &&
                  static_cast<size_t>(n1 + n2) == plain.size();
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok ? out : Bytes{};
}

}  // namespace vorlin::simtest
