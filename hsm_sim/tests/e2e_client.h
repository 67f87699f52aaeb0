// A client of the simulator's end-to-end channel for the simulator's process tests: channel
// set-up (messages 75, 67, 69) with the shared record layer, command packets sealed into records,
// and the replies opened and read back.
#pragma once

#include "orv/e2e.h"
#include "process_support.h"

namespace hsm_sim::test {

// When outer_status is not 0, the reply is not opened and code and data keep their defaults. Check
// outer_status first, because a code of 0 alone does not show that the command succeeded.
struct Inner {
  uint32_t outer_status = 0;
  uint8_t outer_serveridx = 0;  // the reply header's serveridx/op_flags byte
  uint32_t code = 0;
  Bytes data;
};

// A client connection with its end-to-end channel.
class E2eClient {
 public:
  E2eClient(const SimProcess& sim, size_t node) : tls_(sim.client(node)) {
    auto ctx = orv::e2e_client_context(std::string(ORV_TEST_PKI_DIR) + "/owner.crt");
    EXPECT_TRUE(ctx);
    ctx_ = std::move(*ctx);
  }
  TlsClient& tls() { return *tls_; }
  uint32_t handle() const { return handle_; }

  // Messages 75, 67 and 69; `app_bytes` is the application id as the client writes it.
  void set_up(std::span<const uint8_t, 4> app_bytes, bool management) {
    // Four application id bytes, one management flag, then zeros up to 8 bytes; the id is copied
    // as given, with no byte swapping. The ASSERT checks from here on leave only this function, so
    // a test continues after a failed set-up unless it checks for that.
    Bytes init(app_bytes.begin(), app_bytes.end());
    init.push_back(management ? 1 : 0);
    init.resize(8, 0);
    Header h = control_header(msg::kE2eInit);
    h.e2e_msg = 1;
    h.inconnid = ~0ull;
    auto j = tls_->call(h, init);
    ASSERT_TRUE(j);
    ASSERT_EQ(j->h.msg_type, msg::kE2eInitReply);
    ASSERT_EQ(j->h.status, 0u);
    ASSERT_EQ(j->payload.size(), 4u);
    orv::WireReader r(j->payload);
    // Little-endian here. The handle is kept because every packet built by encrypted_message and
    // call carries it.
    ASSERT_TRUE(r.u32le(handle_));
    auto ch = orv::E2eChannel::create(ctx_.get(), orv::E2eRole::client);
    ASSERT_TRUE(ch);
    ch_.emplace(std::move(*ch));
    // The client speaks first, so the handshake starts with no input and yields its opening bytes;
    // each later step is fed the payload of the reply before it.
    auto hello = ch_->handshake({});
    ASSERT_TRUE(hello);
    Header c = control_header(msg::kHandshakeHello);
    c.e2e_msg = 1;
    auto d = tls_->call(c, *hello);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->h.msg_type, msg::kHandshakeHelloReply);
    ASSERT_EQ(d->h.status, 0u);
    auto second = ch_->handshake(d->payload);
    ASSERT_TRUE(second) << second.error().message();
    Header e = control_header(msg::kHandshakeKeyEx);
    e.e2e_msg = 1;
    auto g = tls_->call(e, *second);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->h.msg_type, msg::kHandshakeKeyExReply);
    ASSERT_EQ(g->h.status, 0u);
    // ChangeCipherSpec (6 bytes) then Finished (45 bytes), as the clients read them.
    ASSERT_EQ(g->payload.size(), 51u);
    // The first record fills bytes 0 to 5, so the second one's type byte is at offset 6; 6 + 45
    // gives the 51 checked above.
    EXPECT_EQ(g->payload[0], 20);
    EXPECT_EQ(g->payload[6], 22);
    auto done = ch_->handshake(g->payload);
    ASSERT_TRUE(done);
    ASSERT_TRUE(ch_->established());
  }

  // Needs a completed set_up, for both the handle and the channel keys.
  Bytes encrypted_message(uint16_t opcode, uint32_t sess, uint16_t rlen, const std::vector<Bytes>& in) {
    return encrypted_packet(opcode, sess, rlen, packet(handle_, opcode, rlen, in));
  }

  // Takes a finished packet so that a test can seal one of its own making. The opcode, session and
  // length in the outer header come from the arguments, and nothing here compares them with the
  // packet's.
  Bytes encrypted_packet(uint16_t opcode, uint32_t sess, uint16_t rlen, const Bytes& p) {
    auto sealed = ch_->seal(p);
    EXPECT_TRUE(sealed);
    Bytes payload;
    orv::WireWriter w(payload);
    orv::E2eEncRecord rec;
    // The sequence numbers must be those returned with this sealed body, as the receiver needs
    // them to open it.
    rec.write_seq = sealed->seq;
    rec.read_seq = sealed->read_seq;
    // Room for the whole sealed reply and not just its data: a 16-byte reply gives 16 + 56 + 24 =
    // 96.
    rec.rlength = rlen + 56 + 24;
    rec.body = sealed->body();
    rec.write(w);
    Header h = command_header(opcode, sess, rlen);
    // Marks a sealed command; the set-up messages carry 1 here.
    h.e2e_msg = 2;
    h.req_type = 1;
    return frame(h, payload);
  }

  // A failed outer status returns before any record is parsed. Otherwise the body is opened under
  // the sequence number from its own record, and the inner packet gives the command's code and
  // data.
  Inner decode(const Msg& m) {
    Inner out;
    out.outer_status = m.h.status;
    out.outer_serveridx = m.h.serveridx;
    if (m.h.status != 0) return out;
    EXPECT_EQ(m.h.e2e_msg, 2);
    auto rec = orv::E2eReplyRecord::parse(m.payload);
    EXPECT_TRUE(rec);
    if (!rec) return out;
    auto opened = ch_->open_body(rec->body, rec->seq);
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return out;
    EXPECT_TRUE(parse_reply_packet(opened->plaintext, out.code, out.data));
    return out;
  }

  Inner call(uint16_t opcode, uint32_t sess, uint16_t rlen, const std::vector<Bytes>& in) {
    return call_packet(opcode, sess, rlen, packet(handle_, opcode, rlen, in));
  }

  // Sends one command and waits for its reply. Cluster information pushes can arrive in between
  // and are skipped, since taking one for the reply would fail the opcode check. If receiving
  // fails, the default Inner comes back and the recorded test failure is what reports it.
  Inner call_packet(uint16_t opcode, uint32_t sess, uint16_t rlen, const Bytes& p) {
    EXPECT_TRUE(tls_->send_raw(encrypted_packet(opcode, sess, rlen, p)));
    for (;;) {
      auto m = tls_->recv();
      EXPECT_TRUE(m);
      if (!m) return {};
      if (m->h.msg_type == msg::kClusterInfoPush) continue;
      EXPECT_EQ(m->h.opcode, opcode);
      return decode(*m);
    }
  }

  // Runs on the master session; the session to be authorised is only named, as a big-endian word
  // after the header.
  Inner authorise(uint32_t master, uint32_t target) {
    Bytes a = session_header(master);
    orv::WireWriter(a).u32be(target);
    return call(op::kAuthorizeSession, master, 16, {a});
  }

 private:
  std::unique_ptr<TlsClient> tls_;
  orv::SslCtxPtr ctx_;
  std::optional<orv::E2eChannel> ch_;
  uint32_t handle_ = 0;
};

}  // namespace hsm_sim::test
