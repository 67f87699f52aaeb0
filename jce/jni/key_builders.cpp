// The terminal operations of the key builder holders.
#include "orvelant/jni/key_builders.h"

#include <fmt/format.h>

#include "orvelant/jni/java_session.h"
#include "orvelant/jni/key_error_mapping.h"
#include "orvelant/jni/wrap_errors.h"
#include "orvelant/sdk/event_loop.h"

namespace orvelant::jni {
namespace {

// The caller gave no fixed input for the derivation.
struct EmptyFixedInputErrorKinds {
  // Kind, kLast and kVariants describe the same single variant. A second one would need its own
  // row and would move kLast.
  static constexpr std::string_view kTypeName = "EmptyFixedInputError";
  enum class Kind : uint8_t { EmptyFixedInputData };
  static constexpr Kind kLast = Kind::EmptyFixedInputData;
  static constexpr core::KindRow kVariants[] = {
      core::system_row("EmptyFixedInputData", "The fixed input data of the key derivation is empty"),
  };
};
using EmptyFixedInputError = core::ErrorFamily<EmptyFixedInputErrorKinds>;

// Flattens the two layers that block_on() returns into one. A missing runtime becomes a logged
// InternalException with runtime_text; otherwise the inner result passes through unchanged,
// whether it is a value or an exception that the coroutine has already mapped.
template <typename T>
JniResult<T> blocked(std::expected<JniResult<T>, sdk::RuntimeError> r, std::string_view target,
                     std::string_view runtime_text) {
  if (!r) return std::unexpected(runtime_missing(target, std::string(runtime_text)));
  return std::move(*r);
}

// (The rows are a span by value: the coroutine starts after its caller's full expression.)
template <typename E>
asio::awaitable<JniResult<JavaKey>> key_of(core::AsyncResult<std::unique_ptr<core::Key>, E> action,
                                           std::span<const MappingRow<E>> rows) {
  // The action was moved into the coroutine's frame as a parameter, so it lives as long as the
  // wait does.
  auto made = co_await std::move(action);
  if (!made) co_return std::unexpected(map_error<E>(made.error(), rows));
  // Ownership of the key passes from the provider's unique_ptr to the JavaKey that goes back to
  // Java.
  co_return JavaKey{std::move(*made)};
}

// By the unwrap conversion of the mechanism's error type.
template <typename E>
asio::awaitable<JniResult<JavaKey>> unwrapped(core::AsyncResult<std::unique_ptr<core::Key>, E> action) {
  // E is deduced from the action, and it also picks the row table, so the calls in
  // UnwrapKeyBuilder::unwrap() need not name their error types.
  return key_of<E>(std::move(action), kOwnRows<E>);
}

// The shared body of the import_key() overloads. Texts is part of the holder's type, so the log
// target and the runtime text follow from the argument.
template <const HolderTexts& Texts>
JniResult<JavaKey> import_with(BuilderHolder<core::KeyImportBuilder, Texts>& holder, std::string_view import_log) {
  // take() empties the holder, which makes a builder good for one import, successful or not. The
  // local keeps it alive until block_on() has finished with the action it started.
  auto builder = holder.take();
  if (!builder) return std::unexpected(std::move(builder).error());
  ORV_TRACE(Texts.target, "{}", import_log);
  return blocked(sdk::block_on(key_of<core::KeyImportError>((*builder)->import_key(), mapping::kKeyImport)),
                 Texts.target, Texts.runtime_missing);
}

// The holder is held by reference across the waits. This works because find() blocks until the
// coroutine is done.
asio::awaitable<JniResult<std::vector<JavaKey>>> async_find(JavaFindObjectsBuilder& holder) {
  auto builder = holder.take();
  if (!builder) co_return std::unexpected(std::move(builder).error());
  auto streams = co_await (*builder)->build_find_objects_stream();
  if (!streams) co_return std::unexpected(map_error<core::FindObjectsError>(streams.error(), mapping::kFindObjects));
  std::vector<JavaKey> keys;
  for (;;) {
    // Each item has two layers: no item at all marks the end of the search, while an item without
    // a key carries an error.
    auto item = co_await streams->receive();
    if (!item) break;  // the search delivered everything
    // An error in mid-search fails the whole call. The keys collected so far are released with the
    // vector, so Java never sees a partial list.
    if (!*item) co_return std::unexpected(map_error<core::FindObjectsError>(item->error(), mapping::kFindObjects));
    keys.push_back(JavaKey{std::move(**item)});
  }
  co_return keys;
}

// The builder is taken by value so that the coroutine's frame owns it while fetch() is under way.
asio::awaitable<JniResult<std::vector<core::Attribute>>> async_fetch(std::unique_ptr<core::GetAttributesBuilder> builder) {
  auto fetched = co_await builder->fetch();
  if (!fetched) {
    co_return std::unexpected(
        map_error<core::GetObjectAttributesError>(fetched.error(), mapping::kGetObjectAttributes));
  }
  std::vector<core::Attribute> out;
  out.reserve(fetched->size());
  for (auto& entry : *fetched) {
    // One refused attribute fails the whole read. With responses for a value, a refusal and a
    // second refusal, the first refusal decides the exception and the value already collected is
    // dropped.
    if (auto* refused = std::get_if<core::GetAttributeErrorResponse>(&entry)) {
      co_return std::unexpected(mapping::to_java_exception(*refused));
    }
    // The attributes keep the order of the responses, as they are appended one by one.
    out.push_back(std::move(std::get<core::GetAttributeResponse>(entry).attribute));
  }
  co_return out;
}

}  // namespace

// The answer when a JavaKey holds no key any more, for instance after delete_object() took it out.
// Using such a key gives a KeyUsageException, while deleting it again gives a KeyRemovalException.
ThrowJavaException key_not_found() { return exc::KeyUsageException::KEY_NOT_FOUND(); }

// The same error needs a different Java exception depending on what the attribute was meant for.
// Any purpose other than Generation uses the key management rows.
ThrowJavaException add_attribute_exception(const core::AddAttributeError& e, AddAttributeMapping m) {
  return m == AddAttributeMapping::Generation ? map_error<core::AddAttributeError>(e, mapping::kAddAttributeGeneration)
                                              : map_error<core::AddAttributeError>(e, mapping::kAddAttributeKeyManagement);
}

// ---- generation ----

JniResult<JavaKey> generate(JavaSymmetricKeyBuilder& holder) {
  ORV_TRACE(kKeyManagementTarget, "Calling generate");
  // The builder is spent from here on, even if the generation fails; a new attempt needs a new
  // builder.
  auto builder = holder.take();
  if (!builder) return std::unexpected(std::move(builder).error());
  return blocked(sdk::block_on(key_of<core::GenerateKeyError>((*builder)->generate(), mapping::kGenerateKey)),
                 kKeyManagementTarget, texts::kSymmetricKeyBuilder.runtime_missing);
}

namespace {
// Owns the builder for the same reason as async_fetch().
asio::awaitable<JniResult<JavaKeyPair>> pair_of(std::unique_ptr<core::KeyPairBuilder> builder) {
  auto made = co_await builder->generate();
  if (!made) co_return std::unexpected(map_error<core::GenerateKeyPairError>(made.error(), mapping::kGenerateKeyPair));
  // The private key comes first both in this binding and in JavaKeyPair. The halves must be kept
  // in step, since the constructor calls below look alike and would not reveal a swap.
  auto [private_key, public_key] = std::move(*made).into_private_and_public_keys();
  co_return JavaKeyPair{JavaKey{std::move(private_key)}, JavaKey{std::move(public_key)}};
}

// Selects which half of the key pair an attribute is meant for.
enum class Template : uint8_t { Public, Private };
JniResult<void> add_to_template(JavaAsymmetricKeyBuilder& holder, core::Attribute attribute, Template which) {
  // open() and not take(): the builder has to stay in the holder for further attributes and for
  // the generate() that ends its use.
  auto builder = holder.open();
  if (!builder) return std::unexpected(std::move(builder).error());
  ORV_TRACE(kKeyManagementTarget, "{}", texts::kAsymmetricKeyBuilder.add_log);
  // The builder may refuse to hand out a template. That is reported as an internal error, apart
  // from a refusal of the attribute itself, which goes through the generation rows.
  auto sink = which == Template::Public ? (*builder)->get_public_template() : (*builder)->get_private_template();
  if (!sink) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(sink.error().display()));
  if (auto added = sink->get().add_attribute(std::move(attribute)); !added) {
    return std::unexpected(add_attribute_exception(added.error(), AddAttributeMapping::Generation));
  }
  return {};
}
}  // namespace

JniResult<JavaKeyPair> generate(JavaAsymmetricKeyBuilder& holder) {
  ORV_TRACE(kKeyManagementTarget, "Calling generate of asymmetric key builder");
  auto builder = holder.take();
  if (!builder) return std::unexpected(std::move(builder).error());
  // The builder moves into the coroutine, so nothing in this function has to outlive the wait.
  return blocked(sdk::block_on(pair_of(std::move(*builder))), kKeyManagementTarget,
                 texts::kAsymmetricKeyBuilder.runtime_missing);
}

JniResult<void> add_attribute_to_public_template(JavaAsymmetricKeyBuilder& holder, core::Attribute attribute) {
  // The attribute is moved along and not copied; after a refusal the caller's copy is spent as
  // well.
  return add_to_template(holder, std::move(attribute), Template::Public);
}
JniResult<void> add_attribute_to_private_template(JavaAsymmetricKeyBuilder& holder, core::Attribute attribute) {
  return add_to_template(holder, std::move(attribute), Template::Private);
}

// ---- import ----

JniResult<JavaKey> import_key(JavaSymmetricKeyImportBuilder& holder) {
  // The overloads differ in the holder type and the log line only. The type selects the right
  // Texts inside import_with().
  return import_with(holder, "Starting symmetric key import.");
}
JniResult<JavaKey> import_key(JavaRsaPrivateKeyImportBuilder& holder) {
  return import_with(holder, "Starting rsa private key import.");
}
JniResult<JavaKey> import_key(JavaRsaPublicKeyImportBuilder& holder) {
  return import_with(holder, "Starting rsa public key import.");
}
JniResult<JavaKey> import_key(JavaEcPrivateKeyImportBuilder& holder) {
  return import_with(holder, "Starting EC private key import");
}
JniResult<JavaKey> import_key(JavaEcPublicKeyImportBuilder& holder) {
  return import_with(holder, "Starting EC public key import");
}

// ---- search and attribute reads ----

JniResult<std::vector<JavaKey>> find(JavaFindObjectsBuilder& holder) {
  // This does not go through blocked(): a missing runtime gives the same exception type, but no
  // line is logged for it.
  auto found = sdk::block_on(async_find(holder));
  if (!found) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kSpawnRuntimeText)));
  return std::move(*found);
}

JniResult<std::vector<core::Attribute>> fetch(JavaGetAttributesBuilder& holder) {
  ORV_TRACE(kGetAttributesTarget, "Calling fetch");
  auto builder = holder.take();
  if (!builder) return std::unexpected(std::move(builder).error());
  // The holder is emptied before the coroutine starts, in contrast to find(), where that happens
  // inside it.
  return blocked(sdk::block_on(async_fetch(std::move(*builder))), kGetAttributesTarget, kSpawnRuntimeText);
}

// ---- unwrap ----

std::expected<void, core::AddAttributeError> UnwrapKeyBuilder::add_attribute(core::Attribute attribute) {
  // Each alternative must have a member named builder with add_attribute(), or this does not
  // compile. Only the active alternative is visited, so the attribute is moved once.
  return std::visit([&](auto& m) { return m.builder->add_attribute(std::move(attribute)); }, mechanism);
}

// Picks the provider call by the active mechanism and passes the parameters stored beside its
// builder. The key and this object are used across the wait, so both must outlive it; the free
// unwrap() below sees to that by blocking while it holds them.
asio::awaitable<JniResult<JavaKey>> UnwrapKeyBuilder::unwrap(const core::Key& key, core::Bytes wrapped) {
  using U = UnwrapKeyBuilder;
  if (auto* m = std::get_if<U::RsaPkcs>(&mechanism)) {
    co_return co_await unwrapped(m->builder->unwrap_key_rsa_pkcs(key, std::move(wrapped)));
  }
  if (auto* m = std::get_if<U::RsaPkcsOaep>(&mechanism)) {
    co_return co_await unwrapped(m->builder->unwrap_key_rsa_pkcs_oaep(key, std::move(wrapped), m->params));
  }
  if (auto* m = std::get_if<U::RsaAes>(&mechanism)) {
    co_return co_await unwrapped(m->builder->unwrap_key_rsa_aes(key, std::move(wrapped), m->params));
  }
  if (auto* m = std::get_if<U::AesNoPadding>(&mechanism)) {
    co_return co_await unwrapped(m->builder->unwrap_key_aes_no_padding(key, std::move(wrapped), m->iv));
  }
  if (auto* m = std::get_if<U::AesZeroPadding>(&mechanism)) {
    // The only IV-taking call here that gets a fixed nullopt: this mechanism's variant entry
    // supplies no IV to the call.
    co_return co_await unwrapped(m->builder->unwrap_key_aes_zero_padding(key, std::move(wrapped), std::nullopt));
  }
  if (auto* m = std::get_if<U::AesPkcs5Padding>(&mechanism)) {
    co_return co_await unwrapped(m->builder->unwrap_key_aes_pkcs5_padding(key, std::move(wrapped), m->iv));
  }
  if (auto* m = std::get_if<U::AesCbcNoPadding>(&mechanism)) {
    co_return co_await unwrapped(m->builder->unwrap_key_aes_cbc_no_padding(key, std::move(wrapped), m->iv));
  }
  // The last mechanism is read with std::get. A new alternative without its own branch above would
  // end here in std::bad_variant_access.
  auto& gcm = std::get<U::AesGcm>(mechanism);
  // Absent additional data and empty additional data become the same empty byte string.
  co_return co_await unwrapped(gcm.builder->unwrap_key_aes_gcm(key, std::move(wrapped), gcm.iv,
                                                               gcm.aad.value_or(core::Bytes{}), gcm.tag_len_bits));
}

JniResult<JavaKey> unwrap(JavaUnwrapKeyBuilder& holder, const JavaKey& unwrapping_key, std::span<const uint8_t> wrapped) {
  auto builder = holder.take();
  if (!builder) return std::unexpected(std::move(builder).error());
  ORV_TRACE(kKeyManagementTarget, "Calling unwrap on UnwrapKeyBuilder");
  // A missing key spends the builder all the same; nothing is sent.
  const auto key = unwrapping_key.get();
  if (!key) return std::unexpected(key_not_found());
  // The span only borrows the caller's bytes, so the coroutine is given a copy that it can own.
  core::Bytes owned(wrapped.begin(), wrapped.end());
  return blocked(sdk::block_on((*builder)->unwrap(*key, std::move(owned))), kKeyManagementTarget, kSpawnRuntimeText);
}

// ---- derivation ----

JniResult<JavaKey> ecdh_derive_key(JavaEcdhKeyDerivationBuilder& holder, const JavaKey& private_key,
                                   std::span<const uint8_t> x, std::span<const uint8_t> y) {
  auto builder = holder.take();
  if (!builder) return std::unexpected(std::move(builder).error());
  // The point is built from both coordinates before the key is looked at, but nothing is sent
  // until the key is known to be present.
  auto params = core::EcdhParams::create(core::EcPoint(x, y), std::nullopt, std::nullopt);
  // Holding the key in a local keeps it usable until the derivation ends, even if delete_object()
  // empties the JavaKey in another thread.
  const auto key = private_key.get();
  if (!key) return std::unexpected(key_not_found());
  return blocked(sdk::block_on(key_of<core::EcdhDeriveKeyError>((*builder)->ecdh_derive_key(*key, std::move(params)),
                                                                mapping::kEcdhDeriveKey)),
                 kKeyDerivationTarget, kSpawnRuntimeText);
}

JniResult<JavaKey> aes_cmac_kdf_derive_key(JavaAesCmacKdfKeyDerivationBuilder& holder, const JavaKey& base_key,
                                           std::span<const uint8_t> fixed_input, uint32_t counter_offset) {
  auto builder = holder.take();
  if (!builder) return std::unexpected(std::move(builder).error());
  // Checked before anything else, so empty input is reported even when the key is missing too. The
  // error is wrapped twice, as data error and then as derive error, and so takes the same mapping
  // as a failure of the derivation itself.
  if (fixed_input.empty()) {
    core::Sp800_108DeriveKeyError empty(core::Sp800_108DataError(
        core::Sp800_108DataError::Kind::Internal, EmptyFixedInputError(EmptyFixedInputError::Kind::EmptyFixedInputData)));
    return std::unexpected(map_error<core::Sp800_108DeriveKeyError>(empty, mapping::kSp800_108DeriveKey));
  }
  auto data = core::Sp800_108FixedInputData::create(core::Sp800_108CounterFormat::create(16),
                                                    std::vector<uint8_t>(fixed_input.begin(), fixed_input.end()),
                                                    counter_offset);
  // A refusal while the input is put together is still a bare data error, so it has rows of its
  // own.
  if (!data) return std::unexpected(map_error<core::Sp800_108DataError>(data.error(), mapping::kSp800_108Data));
  const auto key = base_key.get();
  if (!key) return std::unexpected(key_not_found());
  // From here on the failures are those of the derivation, and they share their rows with the
  // empty input above.
  return blocked(sdk::block_on(key_of<core::Sp800_108DeriveKeyError>(
                     (*builder)->sp800_108_derive_key(*key, core::Sp800_108KdfType::aes_cmac(),
                                                      core::Sp800_108DataType::fixed_input(std::move(*data))),
                     mapping::kSp800_108DeriveKey)),
                 kKeyDerivationTarget, kSpawnRuntimeText);
}

}  // namespace orvelant::jni
