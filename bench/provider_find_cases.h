// The two cases of the object-search benchmarks: one whole search through a provider session and
// one page request of the HSM's find command (205) on one node of the same cluster.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "orvelant/cluster/vorlin_connection.h"
#include "orvelant/connection/hsm_connection.h"
#include "orvelant/session/find_objects.h"
#include "orvelant/zeph1/objects.h"

namespace orv_bench {

// One whole search with an empty template: the number of keys the stream delivered.
inline asio::awaitable<size_t> search_all_keys(std::shared_ptr<orvelant::cluster::VorlinSession> session) {
  auto builder = session->create_find_objects_builder();
  if (!builder) co_return 0;
  auto streams = co_await (*builder)->build_find_objects_stream();
  if (!streams) co_return 0;
  size_t n = 0;
  for (;;) {
    auto item = co_await streams->receive();
    if (!item) break;
    if (*item) ++n;
  }
  co_return n;
}

// One page request (from index 0, no template) on the node the connection chooses: the handles
// it listed.
inline asio::awaitable<size_t> find_page(std::shared_ptr<orvelant::cluster::VorlinConnection> conn) {
  namespace find = orvelant::zeph1::find_objects;
  auto candidates = co_await conn->get_hsm_connections();
  auto chosen = co_await conn->get_hsm_connection(std::move(candidates));
  if (!chosen) co_return 0;
  auto session = co_await chosen->get_hsm_management_session_handle();
  if (!session) co_return 0;
  auto request = find::create_find_objects_from_index_request(*session, 0, {}, {});
  if (!request) co_return 0;
  auto [packet, count] = std::move(*request);
  auto response = co_await chosen->send_to_management_e2e(std::move(packet), *session);
  if (!response) co_return 0;
  auto handles = find::process_find_objects_response(std::move(*response), count);
  co_return handles ? handles->size() : 0;
}

}  // namespace orv_bench
