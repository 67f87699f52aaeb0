// The hello messages' constants and what they call of the extension, PSK and early-data work.
// Private to q8z; the ClientHello callback completion is public (q8z/connection.h).
#pragma once

#include <cstdint>

#include "q8z/client_hello.h"
#include "q8z/stuffer.h"

extern "C" {

struct q8z_connection;

extern const uint8_t q8z_hello_retry_req_random[32];
extern const uint8_t q8z_tls12_downgrade_protection_bytes[8];
extern const uint8_t q8z_tls11_downgrade_protection_bytes[8];

// PSK binders over the finished ClientHello; the early-data decision after the ServerHello.
int q8z_finish_psk_extension(struct q8z_connection *conn);
int q8z_early_data_accept_or_reject(struct q8z_connection *conn);

}  // extern "C"
