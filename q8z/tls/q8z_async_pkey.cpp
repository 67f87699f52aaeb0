// Asynchronous private-key operations: the operation records, the synchronous path with the
// local key, and the application interface.
#include "tls/q8z_async_pkey.h"

#include <cstring>
#include <new>

#include "internal/macros.h"
#include "q8z/mem.h"
#include "tls/q8z_config.h"
#include "tls/q8z_connection.h"

// Runs the handshake's private-key decryptions and signatures, either at once with the
// connection's own key or as a heap record handed to the configuration's callback. The two entry
// points copy their inputs into a record and then fail with Q8Z_ERR_ASYNC_BLOCKED; the application
// performs the operation or supplies its output, applies the result to the connection and frees
// the record. Public calls reach the type-specific code through a table of function pointers. The
// connection's async_state moves from NOT_INVOKED through INVOKING and INVOKED to COMPLETE, and
// the guard sets it back when the handler is entered again.
struct q8z_async_pkey_op {
    q8z_async_pkey_op_type type;
    struct q8z_connection *conn;
    q8z_async_pkey_validation_mode validation_mode;
    unsigned complete : 1;
    unsigned applied : 1;
    // The decrypt and sign parts (the type says which is in use).
    struct {
        q8z_async_decrypt_complete_fn on_complete;
        struct q8z_blob encrypted;
        // Starts as a copy of the caller's init_decrypted, so on_complete has a buffer to work
        // with even when the decryption fails.
        struct q8z_blob decrypted;
        unsigned rsa_failed : 1;
    } decrypt;
    struct {
        q8z_async_sign_complete_fn on_complete;
        struct q8z_hash_state digest;
        q8z_signature_algorithm sig_alg;
        struct q8z_blob signature;
    } sign;
};

extern "C" {

namespace {

struct Actions {
    int (*perform)(q8z_async_pkey_op *op, q8z_pkey *pkey);
    int (*apply)(q8z_async_pkey_op *op, q8z_connection *conn);
    int (*get_input_size)(q8z_async_pkey_op *op, uint32_t *size);
    int (*get_input)(q8z_async_pkey_op *op, uint8_t *data, uint32_t max_length);
    int (*set_output)(q8z_async_pkey_op *op, const uint8_t *data, uint32_t length);
    int (*free)(q8z_async_pkey_op *op);
};

// A failed decryption is noted in rsa_failed and the function still returns 0. The operation then
// counts as complete, and on_complete learns of the failure through its flag; an error returned
// here would stop q8z_async_pkey_op_perform before it sets complete, and apply would refuse the
// record.
int decrypt_perform(q8z_async_pkey_op *op, q8z_pkey *pkey) {
    op->decrypt.rsa_failed = q8z_pkey_decrypt(pkey, &op->decrypt.encrypted, &op->decrypt.decrypted) < 0;
    return 0;
}

int decrypt_apply(q8z_async_pkey_op *op, q8z_connection *conn) {
    Q8Z_ENSURE_REF(op->decrypt.on_complete);
    return op->decrypt.on_complete(conn, op->decrypt.rsa_failed, &op->decrypt.decrypted);
}

int decrypt_get_input_size(q8z_async_pkey_op *op, uint32_t *size) {
    *size = op->decrypt.encrypted.size;
    return 0;
}

int decrypt_get_input(q8z_async_pkey_op *op, uint8_t *data, uint32_t max_length) {
    // The input is copied whole or not at all: with 256 bytes stored, a max_length of 255 fails
    // before the copy and 256 passes.
    Q8Z_ENSURE(max_length >= op->decrypt.encrypted.size, Q8Z_ERR_SAFETY);
    Q8Z_CHECKED_MEMCPY(data, op->decrypt.encrypted.data, op->decrypt.encrypted.size);
    return 0;
}

int decrypt_set_output(q8z_async_pkey_op *op, const uint8_t *data, uint32_t length) {
    Q8Z_GUARD(q8z_realloc(&op->decrypt.decrypted, length));
    Q8Z_CHECKED_MEMCPY(op->decrypt.decrypted.data, data, length);
    return 0;
}

int decrypt_free(q8z_async_pkey_op *op) {
    // The plaintext is the premaster secret, so it is wiped as it is released. A signature is not
    // secret, and sign_free uses the plain q8z_free for it.
    Q8Z_GUARD(q8z_blob_zeroize_free(&op->decrypt.decrypted));
    Q8Z_GUARD(q8z_blob_zeroize_free(&op->decrypt.encrypted));
    return 0;
}

int sign_perform(q8z_async_pkey_op *op, q8z_pkey *pkey) {
    Q8Z_ENSURE_REF(op->conn);
    Q8Z_ENSURE_REF(op->conn->config);
    uint32_t size = 0;
    Q8Z_GUARD(q8z_pkey_size(pkey, &size));
    Q8Z_GUARD(q8z_realloc(&op->sign.signature, size));
    if (op->validation_mode == Q8Z_ASYNC_PKEY_VALIDATION_FAST) {
        // Fast mode may use up the record's own digest state, because sign_apply does not read the
        // digest in this mode.
        return q8z_pkey_sign(pkey, op->sign.sig_alg, &op->sign.digest, &op->sign.signature);
    }
    // Strict: sign a copy, so that the record's digest stays intact for the check at apply.
    q8z_hash_state copy{};
    int rc = q8z_hash_new(&copy);
    if (rc == 0) {
        rc = q8z_hash_copy(&copy, &op->sign.digest);
    }
    if (rc == 0) {
        rc = q8z_pkey_sign(pkey, op->sign.sig_alg, &copy, &op->sign.signature);
    }
    q8z_hash_free(&copy);
    return rc;
}

int sign_apply(q8z_async_pkey_op *op, q8z_connection *conn) {
    Q8Z_ENSURE_REF(op->sign.on_complete);
    if (op->validation_mode == Q8Z_ASYNC_PKEY_VALIDATION_STRICT) {
        // The check comes before on_complete, so in strict mode a signature that does not verify
        // with our certificate's public key fails the apply and does not reach the handshake.
        Q8Z_GUARD(q8z_async_pkey_verify_signature(conn, op->sign.sig_alg, &op->sign.digest, &op->sign.signature));
    }
    return op->sign.on_complete(conn, &op->sign.signature);
}

int sign_get_input_size(q8z_async_pkey_op *op, uint32_t *size) {
    uint8_t digest_size = 0;
    Q8Z_GUARD(q8z_hash_digest_size(op->sign.digest.alg, &digest_size));
    *size = digest_size;
    return 0;
}

int sign_get_input(q8z_async_pkey_op *op, uint8_t *data, uint32_t max_length) {
    uint8_t digest_size = 0;
    Q8Z_GUARD(q8z_hash_digest_size(op->sign.digest.alg, &digest_size));
    Q8Z_ENSURE(max_length >= digest_size, Q8Z_ERR_SAFETY);
    // Taking the digest value finishes a hash state, so it is taken from a copy. The record's own
    // state stays usable for a later perform or for the strict check.
    q8z_hash_state copy{};
    int rc = q8z_hash_new(&copy);
    if (rc == 0) {
        rc = q8z_hash_copy(&copy, &op->sign.digest);
    }
    if (rc == 0) {
        rc = q8z_hash_digest(&copy, data, digest_size);
    }
    q8z_hash_free(&copy);
    return rc;
}

int sign_set_output(q8z_async_pkey_op *op, const uint8_t *data, uint32_t length) {
    Q8Z_GUARD(q8z_realloc(&op->sign.signature, length));
    Q8Z_CHECKED_MEMCPY(op->sign.signature.data, data, length);
    return 0;
}

int sign_free(q8z_async_pkey_op *op) {
    Q8Z_GUARD(q8z_hash_free(&op->sign.digest));
    Q8Z_GUARD(q8z_free(&op->sign.signature));
    return 0;
}

constexpr Actions decrypt_actions{decrypt_perform, decrypt_apply, decrypt_get_input_size,
                                  decrypt_get_input, decrypt_set_output, decrypt_free};
constexpr Actions sign_actions{sign_perform, sign_apply, sign_get_input_size, sign_get_input, sign_set_output, sign_free};

// Points *actions at one of the two static tables, which nobody frees. A value that matches no
// case leaves the switch and fails with Q8Z_ERR_SAFETY.
int get_actions(q8z_async_pkey_op_type type, const Actions **actions) {
    switch (type) {
        case Q8Z_ASYNC_DECRYPT: *actions = &decrypt_actions; return 0;
        case Q8Z_ASYNC_SIGN: *actions = &sign_actions; return 0;
    }
    Q8Z_BAIL(Q8Z_ERR_SAFETY);
}

int op_allocate(q8z_async_pkey_op **op) {
    *op = new (std::nothrow) q8z_async_pkey_op{};
    // With nothrow a failed allocation gives null, which becomes an error code here instead of an
    // exception crossing the C interface. The empty braces zero the record, so complete, applied
    // and rsa_failed start at 0.
    Q8Z_ENSURE(*op != nullptr, Q8Z_ERR_ALLOC);
    return 0;
}

// Hands the record to the application's callback; the handler then reports the block.
int invoke(q8z_connection *conn, q8z_async_pkey_op *op) {
    // Set before the call, so that an apply made from inside the callback is recognised and
    // refused with Q8Z_ERR_ASYNC_APPLY_WHILE_INVOKING.
    conn->handshake.async_state = Q8Z_ASYNC_INVOKING;
    const int rc = conn->config->async_pkey_cb(conn, op);
    if (rc != 0) {
        // The record already belongs to the application, which frees it.
        conn->handshake.async_state = Q8Z_ASYNC_NOT_INVOKED;
        Q8Z_BAIL(Q8Z_ERR_ASYNC_CALLBACK_FAILED);
    }
    if (conn->handshake.async_state == Q8Z_ASYNC_INVOKING) {
        conn->handshake.async_state = Q8Z_ASYNC_INVOKED;
    }
    // Blocked is the result even though the callback succeeded: the operation may have been
    // performed by now, but its result has not been applied.
    Q8Z_BAIL(Q8Z_ERR_ASYNC_BLOCKED);
}

q8z_pkey *own_private_key(q8z_connection *conn) {
    return conn->our_chain_and_key == nullptr ? nullptr : conn->our_chain_and_key->private_key;
}

}  // namespace

int q8z_async_pkey_guard(q8z_connection *conn) {
    Q8Z_ENSURE_REF(conn);
    switch (conn->handshake.async_state) {
        case Q8Z_ASYNC_NOT_INVOKED: return 0;
        case Q8Z_ASYNC_INVOKING:
        case Q8Z_ASYNC_INVOKED: Q8Z_BAIL(Q8Z_ERR_ASYNC_BLOCKED);
        // Completion is reported once, and the reset lets a later operation on this connection
        // start. on_complete has already run inside the apply, so a handler that gets 1 must not
        // request the same operation again.
        case Q8Z_ASYNC_COMPLETE: conn->handshake.async_state = Q8Z_ASYNC_NOT_INVOKED; return 1;
        default: Q8Z_BAIL(Q8Z_ERR_SAFETY);
    }
}

int q8z_async_pkey_decrypt(q8z_connection *conn, q8z_blob *encrypted, q8z_blob *init_decrypted,
                           q8z_async_decrypt_complete_fn on_complete) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE_REF(encrypted);
    Q8Z_ENSURE_REF(init_decrypted);
    Q8Z_ENSURE_REF(on_complete);
    if (conn->config->async_pkey_cb == nullptr) {
        q8z_pkey *key = own_private_key(conn);
        Q8Z_ENSURE_REF(key);
        const bool rsa_failed = q8z_pkey_decrypt(key, encrypted, init_decrypted) < 0;
        return on_complete(conn, rsa_failed, init_decrypted);
    }
    // One operation at a time for a connection. A COMPLETE state is refused here as well, so the
    // handler has to pass through q8z_async_pkey_guard first, which turns it back into
    // NOT_INVOKED.
    Q8Z_ENSURE(conn->handshake.async_state == Q8Z_ASYNC_NOT_INVOKED, Q8Z_ERR_ASYNC_MORE_THAN_ONE);
    q8z_async_pkey_op *op = nullptr;
    Q8Z_GUARD(op_allocate(&op));
    op->type = Q8Z_ASYNC_DECRYPT;
    op->conn = conn;
    op->validation_mode = conn->config->async_pkey_validation_mode;
    op->decrypt.on_complete = on_complete;
    // The record outlives this call, while the caller's blobs need not, so both are duplicated.
    // Until invoke hands the record over it still belongs to this function, which frees it when a
    // copy fails.
    if (q8z_dup(encrypted, &op->decrypt.encrypted) < 0 || q8z_dup(init_decrypted, &op->decrypt.decrypted) < 0) {
        q8z_async_pkey_op_free_pointer(&op);
        return -1;
    }
    return invoke(conn, op);
}

int q8z_async_pkey_sign(q8z_connection *conn, q8z_signature_algorithm sig_alg, q8z_hash_state *digest,
                        q8z_async_sign_complete_fn on_complete) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(conn->config);
    Q8Z_ENSURE_REF(digest);
    Q8Z_ENSURE_REF(on_complete);
    if (conn->config->async_pkey_cb == nullptr) {
        q8z_pkey *key = own_private_key(conn);
        Q8Z_ENSURE_REF(key);
        uint32_t size = 0;
        Q8Z_GUARD(q8z_pkey_size(key, &size));
        q8z_blob signature{};
        Q8Z_GUARD(q8z_alloc(&signature, size));
        int rc = q8z_pkey_sign(key, sig_alg, digest, &signature);
        if (rc == 0) {
            rc = on_complete(conn, &signature);
        }
        // on_complete just borrows the signature: the buffer is released as soon as it returns,
        // and also when signing failed.
        q8z_free(&signature);
        return rc;
    }
    Q8Z_ENSURE(conn->handshake.async_state == Q8Z_ASYNC_NOT_INVOKED, Q8Z_ERR_ASYNC_MORE_THAN_ONE);
    q8z_async_pkey_op *op = nullptr;
    Q8Z_GUARD(op_allocate(&op));
    op->type = Q8Z_ASYNC_SIGN;
    op->conn = conn;
    op->validation_mode = conn->config->async_pkey_validation_mode;
    op->sign.on_complete = on_complete;
    op->sign.sig_alg = sig_alg;
    if (q8z_hash_new(&op->sign.digest) < 0 || q8z_hash_copy(&op->sign.digest, digest) < 0) {
        q8z_async_pkey_op_free_pointer(&op);
        return -1;
    }
    return invoke(conn, op);
}

int q8z_async_pkey_op_perform(q8z_async_pkey_op *op, q8z_pkey *private_key) {
    Q8Z_ENSURE_REF(op);
    Q8Z_ENSURE_REF(private_key);
    Q8Z_ENSURE(!op->complete, Q8Z_ERR_ASYNC_ALREADY_PERFORMED);
    const Actions *actions = nullptr;
    Q8Z_GUARD(get_actions(op->type, &actions));
    Q8Z_GUARD(actions->perform(op, private_key));
    op->complete = 1;
    return 0;
}

// Delivers the result to the handshake by running the on_complete stored in the record. The checks
// give different errors for a record without a result, a second apply, a wrong or idle connection,
// and a call from inside the callback.
int q8z_async_pkey_op_apply(q8z_async_pkey_op *op, q8z_connection *conn) {
    Q8Z_ENSURE_REF(op);
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE(op->complete, Q8Z_ERR_ASYNC_NOT_PERFORMED);
    Q8Z_ENSURE(!op->applied, Q8Z_ERR_ASYNC_ALREADY_APPLIED);
    Q8Z_ENSURE(op->conn == conn, Q8Z_ERR_ASYNC_WRONG_CONNECTION);
    Q8Z_ENSURE(conn->handshake.async_state != Q8Z_ASYNC_INVOKING, Q8Z_ERR_ASYNC_APPLY_WHILE_INVOKING);
    Q8Z_ENSURE(conn->handshake.async_state == Q8Z_ASYNC_INVOKED, Q8Z_ERR_ASYNC_WRONG_CONNECTION);
    const Actions *actions = nullptr;
    Q8Z_GUARD(get_actions(op->type, &actions));
    Q8Z_GUARD(actions->apply(op, conn));
    // Reached when on_complete succeeded. After a failure applied stays 0, and
    // q8z_async_pkey_op_free still releases the buffers.
    op->applied = 1;
    conn->handshake.async_state = Q8Z_ASYNC_COMPLETE;
    return actions->free(op);
}

int q8z_async_pkey_op_free(q8z_async_pkey_op *op) {
    Q8Z_ENSURE_REF(op);
    // An applied record had its contents released by the apply, so freeing them again is skipped.
    // The record itself is deleted in both cases, which is why the application must call this
    // after an apply too.
    if (!op->applied) {
        const Actions *actions = nullptr;
        Q8Z_GUARD(get_actions(op->type, &actions));
        Q8Z_GUARD(actions->free(op));
    }
    delete op;
    return 0;
}

int q8z_async_pkey_op_free_pointer(q8z_async_pkey_op **op) {
    Q8Z_ENSURE_REF(op);
    if (*op != nullptr) {
        Q8Z_GUARD(q8z_async_pkey_op_free(*op));
        *op = nullptr;
    }
    return 0;
}

int q8z_async_pkey_op_get_op_type(q8z_async_pkey_op *op, q8z_async_pkey_op_type *type) {
    Q8Z_ENSURE_REF(op);
    Q8Z_ENSURE_REF(type);
    *type = op->type;
    return 0;
}

int q8z_async_pkey_op_get_input_size(q8z_async_pkey_op *op, uint32_t *data_len) {
    Q8Z_ENSURE_REF(op);
    Q8Z_ENSURE_REF(data_len);
    const Actions *actions = nullptr;
    Q8Z_GUARD(get_actions(op->type, &actions));
    return actions->get_input_size(op, data_len);
}

int q8z_async_pkey_op_get_input(q8z_async_pkey_op *op, uint8_t *data, uint32_t data_len) {
    Q8Z_ENSURE_REF(op);
    Q8Z_ENSURE_REF(data);
    const Actions *actions = nullptr;
    Q8Z_GUARD(get_actions(op->type, &actions));
    return actions->get_input(op, data, data_len);
}

int q8z_async_pkey_op_set_output(q8z_async_pkey_op *op, const uint8_t *data, uint32_t data_len) {
    Q8Z_ENSURE_REF(op);
    Q8Z_ENSURE_REF(data);
    const Actions *actions = nullptr;
    Q8Z_GUARD(get_actions(op->type, &actions));
    Q8Z_GUARD(actions->set_output(op, data, data_len));
    // The supplied output takes the place of a perform, so the record is ready for apply, where a
    // signature still goes through the strict check if that mode is set.
    op->complete = 1;
    return 0;
}

// Replaces the mode copied from the configuration when the record was made. The sign handlers read
// it and the decrypt handlers do not, so it has no effect on a decrypt record.
int q8z_async_pkey_op_set_validation_mode(q8z_async_pkey_op *op, q8z_async_pkey_validation_mode mode) {
    Q8Z_ENSURE_REF(op);
    Q8Z_ENSURE(mode == Q8Z_ASYNC_PKEY_VALIDATION_FAST || mode == Q8Z_ASYNC_PKEY_VALIDATION_STRICT,
               Q8Z_ERR_INVALID_ARGUMENT);
    op->validation_mode = mode;
    return 0;
}

// Verifies with the public key from the head certificate of our own chain, so it also catches a
// signature made with a private key that does not belong to that certificate. The digest state
// goes straight to q8z_pkey_verify; a caller that needs it afterwards must pass a copy.
int q8z_async_pkey_verify_signature(q8z_connection *conn, q8z_signature_algorithm sig_alg, q8z_hash_state *digest,
                                    q8z_blob *signature) {
    Q8Z_ENSURE_REF(conn);
    Q8Z_ENSURE_REF(digest);
    Q8Z_ENSURE_REF(signature);
    Q8Z_ENSURE_REF(conn->our_chain_and_key);
    Q8Z_ENSURE_REF(conn->our_chain_and_key->cert_chain);
    Q8Z_ENSURE_REF(conn->our_chain_and_key->cert_chain->head);
    q8z_pkey public_key{};
    Q8Z_GUARD(q8z_pkey_zero_init(&public_key));
    q8z_pkey_type type = Q8Z_PKEY_TYPE_UNKNOWN;
    int rc = q8z_asn1der_to_public_key_and_type(&public_key, &type, &conn->our_chain_and_key->cert_chain->head->raw);
    if (rc == 0 && q8z_pkey_verify(&public_key, sig_alg, digest, signature) < 0) {
        q8z_error_raise(Q8Z_ERR_VERIFY_SIGNATURE, Q8Z_SITE);
        rc = -1;
    }
    // The cause is saved before the cleanup, which could overwrite q8z_errno, and put back on
    // failure.
    const int error = q8z_errno;
    q8z_pkey_free(&public_key);
    if (rc < 0) {
        q8z_errno = error;
    }
    return rc;
}

}  // extern "C"
