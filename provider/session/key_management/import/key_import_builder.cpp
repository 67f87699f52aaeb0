// The front step of an import and the session's import builders.
#include "orvelant/session/key_management/import/import_key.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvelant::session::key_management {

using core::KeyImportError;

// The builder comes in by value, so the coroutine frame owns it across each suspension. The checks
// that need no device run first: a vanished session or a read-only one ends the import before a
// connection is requested. Each failure is returned as a KeyImportError.
asio::awaitable<std::expected<keys::HsmKey, KeyImportError>> import_key(ProviderKeyBuilder builder) {
  using Result = std::expected<keys::HsmKey, KeyImportError>;
  ORV_DEBUG(kKeyImportBuilderTarget, "Starting to import key.");
  // The builder refers to the session weakly, so it may already be gone; the lock keeps it alive
  // through the checks and the connection request.
  std::shared_ptr<VorlinSession> session = builder.provider_session().lock();
  if (!session) {
    co_return Result(std::unexpected(KeyImportError(core::CommonSessionError(core::CommonSessionError::Kind::SessionHandleInvalid))));
  }
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Result(std::unexpected(KeyImportError(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly))));
  }
  ORV_TRACE(kKeyImportBuilderTarget, "Starting to get hsm-connection and session for key import.");
  auto hsm = co_await get_hsm_connection(session);
  if (!hsm) {
    co_return Result(std::unexpected(KeyImportError(core::CommonDeviceError(core::CommonDeviceError::Kind::Disconnected))));
  }
  HsmConnectionPtr hsm_connection = std::move(*hsm);
  auto session_handle = co_await hsm_connection->get_hsm_management_session_handle();
  if (!session_handle) co_return Result(std::unexpected(from_connection_error<KeyImportError>(session_handle.error())));
  ORV_TRACE(kKeyImportBuilderTarget, "Using HSM session handle {}", *session_handle);
  ORV_TRACE(kKeyImportBuilderTarget, "Starting the key import process with HSM: {}.", hsm_connection->display());
  // Takes the attribute store as it stands now, so this has to run before the builder is moved
  // into build below.
  auto mode = ImportKeyMode::from_operation_mode(builder.operation_mode(), builder.attribute_template_builder().attributes_store());
  if (!mode) co_return Result(std::unexpected(std::move(mode).error()));
  std::shared_ptr<CreateKey<KeyImportError>> creator = std::make_shared<ImportKeyMode>(std::move(*mode));
  const uint32_t handle = *session_handle;
  // Drops this coroutine's strong reference before the build suspends, so a long import does not
  // by itself keep the session alive. The connection and the handle copied above are what the
  // build goes on with.
  session.reset();
  auto key = co_await build<KeyImportError>(std::move(builder), std::move(creator), std::move(hsm_connection), handle);
  if (key) ORV_TRACE(kKeyImportBuilderTarget, "Successfully imported the key and created object: {}.", key->debug());
  co_return key;
}

namespace {

class ProviderKeyImportBuilder final : public ProviderKeyBuilderAs<core::KeyImportBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  // Moves builder_ out, so the object is spent after one call.
  core::AsyncResult<std::unique_ptr<core::Key>, KeyImportError> import_key() override {
    return import_key_object(std::move(builder_));
  }

 private:
  // Static, with the builder as a by-value parameter: the coroutine frame holds what it needs and
  // no `this`, so the ProviderKeyImportBuilder may be destroyed while the import is still running.
  static core::AsyncResult<std::unique_ptr<core::Key>, KeyImportError> import_key_object(ProviderKeyBuilder builder) {
    using Result = std::expected<std::unique_ptr<core::Key>, KeyImportError>;
    // The qualification is needed, as plain import_key would find the member function of this
    // class.
    auto key = co_await key_management::import_key(std::move(builder));
    if (!key) co_return Result(std::unexpected(std::move(key).error()));
    co_return Result(std::make_unique<keys::HsmKey>(std::move(*key)));
  }
};

}  // namespace

std::unique_ptr<core::KeyImportBuilder> create_import_key_builder(std::weak_ptr<VorlinSession> session,
                                                                  OperationMode mode) {
  return std::make_unique<ProviderKeyImportBuilder>(
      ProviderKeyBuilder(std::move(session), ProviderAttributeTemplateBuilder(mode)));
}

}  // namespace orvelant::session::key_management
