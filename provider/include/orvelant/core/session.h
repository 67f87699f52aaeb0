// The session: the one interface through which the Java layer reaches every HSM operation. It is
// the union of the operation interfaces below (in this order) and has one operation of its own,
// close_session. It is held shared (std::shared_ptr<Session>) and used from many threads at once;
// every operation takes it as a shared, read-only receiver, the caller keeping it alive until
// the operation completes, and borrows its keys for the duration of the call.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "orvelant/core/authentication.h"
#include "orvelant/core/key_management.h"
#include "orvelant/core/key_wrap.h"
#include "orvelant/core/rsa_operations.h"
#include "orvelant/core/sign_verify.h"
#include "orvelant/core/streams.h"
#include "orvelant/core/symmetric.h"

namespace orvelant::core {

class SessionDestruction {
 public:
  virtual ~SessionDestruction() = default;
  // Ends the session: removes it from its connection and deletes its session keys.
  virtual asio::awaitable<void> close_session() = 0;
};

class Session : public AesCbc,
                public AesCtr,
                public AesEcb,
                public AesGcm,
                public AesWrapUnwrap,
                public Authentication,
                public CmacSignVerify,
                public CreateGetAttributesBuilder,
                public CreateSymmetricKeyBuilder,
                public DeleteObject,
                public Des3Ecb,
                public Des3Dukpt,
                public Digest,
                public Des3Cbc,
                public EcdhDeriveKeyBuilder,
                public EcPointMultiplication,
                public EcdsaSignVerify,
                public Find,
                public GenerateKeyPairBuilder,
                public GetSessionInfo,
                public HmacSignVerify,
                public ImportKeyBuilder,
                public KeyUtility,
                public RandomGeneration,
                public RsaAesWrapUnwrap,
                public RsaNoPaddingSignVerify,
                public RsaNoPaddingEncryptDecrypt,
                public RsaPkcsSignRecoverVerifyRecover,
                public RsaPkcsSignVerify,
                public RsaPkcsEncryptDecrypt,
                public RsaPkcsOaepWrapUnwrap,
                public RsaPkcsWrapUnwrap,
                public RsaPkcsOaepEncryptDecrypt,
                public SessionDestruction,
                public SetAttributes,
                public Sp800_108DeriveKeyBuilder,
                public UserManagement,
                public WrapKey,
                public RsaPkcsPssSignVerify {
 public:
  ~Session() override = default;
  virtual std::string debug() const = 0;
};

}  // namespace orvelant::core
