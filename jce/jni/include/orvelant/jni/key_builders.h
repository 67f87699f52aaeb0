// The builder objects behind the Java key builder classes: generation, import, unwrap, search,
// attribute reads and derivation.
//
// Every one is the same once-only holder of one provider builder: attributes are added to the
// builder while it is held (a refused attribute leaves it usable), and the terminal operation takes
// the builder out before anything else, so a holder serves exactly one terminal operation whether
// it succeeds or fails. The holders differ only in the builder they hold and in their texts, which
// are data (HolderTexts).
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvelant/core/key_management.h"
#include "orvelant/core/key_wrap.h"
#include "orvelant/jni/handles.h"
#include "orvelant/jni/marshal.h"
#include "orvelant/jni/values.h"
#include "orvelant/util/log.h"

namespace orvelant::jni {

inline constexpr std::string_view kKeyManagementTarget = "orvelant_jce::jni_lib::session::key_mgmt";
inline constexpr std::string_view kKeyDerivationTarget = "orvelant_jce::jni_lib::session::key_derivation";
inline constexpr std::string_view kGetAttributesTarget = "orvelant_jce::jni_lib::session::get_attributes";
inline constexpr std::string_view kSpawnRuntimeText =
    "Internal error: Spawn blocking failed because runtime not initialized";

// Which conversion a holder's refused attributes take: the generation builders and the attribute
// reads throw AddAttributeException, the other key-management builders AttributeException.
enum class AddAttributeMapping : uint8_t { Generation, KeyManagement };

struct HolderTexts {
  std::string_view java_class;       // the Java class that keeps the handle
  std::string_view target;           // the log target
  std::string_view add_log;          // trace record of an added attribute
  std::string_view empty_add;        // an attribute for a holder whose builder was taken
  std::string_view once_only;        // a second terminal operation
  std::string_view runtime_missing;  // the terminal operation found no runtime
  AddAttributeMapping mapping;
};

ThrowJavaException add_attribute_exception(const core::AddAttributeError& e, AddAttributeMapping mapping);

template <typename Builder, const HolderTexts& Texts>
class BuilderHolder {
 public:
  static constexpr const HolderTexts& kTexts = Texts;

  explicit BuilderHolder(std::unique_ptr<Builder> builder) : builder_(std::move(builder)) {}

  // The held builder for one more attribute; refused once it was taken.
  JniResult<Builder*> open() const {
    if (!builder_) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(Texts.empty_add)));
    return builder_.get();
  }
  // Adds one attribute to the held builder (or to `sink`, one of its templates).
  template <typename Sink>
  static JniResult<void> add_to(Sink& sink, core::Attribute attribute) {
    ORV_TRACE(Texts.target, "{}", Texts.add_log);
    if (auto added = sink.add_attribute(std::move(attribute)); !added) {
      return std::unexpected(add_attribute_exception(added.error(), Texts.mapping));
    }
    return {};
  }
  JniResult<void> add_attribute(core::Attribute attribute)
    requires requires(Builder& b, core::Attribute a) { b.add_attribute(std::move(a)); }
  {
    auto builder = open();
    if (!builder) return std::unexpected(std::move(builder).error());
    return add_to(**builder, std::move(attribute));
  }
  // Takes the builder out: the holder is spent from here on.
  JniResult<std::unique_ptr<Builder>> take() {
    if (!builder_) return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(Texts.once_only)));
    return std::move(builder_);
  }
  bool holds_builder() const { return builder_ != nullptr; }

 private:
  std::unique_ptr<Builder> builder_;
};

// Every native of a builder holds its gate for the whole call: attributes go in one at a time,
// and the terminal operation takes the builder out while no other call is looking at it.
template <typename Builder, const HolderTexts& Texts>
struct HandleTraits<BuilderHolder<Builder, Texts>> {
  static constexpr std::string_view kJavaClass = Texts.java_class;
  static constexpr bool kOneCallAtATime = true;
};

// ---- the unwrap builder: the provider's builder of one mechanism and its parameters ----

struct UnwrapKeyBuilder {
  struct RsaPkcs {
    std::unique_ptr<core::RsaPkcsUnwrapKeyBuilder> builder;
  };
  struct RsaPkcsOaep {
    std::unique_ptr<core::RsaPkcsOaepUnwrapKeyBuilder> builder;
    core::RsaPkcsOaepParams params;
  };
  struct RsaAes {
    std::unique_ptr<core::RsaAesUnwrapKeyBuilder> builder;
    core::RsaAesParams params;
  };
  struct AesNoPadding {
    std::unique_ptr<core::AesNoPaddingUnwrapKeyBuilder> builder;
    std::optional<core::Bytes> iv;
  };
  struct AesZeroPadding {
    std::unique_ptr<core::AesZeroPaddingUnwrapKeyBuilder> builder;
  };
  struct AesPkcs5Padding {
    std::unique_ptr<core::AesPkcs5PaddingUnwrapKeyBuilder> builder;
    std::optional<core::Bytes> iv;
  };
  struct AesCbcNoPadding {
    std::unique_ptr<core::AesCbcUnwrapKeyBuilder> builder;
    std::array<uint8_t, 16> iv;
  };
  struct AesGcm {
    std::unique_ptr<core::AesGcmUnwrapKeyBuilder> builder;
    core::Bytes iv;
    std::optional<core::Bytes> aad;
    std::optional<uint64_t> tag_len_bits;
  };
  std::variant<RsaPkcs, RsaPkcsOaep, RsaAes, AesNoPadding, AesZeroPadding, AesPkcs5Padding, AesCbcNoPadding, AesGcm>
      mechanism;

  // To the template of the key to be created, whatever the mechanism.
  std::expected<void, core::AddAttributeError> add_attribute(core::Attribute attribute);
  // Unwraps with the mechanism; the builder is spent. The key is borrowed until this completes.
  asio::awaitable<JniResult<JavaKey>> unwrap(const core::Key& unwrapping_key, core::Bytes wrapped);
};

// ---- the texts of the holders ----

namespace texts {
inline constexpr HolderTexts kSymmetricKeyBuilder{
    "SymmetricKeyBuilder", kKeyManagementTarget, "Adding attribute to symmetric key builder",
    "JavaSymmetricKeyBuilder should be constructed first before use",
    "Expected Symmetric Key Builder to be used only once to build a key",
    "Failed to generate symmetric key because runtime is not initialized", AddAttributeMapping::Generation};
inline constexpr HolderTexts kAsymmetricKeyBuilder{
    "AsymmetricKeyBuilder", kKeyManagementTarget, "Adding attribute to asymmetric key builder",
    "JavaAsymmetricKeyBuilder should be constructed first before use",
    "Expected Asymmetric Key Builder to be used once to build a key pair",
    "Failed to generate asymmetric key pair because runtime is not initialized", AddAttributeMapping::Generation};
inline constexpr HolderTexts kSymmetricKeyImportBuilder{
    "SymmetricKeyImportBuilder", kKeyManagementTarget, "Adding attribute to symmetric key import builder",
    "Expected Symmetric Import Key Builder to be used only once to build a key",
    "Expected Symmetric Import Key Builder to be used only once to build a key",
    "Failed to import symmetric key because runtime is not initialized", AddAttributeMapping::KeyManagement};
inline constexpr HolderTexts kRsaPrivateKeyImportBuilder{
    "RsaPrivateKeyImportBuilder", kKeyManagementTarget, "Adding attribute to rsa private key import builder",
    "Expected Rsa Private Import Key Builder to be used only once to build a key",
    "Expected Rsa Private Import Key Builder to be used only once to build a key",
    "Failed to import rsa private key because runtime is not initialized", AddAttributeMapping::KeyManagement};
inline constexpr HolderTexts kRsaPublicKeyImportBuilder{
    "RsaPublicKeyImportBuilder", kKeyManagementTarget, "Adding attribute to rsa public key import builder",
    "Expected Rsa Public Import Key Builder to be used only once to build a key",
    "Expected Rsa Public Import Key Builder to be used only once to build a key",
    "Failed to import rsa public key because runtime is not initialized", AddAttributeMapping::KeyManagement};
inline constexpr HolderTexts kEcPrivateKeyImportBuilder{
    "EcPrivateKeyImportBuilder", kKeyManagementTarget, "Adding attribute to EC private key import builder",
    "Expected EC Private Import Key Builder to be used only once to build a key",
    "Expected EC Private Import Key Builder to be used only once to build a key", kSpawnRuntimeText,
    AddAttributeMapping::KeyManagement};
inline constexpr HolderTexts kEcPublicKeyImportBuilder{
    "EcPublicKeyImportBuilder", kKeyManagementTarget, "Adding attribute to EC public key import builder",
    "Expected EC Public Import Key Builder to be used only once to build a key",
    "Expected EC Public Import Key Builder to be used only once to build a key", kSpawnRuntimeText,
    AddAttributeMapping::KeyManagement};
inline constexpr HolderTexts kFindObjectsBuilder{
    "OrvelantObjectFinder", kKeyManagementTarget, "Adding attribute to Java find objects builder",
    "JavaFindObjectsBuilder should be constructed first before use.",
    "Implementation error: The underlying object has already been consumed.", kSpawnRuntimeText,
    AddAttributeMapping::KeyManagement};
inline constexpr HolderTexts kGetAttributesBuilder{
    "GetAttributesBuilder", kGetAttributesTarget, "Adding attribute to Get Attributes builder",
    "Expected GetAttributesBuilder to be used only once to get attributes",
    "Expected GetAttributesBuilder to be used only once to get attributes", kSpawnRuntimeText,
    AddAttributeMapping::Generation};
inline constexpr HolderTexts kUnwrapKeyBuilder{
    "UnwrapKeyBuilder", kKeyManagementTarget, "Adding attribute to attribute builder",
    "Expected Unwrap Key Builder to be used only once to unwrap a key",
    "Expected Unwrap Key Builder to be used only once to unwrap a key", kSpawnRuntimeText,
    AddAttributeMapping::KeyManagement};
inline constexpr HolderTexts kEcdhKeyDerivationBuilder{
    "EcdhKeyDerivationBuilder", kKeyDerivationTarget, "Adding ecdh key derivation builder",
    "Expected ECDH Key Derivation Builder to be used only once to build a key",
    "Expected ECDH Key Derivation Builder to be used only once to build a key", kSpawnRuntimeText,
    AddAttributeMapping::KeyManagement};
inline constexpr HolderTexts kAesCmacKdfKeyDerivationBuilder{
    "AesCmacKdfKeyDerivationBuilder", kKeyDerivationTarget, "Adding aes cmac key derivation builder",
    "Expected AES CMAC Key Derivation Builder to be used only once to build a key",
    "Expected AES CMAC Key Derivation Builder to be used only once to build a key", kSpawnRuntimeText,
    AddAttributeMapping::KeyManagement};
}  // namespace texts

using JavaSymmetricKeyBuilder = BuilderHolder<core::SymmetricKeyBuilder, texts::kSymmetricKeyBuilder>;
using JavaAsymmetricKeyBuilder = BuilderHolder<core::KeyPairBuilder, texts::kAsymmetricKeyBuilder>;
using JavaSymmetricKeyImportBuilder = BuilderHolder<core::KeyImportBuilder, texts::kSymmetricKeyImportBuilder>;
using JavaRsaPrivateKeyImportBuilder = BuilderHolder<core::KeyImportBuilder, texts::kRsaPrivateKeyImportBuilder>;
using JavaRsaPublicKeyImportBuilder = BuilderHolder<core::KeyImportBuilder, texts::kRsaPublicKeyImportBuilder>;
using JavaEcPrivateKeyImportBuilder = BuilderHolder<core::KeyImportBuilder, texts::kEcPrivateKeyImportBuilder>;
using JavaEcPublicKeyImportBuilder = BuilderHolder<core::KeyImportBuilder, texts::kEcPublicKeyImportBuilder>;
using JavaFindObjectsBuilder = BuilderHolder<core::FindObjectsBuilder, texts::kFindObjectsBuilder>;
using JavaGetAttributesBuilder = BuilderHolder<core::GetAttributesBuilder, texts::kGetAttributesBuilder>;
using JavaUnwrapKeyBuilder = BuilderHolder<UnwrapKeyBuilder, texts::kUnwrapKeyBuilder>;
using JavaEcdhKeyDerivationBuilder = BuilderHolder<core::EcdhKeyDerivationBuilder, texts::kEcdhKeyDerivationBuilder>;
using JavaAesCmacKdfKeyDerivationBuilder =
    BuilderHolder<core::Sp800_108KeyDerivationBuilder, texts::kAesCmacKdfKeyDerivationBuilder>;

// ---- the terminal operations ----

JniResult<JavaKey> generate(JavaSymmetricKeyBuilder& holder);
JniResult<JavaKeyPair> generate(JavaAsymmetricKeyBuilder& holder);
JniResult<void> add_attribute_to_public_template(JavaAsymmetricKeyBuilder& holder, core::Attribute attribute);
JniResult<void> add_attribute_to_private_template(JavaAsymmetricKeyBuilder& holder, core::Attribute attribute);

JniResult<JavaKey> import_key(JavaSymmetricKeyImportBuilder& holder);
JniResult<JavaKey> import_key(JavaRsaPrivateKeyImportBuilder& holder);
JniResult<JavaKey> import_key(JavaRsaPublicKeyImportBuilder& holder);
JniResult<JavaKey> import_key(JavaEcPrivateKeyImportBuilder& holder);
JniResult<JavaKey> import_key(JavaEcPublicKeyImportBuilder& holder);

// The keys found, in the order the search delivered them. The builder is taken when the search
// starts (a missing runtime leaves the holder usable).
JniResult<std::vector<JavaKey>> find(JavaFindObjectsBuilder& holder);
// The attributes read, in request order; the first refused attribute fails the whole read.
JniResult<std::vector<core::Attribute>> fetch(JavaGetAttributesBuilder& holder);

JniResult<JavaKey> unwrap(JavaUnwrapKeyBuilder& holder, const JavaKey& unwrapping_key,
                          std::span<const uint8_t> wrapped);
// The peer's public point as its big-endian coordinates, taken as given.
JniResult<JavaKey> ecdh_derive_key(JavaEcdhKeyDerivationBuilder& holder, const JavaKey& private_key,
                                   std::span<const uint8_t> x, std::span<const uint8_t> y);
// SP 800-108 in counter mode with AES-CMAC; a 16-bit counter at `counter_offset` in the fixed input.
JniResult<JavaKey> aes_cmac_kdf_derive_key(JavaAesCmacKdfKeyDerivationBuilder& holder, const JavaKey& base_key,
                                           std::span<const uint8_t> fixed_input, uint32_t counter_offset);

// The refusal of an empty CoreKey.
ThrowJavaException key_not_found();

}  // namespace orvelant::jni
