// The audit log (command class 7): every management command the node runs is a 128-byte record
// (see AdminState::audit). 208 reports the first and last record numbers, 209 reads records by
// number, 213 signs the records read since the last acknowledged signature (SHA-256 digest and
// an RSA PKCS#1 v1.5 SHA-256 signature by the node's firmware key over the records' bytes),
// 214 acknowledges that signature; 223 (management numbering) finalises a partition's log.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "admin_state.h"
#include "commands.h"
#include "hsm_sim/codes.h"
#include "key_crypto.h"
#include "orv/wire.h"

namespace hsm_sim {

namespace {

using namespace admin_op;

uint64_t last_number(const AdminState& a) { return a.audit_log.empty() ? 0 : a.audit_first + a.audit_log.size() - 1; }

Reply details(NodeState& st, const Command& c, const Origin&) {
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return status_only(caller.error());
  const AdminState& a = AdminState::of(st);
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 24, 24);
  orv::WireWriter(out)
      .u64be(a.audit_log.empty() ? 0 : a.audit_first)
      .u64be(last_number(a))
      .u32be(static_cast<uint32_t>(a.audit_log.size()))
      .u8(1)  // audit enabled
      .zeros(3);
  return Reply{rc::kOk, std::move(out)};
}

// Request: end number at 24 and end flag at 44 (records up to the end number are dropped from the
// log before reading: the reader is done with them), start number at 32, records wanted at 40.
// Reply: ResponseHeader, records returned at 16, four zero bytes, the records.
Reply logs(NodeState& st, const Command& c, const Origin&) {
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return status_only(caller.error());
  orv::WireReader r(c.data);
  uint64_t end = 0, start = 0;
  uint32_t wanted = 0;
  if (c.data.size() < 48 || !r.skip(24) || !r.u64be(end) || !r.u64be(start) || !r.u32be(wanted))
    return status_only(rc::kInvalidInput);
  const bool end_flag = c.data[44] != 0;
  AdminState& a = AdminState::of(st);
  if (end_flag) {
    while (!a.audit_log.empty() && a.audit_first <= end) {
      a.audit_log.pop_front();
      ++a.audit_first;
    }
  }
  if (wanted > 68) return status_only(rc::kInvalidInput);
  const uint64_t room = c.rlen > 24 ? (c.rlen - 24) / kAuditRecordSize : 0;
  const uint64_t first = std::max<uint64_t>(start, a.audit_first);
  const uint64_t last = last_number(a);
  uint64_t n = 0;
  if (!a.audit_log.empty() && first <= last) n = std::min<uint64_t>({wanted, room, last - first + 1});
  const uint32_t bytes = static_cast<uint32_t>(n * kAuditRecordSize);
  std::vector<uint8_t> out = response_header(rc::kOk, 0, bytes, bytes);
  orv::WireWriter w(out);
  w.u32be(static_cast<uint32_t>(n)).zeros(4);
  for (uint64_t i = 0; i < n; ++i) {
    const auto& rec = a.audit_log[first + i - a.audit_first];
    w.raw(rec.data(), rec.size());
  }
  if (n) {
    if (a.read_from == 0 || first < a.read_from) a.read_from = first;
    a.read_to = std::max(a.read_to, first + n - 1);
  }
  return Reply{rc::kOk, std::move(out)};
}

// Request: with a number (byte 32 set) the signature covers the records read up to that number,
// else up to the last record read. Reply: ResponseHeader, the SHA-256 digest (32 bytes at 16),
// the signature (256 bytes at 48, when byte 33 asks for it), the last number covered (at 304).
Reply sign(NodeState& st, const Command& c, const Origin&) {
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return status_only(caller.error());
  orv::WireReader r(c.data);
  uint64_t number = 0;
  if (c.data.size() < 40 || !r.skip(24) || !r.u64be(number)) return status_only(rc::kInvalidInput);
  AdminState& a = AdminState::of(st);
  const uint64_t to = c.data[32] ? number : a.read_to;
  if (a.read_from == 0 || to > a.read_to) return status_only(admin_rc::kInvalidAuditLogState);
  const auto bytes = a.audit_range(a.read_from, to);
  if (!bytes) return status_only(admin_rc::kInvalidAuditLogState);
  uint8_t digest[32];
  unsigned int dlen = 0;
  if (EVP_Digest(bytes->data(), bytes->size(), digest, &dlen, EVP_sha256(), nullptr) != 1)
    return status_only(admin_rc::kError);
  std::vector<uint8_t> signature(256, 0);
  if (c.data[33]) {
    EVP_PKEY* key = KeyStore::of(st).firmware_key(st);
    auto sig = key ? keys::sign_sha256(key, *bytes) : std::nullopt;
    if (!sig || sig->size() > 256) return status_only(admin_rc::kError);
    std::copy(sig->begin(), sig->end(), signature.begin());
  }
  std::copy(digest, digest + 32, a.signed_digest.begin());
  a.signed_to = to;
  std::vector<uint8_t> out = response_header(rc::kOk, 0, 296, 296);
  orv::WireWriter(out).raw(digest, 32).bytes(signature).u64be(to);
  return Reply{rc::kOk, std::move(out)};
}

// The digest of the last signature comes back: the records it covered are acknowledged.
Reply ack(NodeState& st, const Command& c, const Origin&) {
  auto caller = caller_of(st, c.sess_handle);
  if (!caller) return status_only(caller.error());
  if (c.data.size() < 308) return status_only(rc::kInvalidInput);
  AdminState& a = AdminState::of(st);
  if (a.signed_to == 0 || CRYPTO_memcmp(c.data.data() + 20, a.signed_digest.data(), 32) != 0)
    return status_only(admin_rc::kInvalidAuditLogState);
  a.read_from = a.signed_to < a.read_to ? a.signed_to + 1 : 0;
  if (a.read_from == 0) a.read_to = 0;
  a.signed_to = 0;
  a.signed_digest.fill(0);
  return status_only(rc::kOk);
}

Reply finalize(NodeState& st, const Command& c, const Origin&) {
  auto caller = officer_of(st, c);
  if (!caller) return status_only(caller.error());
  if (c.data.size() < 36) return status_only(rc::kInvalidInput);
  if (!partition_exists(st, text_field(std::span<const uint8_t>(c.data.data() + 20, 16))))
    return status_only(rc::kInvalidPartition);
  return status_only(rc::kOk);
}

}  // namespace

void register_audit_commands(CommandTable& t) {
  t.add({kAuditDetails, "audit log details", details, false, kAuditClass});
  t.add({kAuditLogs, "audit log records", logs, true, kAuditClass});
  t.add({kAuditSign, "audit log signature", sign, false, kAuditClass});
  t.add({kAuditAck, "audit log acknowledgement", ack, false, kAuditClass});
  t.add({kFinalizeLogs, "finalize logs", finalize});
}

}  // namespace hsm_sim
