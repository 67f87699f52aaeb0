// Helpers shared by the RSA, RSA-PSS and ECDSA operation slots (private to q8z/crypto).
#pragma once

#include <cstdint>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "q8z/pkey.h"

namespace q8z::pkey {

// The digest of a hash state (finished by this call) into out (64 bytes); its length in *len.
// A digest longer than 64 bytes fails with Q8Z_ERR_SAFETY.
int take_digest(q8z_hash_state *digest, uint8_t out[Q8Z_MAX_DIGEST_LEN], uint32_t *len);

// A signature blob that can hold the longest signature of the key (q8z_pkey_size); libcrypto
// writes the whole signature into it, so a shorter blob fails with Q8Z_ERR_SIZE_MISMATCH before
// anything is written.
int ensure_signature_room(const q8z_pkey *key, const q8z_blob *signature);

// 0 when key->pkey is a libcrypto key of the given base id; Q8Z_ERR_NULL otherwise.
int check_evp_kind(const q8z_pkey *key, int base_id);

// The key-pair match by a signing round trip: the message hashed twice with hash_alg, signed by
// the private key into a buffer of the private key's signature size, verified with the public
// key (both through the keys' slots). Any failure is the match's failure.
int sign_then_verify(const q8z_pkey *pub, const q8z_pkey *priv, q8z_signature_algorithm sig_alg,
                     q8z_hash_algorithm hash_alg, const uint8_t *message, uint32_t message_len);

// The public key and its type of a certificate libcrypto has parsed already (the key object takes
// a reference to the certificate's key): what q8z_asn1der_to_public_key_and_type gives for the
// certificate's DER, without parsing it again.
int public_key_of_certificate(q8z_pkey *pub_key, q8z_pkey_type *pkey_type_out, X509 *cert);

// Certificates whose DER is followed by more than this many bytes are refused (some encoders pad
// a certificate with a few).
inline constexpr long kMaxCertificateTrailingBytes = 3;

}  // namespace q8z::pkey
