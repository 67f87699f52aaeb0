// Host helpers that only the tools (selfcheck, qtbench) carry, in library openssl_util_tools: the
// tools' password preparation and the tables between the client API's numbering and OpenSSL's or
// PKCS #11's. The management shell has helpers of the same names with other meanings, so this
// library never goes into the shell's link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvtools/openssl_util.h"

constexpr uint32_t kErrInvalidStringOp = 0x44400084u;
constexpr uint32_t kKeyTypeAny = 0xFFFFFFFFu;
constexpr uint32_t kNoMechanism = 0xFFFFFFFFu;

// The password unchanged (this build does not encrypt), NUL-terminated in enc_pswd (256 bytes).
// 0 or kErrArgumentsBad.
uint32_t encrypt_pswd(uint32_t session_handle, const char* pswd, uint32_t pswd_len, uint8_t* enc_pswd,
                      uint32_t* enc_pswd_len);

// The OpenSSL NID of a curve of this module (1..16), or 0 after "Invalid EC Curve ID %d".
int get_openssl_curve_id(int id);
// HSM key type of an OpenSSL key type: RSA 0, DSA 1, EC 3, anything else kKeyTypeAny.
uint32_t get_key_type(int evp_pkey_type);
// Mechanism numbers by index, kNoMechanism for an index without one.
uint32_t get_wrap_mechanism(uint32_t index);
uint32_t get_sign_mechanism(uint32_t index);
uint32_t get_derive_mechanism(uint32_t index);

// Bounded copy: kErrInvalidStringOp (nothing copied) when srcstr_len >= destbuf_len; else up to
// srcstr_len bytes (stopping at the source's NUL, NUL-filled to srcstr_len) and a NUL at
// dest[srcstr_len].
uint32_t t7fips_strncpy(char* dest, const char* src, size_t destbuf_len, size_t srcstr_len);
