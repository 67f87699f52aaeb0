// Record sizes. The record writer and reader come with the record layer. Private to q8z.
#pragma once

#include <cstdint>

extern "C" {

struct q8z_connection;

// The largest record a fragment of max_fragment bytes can produce (header, explicit IV, MAC,
// padding or tag included).
int q8z_record_max_write_size(struct q8z_connection *conn, uint16_t max_fragment, uint16_t *max_record_size);

}  // extern "C"
