// Asynchronous private-key operations, engine side: the RSA premaster decryption and the
// signatures of the handshake go through here, at once with the local key or through the
// application's callback. Private to q8z; the application side is q8z/async_pkey.h.
#pragma once

#include "q8z/async_pkey.h"
#include "q8z/blob.h"
#include "q8z/hash.h"
#include "q8z/pkey.h"

#define Q8Z_ASYNC_NOT_INVOKED 0
#define Q8Z_ASYNC_INVOKING 1
#define Q8Z_ASYNC_INVOKED 2
#define Q8Z_ASYNC_COMPLETE 3

extern "C" {

struct q8z_connection;

typedef int (*q8z_async_decrypt_complete_fn)(struct q8z_connection *conn, bool rsa_failed, struct q8z_blob *decrypted);
typedef int (*q8z_async_sign_complete_fn)(struct q8z_connection *conn, struct q8z_blob *signature);

int q8z_async_pkey_decrypt(struct q8z_connection *conn, struct q8z_blob *encrypted, struct q8z_blob *init_decrypted,
                           q8z_async_decrypt_complete_fn on_complete);
int q8z_async_pkey_sign(struct q8z_connection *conn, q8z_signature_algorithm sig_alg, struct q8z_hash_state *digest,
                        q8z_async_sign_complete_fn on_complete);
// The guard every handler that calls the two above begins with: 1 when the operation has been
// applied (the handler succeeds at once), 0 when none is outstanding, -1 with
// Q8Z_ERR_ASYNC_BLOCKED while one is.
int q8z_async_pkey_guard(struct q8z_connection *conn);
int q8z_async_pkey_op_free_pointer(struct q8z_async_pkey_op **op);
int q8z_async_pkey_verify_signature(struct q8z_connection *conn, q8z_signature_algorithm sig_alg,
                                    struct q8z_hash_state *digest, struct q8z_blob *signature);

}  // extern "C"
