// HSM-side operation contexts: the store (sym_context.h) and command class 2 ('Y'): 1 allocates a
// context (the base context in the command's context field, a key in its key handle; the reply is
// the ResponseHeader and the new handle, u64 big-endian), 2 frees the context in the context field.
#include "sym_context.h"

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
  return h;
}

uint32_t ContextStore::release(uint32_t app, uint64_t handle) {
  auto it = contexts_.find(handle);
  if (it == contexts_.end() || it->second->app != app) return rc::kInvalidInput;
  contexts_.erase(it);  // a command still working on it holds its own reference
  return rc::kOk;
}

std::expected<ContextPtr, uint32_t> ContextStore::get(uint32_t app, uint64_t handle) const {
  auto it = contexts_.find(handle);
  if (handle == 0 || it == contexts_.end() || it->second->app != app) {
    return std::unexpected(rc::kInvalidInput);
  }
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

}  // namespace

}  // namespace hsm_sim::sym

namespace hsm_sim {

void register_sym_context_commands(CommandTable& t) {
  t.add({.opcode = sym::kAllocContext, .name = "alloc_context", .run = sym::alloc_context,
         .command_class = sym::kContextClass});
  t.add({.opcode = sym::kFreeContext, .name = "free_context", .run = sym::free_context,
         .command_class = sym::kContextClass});
}

}  // namespace hsm_sim
