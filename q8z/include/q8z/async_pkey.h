/* Asynchronous private-key operations: with a callback in the configuration, each use of the
 * private key during a handshake (an RSA premaster decryption, a signature) is handed to the
 * application as an operation record. The application performs it (with the library's key or its
 * own) or supplies the output, then applies it to the connection; the next q8z_negotiate carries
 * on. Functions return 0 on success and -1 with the thread's error set. */
#ifndef Q8Z_ASYNC_PKEY_H
#define Q8Z_ASYNC_PKEY_H

#include <stdint.h>

#include "q8z/config.h"
#include "q8z/pkey.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    Q8Z_ASYNC_DECRYPT = 0,
    Q8Z_ASYNC_SIGN = 1,
} q8z_async_pkey_op_type;

int q8z_async_pkey_op_perform(struct q8z_async_pkey_op *op, struct q8z_pkey *private_key);
int q8z_async_pkey_op_apply(struct q8z_async_pkey_op *op, struct q8z_connection *conn);
int q8z_async_pkey_op_free(struct q8z_async_pkey_op *op);
int q8z_async_pkey_op_get_op_type(struct q8z_async_pkey_op *op, q8z_async_pkey_op_type *type);
int q8z_async_pkey_op_get_input_size(struct q8z_async_pkey_op *op, uint32_t *data_len);
int q8z_async_pkey_op_get_input(struct q8z_async_pkey_op *op, uint8_t *data, uint32_t data_len);
int q8z_async_pkey_op_set_output(struct q8z_async_pkey_op *op, const uint8_t *data, uint32_t data_len);
int q8z_async_pkey_op_set_validation_mode(struct q8z_async_pkey_op *op, q8z_async_pkey_validation_mode mode);

#ifdef __cplusplus
}
#endif

#endif
