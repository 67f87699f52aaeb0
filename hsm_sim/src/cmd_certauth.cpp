// Certificate authentication (command class 9) beside certificate retrieval: peer certificate
// verification (0) and certificate validation (6) against the node's CA, secure boot (1),
// certificate store and rotation (2; rotation marked by param2 255), a certificate request signed
// with the node's key (3) and the source of randomness (5).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <memory>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "key_transport.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

using namespace admin_op;
using keys::CertAuthState;
using keys::TransportState;

constexpr uint16_t kPeerVerify = 0, kSecureBoot = 1, kStore = 2, kRequest = 3, kSourceRandom = 5, kValidate = 6;
constexpr uint16_t kRotate = 255;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate in PEM or DER.
X509Ptr parse_cert(std::span<const uint8_t> bytes) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return nullptr;
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (x) return x;
  const unsigned char* p = bytes.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
}

// Verifies the certificate against the node's CA (its TLS CA, else the partition owner's CA).
bool verify_with_node_ca(const NodeState& st, X509* cert) {
  const std::string& ca = !st.cfg.tls.ca.empty() ? st.cfg.tls.ca : st.cfg.firmware.ca;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store || ca.empty() || X509_STORE_load_file(store.get(), ca.c_str()) != 1) return false;
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

std::string subject_of(X509* cert) {
  char buf[512] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf - 1);
  return buf;
}

Reply peer_verify(NodeState& st, const Command& c, const Origin&) {
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return status_only(caller.error());
  if (c.data.size() < 28) return status_only(rc::kInvalidInput);
  const uint32_t len = be32_at(c.data, 20);
  if (len != c.data.size() - 28) return status_only(rc::kInvalidInput);
  X509Ptr cert = parse_cert(std::span<const uint8_t>(c.data).subspan(28));
  if (!cert) return status_only(rc::kInvalidInput);
  if (!verify_with_node_ca(st, cert.get())) return status_only(admin_rc::kCertVerificationFailed);
  const std::string subject = subject_of(cert.get());
  const uint32_t n = static_cast<uint32_t>(subject.size());
  const size_t room = c.rlen > 20 ? c.rlen - 20 : 0;
  if (n > room) {
    std::vector<uint8_t> out = response_header(rc::kResultSize, 0, n, n);
    orv::WireWriter(out).u32be(0);
    return Reply{rc::kResultSize, std::move(out)};
  }
  std::vector<uint8_t> out = response_header(rc::kOk, 0, n, n);
  orv::WireWriter(out).u32be(0).raw(subject.data(), subject.size());
  return Reply{rc::kOk, std::move(out)};
}

Reply secure_boot(NodeState&, const Command& c, const Origin&) {
  if (c.data.size() < 24 || be32_at(c.data, 16) != c.data.size() - 24) return status_only(rc::kInvalidInput);
  return status_only(rc::kOk);
}

// Store: the certificate of the type in param2. Rotation (param2 255): a 40-byte record (type u16
// at 20, a word at 24, three part lengths at 28, 32, 36); the first part is the new certificate.
Reply store(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return bare(caller.error());
  AdminState& a = AdminState::of(st);
  if (c.param2 == kRotate) {
    if (c.data.size() < 40) return bare(rc::kInvalidInput);
    orv::WireReader r(c.data);
    uint16_t type = 0;
    uint32_t l1 = 0, l2 = 0, l3 = 0;
    if (!r.skip(20) || !r.u16be(type) || !r.skip(6) || !r.u32be(l1) || !r.u32be(l2) || !r.u32be(l3))
      return bare(rc::kInvalidInput);
    if ((type != 4 && type != 32) || uint64_t{l1} + l2 + l3 != c.data.size() - 40) return bare(rc::kInvalidInput);
    const std::span<const uint8_t> part1(c.data.data() + 40, l1);
    if (!parse_cert(part1)) return bare(rc::kInvalidInput);
    a.stored_certs[type].assign(part1.begin(), part1.end());
    return bare(rc::kOk);
  }
  switch (c.param2) {
    case 2: case 4: case 8: case 32: case 64: break;
    default: return bare(rc::kInvalidInput);
  }
  if (!parse_cert(c.data)) return bare(rc::kInvalidInput);
  a.stored_certs[c.param2] = c.data;
  return bare(rc::kOk);
}

// A PKCS#10 request for the HSM (2) or the partition (8), signed with the node's firmware key:
// a 4-byte big-endian length, then the PEM.
Reply cert_request(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  if (c.param2 != 2 && c.param2 != 8) return status_only(rc::kInvalidInput);
  EVP_PKEY* key = KeyStore::of(st).firmware_key(st);
  if (key == nullptr) return status_only(admin_rc::kError);
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  const std::string cn = c.param2 == 2 ? fmt::format("HSM node {}", st.cfg.node_id) : st.cfg.partition;
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvelant"), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0 ||
      PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return status_only(admin_rc::kError);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || static_cast<size_t>(n) + 4 > c.rlen) return status_only(rc::kResultSize);
  std::vector<uint8_t> out;
  orv::WireWriter(out).u32be(static_cast<uint32_t>(n)).raw(data, static_cast<size_t>(n));
  return Reply{rc::kOk, std::move(out)};
}

// The source random starts a certificate authentication on this node: the random is kept for
// the validation that follows.
Reply source_random(NodeState& st, const Command& c, const Origin&) {
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return status_only(caller.error());
  CertAuthState& ca = TransportState::of(st).certauth;
  if (RAND_bytes(ca.own_random.data(), static_cast<int>(ca.own_random.size())) != 1) return status_only(admin_rc::kError);
  ca.own_random_set = true;
  ca.ephemeral.reset();
  ca.wipe_agreed();
  return Reply{rc::kOk, std::vector<uint8_t>(ca.own_random.begin(), ca.own_random.end())};
}

// Certificate validation, one step of the certificate authentication (cert_exchange.h). Inputs:
// certificate length and the peer's chain; the peer's 64-byte random (param2 bit 1); the peer's
// key-exchange blob with its length (bit 2). The chain must verify against the partition owner's
// CA. Without a blob this side answers first: its random (bit 4) and its blob (a length, then
// the blob; bit 8), and waits for the peer's blob (target key exchange). With the peer's blob
// the key is agreed here and this side's blob goes back for the peer.
Reply validate(NodeState& st, const Command& c, const Origin&) {
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return status_only(caller.error());
  orv::WireReader r(c.data);
  uint32_t cert_len = 0, extra_len = 0;
  std::span<const uint8_t> cert, random, extra;
  if (!r.u32be(cert_len) || !r.bytes(cert_len, cert)) return status_only(rc::kInvalidInput);
  if ((c.param2 & 1) && !r.bytes(64, random)) return status_only(rc::kInvalidInput);
  if ((c.param2 & 2) && (!r.u32be(extra_len) || !r.bytes(extra_len, extra))) return status_only(rc::kInvalidInput);
  if (!r.done() || random.empty()) return status_only(rc::kInvalidInput);
  CertAuthState& ca = TransportState::of(st).certauth;
  ca.ephemeral.reset();
  ca.wipe_agreed();
  certx::Pkey peer = certx::verify_chain(cert, st.cfg.firmware.ca);
  if (!peer) return status_only(admin_rc::kCertVerificationFailed);
  EVP_PKEY* signer = KeyStore::of(st).firmware_key(st);
  if (signer == nullptr) return status_only(admin_rc::kError);
  if (!ca.own_random_set && RAND_bytes(ca.own_random.data(), static_cast<int>(ca.own_random.size())) != 1) {
    return status_only(admin_rc::kError);
  }
  ca.own_random_set = false;
  std::copy(random.begin(), random.end(), ca.peer_random.begin());
  ca.peer_key = std::move(peer);
  std::optional<std::vector<uint8_t>> peer_point;
  if (!extra.empty()) {
    peer_point = certx::open_blob(ca.peer_key.get(), extra, ca.peer_random, ca.own_random);
    if (!peer_point) return status_only(admin_rc::kSignatureVerificationFailed);
  }
  certx::Pkey eph;
  const std::vector<uint8_t> blob = certx::make_blob(signer, ca.own_random, ca.peer_random, &eph);
  if (blob.empty()) return status_only(admin_rc::kError);
  if (peer_point) {
    ca.agreed = certx::agree(eph.get(), *peer_point, ca.own_random, ca.peer_random);
    if (!ca.agreed) return status_only(admin_rc::kError);
  } else {
    ca.ephemeral = std::move(eph);
  }
  std::vector<uint8_t> out;
  orv::WireWriter w(out);
  if (c.param2 & 4) w.bytes(ca.own_random);
  if (c.param2 & 8) w.u32be(static_cast<uint32_t>(blob.size())).bytes(blob);
  if (out.size() > c.rlen) return status_only(rc::kResultSize);
  return Reply{rc::kOk, std::move(out)};
}

}  // namespace

void register_certauth_commands(CommandTable& t) {
  t.add({kPeerVerify, "peer certificate verification", peer_verify, true, kCertClass});
  t.add({kSecureBoot, "secure boot", secure_boot, false, kCertClass});
  t.add({kStore, "certificate store", store, false, kCertClass});
  t.add({kRequest, "certificate request", cert_request, true, kCertClass});
  t.add({kSourceRandom, "source random", source_random, false, kCertClass});
  t.add({kValidate, "certificate validation", validate, true, kCertClass});
}

}  // namespace hsm_sim
