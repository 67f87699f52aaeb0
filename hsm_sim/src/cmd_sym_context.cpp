// HSM-side operation contexts: the store (sym_context.h) and command class 2 ('Y'): 1 allocates a
// context (the base context in the command's context field, a key in its key handle; the reply is
// the ResponseHeader and the new handle, u64 big-endian), 2 frees the context in the context field,
// 4 makes a TLS premaster secret in a context (24-byte command: 20 zero bytes, the major and minor
// version, the length 48 as u16; the secret is the two version bytes and 46 random bytes, kept in
// the context and returned after the ResponseHeader).
#include "sym_context.h"

#include <openssl/rand.h>

#include "commands.h"
#include "hsm_sim/codes.h"
#include "orv/wire.h"

namespace hsm_sim::sym {

ContextStore& ContextStore::of(NodeState& st) { return st.ext<ContextStore>(); }

std::expected<uint64_t, uint32_t> ContextStore::allocate(uint32_t app, uint64_t base,
                                                         uint64_t key_handle) {
  if (contexts_.size() >= kMaxContexts) return std::unexpected(rc::kMaxObjectsReached);
  if (base != 0 && !get(app, base)) return std::unexpected(rc::kInvalidInput);
  uint64_t h = next_;
  while (h == 0 || contexts_.contains(h)) h += kHandleStep;  // bounded: at most kMaxContexts held
  next_ = h + kHandleStep;
  auto c = std::make_shared<Context>();
  c->handle = h;
  c->app = app;
  c->base = base;
  c->key_handle = key_handle;
  contexts_.emplace(h, std::move(c));
  note(h);
  return h;
}

uint32_t ContextStore::release(uint32_t app, uint64_t handle) {
  auto it = contexts_.find(handle);
  if (it == contexts_.end() || it->second->app != app) return rc::kInvalidInput;
  note(handle);
  contexts_.erase(it);  // a command still working on it holds its own reference
  return rc::kOk;
}

std::expected<ContextPtr, uint32_t> ContextStore::get(uint32_t app, uint64_t handle) const {
  auto it = contexts_.find(handle);
  if (handle == 0 || it == contexts_.end() || it->second->app != app) {
    return std::unexpected(rc::kInvalidInput);
  }
  note(handle);
  return it->second;
}

void ContextStore::app_removed(NodeState& /*st*/, uint32_t app_id) {
  std::erase_if(contexts_, [&](const auto& kv) { return kv.second->app == app_id; });
}

std::expected<uint32_t, uint32_t> app_of(NodeState& st, uint32_t session) {
  if (!st.sessions.contains(session & kHandleMask)) return std::unexpected(rc::kSessionHandleInvalid);
  const NodeState::App* a = st.app_of_session(session);
  if (a == nullptr) return std::unexpected(rc::kAppNotInitialized);
  return a->id;
}

namespace {

constexpr uint16_t kContextClass = 2;
constexpr uint16_t kAllocContext = 1;
constexpr uint16_t kFreeContext = 2;

Reply alloc_context(NodeState& st, const Command& c, const Origin& /*o*/) {
  auto app = app_of(st, c.sess_handle);
  if (!app) return status_only(app.error());
  auto h = ContextStore::of(st).allocate(*app, c.ctx, c.key_handle);
  if (!h) return status_only(h.error());
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter(out).u64be(*h);
  return Reply{rc::kOk, std::move(out)};
}

Reply free_context(NodeState& st, const Command& c, const Origin& /*o*/) {
  auto app = app_of(st, c.sess_handle);
  if (!app) return status_only(app.error());
  return status_only(ContextStore::of(st).release(*app, c.ctx));
}

constexpr uint16_t kPremaster = 4;
constexpr size_t kPremasterLen = 48;

Reply premaster(NodeState& st, const Command& c, const Origin& /*o*/) {
  orv::WireReader r(c.data);
  uint8_t major = 0, minor = 0;
  uint16_t len = 0;
  if (!r.skip(20) || !r.u8(major) || !r.u8(minor) || !r.u16be(len) || len != kPremasterLen) {
    return status_only(rc::kInvalidInput);
  }
  if (c.rlen < 16 + kPremasterLen) return status_only(rc::kResultSize);
  auto app = app_of(st, c.sess_handle);
  if (!app) return status_only(app.error());
  auto ctx = ContextStore::of(st).get(*app, c.ctx);
  if (!ctx) return status_only(ctx.error());
  auto s = std::make_unique<SecretStream>();
  s->secret = keys::SecretBytes(kPremasterLen);
  s->secret.data()[0] = major;
  s->secret.data()[1] = minor;
  if (RAND_bytes(s->secret.data() + 2, static_cast<int>(kPremasterLen - 2)) != 1) {
    return status_only(rc::kFunctionFailed);
  }
  std::vector<uint8_t> out = response_header(rc::kOk);
  orv::WireWriter(out).bytes(s->secret.span());
  std::lock_guard g((*ctx)->mu);
  (*ctx)->stream = std::move(s);
  return Reply{rc::kOk, std::move(out)};
}

}  // namespace

}  // namespace hsm_sim::sym

namespace hsm_sim {

void register_sym_context_commands(CommandTable& t) {
  t.add({.opcode = sym::kAllocContext, .name = "alloc_context", .run = sym::alloc_context,
         .command_class = sym::kContextClass});
  t.add({.opcode = sym::kFreeContext, .name = "free_context", .run = sym::free_context,
         .command_class = sym::kContextClass});
  t.add({.opcode = sym::kPremaster, .name = "premaster_secret", .run = sym::premaster,
         .command_class = sym::kContextClass});
}

}  // namespace hsm_sim
