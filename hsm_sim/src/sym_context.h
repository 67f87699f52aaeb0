// HSM-side operation contexts of one node: allocated and freed by an application (command class 2,
// commands 1 and 2), they hold the state of one streamed operation at a time (a hash, HMAC, CMAC,
// RC4 key stream, AES-GCM stream, decrypt-and-re-encrypt stream, DRBG, premaster secret, a shared
// secret ...). Handles are non-zero multiples of 16; a context belongs to the application that
// allocated it and goes with it.
//
// The store is reached with the node's lock held. The cryptography of a stream runs outside that
// lock: a handler takes the context's shared pointer under the lock, and the work it hands back
// (Reply::outside_lock) locks the context's own mutex while it reads or changes the stream.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "key_crypto.h"
#include "node_state.h"

namespace hsm_sim::sym {

// What a context holds. Families derive their stream states from it and find them again with
// Context::as<T>().
class ContextStream {
 public:
  virtual ~ContextStream() = default;
};

// A secret kept in a context (the premaster secret, a shared secret of a key agreement); wiped
// when the context is freed or holds something else.
struct SecretStream : ContextStream {
  keys::SecretBytes secret;
};

struct Context {
  uint64_t handle = 0;
  uint32_t app = 0;         // owning application
  uint64_t base = 0;        // base context named at allocation (0: none)
  uint64_t key_handle = 0;  // key named at allocation (0: none)
  std::mutex mu;            // guards `stream`
  std::unique_ptr<ContextStream> stream;

  // The stream when it is of type T, else null. Call with `mu` held.
  template <typename T>
  T* as() {
    return dynamic_cast<T*>(stream.get());
  }
};
using ContextPtr = std::shared_ptr<Context>;

class ContextStore : public NodeExtension {
 public:
  static constexpr size_t kMaxContexts = 8192;  // per node
  static constexpr uint64_t kHandleStep = 16;

  static ContextStore& of(NodeState& st);

  // A new empty context of `app`; RET_MAX_OBJECTS_REACHED when the node holds kMaxContexts, and
  // RET_INVALID_INPUT for a base context that is not one of the application's.
  std::expected<uint64_t, uint32_t> allocate(uint32_t app, uint64_t base, uint64_t key_handle);
  // Frees one of the application's contexts; RET_INVALID_INPUT for any other handle.
  uint32_t release(uint32_t app, uint64_t handle);
  // One of the application's contexts; RET_INVALID_INPUT for any other handle (0, unknown, or
  // another application's).
  std::expected<ContextPtr, uint32_t> get(uint32_t app, uint64_t handle) const;
  size_t size() const { return contexts_.size(); }

  // The handles of the contexts the running command looked up, allocated or freed (its trace
  // shows them), at most kMaxResolved; cleared before each command.
  static constexpr size_t kMaxResolved = 16;
  void start_command() { resolved_.clear(); }
  const std::vector<uint64_t>& resolved_contexts() const { return resolved_; }

  void app_removed(NodeState& st, uint32_t app_id) override;

 private:
  void note(uint64_t handle) const {
    if (resolved_.size() < kMaxResolved) resolved_.push_back(handle);
  }
  std::map<uint64_t, ContextPtr> contexts_;
  uint64_t next_ = kHandleStep;
  mutable std::vector<uint64_t> resolved_;
};

// The application of a known session (contexts need no login: hashing and random numbers run
// without one), or the status to answer.
std::expected<uint32_t, uint32_t> app_of(NodeState& st, uint32_t session);

}  // namespace hsm_sim::sym
