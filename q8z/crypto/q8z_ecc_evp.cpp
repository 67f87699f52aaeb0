// Ephemeral elliptic-curve Diffie-Hellman over libcrypto EVP keys: the named-curve rows, key
// generation, shared secrets, and the TLS 1.2 ServerECDHParams and client point encodings.
#include "q8z/ecc.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "crypto/openssl_ptr.h"
#include "internal/macros.h"
#include "q8z/mem.h"

namespace {

using q8z::evp_pkey_ctx_ptr;
using q8z::evp_pkey_ptr;

// EC domain parameters of a NIST curve in a new key (no key pair yet).
int nist_curve_params(const q8z_ecc_named_curve *curve, evp_pkey_ptr *out) {
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    Q8Z_ENSURE(ctx != nullptr, Q8Z_ERR_NULL);
    Q8Z_ENSURE(EVP_PKEY_paramgen_init(ctx.get()) == 1, Q8Z_ERR_ECDHE_SERIALIZING);
    // The curve can be chosen only after paramgen_init, which tells the context what operation the
    // setting belongs to.
    Q8Z_ENSURE(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), curve->libcrypto_nid) == 1,
               Q8Z_ERR_ECDHE_SERIALIZING);
    EVP_PKEY *params = nullptr;
    Q8Z_ENSURE(EVP_PKEY_paramgen(ctx.get(), &params) == 1 && params != nullptr, Q8Z_ERR_ECDHE_SERIALIZING);
    // From here the caller's smart pointer owns the parameters and drops whatever it held before.
    out->reset(params);
    return 0;
}

// A key object for a peer's public point on the curve: X25519 by type, NIST curves with the
// curve's parameters; the point is then loaded with EVP_PKEY_set1_encoded_public_key.
int peer_key_for_curve(const q8z_ecc_named_curve *curve, evp_pkey_ptr *out) {
    // X25519 has a single fixed set of parameters, so the key type alone defines the curve. Curves
    // other than X25519 are treated as NIST curves and need generated parameters before a point
    // can be loaded.
    if (curve->libcrypto_nid == NID_X25519) {
        evp_pkey_ptr key(EVP_PKEY_new());
        Q8Z_ENSURE(key != nullptr, Q8Z_ERR_BAD_MESSAGE);
        Q8Z_ENSURE(EVP_PKEY_set_type(key.get(), NID_X25519) == 1, Q8Z_ERR_ECDHE_SERIALIZING);
        *out = std::move(key);
        return 0;
    }
    return nist_curve_params(curve, out);
}

// A key pair from a key-generation context (for a curve id, or over a curve's parameters).
int keygen(evp_pkey_ctx_ptr ctx, EVP_PKEY **evp_pkey) {
    // The context is taken by value and freed on return. Callers pass the result of its creation
    // unchecked, so a failed creation is caught here.
    Q8Z_ENSURE(ctx != nullptr, Q8Z_ERR_ECDHE_GEN_KEY);
    Q8Z_ENSURE(EVP_PKEY_keygen_init(ctx.get()) == 1, Q8Z_ERR_ECDHE_GEN_KEY);
    // EVP_PKEY_keygen allocates a key when the target pointer is null, so callers should pass a
    // pointer initialized to null. The new key belongs to the caller.
    Q8Z_ENSURE(EVP_PKEY_keygen(ctx.get(), evp_pkey) == 1, Q8Z_ERR_ECDHE_GEN_KEY);
    Q8Z_ENSURE(*evp_pkey != nullptr, Q8Z_ERR_ECDHE_GEN_KEY);
    return 0;
}

// The key must already know its curve, which is what peer_key_for_curve provides; the encoded
// bytes alone do not name it.
int load_point(EVP_PKEY *key, const uint8_t *point, uint32_t size) {
    Q8Z_ENSURE(EVP_PKEY_set1_encoded_public_key(key, point, size) == 1, Q8Z_ERR_ECDHE_SERIALIZING);
    return 0;
}

}  // namespace

extern "C" {

// In the NIST rows, share_size is the uncompressed point: one form byte and two coordinates. Here
// that is 1 + 2 * 32 = 65.
const q8z_ecc_named_curve q8z_ecc_curve_secp256r1 = {
    .iana_id = Q8Z_ECC_CURVE_SECP256R1_ID,
    .libcrypto_nid = NID_X9_62_prime256v1,
    .name = "secp256r1",
    .share_size = 65,
    .generate_key = q8z_ecc_evp_generate_key_nist_curves,
};

// The coordinates have 48 bytes each, so the share is 1 + 2 * 48 = 97.
const q8z_ecc_named_curve q8z_ecc_curve_secp384r1 = {
    .iana_id = Q8Z_ECC_CURVE_SECP384R1_ID,
    .libcrypto_nid = NID_secp384r1,
    .name = "secp384r1",
    .share_size = 97,
    .generate_key = q8z_ecc_evp_generate_key_nist_curves,
};

// 521 bits need 66 bytes, the top one only partly used, so the share is 1 + 2 * 66 = 133.
const q8z_ecc_named_curve q8z_ecc_curve_secp521r1 = {
    .iana_id = Q8Z_ECC_CURVE_SECP521R1_ID,
    .libcrypto_nid = NID_secp521r1,
    .name = "secp521r1",
    .share_size = 133,
    .generate_key = q8z_ecc_evp_generate_key_nist_curves,
};

// An X25519 share is a single 32-byte coordinate without a form byte. It has its own generator
// because its keys are a separate EVP type, not EVP_PKEY_EC.
const q8z_ecc_named_curve q8z_ecc_curve_x25519 = {
    .iana_id = Q8Z_ECC_CURVE_X25519_ID,
    .libcrypto_nid = NID_X25519,
    .name = "x25519",
    .share_size = 32,
    .generate_key = q8z_ecc_evp_generate_key_x25519,
};

// The order is the preference order of q8z_ecc_evp_find_supported_curve: a peer offering both
// x25519 and secp256r1 gets secp256r1. A curve missing from this list cannot be negotiated, even
// if it has a row above.
const q8z_ecc_named_curve *const q8z_all_supported_curves_list[] = {
    &q8z_ecc_curve_secp256r1,
    &q8z_ecc_curve_secp384r1,
    &q8z_ecc_curve_x25519,
    &q8z_ecc_curve_secp521r1,
};

const size_t q8z_all_supported_curves_list_len =
    sizeof(q8z_all_supported_curves_list) / sizeof(q8z_all_supported_curves_list[0]);

bool q8z_is_evp_apis_supported(void) { return true; }

int q8z_ecc_evp_generate_key_x25519(const q8z_ecc_named_curve *named_curve, EVP_PKEY **evp_pkey) {
    Q8Z_ENSURE_REF(named_curve);
    Q8Z_ENSURE_REF(evp_pkey);
    // For X25519 the libcrypto id is also the key type, so the context needs no further curve
    // setting.
    return keygen(evp_pkey_ctx_ptr(EVP_PKEY_CTX_new_id(named_curve->libcrypto_nid, nullptr)), evp_pkey);
}

int q8z_ecc_evp_generate_key_nist_curves(const q8z_ecc_named_curve *named_curve, EVP_PKEY **evp_pkey) {
    Q8Z_ENSURE_REF(named_curve);
    Q8Z_ENSURE_REF(evp_pkey);
    // The key pair straight from the curve's name: no parameter object is made first.
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    Q8Z_ENSURE(ctx != nullptr, Q8Z_ERR_ECDHE_GEN_KEY);
    Q8Z_ENSURE(EVP_PKEY_keygen_init(ctx.get()) == 1, Q8Z_ERR_ECDHE_GEN_KEY);
    // Has to come between keygen_init and keygen: the setting applies to an initialized operation,
    // and without it an EC key has no curve to be generated on.
    Q8Z_ENSURE(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), named_curve->libcrypto_nid) == 1,
               Q8Z_ERR_ECDHE_GEN_KEY);
    Q8Z_ENSURE(EVP_PKEY_keygen(ctx.get(), evp_pkey) == 1 && *evp_pkey != nullptr, Q8Z_ERR_ECDHE_GEN_KEY);
    return 0;
}

// The curve's row picks the generator, so callers need not tell X25519 from the NIST curves.
int q8z_ecc_evp_generate_own_key(const q8z_ecc_named_curve *named_curve, EVP_PKEY **evp_pkey) {
    Q8Z_ENSURE_REF(named_curve);
    Q8Z_ENSURE(named_curve->generate_key != nullptr, Q8Z_ERR_ECDHE_GEN_KEY);
    return named_curve->generate_key(named_curve, evp_pkey);
}

// Puts a new key pair into the params, which own it until q8z_ecc_evp_params_free. The curve must
// have been negotiated first.
int q8z_ecc_evp_generate_ephemeral_key(q8z_ecc_evp_params *ecc_evp_params) {
    Q8Z_ENSURE_REF(ecc_evp_params);
    Q8Z_ENSURE_REF(ecc_evp_params->negotiated_curve);
    // An existing key is refused, not replaced. Overwriting the pointer would leak it, and passing
    // it on could have keygen work on the old object.
    Q8Z_ENSURE(ecc_evp_params->evp_pkey == nullptr, Q8Z_ERR_ECDHE_GEN_KEY);
    const int rc = q8z_ecc_evp_generate_own_key(ecc_evp_params->negotiated_curve, &ecc_evp_params->evp_pkey);
    Q8Z_ENSURE(rc == 0 && ecc_evp_params->evp_pkey != nullptr, Q8Z_ERR_ECDHE_GEN_KEY);
    return 0;
}

// Combines the own private key with the peer's public one. On success shared_secret holds a new
// allocation for the caller to free; if the derivation itself fails, the buffer is released here.
int q8z_ecc_evp_compute_shared_secret(EVP_PKEY *own_key, EVP_PKEY *peer_public, uint16_t iana_id,
                                      q8z_blob *shared_secret) {
    Q8Z_ENSURE_REF(own_key);
    Q8Z_ENSURE_REF(peer_public);
    Q8Z_ENSURE_REF(shared_secret);
    if (iana_id != Q8Z_ECC_CURVE_X25519_ID && iana_id != Q8Z_ECC_CURVE_X448_ID) {
        // Curves other than X25519 and X448 need an EC peer key, so a key of another type is
        // reported as an unsupported curve before a context is created.
        Q8Z_ENSURE(EVP_PKEY_get_base_id(peer_public) == EVP_PKEY_EC, Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    }
    evp_pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(own_key, nullptr));
    Q8Z_ENSURE(ctx != nullptr, Q8Z_ERR_ECDHE_SHARED_SECRET);
    Q8Z_ENSURE(EVP_PKEY_derive_init(ctx.get()) == 1, Q8Z_ERR_ECDHE_SHARED_SECRET);
    // The peer's key passes libcrypto's full public-key check here (validation on): a NIST
    // point on the curve, in range and of the group's order. One check, not a second one first.
    Q8Z_ENSURE(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_public, 1) == 1, Q8Z_ERR_ECDHE_SHARED_SECRET);
    size_t len = 0;
    // With a null buffer this call only reports the size needed, such as 32 bytes for secp256r1 or
    // 66 for secp521r1.
    Q8Z_ENSURE(EVP_PKEY_derive(ctx.get(), nullptr, &len) == 1, Q8Z_ERR_ECDHE_SHARED_SECRET);
    // q8z_alloc takes a 32-bit size, so the bound must hold before the cast.
    Q8Z_ENSURE(len > 0 && len <= UINT32_MAX, Q8Z_ERR_ECDHE_SHARED_SECRET);
    Q8Z_GUARD(q8z_alloc(shared_secret, static_cast<uint32_t>(len)));
    if (EVP_PKEY_derive(ctx.get(), shared_secret->data, &len) != 1) {
        q8z_free(shared_secret);
        Q8Z_BAIL(Q8Z_ERR_ECDHE_SHARED_SECRET);
    }
    // The second call sets len to the bytes really written. Unlike the finite-field secret, an
    // ECDH secret keeps its leading zero bytes and has a fixed length per curve.
    shared_secret->size = static_cast<uint32_t>(len);
    return 0;
}

int q8z_ecc_evp_compute_shared_secret_from_params(q8z_ecc_evp_params *private_ecc_evp_params,
                                                  q8z_ecc_evp_params *public_ecc_evp_params, q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(private_ecc_evp_params);
    Q8Z_ENSURE_REF(public_ecc_evp_params);
    Q8Z_ENSURE_REF(private_ecc_evp_params->negotiated_curve);
    Q8Z_ENSURE_REF(private_ecc_evp_params->evp_pkey);
    Q8Z_ENSURE_REF(public_ecc_evp_params->negotiated_curve);
    Q8Z_ENSURE_REF(public_ecc_evp_params->evp_pkey);
    // Compared by id, not by row pointer. Private and public halves from different curves cannot
    // be combined.
    Q8Z_ENSURE(private_ecc_evp_params->negotiated_curve->iana_id == public_ecc_evp_params->negotiated_curve->iana_id,
               Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    return q8z_ecc_evp_compute_shared_secret(private_ecc_evp_params->evp_pkey, public_ecc_evp_params->evp_pkey,
                                             private_ecc_evp_params->negotiated_curve->iana_id, shared_key);
}

// Here the evp_pkey in the params is the server's public key, loaded by q8z_ecc_evp_parse_params.
// The client's point is written to Yc_out and the secret is left in shared_key, which the caller
// frees.
int q8z_ecc_evp_compute_shared_secret_as_client(q8z_ecc_evp_params *ecc_evp_params, q8z_stuffer *Yc_out,
                                                q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(ecc_evp_params);
    const q8z_ecc_named_curve *curve = ecc_evp_params->negotiated_curve;
    Q8Z_ENSURE_REF(curve);
    // The client's key serves this one exchange and is not kept.
    q8z_ecc_evp_params client{curve, nullptr};
    // The smart pointer owns the key, while the client struct only borrows it so that
    // q8z_ecc_evp_write_params_point can be used. Calling q8z_ecc_evp_params_free on that struct
    // would free it twice.
    evp_pkey_ptr client_key;
    const int gen = q8z_ecc_evp_generate_own_key(curve, &client.evp_pkey);
    // Ownership is taken before the result is checked, so a key left behind by a failed generation
    // is freed too.
    client_key.reset(client.evp_pkey);
    Q8Z_ENSURE(gen == 0 && client_key != nullptr, Q8Z_ERR_ECDHE_GEN_KEY);
    Q8Z_ENSURE(q8z_ecc_evp_compute_shared_secret(client_key.get(), ecc_evp_params->evp_pkey, curve->iana_id,
                                                 shared_key) == 0,
               Q8Z_ERR_ECDHE_SHARED_SECRET);
    // One length byte, then the point: for secp256r1 that is 1 + 65 = 66 bytes.
    if (q8z_stuffer_write_uint8(Yc_out, curve->share_size) != 0 ||
        q8z_ecc_evp_write_params_point(&client, Yc_out) != 0) {
        // The secret is of no use without the point the server needs.
        q8z_free(shared_key);
        Q8Z_BAIL(Q8Z_ERR_ECDHE_SERIALIZING);
    }
    return 0;
}

// Here the evp_pkey in the params is the server's own key pair, and the client's point is read
// from Yc_in as one length byte and that many bytes.
int q8z_ecc_evp_compute_shared_secret_as_server(q8z_ecc_evp_params *ecc_evp_params, q8z_stuffer *Yc_in,
                                                q8z_blob *shared_key) {
    Q8Z_ENSURE_REF(ecc_evp_params);
    const q8z_ecc_named_curve *curve = ecc_evp_params->negotiated_curve;
    Q8Z_ENSURE_REF(curve);
    Q8Z_ENSURE_REF(ecc_evp_params->evp_pkey);
    Q8Z_ENSURE_REF(Yc_in);
    uint8_t point_len = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(Yc_in, &point_len));
    q8z_blob point{};
    // The point is a view into Yc_in, not a copy, so the stuffer must stay unchanged until
    // load_point has read it.
    Q8Z_GUARD(q8z_ecc_evp_read_params_point(Yc_in, point_len, &point));
    // The length is not compared with share_size: any encoding libcrypto accepts for the curve.
    evp_pkey_ptr peer;
    Q8Z_GUARD(peer_key_for_curve(curve, &peer));
    Q8Z_GUARD(load_point(peer.get(), point.data, point.size));
    return q8z_ecc_evp_compute_shared_secret(ecc_evp_params->evp_pkey, peer.get(), curve->iana_id, shared_key);
}

// Writes the bare point without a length. Callers put share_size in front of it themselves, which
// is why the encoding must have exactly that size.
int q8z_ecc_evp_write_params_point(q8z_ecc_evp_params *ecc_evp_params, q8z_stuffer *out) {
    Q8Z_ENSURE_REF(ecc_evp_params);
    Q8Z_ENSURE_REF(ecc_evp_params->negotiated_curve);
    Q8Z_ENSURE_REF(ecc_evp_params->evp_pkey);
    Q8Z_ENSURE_REF(out);
    unsigned char *encoded = nullptr;
    const size_t size = EVP_PKEY_get1_encoded_public_key(ecc_evp_params->evp_pkey, &encoded);
    // Also covers a failed encoding, where the size is 0, and an encoding in another form: a
    // compressed secp256r1 point has 33 bytes, not 65. OPENSSL_free accepts the null pointer of
    // the failed case.
    if (size != ecc_evp_params->negotiated_curve->share_size) {
        OPENSSL_free(encoded);
        Q8Z_BAIL(Q8Z_ERR_ECDHE_SERIALIZING);
    }
    // The result is kept so that the encoding, which libcrypto allocated, is freed whether or not
    // the write worked.
    const int rc = q8z_stuffer_write_bytes(out, encoded, static_cast<uint32_t>(size));
    OPENSSL_free(encoded);
    return rc;
}

// Writes the curve type, the curve id, the point length and the point. On success it returns the
// number of bytes written, not 0, so callers must not treat a non-zero result as failure.
int q8z_ecc_evp_write_params(q8z_ecc_evp_params *ecc_evp_params, q8z_stuffer *out, q8z_blob *written) {
    Q8Z_ENSURE_REF(ecc_evp_params);
    Q8Z_ENSURE_REF(ecc_evp_params->negotiated_curve);
    Q8Z_ENSURE_REF(ecc_evp_params->evp_pkey);
    Q8Z_ENSURE_REF(out);
    Q8Z_ENSURE_REF(written);
    const q8z_ecc_named_curve *curve = ecc_evp_params->negotiated_curve;
    const uint32_t start = out->write_cursor;
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, Q8Z_ECC_CURVE_TYPE_NAMED_CURVE));
    Q8Z_GUARD(q8z_stuffer_write_uint16(out, curve->iana_id));
    Q8Z_GUARD(q8z_stuffer_write_uint8(out, curve->share_size));
    Q8Z_GUARD(q8z_ecc_evp_write_params_point(ecc_evp_params, out));
    // The view is taken once the bytes are written: a growable stuffer may have moved them.
    const uint32_t size = curve->share_size + 4u;
    Q8Z_GUARD(q8z_blob_init(written, out->blob.data + start, size));
    return static_cast<int>(size);
}

// Gives a view of the next point_size bytes and moves the read cursor past them. Nothing is
// copied, and whether the bytes form a point is left to load_point.
int q8z_ecc_evp_read_params_point(q8z_stuffer *in, int point_size, q8z_blob *point_blob) {
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(point_blob);
    Q8Z_ENSURE(point_size >= 0, Q8Z_ERR_SAFETY);
    uint8_t *data = nullptr;
    // A size of 0 reads nothing and gives an empty blob with a null pointer, which
    // q8z_ecc_evp_parse_params_point refuses later.
    if (point_size > 0) {
        data = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, static_cast<uint32_t>(point_size)));
        Q8Z_ENSURE(data != nullptr, Q8Z_ERR_NULL);
    }
    Q8Z_GUARD(q8z_blob_init(point_blob, data, static_cast<uint32_t>(point_size)));
    return 0;
}

// Only splits the message into views of the stuffer; curve and point are not interpreted until
// q8z_ecc_evp_parse_params. The views hold only as long as the stuffer's memory stays in place.
int q8z_ecc_evp_read_params(q8z_stuffer *in, q8z_blob *data_to_verify, q8z_ecdhe_raw_server_params *raw) {
    Q8Z_ENSURE_REF(in);
    Q8Z_ENSURE_REF(data_to_verify);
    Q8Z_ENSURE_REF(raw);
    // Taken before the first read moves the cursor, because data_to_verify has to begin at the
    // curve type byte.
    uint8_t *const start = in->blob.data + in->read_cursor;
    uint8_t curve_type = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &curve_type));
    Q8Z_ENSURE(curve_type == Q8Z_ECC_CURVE_TYPE_NAMED_CURVE, Q8Z_ERR_BAD_MESSAGE);
    uint8_t *curve = static_cast<uint8_t *>(q8z_stuffer_raw_read(in, 2));
    Q8Z_ENSURE(curve != nullptr, Q8Z_ERR_NULL);
    Q8Z_GUARD(q8z_blob_init(&raw->curve_blob, curve, 2));
    uint8_t point_len = 0;
    Q8Z_GUARD(q8z_stuffer_read_uint8(in, &point_len));
    Q8Z_GUARD(q8z_ecc_evp_read_params_point(in, point_len, &raw->point_blob));
    // Spans the complete parameters, header included: an x25519 message with a 32-byte point gives
    // 36 bytes.
    Q8Z_GUARD(q8z_blob_init(data_to_verify, start, point_len + 4u));
    return 0;
}

// The blob is a list of two-byte ids. On success the chosen row is stored in the params; if
// nothing matches, the curve set before stays in place.
int q8z_ecc_evp_find_supported_curve(q8z_blob *iana_ids, q8z_ecc_evp_params *ecc_evp_params) {
    Q8Z_ENSURE_REF(ecc_evp_params);
    Q8Z_GUARD(q8z_blob_validate(iana_ids));
    // Rounds down, so an odd last byte is ignored: 5 bytes hold 2 ids.
    const uint32_t count = iana_ids->size / 2;
    // The library's order decides, not the order of the offered ids.
    for (size_t i = 0; i < q8z_all_supported_curves_list_len; ++i) {
        const q8z_ecc_named_curve *curve = q8z_all_supported_curves_list[i];
        for (uint32_t j = 0; j < count; ++j) {
            // The ids are in network byte order: the bytes 0x00 0x17 give 0x0017, which is 23.
            const uint16_t id = static_cast<uint16_t>(iana_ids->data[2 * j] << 8 | iana_ids->data[2 * j + 1]);
            if (id == curve->iana_id) {
                ecc_evp_params->negotiated_curve = curve;
                return 0;
            }
        }
    }
    Q8Z_BAIL(Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
}

// Turns the raw point into the peer's key. The negotiated curve must already be set, because it
// decides both the expected size and the kind of key object.
int q8z_ecc_evp_parse_params_point(q8z_ecdhe_raw_server_params *raw, q8z_ecc_evp_params *ecc_evp_params) {
    Q8Z_ENSURE_REF(raw);
    Q8Z_ENSURE_REF(raw->point_blob.data);
    Q8Z_ENSURE_REF(ecc_evp_params);
    const q8z_ecc_named_curve *curve = ecc_evp_params->negotiated_curve;
    Q8Z_ENSURE_REF(curve);
    // Stricter than the server's reading of a client point: only the exact share_size is taken, so
    // a compressed NIST point is refused here.
    Q8Z_ENSURE(raw->point_blob.size == curve->share_size, Q8Z_ERR_ECDHE_SERIALIZING);
    evp_pkey_ptr peer;
    Q8Z_GUARD(peer_key_for_curve(curve, &peer));
    // libcrypto refuses a NIST point that is not on the curve here.
    Q8Z_GUARD(load_point(peer.get(), raw->point_blob.data, raw->point_blob.size));
    // The old key is freed only once the new one is complete, so a bad point leaves the params
    // with the key they had.
    EVP_PKEY_free(ecc_evp_params->evp_pkey);
    ecc_evp_params->evp_pkey = peer.release();
    return 0;
}

int q8z_ecc_evp_parse_params(q8z_ecdhe_raw_server_params *raw, q8z_ecc_evp_params *ecc_evp_params) {
    Q8Z_ENSURE_REF(raw);
    // curve_blob holds the one id the server chose, so the search is simply a test of whether that
    // curve is supported. It must come first, since the point cannot be read without a curve.
    Q8Z_ENSURE(q8z_ecc_evp_find_supported_curve(&raw->curve_blob, ecc_evp_params) == 0,
               Q8Z_ERR_ECDHE_UNSUPPORTED_CURVE);
    return q8z_ecc_evp_parse_params_point(raw, ecc_evp_params);
}

int q8z_ecc_evp_params_free(q8z_ecc_evp_params *ecc_evp_params) {
    Q8Z_ENSURE_REF(ecc_evp_params);
    EVP_PKEY_free(ecc_evp_params->evp_pkey);
    // Null again, so q8z_ecc_evp_generate_ephemeral_key accepts the params once more. The
    // negotiated curve is kept; it points to a constant row and needs no release.
    ecc_evp_params->evp_pkey = nullptr;
    return 0;
}

}  // extern "C"
