// The key wrap and unwrap entries of the operation context: ciphers in wrap mode (over a wrap-key
// context of the session), ciphers in unwrap mode (IV and block size only) and unwrap key builders
// (the session's unwrap builder of the mechanism with its parameters).
//
// None of them sends an HSM request or waits on the runtime: the session's context and builder
// factories answer at once. The wrap itself runs when Java calls the cipher's wrap, the unwrap when
// it calls the builder's unwrap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orvelant/core/key_wrap.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/key_builders.h"
#include "orvelant/jni/streaming.h"

namespace orvelant::jni {

inline constexpr std::string_view kAesWrapTarget = "orvelant_jce::jni_lib::cipher::aes_wrap";
inline constexpr std::string_view kAesCbcWrapUnwrapTarget = "orvelant_jce::jni_lib::cipher::aes_cbc_no_padding_wrap_unwrap";
inline constexpr std::string_view kRsaPkcsCipherTarget = "orvelant_jce::jni_lib::cipher::rsa_pkcs";

// An optional byte[] parameter: absent for null.
using OptionalSlice = std::optional<std::span<const uint8_t>>;

enum class AesKeyWrapPadding : uint8_t { None, Zero, Pkcs5 };

// ---- wrap mode ----

// An IV is passed on for the session to check against the padding's fixed IV.
JniResult<std::unique_ptr<Cipher>> aes_key_wrap(const JavaSession& session, AesKeyWrapPadding padding, OptionalSlice iv);
// The session requires equal digests and a 256-bit AES key.
JniResult<std::unique_ptr<Cipher>> rsa_aes_wrap(const JavaSession& session, core::HashAlgorithm digest,
                                                core::HashAlgorithm mgf, uint64_t aes_key_bits);
JniResult<std::unique_ptr<Cipher>> wrap_rsa_pkcs_oaep(const JavaSession& session, core::HashAlgorithm digest,
                                                      core::HashAlgorithm mgf);
// RSA PKCS#1 v1.5 (rsa_pkcs_wrap logs its call, then runs the initialiser).
JniResult<std::unique_ptr<Cipher>> rsa_pkcs_wrap(const JavaSession& session);
JniResult<std::unique_ptr<Cipher>> rsa_pkcs_wrap_init(const JavaSession& session);
// A negative tag length is refused before the session is looked at; 0 is passed on.
JniResult<std::unique_ptr<Cipher>> aes_gcm_wrap(const JavaSession& session, OptionalSlice aad,
                                                std::optional<int64_t> tag_length_bits);

// ---- unwrap mode (no session) ----

enum class UnwrapMode : uint8_t {
  AesCbcNoPadding,
  AesGcm,
  AesKeyWrapNoPadding,
  AesKeyWrapZeroPadding,
  AesKeyWrapPkcs5Padding,
  RsaPkcs,
  RsaPkcsOaep,
  RsaAes,
};
// AES-CBC requires a 16-byte IV; the AES key wrap modes accept only their fixed IV (absent: that
// IV, with a warning); AES-GCM keeps what it is given; the RSA modes take none.
JniResult<std::unique_ptr<Cipher>> unwrap_init(UnwrapMode mode, OptionalSlice iv);

// ---- unwrap key builders ----

// The key to be created; absent: the Java constant has no counterpart here.
struct UnwrapTarget {
  std::optional<core::KeyType> key_type;
  std::optional<core::ObjectClass> object_class;
};

JniResult<JavaUnwrapKeyBuilder> rsa_pkcs_unwrap_builder(const JavaSession& session, UnwrapTarget target);
JniResult<JavaUnwrapKeyBuilder> rsa_pkcs_oaep_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                             core::RsaPkcsOaepParams params);
JniResult<JavaUnwrapKeyBuilder> rsa_aes_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                       core::RsaAesParams params);
JniResult<JavaUnwrapKeyBuilder> aes_key_wrap_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                            AesKeyWrapPadding padding);
JniResult<JavaUnwrapKeyBuilder> aes_cbc_no_padding_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                                  OptionalSlice iv);
JniResult<JavaUnwrapKeyBuilder> aes_gcm_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                       std::span<const uint8_t> iv, OptionalSlice aad,
                                                       std::optional<int64_t> tag_length_bits);

}  // namespace orvelant::jni
