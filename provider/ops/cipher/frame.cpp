/*
 * Empties a pending buffer under its write lock and hands the bytes to the caller.
 */
#include "orvelant/ops/cipher/frame.h"

namespace orvelant::ops::cipher {

asio::awaitable<util::SecureBytes> take_pending(std::shared_ptr<PendingBuffer> pending) {
  auto write = co_await engine::lock_for_write(std::move(pending));
  util::SecureBytes rest;
  // After the swap the shared buffer owns this reserved storage.
  rest.reserve(write->size());
  rest.swap(*write);
  write.unlock();
  co_return rest;
}

}  // namespace orvelant::ops::cipher
