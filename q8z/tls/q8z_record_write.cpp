// Record sizes.
#include "internal/macros.h"
#include "tls/q8z_connection.h"
#include "tls/q8z_record.h"

namespace {
// Worst-case growth of a record over its fragment: TLS 1.3 (header, content type, tag) and
// earlier versions (header, explicit IV, MAC, up to 256 bytes of padding and spare room).
constexpr uint16_t kTls13MaxRecordOverhead = 261;
constexpr uint16_t kTls12MaxRecordOverhead = 1029;
}  // namespace

extern "C" {

int q8z_record_max_write_size(q8z_connection *conn, uint16_t max_fragment, uint16_t *max_record_size) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(max_record_size);
    const bool tls13 = (conn->handshake.handshake_type & NEGOTIATED) && conn->actual_protocol_version >= Q8Z_TLS13;
    const uint32_t size = static_cast<uint32_t>(max_fragment) + (tls13 ? kTls13MaxRecordOverhead : kTls12MaxRecordOverhead);
    Q8Z_ENSURE(size <= UINT16_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    *max_record_size = static_cast<uint16_t>(size);
    return 0;
}

}  // extern "C"
