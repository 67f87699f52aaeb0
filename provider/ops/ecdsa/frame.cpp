/*
 * Collects what an ECDSA operation needs before it can open its stream: the key's handle, the
 * connection with its management session, and the option to probe the key at initialisation. Each
 * failure is returned as the start's error. It also maps hash algorithms to the digest mechanisms
 * that the operation opens.
 */
#include "frame.h"

#include <fmt/format.h>

#include <utility>

#include "orvelant/ops/engine/frame.h"
#include "orvelant/util/log.h"

namespace orvelant::ops::ecdsa::detail {

asio::awaitable<std::expected<Frame, OperationError>> run_frame(std::shared_ptr<cluster::VorlinSession> session,
                                                                const core::Key& key, FrameTexts texts) {
  using Result = std::expected<Frame, OperationError>;
  if (key.as<keys::HsmKey>() != nullptr) ORV_TRACE(texts.target, fmt::runtime(texts.key_found));
  // Keeps a reference to the session, because the set-up below takes `session` by move and the
  // provider connection is read from it afterwards.
  auto internal = session;
  auto set_up = co_await engine::set_up_key_operation(std::move(session), key, {texts.target, texts.handle});
  if (!set_up) {
    // Only a failure to choose a connection is logged here; other set-up errors are returned
    // without a log from this function.
    if (set_up.error().connection_choice) {
      ORV_ERROR(texts.target, "Failed to get HSM connections during ECDSA with internal error: {}",
                set_up.error().cause_text());
    }
    co_return Result(std::unexpected(set_up.error().to_operation_error<OperationError>()));
  }
  ORV_TRACE(texts.target, fmt::runtime(texts.connection));
  ORV_TRACE(texts.target, fmt::runtime(texts.session), set_up->session_handle);
  auto provider = internal->internal().provider_connection_arc();
  // The provider connection may be gone although the HSM set-up succeeded. The option cannot be
  // read without it, so the start fails as disconnected.
  if (!provider) {
    ORV_ERROR(texts.target, "Failed to get Provider connection during ECDSA with internal error: {}",
              "Underlying connection to provider was lost");
    co_return Result(
        std::unexpected(OperationError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  Frame frame{EcdsaTarget{std::move(set_up->connection), set_up->key_handle, set_up->session_handle, std::move(set_up->key)},
              provider->key_options().validate_key_at_init};
  co_return Result(std::move(frame));
}

core::DigestMechanism digest_mechanism(core::HashAlgorithm hash) {
  using H = core::HashAlgorithm;
  using D = core::DigestMechanism;
  switch (hash) {
    case H::Sha1: return D::DigestSha1;
    case H::Sha224: return D::DigestSha224;
    case H::Sha256: return D::DigestSha256;
    case H::Sha384: return D::DigestSha384;
    case H::Sha512: return D::DigestSha512;
  }
  return D::DigestSha256;
}

}  // namespace orvelant::ops::ecdsa::detail
