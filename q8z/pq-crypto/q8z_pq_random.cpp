// The KEMs' random source (see q8z_pq_random.h).
#include "pq-crypto/q8z_pq_random.h"

#include "internal/macros.h"
#include "q8z/random.h"
#include "utils/q8z_safety.h"

namespace {

q8z_get_random_bytes_callback q8z_get_random_bytes_cb = q8z_get_random_bytes_default;

}  // namespace

extern "C" {

int q8z_get_random_bytes_default(void *buffer, uint32_t num_bytes) {
    q8z_blob out{};
    Q8Z_GUARD(q8z_blob_init(&out, static_cast<uint8_t *>(buffer), num_bytes));
    Q8Z_GUARD(q8z_get_private_random_data(&out));
    return 0;
}

// The single entry of the KEMs: a null buffer is refused before the callback sees it; any
// non-zero callback result is a failure.
int q8z_get_random_bytes(void *buffer, uint32_t num_bytes) {
    Q8Z_ENSURE_REF(buffer);
    return q8z_get_random_bytes_cb(buffer, num_bytes) == 0 ? 0 : -1;
}

int q8z_set_rand_bytes_callback_for_testing(q8z_get_random_bytes_callback callback) {
    Q8Z_ENSURE(q8z_in_unit_test(), Q8Z_ERR_NOT_IN_UNIT_TEST);
    Q8Z_ENSURE_REF(callback);
    q8z_get_random_bytes_cb = callback;
    return 0;
}

}  // extern "C"
