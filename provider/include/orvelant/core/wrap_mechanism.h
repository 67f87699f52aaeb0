// The key wrap mechanisms of the core vocabulary, on their own so that code without the provider's
// asynchronous base (the HSM command marshalers) can name them.
#pragma once

#include <cstdint>

namespace orvelant::core {

#define ORV_WRAP_MECHANISMS(X)                       \
  X(AesKeyWrapZeroPad, 0, "AES zero padding")        \
  X(AesKeyWrapPkcsPad, 1, "AES PKCS5 padding")       \
  X(AesKeyWrapNoPad, 2, "AES no padding")            \
  X(RsaAesKeyWrap, 3, "RSA AES")                     \
  X(RsaOaepKeyWrap, 4, "RSA OAEP")                   \
  X(RsaPkcs, 5, "RSA PKCS")

enum class WrapMechanism : uint8_t {
#define ORV_X(name, value, text) name = value,
  ORV_WRAP_MECHANISMS(ORV_X)
#undef ORV_X
};

}  // namespace orvelant::core
