// A simulated HSM cluster for the client API's end-to-end tests: one hsm_sim process with several
// nodes, the test send path connected to every node (slot i = node i), and on each node the
// administrator made an officer and a crypto user "alice", each logged in on an application of its
// own. Requests go to the node chosen with use(i).
//
// Keys of known value:
//  - import_key() wraps the value on the node under the built-in import key (handle 4, host-buffer
//    request 227, RFC 5649 key wrap with padding) and unwraps it into a new object (226) with a
//    template of the class, key type and the attributes given;
//  - export_key() wraps a key under an AES key of known value (225, RFC 5649, no template) and
//    unwraps it on the host with python3-cryptography's aes_key_unwrap_with_padding.
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orv/bytes.h"
#include "sim_node.h"
#include "sim_transport.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_login.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_session.h"
#include "vorlin/vorlin_wrap.h"

namespace vorlin::simtest {

// An application with one session and a user logged in on it.
struct Login {
  uint32_t app = 0;
  uint32_t nonce = 0;
  uint32_t session = 0;
};

// The password key of the node on the current connection, from its server-information reply (244).
inline void read_password_key(Bytes& pek) {
  Bytes msg;
  orv::WireWriter w(msg);
  w.u32le(0).u32le(0x7E000001u).u32le(0).u32le(0).u16le(48).u16le(0).u16le(0).u16le(0);
  w.u64le(0).u64le(0).u64le(0).u8(244).u8(0).u8(0).u8(0).u8(0).u8(1).u16le(0).zeros(48);
  uint32_t rc = 0;
  auto rep = simsend::exchange(msg, &rc);
  ASSERT_TRUE(rep.has_value()) << std::hex << rc;
  ASSERT_GE(rep->payload.size(), 64u);
  pek.assign(rep->payload.begin() + 24, rep->payload.begin() + 56);
}

// A new application of PARTITION_1 with one session.
inline Login start_application() {
  Login l;
  uint8_t nonce[4] = {};
  EXPECT_EQ(Vqx2Initialize6(0, 0, "PARTITION_1", &l.app, nonce), 0u);
  l.nonce = orv::get_be32(nonce);
  EXPECT_EQ(Vqx2OpenSession2(l.app, &l.session), 0u);
  return l;
}

inline uint32_t login_user(const Bytes& pek, const Login& l, uint32_t type, const std::string& name,
                           const std::string& pw) {
  const Bytes block = encrypt_password(pek, pw, l.session, l.nonce);
  return Vqx2LoginHSM(l.session, type, name.c_str(), static_cast<uint32_t>(name.size()), block.data(),
                      static_cast<uint32_t>(block.size()));
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
inline Bytes from_hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs a shell command; its standard output. Host-side checks name Debian's interpreter,
// /usr/bin/python3 (the one python3-cryptography and the vectors belong to), by its path: a python3
// found first on PATH may be a wrapper script that costs far more than the check itself.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Template records: attribute number and value (numbers and booleans as decimal text).
using Record = std::pair<uint32_t, Bytes>;
inline Record rec(uint32_t type, const std::string& text) { return {type, Bytes(text.begin(), text.end())}; }
inline Record rec(uint32_t type, const Bytes& value) { return {type, value}; }
inline Bytes records(const std::vector<Record>& rs) {
  Bytes out;
  orv::WireWriter w(out);
  for (const auto& [type, value] : rs) w.u32be(type).u32be(static_cast<uint32_t>(value.size())).bytes(value);
  return out;
}

class SimCluster : public ::testing::Test {
 protected:
  virtual size_t node_count() const { return 2; }

  void SetUp() override {
    node_ = std::make_unique<SimNode>(dir_, node_count());
    for (size_t i = 0; i < node_count(); ++i) {
      ASSERT_NE(node_->port(i), 0u) << "hsm_sim did not become ready";
      ASSERT_NO_FATAL_FAILURE(connect(i, *node_));
    }
    officer_.resize(node_count());
    alice_.resize(node_count());
    for (size_t i = 0; i < node_count(); ++i) {
      use(i);
      ASSERT_NO_FATAL_FAILURE(officer_[i] = start());
      ASSERT_EQ(login(officer_[i], QD_CRYPTO_PRE_OFFICER, "admin", "quillfen"), 0u);
      Bytes pw = encrypt_password(pek_[i], "officer-pass-1", officer_[i].session, officer_[i].nonce);
      ASSERT_EQ(Vqx2ChangeUserPswd(officer_[i].session, QD_CRYPTO_PRE_OFFICER, "admin", 5, pw.data(),
                                   static_cast<uint32_t>(pw.size()), nullptr, nullptr), 0u);
      Bytes upw = encrypt_password(pek_[i], "alice-pass-1", officer_[i].session, officer_[i].nonce);
      ASSERT_EQ(Vqx2CreateUser(officer_[i].session, QD_CRYPTO_USER, "alice", 5, upw.data(),
                               static_cast<uint32_t>(upw.size())), 0u);
      ASSERT_NO_FATAL_FAILURE(alice_[i] = start());
      ASSERT_EQ(login(alice_[i], QD_CRYPTO_USER, "alice", "alice-pass-1"), 0u);
    }
    use(0);
  }
  void TearDown() override {
    if (HasFailure() && node_) {
      const json t = node_->control({{"cmd", "trace"}, {"node", 0}});
      const auto& a = t["trace"];
      for (size_t i = a.size() > 6 ? a.size() - 6 : 0; i < a.size(); ++i) {
        json e = a[i];
        e.erase("data");
        std::fprintf(stderr, "trace: %s\n", e.dump().c_str());
      }
    }
    simsend::disconnect();
    node_.reset();
    if (HasFailure()) {
      // What the simulator reported, for the failure's context.
      std::ifstream log(dir_.file("stdout.txt"));
      std::stringstream text;
      text << log.rdbuf();
      const std::string s = text.str();
      std::fprintf(stderr, "hsm_sim output (end):\n%s\n", s.substr(s.size() > 4000 ? s.size() - 4000 : 0).c_str());
    }
    for (auto& [i, k] : pek_) OPENSSL_cleanse(k.data(), k.size());
    for (auto& [i, k] : export_keys_) OPENSSL_cleanse(k.second.data(), k.second.size());
  }

  // Connects slot `i` to node `i` of `sim` and reads the node's password key.
  void connect(size_t i, const SimNode& sim, size_t sim_node = SIZE_MAX) {
    const size_t n = sim_node == SIZE_MAX ? i : sim_node;
    const std::string pki = ORV_TEST_PKI_DIR;
    simsend::Endpoint ep;
    ep.address = SimNode::address(n);
    ep.port = sim.port(n);
    ep.ca_file = pki + "/ca.crt";
    ep.cert_file = pki + "/client.crt";
    ep.key_file = pki + "/client.key";
    std::string why;
    ASSERT_TRUE(simsend::connect_node(i, ep, &why)) << why;
    use(i);
    ASSERT_NO_FATAL_FAILURE(read_password_key(pek_[i]));
  }

  void use(size_t i) { simsend::use_node(i); }

  Login start() { return start_application(); }
  uint32_t login(const Login& l, uint32_t type, const std::string& name, const std::string& pw) {
    return login_user(pek_[simsend::current_node()], l, type, name, pw);
  }
  // Alice on the current node.
  const Login& alice() const { return alice_[simsend::current_node()]; }
  const Login& officer() const { return officer_[simsend::current_node()]; }

  uint32_t read(uint64_t h, uint32_t type, Bytes* out = nullptr) {
    Bytes buf(1024);
    uint32_t n = static_cast<uint32_t>(buf.size());
    const uint32_t rc = Vqx2GetAttribute(alice().session, h, type, buf.data(), &n);
    if (out && rc == 0) out->assign(buf.begin(), buf.begin() + n);
    return rc;
  }

  // Puts a key of known value on the current node (see the file comment). `extra` adds or
  // overrides records of the template (usage flags, label, token ...). Returns the code of the
  // failing request, 0 with *h set on success.
  uint32_t import_key(uint32_t key_type, const Bytes& value, uint64_t* h, const std::vector<Record>& extra = {},
                      uint32_t key_class = 4) {
    Bytes wrapped(value.size() + 16);
    uint32_t len = static_cast<uint32_t>(wrapped.size());
    uint32_t rc = Vqx2AesWrapUnwrapBufferCommon(alice().session, VORLIN_IMPORT_KEY_HANDLE, value.data(),
                                                static_cast<uint32_t>(value.size()), 0, wrapped.data(), &len, 1,
                                                VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr);
    if (rc) return rc;
    std::map<uint32_t, Bytes> t = {{OBJ_ATTR_CLASS, text(key_class)},
                                   {OBJ_ATTR_KEY_TYPE, text(key_type)},
                                   {OBJ_ATTR_TOKEN, Bytes{'1'}},
                                   {OBJ_ATTR_EXTRACTABLE, Bytes{'1'}}};
    for (const auto& [type, v] : extra) t[type] = v;
    std::vector<Record> rs(t.begin(), t.end());
    const Bytes tmpl = records(rs);
    return Vqx2UnwrapWithTemplateCommon(alice().session, 1, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, nullptr, 0,
                                        wrapped.data(), len, tmpl.data(), static_cast<uint32_t>(tmpl.size()),
                                        static_cast<uint32_t>(rs.size()), VORLIN_IMPORT_KEY_HANDLE, h, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, 1, nullptr);
  }

  // The values of extractable keys on the current node (see the file comment), in order; an
  // empty value where a step fails (the failure is reported).
  std::vector<Bytes> export_keys(const std::vector<uint64_t>& handles) {
    const size_t node = simsend::current_node();
    if (!export_keys_.contains(node)) {
      Bytes k(32);
      RAND_bytes(k.data(), 32);
      uint64_t handle = 0;
      EXPECT_EQ(import_key(KEY_TYPE_AES, k, &handle, {rec(OBJ_ATTR_WRAP, "1")}), 0u);
      export_keys_[node] = {handle, k};
    }
    const auto& [wrapping, k] = export_keys_[node];
    // One host process unwraps them all: each argument is one wrapped key.
    std::string cmd =
        "/usr/bin/python3 -c 'import sys; from cryptography.hazmat.primitives.keywrap import aes_key_unwrap_with_padding as u\n"
        "for w in sys.argv[2:]: print(u(bytes.fromhex(sys.argv[1]), bytes.fromhex(w)).hex() if w != \"-\" else \"\")' " +
        to_hex(k);
    for (uint64_t h : handles) {
      Bytes out(8192);
      uint32_t len = static_cast<uint32_t>(out.size());
      const uint32_t rc = Vqx2WrapKey5(alice().session, wrapping, h, nullptr, VORLIN_MECH_AES_KEY_WRAP_PAD, 0, 0,
                                       out.data(), &len, 1, 0, nullptr);
      EXPECT_EQ(rc, 0u) << "wrapping " << std::hex << h;
      cmd += " " + (rc == 0 ? to_hex(out.data(), len) : std::string("-"));
    }
    std::vector<Bytes> values;
    std::stringstream lines(run_command(cmd));
    std::string line;
    while (values.size() < handles.size() && std::getline(lines, line)) values.push_back(from_hex(line));
    EXPECT_EQ(values.size(), handles.size()) << "host unwrap";
    values.resize(handles.size());
    return values;
  }
  Bytes export_key(uint64_t h) { return export_keys({h})[0]; }

  static Bytes text(uint32_t v) {
    const std::string s = std::to_string(v);
    return Bytes(s.begin(), s.end());
  }

  TempDir dir_;
  std::unique_ptr<SimNode> node_;
  std::map<size_t, Bytes> pek_;
  std::vector<Login> officer_, alice_;
  std::map<size_t, std::pair<uint64_t, Bytes>> export_keys_;
};

}  // namespace vorlin::simtest
