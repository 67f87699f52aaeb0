// Length fields of a request as another local process sets them, through the real daemon (two
// workers) to a three-node hsm_sim: the data length against the input bytes, descriptors against
// the data, the header's lengths against the body, a command whose layout follows its length, the
// request buffer's key field (which the end-to-end packet does not carry), commands that fill the
// second fragment of the packet, and requests split across writes and pipelined. Whatever the
// lengths say, no node looks up another application's session key, the daemon keeps serving, and
// the library's own requests (at their largest too) are answered.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_app_support.h"
#include "orv/bytes.h"
#include "test_support.h"
#include "vorlin/vorlin_daemon_send.h"
#include "vorlin/vorlin_ec.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_sym.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_token.h"
#include "vorlin/wire.hpp"

namespace {

using namespace qyvtest;
using nlohmann::json;

const std::string kUser = "crypto_user";
const std::string kPassword = "cu-pass-1234";
constexpr uint8_t kToken = 1;
constexpr uint8_t kSessionFlags = 0;
constexpr size_t kBody = 56;  // where the body starts in a message

json users_config() {
  return json{{"users", json::array({json{{"name", kUser}, {"password", kPassword}, {"type", "CU"}}})}};
}

uint64_t be64_at(const Bytes& b, size_t at) {
  if (b.size() < at + 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}
uint16_t le16_at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

Bytes built(uint32_t session, uint32_t req_id, uint8_t op_flags, const std::function<uint32_t(packet_info*)>& build) {
  return packed_request(session, req_id, build, op_flags);
}

struct Answer {
  uint32_t status = 0xFFFFFFFFu;
  uint32_t code = 0xFFFFFFFFu;
  uint64_t handle = 0;
  uint64_t handle2 = 0;
};

Answer answer_of(const Bytes& r) {
  Answer a;
  if (r.size() >= 56) a.status = le32_at(r, 0);
  if (r.size() >= 56 + 16) a.code = be32_at(r, 56);
  a.handle = be64_at(r, 56 + 16);
  a.handle2 = be64_at(r, 56 + 24);
  return a;
}

uint32_t status_of(const Bytes& r) { return r.size() >= 56 ? le32_at(r, 0) : 0xFFFFFFFFu; }

struct App {
  explicit App(int daemon_id) : raw(daemon_id) {
    if (!raw.ok()) return;
    app = raw.app_init();
    session = be32_at(raw.ask(app_message('V', 36, app, 2, open_session_body())), 56 + 16);
  }
  bool ok() const { return raw.ok() && app != 0xFFFFFFFFu && session != 0xFFFFFFFFu; }
  Answer login(uint32_t req_id) {
    return answer_of(raw.ask(app_message('V', 13, session, req_id, login_body(session, kUser, kPassword))));
  }
  RawApp raw;
  uint32_t app = 0xFFFFFFFFu;
  uint32_t session = 0xFFFFFFFFu;
};

struct Rig {
  // `daemon_extra` is merged into the daemon's configuration; `sim` gives the simulator's.
  explicit Rig(const json& daemon_extra = json::object(), const std::function<json(const TempDir&)>& sim = nullptr)
      : cluster(dir, 0, sim ? sim(dir) : users_config()) {
    if (!cluster.alive()) return;
    d = start_daemon(dir, cluster.ports[0], true, daemon_extra);
    ready = wait_for([&] { return cluster_ready(cluster); });
  }
  // No sanitizer report in the daemon's output.
  bool clean() const { return d.proc->output().find("Sanitizer") == std::string::npos; }
  ~Rig() {
    if (d.proc) stop(d);
  }
  TempDir dir;
  Cluster cluster;
  Daemon d;
  bool ready = false;
};

// Runs `tries` in a second process (a hostile local application) and returns the numbers it
// collected; empty when the process did not end well.
std::vector<uint32_t> in_another_process(const std::function<std::vector<uint32_t>()>& tries) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
    const std::vector<uint32_t> out = tries();
    const auto n = static_cast<ssize_t>(out.size() * sizeof(uint32_t));
    _exit(write(fds[1], out.data(), static_cast<size_t>(n)) == n ? 0 : 1);
  }
  close(fds[1]);
  std::vector<uint32_t> out;
  for (uint32_t v = 0; read(fds[0], &v, sizeof v) == sizeof v;) out.push_back(v);
  close(fds[0]);
  int wst = 0;
  if (waitpid(pid, &wst, 0) != pid || !WIFEXITED(wst) || WEXITSTATUS(wst) != 0) return {};
  return out;
}

int maker_of(uint64_t handle) { return static_cast<int>((handle >> 27) & 0x1F); }

// Whether any node looked up a key of this object number (the trace lists what each command
// looked up).
bool looked_up(const Cluster& c, uint64_t key) {
  constexpr uint64_t kNumber = 0x7FDFFFF;
  for (int node = 0; node < 3; ++node)
    for (const auto& e : c.trace(node, {{"e2e_msg", 2}, {"data", false}}))
      for (const auto& k : e.value("keys", json::array()))
        if ((k.get<uint64_t>() & kNumber) == (key & kNumber)) return true;
  return false;
}

void clear_traces(const Cluster& c) {
  for (int node = 0; node < 3; ++node) c.control({{"cmd", "clear_trace"}, {"node", node}});
}

// An AES-256 key of `a` that may encrypt and decrypt: token or session.
Answer aes_key(App& a, uint32_t req_id, bool token) {
  const uint8_t label[] = "a";
  const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 1, 4, 0, 0, 0, 1, 1, 0, 0, 1, 5, 0, 0, 0, 1, 1};
  const uint32_t attrs_len = sizeof attrs;
  return answer_of(a.raw.ask(built(a.session, req_id, token ? kToken : kSessionFlags, [&](packet_info* p) {
    uint64_t h = 0;
    return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                                  label, 1, token ? 1 : 0, nullptr, &h, attrs, &attrs_len, nullptr, p);
  })));
}

// A session AES key of `a` made on `node` (keys are spread over the nodes: a few tries).
Answer aes_session_key_on(App& a, int node, uint32_t req_id) {
  Answer k;
  for (uint32_t i = 0; i < 40 && (k.status != 0 || maker_of(k.handle) != node); ++i) k = aes_key(a, req_id + i, false);
  return k;
}

// AES-ECB encryption of `n` bytes (0x5A) under `key`, as the library packs it.
Bytes aes_ecb_request(uint32_t session, uint32_t req_id, uint64_t key, uint16_t n = 16) {
  const Bytes in(n, 0x5A);
  Bytes out(n, 0);
  return built(session, req_id, 0, [&](packet_info* p) {
    return Vqx2EncryptAesECB(session, 0, n, in.data(), out.data(), key, nullptr, p);
  });
}

// The offsets of a message's request buffer fields and descriptors.
size_t incnt_of(const Bytes& m) { return m[kBody + 1]; }
size_t outcnt_of(const Bytes& m) { return m[kBody + 2]; }
size_t size_at(size_t i) { return kBody + 40 + 6 * i + 4; }
size_t data_at(const Bytes& m) { return kBody + 40 + 6 * (incnt_of(m) + outcnt_of(m)); }
void set_in_len(Bytes& m) { orv::put_le16(m.data() + 16, static_cast<uint16_t>(m.size() - kBody)); }

// The message with `n` bytes of `fill` more in its last input (and the data length with it), and,
// when `reply` is set, as many more in its last output (and the reply length).
Bytes grown(Bytes m, size_t n, uint8_t fill, bool reply) {
  const size_t last_in = incnt_of(m) - 1;
  orv::put_le16(m.data() + size_at(last_in), static_cast<uint16_t>(le16_at(m, size_at(last_in)) + n));
  orv::put_le16(m.data() + size_at(last_in) - 2, static_cast<uint16_t>(le16_at(m, size_at(last_in) - 2) + n));
  orv::put_le16(m.data() + kBody + 8, static_cast<uint16_t>(le16_at(m, kBody + 8) + n));
  if (reply && outcnt_of(m) > 0) {
    const size_t last_out = incnt_of(m) + outcnt_of(m) - 1;
    orv::put_le16(m.data() + size_at(last_out), static_cast<uint16_t>(le16_at(m, size_at(last_out)) + n));
    orv::put_le16(m.data() + size_at(last_out) - 2, static_cast<uint16_t>(le16_at(m, size_at(last_out) - 2) + n));
    orv::put_le16(m.data() + kBody + 10, static_cast<uint16_t>(le16_at(m, kBody + 10) + n));
    orv::put_le16(m.data() + 18, static_cast<uint16_t>(le16_at(m, 18) + n));
  }
  m.insert(m.end(), n, fill);
  set_in_len(m);
  return m;
}

// ---------------------------------------------------------------------------------------------
// EC point multiplication by a key: the layout follows the command's length.

Bytes from_hex_text(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}
const Bytes kP256Prime = from_hex_text("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
const Bytes kP256Gx = from_hex_text("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const Bytes kP256Gy = from_hex_text("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
constexpr uint32_t kP256 = 2;  // the library's curve number
constexpr size_t kT = 32;      // P-256's padded length

// A P-256 key pair of `a` whose private key is a session key that may derive: `handle2`.
Answer ec_session_pair(App& a, uint32_t req_id) {
  uint8_t *pub = nullptr, *priv = nullptr;
  uint32_t pub_len = 0, pub_count = 0, priv_len = 0, priv_count = 0;
  const uint8_t label[] = "e";
  const uint8_t derive[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 21, 0, 0, 1, 0x0C, 0, 0, 0, 1, 1};
  const uint32_t derive_len = sizeof derive;
  if (SetTemplate3WithKeyAttributes(0, TEMPLATE_OP_GENERATE, 2, KEY_TYPE_EC, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                    label, 1, nullptr, 0, 0, 0, nullptr, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr,
                                    &pub_len, &pub_count, nullptr, nullptr, &pub) != 0 ||
      SetTemplate3WithKeyAttributes(0, TEMPLATE_OP_GENERATE, 3, KEY_TYPE_EC, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0,
                                    label, 1, nullptr, 0, 0, 0, nullptr, 0, 0, 415, 0, nullptr, 0, nullptr, nullptr,
                                    &priv_len, &priv_count, derive, &derive_len, &priv) != 0) {
    free(pub);
    free(priv);
    return {};
  }
  const Bytes m = built(a.session, req_id, kSessionFlags, [&](packet_info* p) {
    return Vqx2GenerateKeyPairWithTemplateCommon(a.session, VORLIN_MECH_EC_KEY_PAIR, pub, pub_len, pub_count, priv,
                                                 priv_len, priv_count, nullptr, nullptr, nullptr, p, 0, 0, 0, nullptr,
                                                 nullptr, nullptr, 0);
  });
  free(pub);
  free(priv);
  return answer_of(a.raw.ask(m));
}

// Multiplication of (x, y) by `key` on the HSM, as the library packs it: 3T + 8 bytes of data.
Bytes point_mul_request(uint32_t session, uint32_t req_id, uint64_t key, const Bytes& x, const Bytes& y) {
  return built(session, req_id, 0, [&](packet_info* p) {
    uint8_t rx[32], ry[32];
    return Vqx2PointMulWithScalarOnHSMCommon(session, 0, kP256, kP256Prime.data(), 32, key, x.data(), 32, y.data(), 32,
                                             rx, 32, ry, 32, nullptr, p);
  });
}

Bytes product_x(const Bytes& r) {
  if (r.size() < 56 + 64 || le32_at(r, 0) != 0) return {};
  return Bytes(r.begin() + 56, r.begin() + 56 + 32);
}

// A P-256 key of the host: its public point, and the ECDH secret with a point.
struct HostEcKey {
  HostEcKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    uint8_t pub[65];
    size_t n = 0;
    if (key != nullptr && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &n) == 1 &&
        n == 65 && pub[0] == 4) {
      x.assign(pub + 1, pub + 33);
      y.assign(pub + 33, pub + 65);
    }
  }
  ~HostEcKey() { EVP_PKEY_free(key); }
  HostEcKey(const HostEcKey&) = delete;
  HostEcKey& operator=(const HostEcKey&) = delete;
  Bytes secret_with(const Bytes& qx, const Bytes& qy) const {
    Bytes point = {4};
    point.insert(point.end(), qx.begin(), qx.end());
    point.insert(point.end(), qy.begin(), qy.end());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    Bytes out;
    if (from != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
        EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1) {
      EVP_PKEY_CTX* d = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
      size_t n = 32;
      out.resize(32);
      if (d == nullptr || EVP_PKEY_derive_init(d) != 1 || EVP_PKEY_derive_set_peer(d, peer) != 1 ||
          EVP_PKEY_derive(d, out.data(), &n) != 1 || n != 32)
        out.clear();
      EVP_PKEY_CTX_free(d);
    }
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(from);
    return out;
  }
  EVP_PKEY* key = nullptr;
  Bytes x, y;
};

// One way of setting a request's lengths: what it does to the library's multiplication of the
// sender's point by the victim's key (named at 2T, where the server reads it), given a session
// key of the sender's own on the victim's node (`pin`). `own_connection`: sent on a connection of
// its own, since its header's length leaves bytes that the daemon reads as the next message.
struct LengthCase {
  const char* what;
  std::function<Bytes(Bytes m, uint64_t pin)> apply;
  bool own_connection = false;
};

std::vector<LengthCase> length_cases() {
  const auto dlen = [](Bytes& m, size_t v) { orv::put_le16(m.data() + kBody + 8, static_cast<uint16_t>(v)); };
  const auto field = [](Bytes& m, uint64_t v) { orv::put_le64(m.data() + kBody + 32, v); };
  std::vector<LengthCase> out = {
      {"data length lowered by 1", [=](Bytes m, uint64_t) { dlen(m, 3 * kT + 7); return m; }},
      {"data length lowered by 8, key field pinned",
       [=](Bytes m, uint64_t pin) { dlen(m, 3 * kT); field(m, pin); return m; }},
      {"data length the header alone", [=](Bytes m, uint64_t) { dlen(m, 8); return m; }},
      {"data length 0", [=](Bytes m, uint64_t) { dlen(m, 0); return m; }},
      {"data length raised by 8, no more bytes", [=](Bytes m, uint64_t) { dlen(m, 3 * kT + 16); return m; }},
      // More input bytes after the data length, with the sender's own key where a reading of every
      // input byte would find the key of a longer command (at 2 * 52).
      {"60 bytes after the data length holding the sender's key",
       [=](Bytes m, uint64_t pin) {
         const uint16_t before = le16_at(m, kBody + 8);
         m = grown(std::move(m), 60, 0, false);
         dlen(m, before);
         orv::put_be64(m.data() + data_at(m) + 2 * 52, pin);
         return m;
       }},
      // Sizes that agree, for a longer command: its key (by the daemon's reading of the length) is
      // the sender's own, while the victim's stays at 2T where a node would read it for P-256.
      {"24 bytes more, agreeing, the sender's key at 2 * 40, the key field empty",
       [=](Bytes m, uint64_t pin) {
         m = grown(std::move(m), 24, 0, false);
         field(m, 0);
         const size_t at = data_at(m);
         // x, y, key and prime of 40 bytes each: the victim's key stays at 64, the sender's at 80.
         orv::put_be64(m.data() + at + 80, pin);
         return m;
       }},
      {"a descriptor declaring 8 bytes that never came",
       [=](Bytes m, uint64_t) {
         const size_t last = incnt_of(m) - 1;
         orv::put_le16(m.data() + size_at(last), static_cast<uint16_t>(le16_at(m, size_at(last)) + 8));
         return m;
       }},
      {"a descriptor short by 8, the data length too",
       [=](Bytes m, uint64_t) {
         const size_t last = incnt_of(m) - 1;
         orv::put_le16(m.data() + size_at(last), static_cast<uint16_t>(le16_at(m, size_at(last)) - 8));
         dlen(m, 3 * kT);
         return m;
       }},
      {"the input sizes moved between descriptors",
       [=](Bytes m, uint64_t) {
         orv::put_le16(m.data() + size_at(0), static_cast<uint16_t>(le16_at(m, size_at(0)) + 8));
         const size_t last = incnt_of(m) - 1;
         orv::put_le16(m.data() + size_at(last), static_cast<uint16_t>(le16_at(m, size_at(last)) - 8));
         return m;
       }},
      {"an output descriptor counted as an input",
       [=](Bytes m, uint64_t) {
         const size_t first_out = incnt_of(m);
         m[size_at(first_out) - 4] = 0;
         m[kBody + 1] = static_cast<uint8_t>(incnt_of(m) + 1);
         m[kBody + 2] = static_cast<uint8_t>(outcnt_of(m) - 1);
         return m;
       }},
      {"no descriptors at all",
       [=](Bytes m, uint64_t) {
         const size_t at = data_at(m);
         m.erase(m.begin() + kBody + 40, m.begin() + static_cast<std::ptrdiff_t>(at));
         m[kBody + 1] = 0;
         m[kBody + 2] = 0;
         set_in_len(m);
         return m;
       }},
      {"the header's reply length's high part set",
       [=](Bytes m, uint64_t) { orv::put_le16(m.data() + 54, 0xFFFF); return m; }},
      // The header's length: 8 bytes short (they start the next message) or 8 long (the next
      // message's first bytes are read as this one's).
      {"the header's length 8 short",
       [=](Bytes m, uint64_t) {
         orv::put_le16(m.data() + 16, static_cast<uint16_t>(le16_at(m, 16) - 8));
         return m;
       },
       true},
      {"the header's length 8 long",
       [=](Bytes m, uint64_t) {
         orv::put_le16(m.data() + 16, static_cast<uint16_t>(le16_at(m, 16) + 8));
         m.insert(m.end(), 8, 0);
         return m;
       },
       true},
  };
  return out;
}

}  // namespace

// Another process names the victim's EC private session key where the server reads it (at 2T) in
// the library's point multiplication of its own point, and sets the lengths every other way: the
// data length lowered, raised and zero; input bytes after it; a longer command whose sizes agree
// and whose key, by the daemon's reading of the length, is its own; descriptors that disagree with
// the data, moved sizes, an output counted as an input, none at all; the header's lengths short,
// long and with the reply length's high part. No node looks up the victim's key and no answer
// holds the ECDH secret with it; afterwards both processes' own multiplications work.
TEST(DaemonLengthAttack, NoLengthFieldLetsAnotherProcessUseASessionKey) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer pair = ec_session_pair(victim, 11);
  ASSERT_EQ(pair.status, 0u) << s.d.proc->output();
  ASSERT_EQ(pair.code, 0u) << s.d.proc->output();
  const uint64_t victim_key = pair.handle2;
  const int holder = maker_of(victim_key);
  const Bytes q = victim.raw.ask(point_mul_request(victim.session, 12, victim_key, kP256Gx, kP256Gy));
  ASSERT_EQ(q.size(), 56u + 64) << s.d.proc->output();
  ASSERT_EQ(le32_at(q, 0), 0u) << s.d.proc->output();
  const Bytes qx(q.begin() + 56, q.begin() + 88), qy(q.begin() + 88, q.begin() + 120);
  const HostEcKey mine;
  ASSERT_EQ(mine.x.size(), 32u);
  const Bytes secret = mine.secret_with(qx, qy);
  ASSERT_EQ(secret.size(), 32u);
  // The library's request: 3T + 8 bytes, in as many input bytes.
  const Bytes plain = point_mul_request(victim.session, 13, victim_key, mine.x, mine.y);
  ASSERT_GE(plain.size(), kBody + 40);
  ASSERT_EQ(le16_at(plain, kBody + 8), 3 * kT + 8);
  ASSERT_EQ(plain.size() - data_at(plain), 3 * kT + 8);
  ASSERT_EQ(product_x(victim.raw.ask(plain)), secret) << s.d.proc->output();
  clear_traces(s.cluster);

  const std::vector<LengthCase> cases = length_cases();
  const std::vector<uint32_t> results = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    const Answer pin = aes_session_key_on(a, holder, 21);
    if (pin.status != 0 || maker_of(pin.handle) != holder) return out;
    uint32_t req = 100;
    for (const LengthCase& c : cases) {
      const Bytes m = c.apply(point_mul_request(a.session, ++req, victim_key, mine.x, mine.y), pin.handle);
      Bytes r;
      if (c.own_connection) {
        RawApp other(test_daemon_id());
        r = other.ask(m);
      } else {
        r = a.raw.ask(m);
      }
      out.push_back(status_of(r));
      out.push_back(product_x(r) == secret ? 1u : 0u);
    }
    // The sender's own multiplication still works on its connection.
    const Bytes own = a.raw.ask(point_mul_request(a.session, ++req, victim_key, kP256Gx, kP256Gy));
    out.push_back(status_of(own));
    return out;
  });
  ASSERT_EQ(results.size(), 2 * cases.size() + 1) << s.d.proc->output();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(results[2 * i], 0u) << cases[i].what << ": answered";
    EXPECT_NE(results[2 * i], 0xFFFFFFFFu) << cases[i].what << ": no answer";
    EXPECT_EQ(results[2 * i + 1], 0u) << cases[i].what << ": computed the ECDH secret with the victim's key";
  }
  // Its own connection is still served (a refusal of the victim's key, not a dead connection).
  EXPECT_NE(results.back(), 0xFFFFFFFFu) << s.d.proc->output();
  EXPECT_FALSE(looked_up(s.cluster, victim_key)) << s.d.proc->output();
  EXPECT_EQ(product_x(victim.raw.ask(point_mul_request(victim.session, 14, victim_key, mine.x, mine.y))), secret)
      << s.d.proc->output();
  EXPECT_TRUE(s.clean()) << s.d.proc->output();
}

// The request buffer's key field, which no server receives in the end-to-end packet: another
// process names the victim's AES session key there, beside its own session key in the command of
// an AES-ECB encryption (on the victim's node, and load-balanced with its own token key), and in a
// context allocation, whose only key it is. Each is refused and no node looks the victim's key up.
// The library's forms pass: the key field repeating the command's key, or empty, and an allocation
// naming the sender's own key.
TEST(DaemonLengthAttack, TheKeyFieldNamesNoKeyButTheCommandsOwn) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer vk = aes_key(victim, 11, false);
  ASSERT_EQ(vk.status, 0u) << s.d.proc->output();
  ASSERT_EQ(vk.code, 0u) << s.d.proc->output();
  const int holder = maker_of(vk.handle);
  clear_traces(s.cluster);

  const std::vector<uint32_t> r = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    const Answer pin = aes_session_key_on(a, holder, 21);
    const Answer token = aes_key(a, 80, true);
    if (pin.status != 0 || maker_of(pin.handle) != holder || token.status != 0 || token.handle == 0) return out;
    const auto ecb = [&](uint32_t req, uint64_t key, uint64_t field) {
      Bytes m = aes_ecb_request(a.session, req, key);
      orv::put_le64(m.data() + kBody + 32, field);
      return status_of(a.raw.ask(m));
    };
    const auto alloc = [&](uint32_t req, uint64_t key) {
      Bytes body(40, 0);
      body[2] = 1;  // one output: the reply
      orv::put_le16(body.data() + 10, 24);
      orv::put_le16(body.data() + 12, 2);
      orv::put_le32(body.data() + 20, 20);
      orv::put_le64(body.data() + 32, key);
      const uint8_t d[6] = {1, 0, 24, 0, 24, 0};
      body.insert(body.end(), d, d + 6);
      return status_of(a.raw.ask(app_message('Y', 1, a.session, req, body)));
    };
    // Refused: the victim's key in the key field.
    out.push_back(ecb(100, pin.handle, vk.handle));
    out.push_back(ecb(101, token.handle, vk.handle));
    out.push_back(alloc(102, vk.handle));
    // Refused: a key of its own in the key field that the command does not read.
    out.push_back(ecb(103, token.handle, pin.handle));
    // Passed: the library's form, the key field empty, an allocation with its own key.
    out.push_back(status_of(a.raw.ask(aes_ecb_request(a.session, 104, pin.handle))));
    out.push_back(ecb(105, pin.handle, 0));
    out.push_back(ecb(106, token.handle, 0));
    out.push_back(alloc(107, pin.handle));
    return out;
  });
  ASSERT_EQ(r.size(), 8u) << s.d.proc->output();
  EXPECT_EQ(r[0], 0x40000048u) << "own session key in the command, the victim's in the key field";
  EXPECT_EQ(r[1], 0x40000048u) << "own token key in the command, the victim's in the key field";
  EXPECT_NE(r[2], 0u) << "an allocation naming the victim's key";
  EXPECT_EQ(r[3], 0x40000048u) << "a key of its own in the key field that the command does not read";
  EXPECT_EQ(r[4], 0u) << "the library's encryption";
  EXPECT_EQ(r[5], 0u) << "the key field empty";
  EXPECT_EQ(r[6], 0u) << "a token key, the key field empty";
  EXPECT_EQ(r[7], 0u) << "an allocation with its own key";
  EXPECT_FALSE(looked_up(s.cluster, vk.handle)) << s.d.proc->output();
  EXPECT_TRUE(s.clean()) << s.d.proc->output();
}

namespace {

// Decrypt and re-encrypt in one call from AES-CBC under `src` to AES-ECB under `dst`, `n` bytes:
// the parameter block names the three keys as `src`, `dst`, 0, the inputs carry `src` after the
// source IV and `dst` after the data (past the packet's first fragment once `n` is large).
Bytes reencrypt_request(uint8_t type, uint32_t session, uint32_t req_id, uint16_t n, uint64_t src, uint64_t dst) {
  Bytes cmd(64, 0);
  orv::put_be16(cmd.data(), 4);
  orv::put_be16(cmd.data() + 2, 4);
  cmd[4] = 16;                            // source IV
  orv::put_be16(cmd.data() + 6, 0x070E);  // AES decryption, CBC
  orv::put_be16(cmd.data() + 12, 0x060E);
  orv::put_be16(cmd.data() + 14, 16);  // ECB
  orv::put_be16(cmd.data() + 26, n);
  orv::put_be64(cmd.data() + 32, src);
  orv::put_be64(cmd.data() + 40, dst);
  Bytes tail(16, 0x11);
  tail.resize(tail.size() + 8);
  orv::put_be64(tail.data() + 16, src);
  tail.insert(tail.end(), n, 0x5A);
  tail.resize(tail.size() + 8);
  orv::put_be64(tail.data() + tail.size() - 8, dst);
  cmd.insert(cmd.end(), tail.begin(), tail.end());
  Bytes body(40, 0);
  body[1] = 1;
  body[2] = 2;
  orv::put_le16(body.data() + 8, static_cast<uint16_t>(cmd.size()));
  orv::put_le16(body.data() + 10, static_cast<uint16_t>(2 + n));
  orv::put_le16(body.data() + 12, 15);
  orv::put_le32(body.data() + 20, 10);
  for (const auto& [inout, size] : std::vector<std::pair<uint8_t, uint16_t>>{
           {0, static_cast<uint16_t>(cmd.size())}, {1, 2}, {1, n}}) {
    Bytes d(6, 0);
    d[0] = inout;
    orv::put_le16(d.data() + 2, size);
    orv::put_le16(d.data() + 4, size);
    body.insert(body.end(), d.begin(), d.end());
  }
  body.insert(body.end(), cmd.begin(), cmd.end());
  Bytes m = app_message(type, 0x0101, session, req_id, body);
  orv::put_le16(m.data() + 18, static_cast<uint16_t>(2 + n));
  return m;
}

}  // namespace

// Commands that fill both fragments of the end-to-end packet (message type 'W', and 'q' sent as
// 'W'): the largest AES-ECB encryption the packet holds (16,288 bytes and its key, the data
// length 16,296) is answered with all its bytes, one byte more is refused before any node, and
// the victim's key at the same size is refused; a decrypt-and-re-encrypt whose destination key
// lies in the second fragment works with the sender's own key there and is refused with the
// victim's. No node looks the victim's key up, and the daemon serves on.
TEST(DaemonLengthAttack, KeysInTheSecondFragmentAreJudgedAndTheLargestRequestsWork) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();
  const Answer vk = aes_key(victim, 11, false);
  ASSERT_EQ(vk.status, 0u) << s.d.proc->output();
  const int holder = maker_of(vk.handle);
  clear_traces(s.cluster);

  constexpr uint16_t kLargest = 16288, kReenc = 9008;
  const std::vector<uint32_t> r = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    const Answer pin = aes_session_key_on(a, holder, 21);
    if (pin.status != 0 || maker_of(pin.handle) != holder) return out;
    const Bytes small = aes_ecb_request(a.session, 100, pin.handle);
    const Bytes largest = grown(small, kLargest - 16, 0x5A, true);
    const Bytes big = a.raw.ask(largest);
    out.push_back(status_of(big));
    out.push_back(static_cast<uint32_t>(big.size()));
    Bytes over = grown(small, kLargest - 16 + 16, 0x5A, true);
    orv::put_le32(over.data() + 4, 101);
    out.push_back(status_of(a.raw.ask(over)));
    Bytes foreign = grown(aes_ecb_request(a.session, 102, vk.handle), kLargest - 16, 0x5A, true);
    orv::put_le64(foreign.data() + kBody + 32, pin.handle);
    out.push_back(status_of(a.raw.ask(foreign)));
    for (const uint8_t type : {uint8_t{'q'}, uint8_t{'W'}}) {
      const Bytes own = a.raw.ask(reencrypt_request(type, a.session, 103, kReenc, pin.handle, pin.handle));
      out.push_back(status_of(own));
      out.push_back(static_cast<uint32_t>(own.size()));
      out.push_back(status_of(a.raw.ask(reencrypt_request(type, a.session, 104, kReenc, pin.handle, vk.handle))));
    }
    out.push_back(status_of(a.raw.ask(aes_ecb_request(a.session, 105, pin.handle))));
    return out;
  });
  ASSERT_EQ(r.size(), 11u) << s.d.proc->output();
  EXPECT_EQ(r[0], 0u) << "the largest encryption";
  EXPECT_EQ(r[1], 56u + kLargest) << "the largest encryption's answer";
  EXPECT_NE(r[2], 0u) << "one block more than the packet holds";
  EXPECT_NE(r[3], 0u) << "the victim's key at the largest size";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r[4 + 3 * i], 0u) << (i == 0 ? "'q'" : "'W'") << ": re-encryption to its own key in fragment two";
    EXPECT_EQ(r[5 + 3 * i], 56u + 2 + kReenc) << (i == 0 ? "'q'" : "'W'") << ": its answer";
    EXPECT_NE(r[6 + 3 * i], 0u) << (i == 0 ? "'q'" : "'W'") << ": re-encryption to the victim's key in fragment two";
  }
  EXPECT_EQ(r[10], 0u) << "served after the largest requests";
  EXPECT_FALSE(looked_up(s.cluster, vk.handle)) << s.d.proc->output();
  EXPECT_TRUE(s.clean()) << s.d.proc->output();
}

// Requests as they arrive: 32 of the library's encryptions pipelined in one write, one written a
// byte at a time, and, from another process, a header announcing 65,535 bytes of which 100 come
// before it closes, a header announcing nothing, and a body of 65,535 bytes of zeros. Every
// encryption is answered in turn with its own request id and the daemon serves on.
TEST(DaemonLengthAttack, SplitAndPipelinedRequestsAreAnsweredAsSent) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  const Answer k = aes_key(a, 11, false);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();

  const std::vector<uint32_t> hostile = in_another_process([&] {
    std::vector<uint32_t> out;
    {
      RawApp h(test_daemon_id());
      Bytes m = aes_ecb_request(a.session, 500, k.handle);
      orv::put_le16(m.data() + 16, 0xFFFF);
      m.resize(100);
      out.push_back(h.put(m) ? 1u : 0u);
    }
    App b(test_daemon_id());
    if (!b.ok() || b.login(20).code != 0) return out;
    out.push_back(status_of(b.raw.ask(app_message('W', 0x060E, b.session, 21, {}))));
    Bytes zeros = app_message('W', 0x060E, b.session, 22, Bytes(65535 - 56, 0));
    zeros[kBody + 12] = 4;  // command type 4: the table's AES encryption row
    out.push_back(status_of(b.raw.ask(zeros)));
    return out;
  });
  ASSERT_EQ(hostile.size(), 3u) << s.d.proc->output();
  EXPECT_EQ(hostile[0], 1u);
  EXPECT_NE(hostile[1], 0u) << "an empty body";
  EXPECT_NE(hostile[2], 0u) << "65,535 bytes of zeros";

  constexpr uint32_t kPipelined = 32;
  Bytes all;
  for (uint32_t i = 0; i < kPipelined; ++i) {
    const Bytes m = aes_ecb_request(a.session, 100 + i, k.handle);
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(a.raw.put(all));
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kPipelined; ++i) {
    const Bytes r = a.raw.receive(std::chrono::seconds(20));
    ASSERT_GE(r.size(), 56u) << "reply " << i << " " << s.d.proc->output();
    EXPECT_EQ(le32_at(r, 0), 0u) << "reply " << i;
    EXPECT_EQ(r.size(), 56u + 16) << "reply " << i;
    ids.push_back(le32_at(r, 4));
  }
  std::sort(ids.begin(), ids.end());
  for (uint32_t i = 0; i < kPipelined; ++i) EXPECT_EQ(ids[i], 100 + i);
  const Bytes one = aes_ecb_request(a.session, 200, k.handle);
  for (size_t i = 0; i < one.size(); ++i) ASSERT_TRUE(a.raw.put(Bytes(one.begin() + static_cast<std::ptrdiff_t>(i),
                                                                      one.begin() + static_cast<std::ptrdiff_t>(i) + 1)));
  const Bytes r = a.raw.receive(std::chrono::seconds(20));
  ASSERT_GE(r.size(), 56u) << s.d.proc->output();
  EXPECT_EQ(le32_at(r, 0), 0u);
  EXPECT_EQ(le32_at(r, 4), 200u);
  EXPECT_TRUE(s.clean()) << s.d.proc->output();
}

// Requests past what one fragment of the end-to-end packet holds in a message type that may not
// use the second (management, 'V'): a key generation, a search and an attribute change with 8,880
// bytes of data, and a key generation with exactly 8,872, from another process. Each is answered
// (refused where the packet cannot hold it), and nothing is left waiting: afterwards the victim
// makes a session key and a token key and encrypts with the token key, and the sender's own
// encryption works.
TEST(DaemonLengthAttack, ManagementRequestsPastOneFragmentAreAnsweredAndLeaveNothingWaiting) {
  Rig s;
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App victim(test_daemon_id());
  ASSERT_TRUE(victim.ok());
  ASSERT_EQ(victim.login(10).code, 0u) << s.d.proc->output();

  constexpr size_t kFragment = 8872;
  const std::vector<uint32_t> r = in_another_process([&] {
    std::vector<uint32_t> out;
    App a(test_daemon_id());
    if (!a.ok() || a.login(20).code != 0) return out;
    const Answer own = aes_key(a, 21, false);
    if (own.status != 0) return out;
    const uint8_t label[] = "a";
    const auto generation = [&](uint32_t req) {
      return built(a.session, req, kSessionFlags, [&](packet_info* p) {
        uint64_t h = 0;
        return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_AES, 32, nullptr, 0, nullptr, 0, 0, nullptr,
                                                      0, label, 1, 0, nullptr, &h, nullptr, nullptr, nullptr, p);
      });
    };
    const auto to_dlen = [](Bytes m, size_t want) {
      const size_t have = le16_at(m, kBody + 8);
      return want > have ? grown(std::move(m), want - have, 0, false) : m;
    };
    out.push_back(status_of(a.raw.ask(to_dlen(generation(30), kFragment + 8))));
    out.push_back(status_of(a.raw.ask(to_dlen(generation(31), kFragment))));
    // A search (find objects, its 20-byte session header and the template) and an attribute
    // change (the object command and its records), grown past the fragment.
    Bytes find(40, 0);
    find[1] = 1;
    orv::put_le16(find.data() + 8, 24);
    orv::put_le16(find.data() + 12, 0);
    orv::put_le32(find.data() + 20, 20);
    const uint8_t d[6] = {0, 0, 24, 0, 24, 0};
    find.insert(find.end(), d, d + 6);
    find.resize(find.size() + 24, 0);
    out.push_back(status_of(a.raw.ask(to_dlen(app_message('V', 22, a.session, 32, find), kFragment + 8))));
    Bytes modify(40, 0);
    modify[1] = 1;
    orv::put_le16(modify.data() + 8, 48);
    orv::put_le32(modify.data() + 20, 20);
    const uint8_t md[6] = {0, 0, 48, 0, 48, 0};
    modify.insert(modify.end(), md, md + 6);
    Bytes cmd(48, 0);
    orv::put_be64(cmd.data() + 24, own.handle);
    orv::put_be32(cmd.data() + 40, 3);
    modify.insert(modify.end(), cmd.begin(), cmd.end());
    out.push_back(status_of(a.raw.ask(to_dlen(app_message('V', 21, a.session, 33, modify), kFragment + 8))));
    out.push_back(status_of(a.raw.ask(aes_ecb_request(a.session, 34, own.handle))));
    return out;
  });
  ASSERT_EQ(r.size(), 5u) << s.d.proc->output();
  EXPECT_NE(r[0], 0u) << "a generation past one fragment";
  EXPECT_NE(r[0], 0xFFFFFFFFu) << "a generation past one fragment: no answer";
  EXPECT_NE(r[1], 0xFFFFFFFFu) << "a generation of one whole fragment: no answer";
  EXPECT_NE(r[2], 0xFFFFFFFFu) << "a search past one fragment: no answer";
  EXPECT_NE(r[3], 0xFFFFFFFFu) << "an attribute change past one fragment: no answer";
  EXPECT_EQ(r[4], 0u) << "the sender's own encryption afterwards";
  const Answer sk = aes_key(victim, 40, false);
  EXPECT_EQ(sk.status, 0u) << s.d.proc->output();
  const Answer tk = aes_key(victim, 41, true);
  ASSERT_EQ(tk.status, 0u) << s.d.proc->output();
  EXPECT_EQ(status_of(victim.raw.ask(aes_ecb_request(victim.session, 42, tk.handle))), 0u) << s.d.proc->output();
  EXPECT_TRUE(s.clean()) << s.d.proc->output();
}

namespace {

const std::vector<std::string> kApprovers = {"approver_a", "approver_b"};

// Two approvers with RSA keys made with libcrypto (private keys kept in the directory, the public
// ones registered with every node through the simulator's configuration).
json quorum_users(const TempDir& dir) {
  json users = users_config();
  for (const std::string& name : kApprovers) {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    FILE* priv = fopen(dir.file(name + ".key").c_str(), "w");
    FILE* pub = fopen(dir.file(name + ".pub").c_str(), "w");
    if (k != nullptr && priv != nullptr && pub != nullptr) {
      PEM_write_PrivateKey(priv, k, nullptr, nullptr, 0, nullptr, nullptr);
      PEM_write_PUBKEY(pub, k);
    }
    if (priv != nullptr) fclose(priv);
    if (pub != nullptr) fclose(pub);
    EVP_PKEY_free(k);
    users["users"].push_back(
        json{{"name", name}, {"password", "approver-1234"}, {"type", "CU"}, {"quorum_key", dir.file(name + ".pub")}});
  }
  return users;
}

// An approval record: approver type 1, the name, and the RSA PKCS#1 v1.5 signature over SHA-256
// of the 80-byte token.
Bytes approval(const TempDir& dir, const std::string& name, const Bytes& token) {
  Bytes a(289, 0);
  a[0] = 1;
  std::copy(name.begin(), name.end(), a.begin() + 1);
  FILE* f = fopen(dir.file(name + ".key").c_str(), "r");
  if (f == nullptr) return a;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 256;
  if (k != nullptr && md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
      EVP_PKEY_get_size(k) == 256)
    EVP_DigestSign(md, a.data() + 33, &len, token.data(), token.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return a;
}

constexpr int kDes3Encrypt = 0x040E;

// A token triple-DES key of `a` that may encrypt, shared with users 3 and 4 and needing two
// approvals.
Answer approved_des3_key(App& a, uint32_t req_id) {
  const uint8_t label[] = "d";
  const uint8_t attrs[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 21, 0, 0, 1, 4, 0, 0, 0, 1, 1};
  const uint32_t attrs_len = sizeof attrs;
  std::vector<uint16_t> users = {3, 4};
  return answer_of(a.raw.ask(built(a.session, req_id, kToken, [&](packet_info* p) {
    uint64_t h = 0;
    return Vqx2GenerateKeyCommonWithKeyAttributes(a.session, KEY_TYPE_DES3, 24, nullptr, 0, users.data(),
                                                  static_cast<uint8_t>(users.size()), 2, nullptr, 0, label, 1, 1,
                                                  nullptr, &h, attrs, &attrs_len, nullptr, p);
  })));
}

// One triple-DES ECB encryption of 8 bytes under `key`, the request buffer's key field `field`.
uint32_t des3_encrypt(App& a, uint32_t req_id, uint64_t key, uint64_t field) {
  const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[8] = {};
  Bytes m = built(a.session, req_id, 0, [&](packet_info* p) {
    return Vqx2Encrypt3DesECB(a.session, 0, sizeof in, in, out, key, nullptr, p);
  });
  if (m.size() < kBody + 40) return 0xFFFFFFFFu;
  orv::put_le64(m.data() + kBody + 32, field);
  return status_of(a.raw.ask(m));
}

}  // namespace

// With triple-DES key reuse on, an operation on a key under an approved token names its key to
// the server beside the record (the request buffer's key field, the one place the packet carries
// it). The daemon accepts the key field empty as well as repeating the command's key: either way
// the server must be told the key the command uses, not what the field says.
TEST(DaemonLengthAttack, ATripleDesExtensionNamesTheKeyTheCommandUses) {
  Rig s(json{{"client", {{"enable_3des_key_reuse", "yes"}}},
             {"loadbalance", {{"enable", "yes"}, {"prefer_same_zone", "no"}}}},
        quorum_users);
  ASSERT_TRUE(s.ready) << s.d.proc->output();
  App a(test_daemon_id());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.login(10).code, 0u) << s.d.proc->output();
  const Answer k = approved_des3_key(a, 11);
  ASSERT_EQ(k.status, 0u) << s.d.proc->output();
  ASSERT_EQ(k.code, 0u) << s.d.proc->output();
  // Tokens of type 5 (use) from every node, each approved by both approvers.
  const Bytes g = a.raw.ask(built(a.session, 20, 0, [&](packet_info* p) {
    uint8_t token[80];
    uint32_t len = sizeof token;
    return Vqx2GetToken2(a.session, 5, k.handle, kUser.c_str(), token, &len, 0, p, nullptr);
  }));
  ASSERT_EQ(g.size(), 56u + 16 + 240) << s.d.proc->output();
  const Bytes tokens(g.begin() + 56 + 16, g.end());
  Bytes all;
  uint16_t count = 0;
  for (size_t t = 0; t < 3; ++t)
    for (const std::string& name : kApprovers) {
      const Bytes one = approval(s.dir, name, Bytes(tokens.begin() + 80 * static_cast<std::ptrdiff_t>(t),
                                                    tokens.begin() + 80 * static_cast<std::ptrdiff_t>(t + 1)));
      all.insert(all.end(), one.begin(), one.end());
      ++count;
    }
  std::vector<uint8_t> results(4 * count);
  const Bytes approved = a.raw.ask(built(a.session, 21, 0, [&](packet_info* p) {
    return Vqx2ApproveToken2(a.session, nullptr, 3, tokens.data(), count, all.data(), results.data(), p, nullptr);
  }));
  ASSERT_GE(approved.size(), 56u);
  ASSERT_EQ(le32_at(approved, 0), 0u) << s.d.proc->output();
  clear_traces(s.cluster);
  EXPECT_EQ(des3_encrypt(a, 30, k.handle, k.handle), 0u) << "the library's form";
  EXPECT_EQ(des3_encrypt(a, 31, k.handle, 0), 0u) << "the key field empty";
  std::vector<uint64_t> extensions;
  for (int n = 0; n < 3; ++n)
    for (const auto& e : messages(s.cluster, n, {{"e2e_msg", 2}, {"opcode", kDes3Encrypt}, {"data", false}}))
      extensions.push_back(e.value("key_extension", uint64_t{0}));
  EXPECT_EQ(extensions, std::vector<uint64_t>(2, k.handle)) << "what the servers were told the key was";
  EXPECT_TRUE(s.clean()) << s.d.proc->output();
}
