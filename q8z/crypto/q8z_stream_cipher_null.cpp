// The null cipher: records travel unprotected (before the first key change).
#include <cstring>

#include "crypto/cipher_internal.h"
#include "internal/macros.h"

namespace {

// Passes record bytes through unchanged while offering the same function table as a real cipher.
// One function serves both directions, and the key hooks succeed without touching the session key,
// so callers need no special case for unprotected records.
uint8_t q8z_stream_cipher_null_available() { return 1; }

int q8z_stream_cipher_null_endecrypt(q8z_session_key *, q8z_blob *in, q8z_blob *out) {
    Q8Z_GUARD(q8z_blob_validate(in));
    Q8Z_GUARD(q8z_blob_validate(out));
    Q8Z_ENSURE(out->size >= in->size, Q8Z_ERR_SIZE_MISMATCH);
    // Nothing is copied when both blobs share a buffer or the input is empty. memmove also copes
    // with buffers that partly overlap.
    if (in->data != out->data && in->size > 0) {
        std::memmove(out->data, in->data, in->size);
    }
    return 0;
}

int q8z_stream_cipher_null_get_key(q8z_session_key *, q8z_blob *) { return 0; }

int q8z_stream_cipher_null_destroy_key(q8z_session_key *) { return 0; }

int q8z_stream_cipher_null_init(q8z_session_key *) { return 0; }

}  // namespace

extern "C" const q8z_cipher q8z_null_cipher = {
    .type = Q8Z_STREAM,
    .io = {.stream = {.decrypt = q8z_stream_cipher_null_endecrypt, .encrypt = q8z_stream_cipher_null_endecrypt}},
    .key_material_size = 0,
    .is_available = q8z_stream_cipher_null_available,
    .init = q8z_stream_cipher_null_init,
    .set_decryption_key = q8z_stream_cipher_null_get_key,
    .set_encryption_key = q8z_stream_cipher_null_get_key,
    .destroy_key = q8z_stream_cipher_null_destroy_key,
};
