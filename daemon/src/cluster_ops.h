// The cluster-operation engine's entry points the daemon already calls (cluster-wide login, the
// replies of dual-factor clients, the list of running operations). Until the engine is built,
// their bodies (cluster_ops.cpp) do only what start-up and shutdown need and never report an
// operation as done when it was not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorlin/wire_types.h"

void cleanup_ha_ops_list();
// Logs in on every server with the cached credentials, once the dual-factor client is there.
void login_to_all_servers();
// Hands a dual-factor client's reply (its header and, on success, `buf_len` bytes of signature
// data) to the cluster operation waiting for it; -1 when no operation took it.
int handle_ha_reply_op(const qyv_msg_fixed& header, const uint8_t* buf, size_t buf_len);
