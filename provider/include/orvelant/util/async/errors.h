// Error codes of the asynchronous base. A wait that was cancelled, or whose primitive was
// destroyed while it waited, completes with asio::error::operation_aborted instead.
#pragma once

#include <system_error>
#include <type_traits>

namespace orvelant::util::async {

enum class AsyncErrc {
  // The other end of a channel or one-shot is gone, or the channel was closed.
  Closed = 1,
};

const std::error_category& async_category();
inline std::error_code make_error_code(AsyncErrc e) {
  return {static_cast<int>(e), async_category()};
}

}  // namespace orvelant::util::async

template <>
struct std::is_error_code_enum<orvelant::util::async::AsyncErrc> : std::true_type {};
