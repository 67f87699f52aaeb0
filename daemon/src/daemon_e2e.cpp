/*
 * Runs the client side of a TLS 1.2 channel by hand, passing handshake and record bytes through
 * buffers, and packs the commands it carries. setup_e2e_encryption builds the context and channel,
 * client_handshake trades the flights, and e2e_server_finish_msg sets handshake_done, without
 * which e2e_open_record opens nothing. A request goes through prepare_packet_data before it is
 * sealed; a reply is opened first and then read by get_response_buffer or take_response_in_place.
 * Log lines of the packet functions can be held per thread until it is known whether the reply is
 * a refusal.
 */
#include "daemon_e2e.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "../evmt/workqueue.h"
#include "orv/bytes.h"
#include "orv/e2e_packet.h"
#include "orv/wire.h"
#include "qyvd/daemon_conf.h"
#include "orv/tls_files.h"
#include "qyvd/daemon_log.h"
#include "refusal_log.h"
#include "vorlin/wire.hpp"

namespace {

void e2e_info_cb(const SSL* /*ssl*/, int /*where*/, int /*ret*/) {}



std::atomic<uint64_t> g_pending_req_counter{0};

}  // namespace

// With kPendingIdSlots at 16 and a fresh counter, worker 3 gets (0 + 1) * 16 + 3 = 19, and a
// thread without a worker id gets 16 + 15 = 31. Worker 15 wraps to slot 0, so slot 15 stays with
// the non-worker threads.
uint64_t next_pending_req_id() {
  // The low part names the event thread making the id (one slot for every other thread); the
  // counter above it never reaches 0, so neither does the id ("no record").
  const uint64_t slot = th_worker_id >= 0 ? static_cast<uint64_t>(th_worker_id) % (kPendingIdSlots - 1) : kPendingIdSlots - 1;
  // Relaxed order is enough: the atomic add alone makes the ids distinct, and no other data is
  // published through the counter.
  return (g_pending_req_counter.fetch_add(1, std::memory_order_relaxed) + 1) * kPendingIdSlots + slot;
}

// OpenSSL calls this during chain verification, for checks that pass as well as for those that
// fail. Returning 1 lets verification go on, 0 ends it and with it the handshake.
int e2e_ssl_cert_verify_cb(int preverify_ok, X509_STORE_CTX* store_ctx) {
  X509* cert = X509_STORE_CTX_get_current_cert(store_ctx);
  // Some verification errors concern no particular certificate; with none to judge, the chain is
  // refused.
  if (cert == nullptr) return 0;
  const int err = X509_STORE_CTX_get_error(store_ctx);
  if (err == X509_V_OK) return preverify_ok;
  char subject[257];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  const int depth = X509_STORE_CTX_get_error_depth(store_ctx);
  if (err == X509_V_ERR_CERT_HAS_EXPIRED) {
    // An expired firmware certificate that chains to the owner is still accepted.
    DLOG_INF("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
             X509_verify_cert_error_string(err), subject, depth);
    // Overrides this one error. Another fault in the chain arrives in a call of its own with its
    // own code and is still refused below.
    return 1;
  }
  DLOG_ERR("Certificate ERROR: [ %s ] \nPlease check certificate [ %s ] depth : [ %d ] \n",
           X509_verify_cert_error_string(err), subject, depth);
  // For a failed check this is 0, so the error stands.
  return preverify_ok;
}

// On success the context belongs to `channel`; on failure channel->ssl_ctx is left as it was. The
// pointer is overwritten without freeing an earlier context, so call this once per channel.
int create_new_ssl_ctx(e2e_encryption* channel, bool is_server) {
  SSL_CTX* ctx = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    DLOG_ERR("Error: cannot create SSL_CTX.\n");
    return -1;
  }
  // Equal minimum and maximum pin TLS 1.2. The fixed record sizes in e2e_server_finish_msg hold
  // for this version and would not for TLS 1.3.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // Without tickets the server has no NewSessionTicket to send ahead of its ChangeCipherSpec,
  // which e2e_server_finish_msg expects as the first record.
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_TICKET);
  // The one suite offered also fixes the record overhead: 8 bytes of explicit nonce and a 16-byte
  // tag.
  if (SSL_CTX_set_cipher_list(ctx, "AES128-GCM-SHA256") != 1) {
    DLOG_ERR("Error: cannot set the cipher list.\n");
    SSL_CTX_free(ctx);
    // The OpenSSL error queue belongs to the thread; an entry left here could be taken for the
    // failure of a later TLS call.
    ERR_clear_error();
    return -1;
  }
  // The owner certificate is the client's trust anchor. A server context loads none and asks its
  // peer for no certificate.
  if (!is_server) {
    const char* owner = conf.c_gen.owner_cert_path;
    if (SSL_CTX_load_verify_locations(ctx, owner, nullptr) != 1) {
      DLOG_ERR("Could not load the certificate %s: %s\n", owner, orv::tls_file_cause(owner).c_str());
      SSL_CTX_free(ctx);
      ERR_clear_error();
      return -1;
    }
    // Peer verification on, and a certificate required: the firmware must prove its identity.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, e2e_ssl_cert_verify_cb);
  }
  SSL_CTX_set_info_callback(ctx, e2e_info_cb);
  channel->ssl_ctx = ctx;
  return 0;
}

// The caller owns the result and releases it with e2e_encryption_cleanup_resources. On failure the
// partly built parts are freed here and null is returned.
e2e_encryption* setup_e2e_encryption(uint8_t id) {
  auto* ch = new (std::nothrow) e2e_encryption();
  if (ch == nullptr) {
    DLOG_ERR("Failed to allocate memory\n");
    return nullptr;
  }
  if (create_new_ssl_ctx(ch, false) != 0) {
    DLOG_ERR("Failed to create client ssl ctx\n");
    delete ch;
    return nullptr;
  }
  auto made = orv::E2eChannel::create(ch->ssl_ctx, orv::E2eRole::client);
  if (!made) {
    DLOG_ERR("Failed to create new ssl\n");
    // ssl_ctx is a raw pointer that `delete ch` would not release.
    SSL_CTX_free(ch->ssl_ctx);
    delete ch;
    return nullptr;
  }
  ch->channel.emplace(std::move(*made));
  ch->id = id;
  DLOG_INF("client e2e encryption setup done !!\n");
  return ch;
}

// Accepts null. The channel was made from the context, so it is destroyed before the context is
// released.
void e2e_encryption_cleanup_resources(e2e_encryption* channel) {
  if (channel == nullptr) return;
  DLOG_DBG("Releasing e2e encryption resources\n");
  channel->channel.reset();
  if (channel->ssl_ctx != nullptr) SSL_CTX_free(channel->ssl_ctx);
  delete channel;
  DLOG_DBG("Released e2e encryption resources\n");
}

// A null channel counts as not done. The flag is set by e2e_server_finish_msg and not by
// client_handshake.
int is_bio_handshake_done(const e2e_encryption* channel) { return channel != nullptr ? channel->handshake_done : 0; }

// The first call, without payload, starts the handshake; the next feeds in the firmware's flight
// and collects the answer. An established channel returns 0 with `out` empty, so 0 alone does not
// mean there are bytes to send.
int client_handshake(e2e_encryption* channel, const uint8_t* payload, size_t len, std::vector<uint8_t>& out) {
  out.clear();
  if (channel == nullptr || !channel->channel) return -1;
  if (channel->channel->established()) {
    DLOG_DBG("\n\n handshake done!!\n\n");
    return 0;
  }
  // Bytes that come before the ClientHello was made cannot answer it, and are refused before they
  // reach the TLS state.
  if (channel->hs_init_done == 0 && len != 0) {
    DLOG_ERR("Handshake process failed\n");
    return -1;
  }
  // A null payload is passed on as zero bytes, whatever `len` says.
  auto step = channel->channel->handshake(std::span<const uint8_t>(payload, payload != nullptr ? len : 0));
  if (!step) {
    DLOG_ERR("SSL handshake error %s\n", step.error().message().c_str());
    if (channel->hs_init_done == 0) DLOG_ERR("Handshake process failed\n");
    return -1;
  }
  if (channel->channel->established()) {
    DLOG_DBG("\n\n handshake done!!\n\n");
    return 0;
  }
  out = std::move(*step);
  DLOG_DBG("Read %d bytes from client bios\n", static_cast<int>(out.size()));
  // Set after a step has succeeded, so a failed first call leaves the channel still refusing
  // payload.
  channel->hs_init_done = 1;
  DLOG_DBG("client init done\n");
  return 0;
}

int e2e_server_finish_msg(e2e_encryption* channel, const uint8_t* payload, size_t len) {
  if (channel == nullptr || !channel->channel || payload == nullptr) return -1;
  // The two records take 6 + 45 = 51 bytes. ChangeCipherSpec is a 5-byte header and 1 byte;
  // Finished is a 5-byte header, 8 of nonce, 16 of message and 16 of tag. A `len` of 50 fails, 51
  // passes.
  if (len <= 50) {
    DLOG_ERR("[%s] : [%d] Mismatch in data length.\n", __func__, __LINE__);
    return -1;
  }
  // ChangeCipherSpec record (6 bytes) and Finished record (45 bytes); anything after is ignored.
  auto step = channel->channel->handshake(std::span<const uint8_t>(payload, 51));
  // A step may succeed and merely want more input, so the established state is checked as well.
  if (!step || !channel->channel->established()) {
    DLOG_ERR("Failed to write response to SSL\n");
    return -1;
  }
  channel->handshake_done = 1;
  DLOG_INF("Handshake done, established SSL with firmware\n");
  return 0;
}

// Seals the plaintext, then describes the result in the prefix. The sequence numbers in the prefix
// are those the seal reports, so sealing has to come first.
int e2e_encrypt_record_from_buffer(e2e_encryption* channel, const uint8_t* plaintext, uint32_t len,
                                   uint32_t reply_frag0_len, uint32_t reply_frag1_len,
                                   uint8_t (&prefix)[orv::E2eEncRecord::kPrefixSize], orv::E2eSealed& sealed) {
  if (channel == nullptr || !channel->channel || plaintext == nullptr) {
    DLOG_ERR("Inavlid arguments\n");
    return -1;
  }
  auto done = channel->channel->seal(std::span<const uint8_t>(plaintext, len));
  if (!done) {
    DLOG_ERR("Failed to encrypt data %s\n", done.error().message().c_str());
    return -1;
  }
  sealed = std::move(*done);
  channel->write_seq_no = sealed.seq;
  channel->read_seq_no = sealed.read_seq;
  DLOG_DBG("Written %u bytes to ssl\n", len);
  orv::E2eEncRecord rec;
  rec.write_seq = sealed.seq;
  rec.read_seq = sealed.read_seq;
  // The firmware is told the size of the whole encrypted reply: fragments of 4096 and 100 bytes
  // give 4196 plus kE2eOverhead. frag1_rlen is the bare 100.
  rec.rlength = reply_frag0_len + reply_frag1_len + static_cast<uint32_t>(orv::kE2eOverhead);
  rec.frag1_rlen = reply_frag1_len;
  rec.body = sealed.body();
  orv::WireWriter w{std::span<uint8_t>(prefix)};
  rec.write_prefix(w);
  // The prefix has to fill its array exactly; a shorter one would send bytes that were never
  // written.
  if (!w.ok() || w.size() != sizeof prefix) {
    DLOG_ERR("Failed to encrypt data\n");
    return -1;
  }
  DLOG_DBG("Size of outbuf len %zu\n", sizeof prefix + rec.body.size());
  return 0;
}

// Joins prefix and body for callers that want one block: a 100-byte body gives 28 + 100 = 128
// bytes. `record` and `record_len` are written on success alone.
int e2e_encrypt_record_from_buffer(e2e_encryption* channel, const uint8_t* plaintext, uint32_t len, uint8_t** record,
                                   uint32_t* record_len, uint32_t reply_frag0_len, uint32_t reply_frag1_len) {
  if (record == nullptr || record_len == nullptr) {
    DLOG_ERR("Inavlid arguments\n");
    return -1;
  }
  uint8_t prefix[orv::E2eEncRecord::kPrefixSize];
  orv::E2eSealed sealed;
  if (e2e_encrypt_record_from_buffer(channel, plaintext, len, reply_frag0_len, reply_frag1_len, prefix, sealed) != 0) return -1;
  const auto body = sealed.body();
  const size_t total = sizeof prefix + body.size();
  auto* out = static_cast<uint8_t*>(std::malloc(total));
  if (out == nullptr) {
    DLOG_ERR("Failed to allocate memory\n");
    return -1;
  }
  std::memcpy(out, prefix, sizeof prefix);
  std::memcpy(out + sizeof prefix, body.data(), body.size());
  *record = out;
  *record_len = static_cast<uint32_t>(total);
  return 0;
}

int e2e_open_record(e2e_encryption* channel, const uint8_t* record, uint32_t len, std::vector<uint8_t>& plaintext) {
  plaintext.clear();
  if (channel == nullptr || record == nullptr) {
    DLOG_ERR("Invalid arguments\n");
    return -1;
  }
  // Reported as 1, apart from -1, so a caller can tell a channel that is not ready from a record
  // that failed to open.
  if (!channel->handshake_done || !channel->channel) {
    DLOG_ERR("SSL Bios is not ready...\n");
    return 1;
  }
  auto parsed = orv::E2eReplyRecord::parse(std::span<const uint8_t>(record, len));
  if (!parsed) {
    DLOG_ERR("Failed to decrypt the data\n");
    return -1;
  }
  // The sequence number is the one carried at the end of the record, not a count kept here.
  auto opened = channel->channel->open_body(parsed->body, parsed->seq);
  if (!opened) {
    DLOG_ERR("Failed to read decrypted data %s\n", opened.error().message().c_str());
    DLOG_ERR("Failed to decrypt the data\n");
    return -1;
  }
  DLOG_DBG("Read %zu decrypted data from BIO...\n", opened->plaintext.size());
  plaintext = std::move(opened->plaintext);
  return 0;
}

int e2e_decrypt_record_from_buffer(e2e_encryption* channel, const uint8_t* record, uint32_t len, uint8_t** plaintext,
                                   uint32_t* plaintext_len) {
  if (plaintext == nullptr || plaintext_len == nullptr) {
    DLOG_ERR("Invalid arguments\n");
    return -1;
  }
  *plaintext = nullptr;
  *plaintext_len = 0;
  std::vector<uint8_t> opened;
  const int rc = e2e_open_record(channel, record, len, opened);
  // Not ready (1) becomes 0 with `*plaintext` still null, so callers must test the pointer as well
  // as the result.
  if (rc != 0) return rc < 0 ? -1 : 0;
  const size_t n = opened.size();
  // malloc(0) may return null, which would pass for lack of memory. One byte keeps the pointer
  // non-null, which also sets an empty plaintext apart from a channel that is not ready.
  auto* out = static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1));
  if (out == nullptr) {
    OPENSSL_cleanse(opened.data(), n);
    DLOG_ERR("Failed to allocate memory\n");
    return -1;
  }
  if (n > 0) std::memcpy(out, opened.data(), n);
  // A vector frees its memory without wiping it, so the decrypted copy is cleared here and on the
  // failure path above.
  OPENSSL_cleanse(opened.data(), n);
  *plaintext = out;
  *plaintext_len = static_cast<uint32_t>(n);
  return 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The text is copied because the view given to write() need not outlive that call.
struct held_line {
  uint16_t level;
  const char* func;  // the packet functions name themselves with literals
  std::string text;
};
// Both are per thread and need no lock; holding, packet reading and release must therefore happen
// on the same thread.
thread_local bool t_holding = false;
thread_local std::vector<held_line> t_held;

// The command packet functions (shared with the provider) log through the daemon's log.
class DaemonPacketLog final : public orv::E2ePacketLog {
 public:
  DaemonPacketLog() = default;
  // `for_request`: packing a request, where a failure under an application's requester is that
  // request's refusal and bounded as one; the daemon's own requests (no requester) log plainly.
  explicit DaemonPacketLog(bool for_request) : for_request_(for_request) {}
  bool enabled(orv::E2ePacketLogLevel level) const override {
    return (log_level & static_cast<uint16_t>(level)) != 0;
  }
  // A line goes to one of three places: the thread's held list, the refusal log, or the plain log.
  // The text is printed through "%.*s" because a string_view need not end in a null, and a percent
  // sign in it must not act as a format.
  void write(orv::E2ePacketLogLevel level, const char* func, std::string_view text) override {
    if (t_holding) {
      try {
        t_held.push_back({static_cast<uint16_t>(level), func, std::string(text)});
        return;
      } catch (const std::bad_alloc&) {
        // No room to keep it back: written now.
      }
    }
    if (for_request_ && level != orv::E2ePacketLogLevel::debug && refusal_log::for_a_requester())
      refusal_log::refused(static_cast<uint16_t>(level), func, "%.*s", static_cast<int>(text.size()), text.data());
    else
      qyv_log(static_cast<uint16_t>(level), func, "%.*s", static_cast<int>(text.size()), text.data());
  }

 private:
  bool for_request_ = false;
};

}  // namespace

// Turning holding off writes nothing: lines already held wait for e2e_trace_release.
void e2e_trace_hold(bool on) { t_holding = on; }

// Does not change the holding state. For a refusal the level is tested here first, so a line whose
// level is off never reaches the refusal log.
void e2e_trace_release(bool refused) {
  std::vector<held_line> lines;
  // The swap empties the thread's list at once, so the next hold starts without old lines.
  lines.swap(t_held);
  for (const held_line& l : lines) {
    // One reason for every line of a server's trace: a flood of them is counted as one.
    if (!refused)
      qyv_log(l.level, l.func, "%s", l.text.c_str());
    else if ((log_level & l.level) != 0)
      refusal_log::refused(l.level, l.func, "%s", l.text.c_str());
  }
}

// `packet` must have room for E2E_MAX_PACKET bytes, since that size is assumed and not passed in.
// On failure the three length outputs and req_type are not set.
uint32_t prepare_packet_data(uint8_t* body, uint32_t body_len, qyv_msg_fixed* header, uint8_t* packet,
                             uint32_t* total_len, uint32_t* reply_frag0_len, uint32_t* reply_frag1_len,
                             uint32_t session_handle) {
  if (body == nullptr || header == nullptr || packet == nullptr || total_len == nullptr ||
      reply_frag0_len == nullptr || reply_frag1_len == nullptr) {
    return E2E_ERR_INVALID_INPUT;
  }
  DaemonPacketLog log(true);
  orv::E2ePacketSizes sizes;
  const uint32_t rc = orv::prepare_packet_data(std::span<uint8_t>(body, body_len), header->msg_type, header->opcode,
                                               std::span<uint8_t>(packet, E2E_MAX_PACKET), session_handle, sizes, &log);
  if (rc != 0) return rc;
  header->req_type = 1;
  *total_len = sizes.total_len;
  *reply_frag0_len = sizes.reply_frag0_len;
  *reply_frag1_len = sizes.reply_frag1_len;
  return 0;
}

int dump_error_info(uint32_t len, uint32_t frag0_len, const uint8_t* packet, uint32_t response_code) {
  if (packet == nullptr) return 1;
  DaemonPacketLog log;
  return orv::dump_error_info(std::span<const uint8_t>(packet, len), frag0_len, response_code, &log);
}

int get_response_buffer(const uint8_t* plaintext, uint32_t len, uint8_t** data, uint32_t* data_len,
                        uint32_t* response_code) {
  DaemonPacketLog log;
  if (plaintext == nullptr) {
    DLOG_ERR("Invalid arguments, output buffer/length is NULL\n");
    return 1;
  }
  return orv::get_response_buffer(std::span<const uint8_t>(plaintext, len), data, data_len, response_code, &log);
}

// `data` stays valid only while `plaintext` is neither resized nor destroyed, so use the response
// before wiping the vector. `data` and `data_len` are not checked for null.
int take_response_in_place(std::vector<uint8_t>& plaintext, uint8_t** data, uint32_t* data_len, uint32_t* response_code) {
  DaemonPacketLog log;
  // Starts empty, so a failure that finds nothing yields null and 0; both outputs are written
  // whatever the result.
  std::span<uint8_t> found;
  const int rc = orv::take_response_in_place(plaintext, found, response_code, &log);
  *data = found.empty() ? nullptr : found.data();
  *data_len = static_cast<uint32_t>(found.size());
  return rc;
}
