/*
 * Builds the per-mechanism unwrap builders and carries a wrapped key from the caller to the shared
 * unwrap flow. A create function first checks the key type and class against a table, which also
 * gives the operation mode, and puts a provider key builder behind the mechanism's interface. The
 * unwrap method then moves the wrapped bytes into storage that is wiped and runs a front that
 * settles the parameters. unwrap_with returns the front's refusal or lets the flow build the
 * mechanism's context. The conversions at the end turn request-building errors into the
 * mechanism's own.
 */
#include "orvelant/session/key_management/unwrap.h"

// gcc 12 pairs Asio's coroutine-frame allocation with the wrong delete when it inlines the frame
// release (a false report; the frames are allocated and freed by the same operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "orvelant/ops/cipher/rules.h"

namespace orvelant::session::key_management {

namespace {

using core::KeyType;
using core::ObjectClass;

// Log targets for the trace lines of the PKCS#5 and RSA-AES fronts. The OAEP front writes its own
// target in place.
inline constexpr std::string_view kPkcs5BuilderTarget =
    "orvelant_provider::zeph1::session::aes_wrap_unwrap::pkcs5_padding::builder";
inline constexpr std::string_view kRsaAesBuilderTarget = "orvelant_provider::zeph1::session::rsa_aes::wrap_unwrap::builder";

// One accepted pair of key type and class with the mode its attribute template is built for.
struct UnwrapModeRow {
  KeyType key_type;
  ObjectClass object_class;
  OperationMode mode;
};
// The whole list of pairs that can be unwrapped; a pair without a row is refused. Each pair occurs
// once, so the order of the rows does not matter.
constexpr UnwrapModeRow kUnwrapModes[] = {
    {KeyType::Aes, ObjectClass::SecretKey, OperationMode::UnwrapAesKey},
    {KeyType::Des3, ObjectClass::SecretKey, OperationMode::UnwrapTripleDesKey},
    {KeyType::GenericSecret, ObjectClass::SecretKey, OperationMode::UnwrapGenericSecretKey},
    {KeyType::Ec, ObjectClass::PrivateKey, OperationMode::UnwrapEcPrivateKey},
    {KeyType::Rsa, ObjectClass::PrivateKey, OperationMode::UnwrapRsaPrivateKey},
};

// The wrapped bytes in storage that is wiped on release; the caller's copy is wiped now.
util::SecureBytes take_wrapped(core::Bytes& wrapped) {
  // The copy has to come first, since the next line overwrites the source.
  util::SecureBytes secure = util::secure_copy(wrapped);
  // Must run before clear(): clear() sets the size to 0 without overwriting the buffer, so the key
  // material would stay in memory and there would be no length left to wipe.
  util::cleanse(wrapped.data(), wrapped.size());
  wrapped.clear();
  return secure;
}

// Makes the mechanism's context and returns it as the base type the flow works with. The wrapped
// bytes are moved out of the caller's variable, so a second call would find them gone.
template <typename E>
std::shared_ptr<CreateKey<E>> unwrap_context(uint64_t handle, util::SecureBytes& wrapped,
                                             typename UnwrapMechanism<E>::Param param) {
  return std::make_shared<UnwrapKeyContext<E>>(handle, std::move(wrapped), std::move(param));
}

// The front's outcome, then the shared flow with the mechanism's context.
template <typename E, typename Param>
asio::awaitable<std::expected<std::unique_ptr<core::Key>, E>> unwrap_with(ProviderKeyBuilder builder,
                                                                          const core::Key& unwrapping_key,
                                                                          util::SecureBytes wrapped,
                                                                          std::expected<Param, E> param) {
  using Answer = std::expected<std::unique_ptr<core::Key>, E>;
  // A refused parameter ends the operation here, before the builder or the unwrapping key is
  // handed to the flow. The wrapped bytes are released, and so wiped, with the coroutine's frame.
  if (!param) co_return Answer(std::unexpected(std::move(param).error()));
  // The constructor holds references only: gcc 12 destroys a closure with non-trivial captures
  // twice when it is a temporary of a co_await expression.
  Param& settled = *param;
  // Both references point into this coroutine's frame, which stays alive while the flow is
  // awaited. The constructor moves from them, so it can deliver a full context only once.
  auto make_context = [&wrapped, &settled](uint64_t handle) {
    return unwrap_context<E>(handle, wrapped, std::move(settled));
  };
  // The frame holds the unwrapping key by reference, so the caller must keep that key alive until
  // the awaited result is there.
  co_return co_await do_key_unwrap_with_key_unwrap_context_constructor<E>(std::move(builder), unwrapping_key,
                                                                          make_context);
}

// ---- the builders behind the core interfaces ----

class AesNoPaddingUnwrapBuilder final : public ProviderKeyBuilderAs<core::AesNoPaddingUnwrapKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  // This is a plain function, not a coroutine: the wrapped bytes are taken over and the IV is
  // judged at the call, and a refusal arrives through the returned awaitable. The builder is moved
  // out, so one object serves one unwrap. The other mechanisms work the same way.
  core::AsyncResult<std::unique_ptr<core::Key>, core::AesNoPaddingUnwrapKeyError> unwrap_key_aes_no_padding(
      const core::Key& unwrapping_key, core::Bytes wrapped, std::optional<core::Bytes> iv) override {
    return unwrap_with<core::AesNoPaddingUnwrapKeyError>(std::move(builder_), unwrapping_key, take_wrapped(wrapped),
                                                         aes_no_padding_unwrap_front(iv));
  }
};

// Differs from the no-padding builder in its front, which lets any eight-byte IV through to the
// request instead of insisting on the default.
class AesPkcs5PaddingUnwrapBuilder final : public ProviderKeyBuilderAs<core::AesPkcs5PaddingUnwrapKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  core::AsyncResult<std::unique_ptr<core::Key>, core::AesPkcs5PaddingUnwrapKeyError> unwrap_key_aes_pkcs5_padding(
      const core::Key& unwrapping_key, core::Bytes wrapped, std::optional<core::Bytes> iv) override {
    return unwrap_with<core::AesPkcs5PaddingUnwrapKeyError>(std::move(builder_), unwrapping_key, take_wrapped(wrapped),
                                                            aes_pkcs5_padding_unwrap_front(iv));
  }
};

class AesZeroPaddingUnwrapBuilder final : public ProviderKeyBuilderAs<core::AesZeroPaddingUnwrapKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  // Zero padding takes no IV: one given is not used, the request always carries eight zero bytes.
  core::AsyncResult<std::unique_ptr<core::Key>, core::AesZeroPaddingUnwrapKeyError> unwrap_key_aes_zero_padding(
      const core::Key& unwrapping_key, core::Bytes wrapped, std::optional<core::Bytes>) override {
    // There is nothing to refuse, so the parameter is wrapped as a success by hand. The type is
    // spelled out because unwrap_with deduces Param from a std::expected and could not do so from
    // a bare Iv8.
    return unwrap_with<core::AesZeroPaddingUnwrapKeyError>(
        std::move(builder_), unwrapping_key, take_wrapped(wrapped),
        std::expected<Iv8, core::AesZeroPaddingUnwrapKeyError>(kZeroPaddingIv));
  }
};

// The front reduces the parameters to a single hash. That is enough, because by then the AES size
// is known to be 256 and the MGF hash equals the digest.
class RsaAesUnwrapBuilder final : public ProviderKeyBuilderAs<core::RsaAesUnwrapKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  core::AsyncResult<std::unique_ptr<core::Key>, core::RsaAesUnwrapKeyError> unwrap_key_rsa_aes(
      const core::Key& unwrapping_key, core::Bytes wrapped, core::RsaAesParams params) override {
    return unwrap_with<core::RsaAesUnwrapKeyError>(std::move(builder_), unwrapping_key, take_wrapped(wrapped),
                                                   rsa_aes_unwrap_front(params));
  }
};

class AesGcmUnwrapBuilder final : public ProviderKeyBuilderAs<core::AesGcmUnwrapKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  // The tag length, IV and AAD are settled before the session or any key is touched. An empty AAD
  // is no AAD.
  core::AsyncResult<std::unique_ptr<core::Key>, core::AesGcmUnwrapKeyError> unwrap_key_aes_gcm(
      const core::Key& unwrapping_key, core::Bytes wrapped, core::Bytes iv, core::Bytes aad,
      std::optional<uint64_t> tag_len_bits) override {
    // Starts out absent and is filled only from a non-empty AAD. The front would keep an empty AAD
    // as a present one, so the decision has to be made here.
    std::optional<core::Bytes> given_aad;
    if (!aad.empty()) given_aad = std::move(aad);
    return unwrap_with<core::AesGcmUnwrapKeyError>(std::move(builder_), unwrapping_key, take_wrapped(wrapped),
                                                   aes_gcm_unwrap_front(iv, std::move(given_aad), tag_len_bits));
  }
};

// The IV's type fixes its length at 16 bytes, so there is no length to check and no front for this
// mechanism.
class AesCbcUnwrapBuilder final : public ProviderKeyBuilderAs<core::AesCbcUnwrapKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  core::AsyncResult<std::unique_ptr<core::Key>, core::AesCbcUnwrapKeyError> unwrap_key_aes_cbc_no_padding(
      const core::Key& unwrapping_key, core::Bytes wrapped, std::array<uint8_t, 16> iv) override {
    return unwrap_with<core::AesCbcUnwrapKeyError>(std::move(builder_), unwrapping_key, take_wrapped(wrapped),
                                                   std::expected<std::array<uint8_t, 16>, core::AesCbcUnwrapKeyError>(iv));
  }
};

class RsaPkcsUnwrapBuilder final : public ProviderKeyBuilderAs<core::RsaPkcsUnwrapKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  core::AsyncResult<std::unique_ptr<core::Key>, core::RsaPkcsUnwrapKeyError> unwrap_key_rsa_pkcs(
      const core::Key& unwrapping_key, core::Bytes wrapped) override {
    // This mechanism has no parameters. A default-constructed expected holds a value, here an
    // empty monostate, so unwrap_with goes straight on to the flow.
    return unwrap_with<core::RsaPkcsUnwrapKeyError>(std::move(builder_), unwrapping_key, take_wrapped(wrapped),
                                                    std::expected<std::monostate, core::RsaPkcsUnwrapKeyError>());
  }
};

// Its front refuses an MGF hash that differs from the digest, and a single hash goes on to the
// context.
class RsaPkcsOaepUnwrapBuilder final : public ProviderKeyBuilderAs<core::RsaPkcsOaepUnwrapKeyBuilder> {
 public:
  using ProviderKeyBuilderAs::ProviderKeyBuilderAs;
  core::AsyncResult<std::unique_ptr<core::Key>, core::RsaPkcsOaepUnwrapKeyError> unwrap_key_rsa_pkcs_oaep(
      const core::Key& unwrapping_key, core::Bytes wrapped, core::RsaPkcsOaepParams params) override {
    return unwrap_with<core::RsaPkcsOaepUnwrapKeyError>(std::move(builder_), unwrapping_key, take_wrapped(wrapped),
                                                        rsa_oaep_unwrap_front(params));
  }
};

// As unwrap_builder below, but with the factory that accepts secret keys only. The two RSA
// mechanisms that encrypt the key directly use it.
template <typename Builder, typename Interface>
core::UnwrapBuilderResult<Interface> secret_unwrap_builder(const std::shared_ptr<VorlinSession>& session,
                                                           KeyType key_type, ObjectClass object_class) {
  auto builder = create_provider_key_builder_for_secret_unwrap(session, key_type, object_class);
  if (!builder) return std::unexpected(std::move(builder).error());
  return std::make_unique<Builder>(std::move(*builder));
}

// Checks the pair first and creates the mechanism's builder only on success, so a builder object
// never exists for an unsupported pair. The refusal is passed on unchanged.
template <typename Builder, typename Interface>
core::UnwrapBuilderResult<Interface> unwrap_builder(const std::shared_ptr<VorlinSession>& session, KeyType key_type,
                                                    ObjectClass object_class) {
  auto builder = create_provider_key_builder_for_unwrap_common(session, key_type, object_class);
  if (!builder) return std::unexpected(std::move(builder).error());
  return std::make_unique<Builder>(std::move(*builder));
}

}  // namespace

// ---- builders ----

std::optional<OperationMode> unwrap_operation_mode(KeyType key_type, ObjectClass object_class) {
  // Both fields must match in the same row: Ec with SecretKey finds neither half joined and ends
  // in nullopt, though each value occurs in the table.
  for (const auto& row : kUnwrapModes) {
    if (row.key_type == key_type && row.object_class == object_class) return row.mode;
  }
  return std::nullopt;
}

std::expected<ProviderKeyBuilder, core::CreateUnwrapKeyBuilderError> create_provider_key_builder_for_unwrap_common(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  // Decided from the table alone, before the session is used, so an unsupported pair is refused
  // whatever state the session is in.
  const std::optional<OperationMode> mode = unwrap_operation_mode(key_type, object_class);
  if (!mode) {
    return std::unexpected(core::CreateUnwrapKeyBuilderError(
        core::CreateUnwrapKeyBuilderError::Kind::KeyTypeObjectClassNotSupported,
        {core::key_type_arg(key_type), core::object_class_arg(object_class)}));
  }
  // The mode fixes the kind of attribute template the caller will fill, so it has to be known
  // before the builder exists.
  return ProviderKeyBuilder(session, ProviderAttributeTemplateBuilder(*mode));
}

// The create functions differ in the builder and interface they join. The AES ones and RSA-AES go
// through unwrap_builder and so accept private keys as well as secret ones.
core::UnwrapBuilderResult<core::AesNoPaddingUnwrapKeyBuilder> create_aes_no_padding_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  return unwrap_builder<AesNoPaddingUnwrapBuilder, core::AesNoPaddingUnwrapKeyBuilder>(session, key_type, object_class);
}
core::UnwrapBuilderResult<core::AesPkcs5PaddingUnwrapKeyBuilder> create_aes_pkcs5_padding_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  return unwrap_builder<AesPkcs5PaddingUnwrapBuilder, core::AesPkcs5PaddingUnwrapKeyBuilder>(session, key_type,
                                                                                            object_class);
}
core::UnwrapBuilderResult<core::AesZeroPaddingUnwrapKeyBuilder> create_aes_zero_padding_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  return unwrap_builder<AesZeroPaddingUnwrapBuilder, core::AesZeroPaddingUnwrapKeyBuilder>(session, key_type,
                                                                                          object_class);
}
core::UnwrapBuilderResult<core::RsaAesUnwrapKeyBuilder> create_rsa_aes_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  return unwrap_builder<RsaAesUnwrapBuilder, core::RsaAesUnwrapKeyBuilder>(session, key_type, object_class);
}

core::UnwrapBuilderResult<core::AesGcmUnwrapKeyBuilder> create_aes_gcm_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  return unwrap_builder<AesGcmUnwrapBuilder, core::AesGcmUnwrapKeyBuilder>(session, key_type, object_class);
}
core::UnwrapBuilderResult<core::AesCbcUnwrapKeyBuilder> create_aes_cbc_no_padding_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  return unwrap_builder<AesCbcUnwrapBuilder, core::AesCbcUnwrapKeyBuilder>(session, key_type, object_class);
}

std::expected<ProviderKeyBuilder, core::CreateUnwrapKeyBuilderError> create_provider_key_builder_for_secret_unwrap(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  // Stops an RSA or EC private key, which the common table would accept. The error has the same
  // kind and arguments as the common one, so callers see one form of refusal.
  if (object_class != ObjectClass::SecretKey) {
    return std::unexpected(core::CreateUnwrapKeyBuilderError(
        core::CreateUnwrapKeyBuilderError::Kind::KeyTypeObjectClassNotSupported,
        {core::key_type_arg(key_type), core::object_class_arg(object_class)}));
  }
  // The table still has to be asked: an RSA key of class SecretKey passes the check above but has
  // no row and is refused here.
  return create_provider_key_builder_for_unwrap_common(session, key_type, object_class);
}
// Goes through the secret-only path, so asking for a private key fails when the builder is created
// and not at the unwrap itself.
core::UnwrapBuilderResult<core::RsaPkcsUnwrapKeyBuilder> create_rsa_pkcs_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  return secret_unwrap_builder<RsaPkcsUnwrapBuilder, core::RsaPkcsUnwrapKeyBuilder>(session, key_type, object_class);
}
core::UnwrapBuilderResult<core::RsaPkcsOaepUnwrapKeyBuilder> create_rsa_pkcs_oaep_unwrap_key_builder(
    const std::shared_ptr<VorlinSession>& session, KeyType key_type, ObjectClass object_class) {
  return secret_unwrap_builder<RsaPkcsOaepUnwrapBuilder, core::RsaPkcsOaepUnwrapKeyBuilder>(session, key_type,
                                                                                          object_class);
}

// ---- fronts ----

std::expected<Iv8, core::AesNoPaddingUnwrapKeyError> aes_no_padding_unwrap_front(const std::optional<core::Bytes>& iv) {
  // The comparison covers length and content, so sixteen bytes of 0xA6 are refused just like eight
  // different bytes. An absent IV skips it.
  if (iv && !std::ranges::equal(*iv, kDefaultKeyWrapIv)) {
    return std::unexpected(core::AesNoPaddingUnwrapKeyError(
        core::AesNoPaddingUnwrapKeyError::Kind::InvalidIV,
        {fmt::format("IV should only be NULL or {} for AES No Padding", iv_text(kDefaultKeyWrapIv))}));
  }
  // A given IV was equal to the default, so the constant stands for both accepted cases.
  return kDefaultKeyWrapIv;
}

std::expected<Iv8, core::AesPkcs5PaddingUnwrapKeyError> aes_pkcs5_padding_unwrap_front(
    const std::optional<core::Bytes>& iv) {
  // Absence is not an error here; the default is used and the choice is traced.
  if (!iv) {
    ORV_TRACE(kPkcs5BuilderTarget, "No IV is provided, using default IV {}", iv_text(kDefaultKeyWrapIv));
    return kDefaultKeyWrapIv;
  }
  Iv8 given{};
  // The copy below writes into a fixed array and does no bounds check of its own, so any length
  // other than that of Iv8 has to be refused first.
  if (iv->size() != given.size()) {
    return std::unexpected(
        core::AesPkcs5PaddingUnwrapKeyError(core::CommonDataError(core::CommonDataError::Kind::DataLenRange)));
  }
  std::ranges::copy(*iv, given.begin());
  return given;
}

std::expected<core::HashAlgorithm, core::RsaPkcsOaepUnwrapKeyError> rsa_oaep_unwrap_front(
    const core::RsaPkcsOaepParams& params) {
  using E = core::RsaPkcsOaepUnwrapKeyError;
  // One hash has to serve for both roles, because only the digest is returned. The MGF hash comes
  // first in the error: digest SHA-256 with MGF SHA-1 reports SHA-1, then SHA-256.
  if (params.mgf != params.digest) {
    return std::unexpected(
        E(E::Kind::UnsupportedMaskGenerationFunctionForDigest, {core::hash_arg(params.mgf), core::hash_arg(params.digest)}));
  }
  ORV_TRACE("orvelant_provider::zeph1::session::rsa_oaep::wrap_unwrap::builder", "Successfully validated RSA PKCS OAEP parameters");
  return params.digest;
}

std::expected<core::HashAlgorithm, core::RsaAesUnwrapKeyError> rsa_aes_unwrap_front(const core::RsaAesParams& params) {
  using E = core::RsaAesUnwrapKeyError;
  // The size comes before the hashes, so 128 bits with unequal hashes is reported as a size error.
  // The arguments are the expected size, then the one found: 256 and 128.
  if (params.aes_key_length != 256) {
    return std::unexpected(E(E::Kind::InvalidAesKeySize, {uint64_t{256}, params.aes_key_length}));
  }
  ORV_TRACE(kRsaAesBuilderTarget, "AES key size in bits is {}", params.aes_key_length);
  const core::RsaPkcsOaepParams& oaep = params.oaep_params;
  // The same rule as for plain OAEP, written again because the refusal has to be of the RSA-AES
  // error type.
  if (oaep.mgf != oaep.digest) {
    return std::unexpected(
        E(E::Kind::UnsupportedMaskGenerationFunctionForDigest, {core::hash_arg(oaep.mgf), core::hash_arg(oaep.digest)}));
  }
  ORV_TRACE(kRsaAesBuilderTarget, "Successfully validated RSA PKCS OAEP parameters");
  return oaep.digest;
}

std::expected<AesGcmUnwrapParams, core::AesGcmUnwrapKeyError> aes_gcm_unwrap_front(const core::Bytes& iv,
                                                                                   std::optional<core::Bytes> aad,
                                                                                   std::optional<uint64_t> tag_len_bits) {
  using E = core::AesGcmUnwrapKeyError;
  // Converts bits to bytes, so 128 becomes 16. It comes before the IV check: when both are wrong,
  // the tag length is the one reported.
  auto tag = ops::cipher::tag_length_in_bits_maybe_to_tag_length_in_bytes(tag_len_bits);
  if (!tag) {
    // The error is itself optional. An empty one means that no tag length was given; a filled one
    // carries the reason, which goes into the error's text.
    if (!tag.error()) return std::unexpected(E(E::Kind::TagLengthRequired));
    return std::unexpected(E(E::Kind::TagLengthInvalid, {*tag.error()}));
  }
  AesGcmUnwrapParams params;
  // The expected length is taken from the parameter array, so the check, the message and the copy
  // below cannot drift apart. A 16-byte IV is refused with "Invalid IV length 16, expect 12
  // bytes".
  if (iv.size() != params.iv.size()) {
    return std::unexpected(
        E(E::Kind::IvInvalid, {fmt::format("Invalid IV length {}, expect {} bytes", iv.size(), params.iv.size())}));
  }
  std::ranges::copy(iv, params.iv.begin());
  params.tag_length = *tag;
  // Passed on as given, so an empty AAD stays present. The builder has already turned an empty one
  // into none.
  params.aad = std::move(aad);
  return params;
}

// ---- conversions ----

UnwrapRequestFailure classify_unwrap_request_error(const zeph1::unwrap::CreateUnwrapKeyRequestError& e) {
  using K = zeph1::unwrap::CreateUnwrapKeyRequestError::Kind;
  using O = UnwrapRequestFailure::Outcome;
  // The attribute or sub-template the encoder's error names (its first payload value).
  core::Arg named = core::ErrorAttribute::unknown();
  // Three things must hold before the payload is read: there is an inner error, it is a table
  // error, and it has arguments. Otherwise the name stays unknown, and the result carries that
  // placeholder.
  if (const auto* inner = dynamic_cast<const core::TableError*>(e.inner()); inner != nullptr && !inner->args().empty()) {
    named = inner->args()[0];
  }
  // Without a default branch, so the compiler can warn about a kind that is added and not handled.
  // Internal leaves the switch for the common return at the end.
  switch (e.kind()) {
    case K::WrappedKeyLengthConversion: return {O::WrappedLength, named};
    // A count or length that cannot be converted concerns the template as a whole, so both kinds
    // give the same outcome.
    case K::AttributeCountConversion:
    case K::TemplateLengthConversion: return {O::InvalidTemplate, named};
    case K::AttributesToBuffer: return {O::InvalidAttribute, named};
    case K::SubTemplateToBuffer: return {O::InvalidSubTemplate, named};
    case K::Internal: break;
  }
  return {O::Internal, named};
}

core::AesGcmUnwrapKeyError map_aes_gcm_unwrap_request_error_to_aes_gcm_unwrap_error(
    const zeph1::aes_gcm_wrap_unwrap::AesGcmUnwrapRequestError& e) {
  using E = core::AesGcmUnwrapKeyError;
  using K = zeph1::aes_gcm_wrap_unwrap::AesGcmUnwrapRequestError::Kind;
  using A = core::CommonAttributeError;
  using M = UnwrapMechanism<E>;
  // Some request errors have no arguments, and reading the first one would then be out of range.
  // The unknown attribute takes its place.
  const core::Arg first = e.args().empty() ? core::Arg(core::ErrorAttribute::unknown()) : e.args()[0];
  switch (e.kind()) {
    case K::InvalidAttribute:
      // Logged before converting, because the returned error keeps only the category and the name,
      // while the request error's full text goes to the log.
      ORV_ERROR(M::kErrorTarget, "{}", e.display());
      return E(A(A::Kind::InvalidAttribute, {first}));
    case K::UnsupportedAttribute:
      ORV_ERROR(M::kErrorTarget, "{}", e.display());
      // The returned error does not say which attribute was unsupported; that name appears only in
      // the line logged above.
      return E(A(A::Kind::InvalidAttribute, {core::ErrorAttribute::unknown()}));
    case K::InvalidSubTemplate:
      ORV_ERROR(M::kErrorTarget, "{}", e.display());
      return E(A(A::Kind::InvalidSubTemplate, {first}));
    case K::InvalidWrappedKeyLength:
      // The reason goes to the log alone, since DataLenRange has no room for it. The pattern comes
      // from the mechanism's traits and is formatted at run time.
      ORV_ERROR(M::kErrorTarget, fmt::runtime(M::kWrappedLengthText), first.display());
      return E(core::CommonDataError(core::CommonDataError::Kind::DataLenRange));
    case K::InvalidTagLength:
      // Not logged: the reason travels in the returned error, for example "Tag length 20 bytes",
      // and the caller can read it there.
      return E(E::Kind::TagLengthInvalid, {first});
    case K::FfiUnhandledRc:
    case K::Internal:
    case K::TypeConversion:
      break;
  }
  // The remaining kinds are not the caller's doing in a way it could act on. They become an
  // internal error, with the whole request error handed over instead of a line logged here.
  return internal_error_of<E>(core::Error(e));
}

}  // namespace orvelant::session::key_management
