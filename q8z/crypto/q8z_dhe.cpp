// Finite-field Diffie-Hellman of the TLS 1.2 DHE key exchange over libcrypto's DH.
//
// OpenSSL 3 deprecates the DH_ functions; this file is the only place in q8z that calls them.
// They give exactly what the exchange needs: PKCS#3 parameters, DH_check's complete group test,
// and DH_compute_key's secret without leading zero bytes (as TLS 1.2 DHE sends it to the PRF).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "q8z/dhe.h"

#include <openssl/bn.h>
#include <openssl/dh.h>

#include "crypto/openssl_ptr.h"
#include "internal/macros.h"
#include "q8z/mem.h"

namespace {

struct dh_deleter {
    void operator()(DH *dh) const { DH_free(dh); }
};
using dh_ptr = std::unique_ptr<DH, dh_deleter>;

// Returns a pointer borrowed from the DH, so it dies with the DH and must not be freed. It is null
// when the DH holds only p and g.
const BIGNUM *public_value(const DH *dh) {
    const BIGNUM *pub = nullptr;
    DH_get0_key(dh, &pub, nullptr);
    return pub;
}

// A number as u16 length and minimal big-endian bytes. A number that cannot be reserved fails
// with reserve_error, one whose byte count comes out other than expected with count_error.
int write_number(q8z_stuffer *out, const BIGNUM *n, int reserve_error, int count_error) {
    // BN_num_bytes counts significant bytes, so no leading zeros are sent: a 2048-bit prime goes
    // out as length 0x0100 and 256 bytes, a generator of 2 as length 0x0001 and one byte.
    const int len = BN_num_bytes(n);
    Q8Z_ENSURE(len >= 0 && len <= UINT16_MAX, count_error);
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, static_cast<uint16_t>(len)));
    // The space is reserved first and BN_bn2bin writes straight into it, so no temporary copy of
    // the number is needed.
    auto *bytes = static_cast<uint8_t *>(q8z_stuffer_raw_write(out, static_cast<uint32_t>(len)));
    Q8Z_ENSURE(bytes != nullptr, reserve_error);
    Q8Z_ENSURE(BN_bn2bin(n, bytes) == len, count_error);
    return 0;
}

}  // namespace

extern "C" {

// The number still belongs to the DH: callers must not free it or use it after q8z_dh_params_free
// or a reload of the parameters.
const BIGNUM *q8z_get_p_dh_param(q8z_dh_params *dh_params) {
    if (dh_params == nullptr || dh_params->dh == nullptr) return nullptr;
    return DH_get0_p(dh_params->dh);
}

const BIGNUM *q8z_get_g_dh_param(q8z_dh_params *dh_params) {
    if (dh_params == nullptr || dh_params->dh == nullptr) return nullptr;
    return DH_get0_g(dh_params->dh);
}

// Null also when a DH is present but has no public key yet, as after q8z_dh_params_copy.
const BIGNUM *q8z_get_Ys_dh_param(q8z_dh_params *dh_params) {
    if (dh_params == nullptr || dh_params->dh == nullptr) return nullptr;
    return public_value(dh_params->dh);
}

// The cheap test: p and g are present and non-zero, and the prime is long enough. It says nothing
// about p being prime; q8z_dh_params_check does that.
int q8z_check_p_g_dh_params(q8z_dh_params *dh_params) {
    Q8Z_ENSURE_REF(dh_params);
    Q8Z_ENSURE_REF(dh_params->dh);
    const BIGNUM *g = DH_get0_g(dh_params->dh);
    const BIGNUM *p = DH_get0_p(dh_params->dh);
    Q8Z_ENSURE_REF(g);
    Q8Z_ENSURE_REF(p);
    // DH_size is the length of p rounded up to whole bytes, so the limit works in bytes, not bits:
    // a 2041-bit prime counts as 256 bytes just as a 2048-bit one does.
    Q8Z_ENSURE(DH_size(dh_params->dh) >= Q8Z_MIN_DH_PRIME_SIZE_BYTES, Q8Z_ERR_DH_PARAMS_CREATE);
    Q8Z_ENSURE(!BN_is_zero(g), Q8Z_ERR_DH_PARAMS_CREATE);
    Q8Z_ENSURE(!BN_is_zero(p), Q8Z_ERR_DH_PARAMS_CREATE);
    return 0;
}

// Tests only that a public key is there and is not zero; its range relative to p is not examined
// here.
int q8z_check_pub_key_dh_params(q8z_dh_params *dh_params) {
    Q8Z_ENSURE_REF(dh_params);
    Q8Z_ENSURE_REF(dh_params->dh);
    const BIGNUM *pub = public_value(dh_params->dh);
    Q8Z_ENSURE_REF(pub);
    Q8Z_ENSURE(!BN_is_zero(pub), Q8Z_ERR_DH_PARAMS_CREATE);
    return 0;
}

int q8z_check_all_dh_params(q8z_dh_params *dh_params) {
    Q8Z_GUARD(q8z_check_p_g_dh_params(dh_params));
    Q8Z_GUARD(q8z_check_pub_key_dh_params(dh_params));
    return 0;
}

int q8z_dh_params_check(q8z_dh_params *dh_params) {
    Q8Z_ENSURE_REF(dh_params);
    Q8Z_ENSURE_REF(dh_params->dh);
    int codes = 0;
    // The return value only tells whether the test could run; what it found is in the bits of
    // codes. Both must be looked at, and a single set bit rejects the group.
    Q8Z_ENSURE(DH_check(dh_params->dh, &codes) == 1 && codes == 0, Q8Z_ERR_DH_PARAMETER_CHECK);
    return 0;
}

// Replaces the group in dh_params with one parsed from DER. If a check on the parsed group fails,
// the DH stays in dh_params and the caller still has to release it with q8z_dh_params_free.
int q8z_pkcs3_to_dh_params(q8z_dh_params *dh_params, q8z_blob *pkcs3) {
    Q8Z_ENSURE_REF(dh_params);
    Q8Z_GUARD(q8z_blob_validate(pkcs3));
    Q8Z_ENSURE(pkcs3->size <= INT32_MAX, Q8Z_ERR_INVALID_PKCS3);
    // The old group is given up before parsing, so a failed load does not bring it back. The
    // pointer is overwritten right below, with null if the parse fails.
    DH_free(dh_params->dh);
    // The parser advances its own cursor; the blob stays as it is.
    const unsigned char *cursor = pkcs3->data;
    dh_params->dh = d2i_DHparams(nullptr, &cursor, static_cast<long>(pkcs3->size));
    // Also catches a failed parse, because a null dh is refused here.
    Q8Z_GUARD(q8z_check_p_g_dh_params(dh_params));
    // The DER structure must fill the blob exactly: if the parser stops at byte 268 of a 270-byte
    // blob, the two left over make the load fail.
    if (cursor - pkcs3->data != static_cast<long>(pkcs3->size)) {
        DH_free(dh_params->dh);
        dh_params->dh = nullptr;
        Q8Z_BAIL(Q8Z_ERR_INVALID_PKCS3);
    }
    // Last because it is by far the slowest step, with primality tests on numbers of the prime's
    // size.
    Q8Z_GUARD(q8z_dh_params_check(dh_params));
    return 0;
}

// Expects an existing DH and blobs already validated by the caller, as q8z_dh_p_g_Ys_to_dh_params
// does; the blob pointers are not tested here.
int q8z_set_p_g_Ys_dh_params(q8z_dh_params *dh_params, q8z_blob *p, q8z_blob *g, q8z_blob *Ys) {
    Q8Z_ENSURE_REF(dh_params);
    Q8Z_ENSURE_REF(dh_params->dh);
    Q8Z_ENSURE(p->size <= INT32_MAX && g->size <= INT32_MAX && Ys->size <= INT32_MAX, Q8Z_ERR_INTEGER_OVERFLOW);
    // The bytes are read as unsigned big-endian. An empty blob becomes the number zero, which
    // q8z_check_all_dh_params refuses afterwards.
    q8z::bignum_ptr bn_p(BN_bin2bn(p->data, static_cast<int>(p->size), nullptr));
    q8z::bignum_ptr bn_g(BN_bin2bn(g->data, static_cast<int>(g->size), nullptr));
    q8z::bignum_ptr bn_Ys(BN_bin2bn(Ys->data, static_cast<int>(Ys->size), nullptr));
    Q8Z_ENSURE(bn_p != nullptr && bn_g != nullptr && bn_Ys != nullptr, Q8Z_ERR_DH_PARAMS_CREATE);
    // Ownership moves only on success, so the smart pointers let go after the call and still free
    // the numbers if it fails. The null is the optional subgroup order q.
    Q8Z_ENSURE(DH_set0_pqg(dh_params->dh, bn_p.get(), nullptr, bn_g.get()) == 1, Q8Z_ERR_DH_PARAMS_CREATE);
    // The DH owns p and g now.
    bn_p.release();
    bn_g.release();
    // Only the public half is set, since the server's private key is not known on this side.
    Q8Z_ENSURE(DH_set0_key(dh_params->dh, bn_Ys.get(), nullptr) == 1, Q8Z_ERR_DH_PARAMS_CREATE);
    bn_Ys.release();
    return 0;
}

int q8z_dh_p_g_Ys_to_dh_params(q8z_dh_params *server_dh_params, q8z_blob *p, q8z_blob *g, q8z_blob *Ys) {
    Q8Z_ENSURE_REF(server_dh_params);
    Q8Z_GUARD(q8z_blob_validate(p));
    Q8Z_GUARD(q8z_blob_validate(g));
    Q8Z_GUARD(q8z_blob_validate(Ys));
    DH_free(server_dh_params->dh);
    // A fresh DH, so nothing of an earlier group or key can mix with the received numbers.
    server_dh_params->dh = DH_new();
    Q8Z_ENSURE(server_dh_params->dh != nullptr, Q8Z_ERR_DH_PARAMS_CREATE);
    Q8Z_GUARD(q8z_set_p_g_Ys_dh_params(server_dh_params, p, g, Ys));
    // Only the cheap checks run at this point; the complete group test waits until
    // q8z_dh_compute_shared_secret_as_client.
    Q8Z_GUARD(q8z_check_all_dh_params(server_dh_params));
    return 0;
}

// Writes p, g and Ys in that order, each with its own length. With a 256-byte p, a one-byte g and
// a 256-byte Ys that makes 258 + 3 + 258 = 519 bytes. The output blob is a view into the stuffer
// and owns nothing.
int q8z_dh_params_to_p_g_Ys(q8z_dh_params *server_dh_params, q8z_stuffer *out, q8z_blob *output) {
    Q8Z_GUARD(q8z_check_all_dh_params(server_dh_params));
    Q8Z_GUARD(q8z_stuffer_validate(out));
    Q8Z_ENSURE_REF(output);
    const uint32_t start = out->write_cursor;
    const DH *dh = server_dh_params->dh;
    Q8Z_GUARD(write_number(out, DH_get0_p(dh), Q8Z_ERR_NULL, Q8Z_ERR_DH_SERIALIZING));
    Q8Z_GUARD(write_number(out, DH_get0_g(dh), Q8Z_ERR_NULL, Q8Z_ERR_DH_SERIALIZING));
    Q8Z_GUARD(write_number(out, public_value(dh), Q8Z_ERR_NULL, Q8Z_ERR_DH_SERIALIZING));
    // The view is taken once the bytes are written: a growable stuffer may have moved them.
    Q8Z_GUARD(q8z_blob_init(output, out->blob.data + start, out->write_cursor - start));
    return 0;
}

// DHparams_dup copies the group without keys, so the copy is ready for a key pair of its own. The
// two arguments must not hold the same DH, because the old one in the target is freed before the
// source is duplicated.
int q8z_dh_params_copy(q8z_dh_params *from, q8z_dh_params *to) {
    Q8Z_GUARD(q8z_check_p_g_dh_params(from));
    Q8Z_ENSURE_REF(to);
    DH_free(to->dh);
    to->dh = DHparams_dup(from->dh);
    Q8Z_ENSURE(to->dh != nullptr, Q8Z_ERR_DH_COPYING_PARAMETERS);
    return 0;
}

// Stores the new key pair inside the DH itself; the public half is then read back with
// public_value.
int q8z_dh_generate_ephemeral_key(q8z_dh_params *dh_params) {
    Q8Z_GUARD(q8z_check_p_g_dh_params(dh_params));
    Q8Z_ENSURE(DH_generate_key(dh_params->dh) == 1, Q8Z_ERR_DH_GENERATING_PARAMETERS);
    return 0;
}

int q8z_dh_params_free(q8z_dh_params *dh_params) {
    Q8Z_ENSURE_REF(dh_params);
    DH_free(dh_params->dh);
    // Cleared so that a second call, or a later load that frees first, does not free the same DH
    // twice.
    dh_params->dh = nullptr;
    return 0;
}

int q8z_dh_compute_shared_secret_as_client(q8z_dh_params *server_dh_params, q8z_stuffer *Yc_out,
                                           q8z_blob *shared_key) {
    // The complete group test, on every group a server sends.
    Q8Z_GUARD(q8z_dh_params_check(server_dh_params));
    Q8Z_GUARD(q8z_check_all_dh_params(server_dh_params));
    Q8Z_ENSURE_REF(Yc_out);
    Q8Z_ENSURE_REF(shared_key);

    q8z_dh_params client{};
    // The client's key pair goes into a copy of the group: generating it in server_dh_params would
    // replace the server's public key, which is still needed for the secret.
    Q8Z_GUARD(q8z_dh_params_copy(server_dh_params, &client));
    // The struct has no destructor, so this owner frees the client's DH, private key included, on
    // each return below.
    dh_ptr client_owner(client.dh);
    Q8Z_GUARD(q8z_dh_generate_ephemeral_key(&client));
    const BIGNUM *Yc = public_value(client.dh);
    Q8Z_ENSURE_REF(Yc);

    // DH_compute_key may write as many bytes as the prime has, so the buffer takes that full size
    // and is cut down afterwards.
    Q8Z_GUARD(q8z_alloc(shared_key, static_cast<uint32_t>(DH_size(server_dh_params->dh))));
    if (write_number(Yc_out, Yc, Q8Z_ERR_DH_WRITING_PUBLIC_KEY, Q8Z_ERR_DH_COPYING_PUBLIC_KEY) != 0) {
        q8z_free(shared_key);
        return -1;
    }
    const int len = DH_compute_key(shared_key->data, public_value(server_dh_params->dh), client.dh);
    if (len < 0) {
        q8z_free(shared_key);
        Q8Z_BAIL(Q8Z_ERR_DH_SHARED_SECRET);
    }
    // Leading zero bytes are dropped, so the secret may be shorter than the prime.
    shared_key->size = static_cast<uint32_t>(len);
    return 0;
}

int q8z_dh_compute_shared_secret_as_server(q8z_dh_params *server_dh_params, q8z_stuffer *Yc_in,
                                           q8z_blob *shared_key) {
    // The server's private key must already be in the DH, from q8z_dh_generate_ephemeral_key. The
    // complete group test is not repeated on this side.
    Q8Z_GUARD(q8z_check_all_dh_params(server_dh_params));
    Q8Z_ENSURE_REF(Yc_in);
    Q8Z_ENSURE_REF(shared_key);
    uint16_t Yc_length = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint16(Yc_in, &Yc_length));
    const auto *Yc_bytes = static_cast<const uint8_t *>(q8z_stuffer_raw_read(Yc_in, Yc_length));
    // A null pointer is an error only if bytes were asked for; a zero-length Yc passes this line
    // and becomes the number zero.
    Q8Z_ENSURE(Yc_bytes != nullptr || Yc_length == 0, Q8Z_ERR_NULL);
    q8z::bignum_ptr Yc(BN_bin2bn(Yc_bytes, Yc_length, nullptr));
    Q8Z_ENSURE(Yc != nullptr, Q8Z_ERR_NULL);

    Q8Z_GUARD(q8z_alloc(shared_key, static_cast<uint32_t>(DH_size(server_dh_params->dh))));
    const int len = DH_compute_key(shared_key->data, Yc.get(), server_dh_params->dh);
    // The buffer is released on failure, so the caller never receives a secret together with an
    // error.
    if (len <= 0) {
        q8z_free(shared_key);
        Q8Z_BAIL(Q8Z_ERR_DH_SHARED_SECRET);
    }
    // As on the client side: if the top byte of a 256-byte result is zero, the size becomes 255,
    // and both ends feed the same bytes to the PRF.
    shared_key->size = static_cast<uint32_t>(len);
    return 0;
}

}  // extern "C"
