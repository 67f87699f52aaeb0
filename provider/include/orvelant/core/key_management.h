// Key management through a session: the builders that create, import, derive, find and read keys
// (attributes and sub-templates first, then one action that consumes the builder), the session's
// builder factories, deletion and persistence, the derivation parameters, and their errors.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvelant/core/common_errors.h"
#include "orvelant/core/error.h"
#include "orvelant/core/objects.h"
#include "orvelant/core/sp800_108.h"
#include "orvelant/core/streams.h"

namespace orvelant::core {

// ---- attributes and sub-templates ----

struct AddAttributeErrorKinds {
  static constexpr std::string_view kTypeName = "AddAttributeError";
  enum class Kind : uint8_t {
    // Values count up from 0 and kVariants lists its rows in the same order, so a kind's value is
    // the index of its row: DuplicateAttribute is 2 and the third row holds its text. Put a new
    // kind at the same place in both lists. The other error families here are laid out the same
    // way.
    AttributeReadOnly,      // the attribute's debug text
    UnsupportedAttribute,
    DuplicateAttribute,
    InvalidAttributeValue,  // the attribute's name, the reason
    Internal,               // inner error (transparent)
  };
  // C++ gives no count of an enum's members, so this names the final one: Internal is 4, matching
  // the five rows below. It has to change when a kind is appended.
  static constexpr Kind kLast = Kind::Internal;
  // The placeholders are filled by position from the values noted beside the enumerators. The
  // Internal row hands on the inner error's text, cause, retry answer and source, so the wrapper
  // itself does not show in the message.
  static constexpr KindRow kVariants[] = {
      caller_row("AttributeReadOnly", "Attribute {} can not be set by the user."),
      caller_row("UnsupportedAttribute", "Unsupported attribute"),
      caller_row("DuplicateAttribute", "Duplicate attribute is provided"),
      caller_row("InvalidAttributeValue", "Invalid value for attribute {}. Reason: {}"),
      {"Internal", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::InnerSource},
  };
};
using AddAttributeError = ErrorFamily<AddAttributeErrorKinds>;
AddAttributeError attribute_read_only_error(const Attribute& a);
// The row's text is "Invalid value for attribute {}. Reason: {}", so the attribute's name has to
// go in first and the reason second; swapped, the message would still format but read backwards.
AddAttributeError invalid_attribute_value_error(const Attribute& a, ErrorString reason);

// The kind asked for by add_sub_template. It has no text of its own; the rows give its debug form.
struct AddSubTemplateErrorKinds {
  static constexpr std::string_view kTypeName = "AddSubTemplateError";
  enum class Kind : uint8_t { UnsupportedSubTemplate, DuplicateSubTemplate, SubTemplateNotFound };
  static constexpr Kind kLast = Kind::SubTemplateNotFound;
  static constexpr KindRow kVariants[] = {
      caller_row("UnsupportedSubTemplate", "UnsupportedSubTemplate({})"),
      caller_row("DuplicateSubTemplate", "DuplicateSubTemplate({})"),
      system_row("SubTemplateNotFound", "SubTemplateNotFound({})"),
  };
};
using AddSubTemplateError = ErrorFamily<AddSubTemplateErrorKinds>;

class AddAttribute {
 public:
  // Builders are handed out as unique_ptr to an interface class, so they are destroyed through a
  // base pointer, which needs a virtual destructor.
  virtual ~AddAttribute() = default;
  // Adds one attribute to the template.
  virtual std::expected<void, AddAttributeError> add_attribute(Attribute attribute) = 0;
  // Adds the attribute unless one of its kind is already set (that one stays); other refusals
  // come back unchanged.
  virtual std::expected<void, AddAttributeError> add_attribute_if_not_set(Attribute attribute);
};

// add_sub_template gives back the AddAttribute side alone, so a sub-template cannot take
// sub-templates of its own through this interface. The result is a reference_wrapper because
// std::expected cannot hold a plain reference; it must not be used once the builder is gone.
class AddSubTemplate {
 public:
  virtual ~AddSubTemplate() = default;
  // A new, empty sub-template of that kind, borrowed from the builder: attributes added through
  // it go into the sub-template.
  virtual std::expected<std::reference_wrapper<AddAttribute>, AddSubTemplateError>
  add_sub_template(SubTemplateAttribute kind) = 0;
};

// The attribute-adding side of every key builder.
class AttributeTemplateBuilder : public AddAttribute, public AddSubTemplate {};

// ---- errors of builder creation ----

#define ORV_PROVIDER_ONLY_ERROR(Name)                                              \
  struct Name##Kinds {                                                             \
    static constexpr std::string_view kTypeName = #Name;                           \
    enum class Kind : uint8_t { Provider };                                        \
    static constexpr Kind kLast = Kind::Provider;                                  \
    static constexpr KindRow kVariants[] = {wraps_common("Provider")};             \
  };                                                                               \
  using Name = ErrorFamily<Name##Kinds>
// Name##Kinds makes the traits struct and #Name its type name string: FindObjectsBuilderError
// gives FindObjectsBuilderErrorKinds plus the alias FindObjectsBuilderError. The last line has no
// semicolon, so the one written after the use ends the alias. The row comes from wraps_error here,
// from wraps_common in the macro above.
#define ORV_INTERNAL_ONLY_ERROR(Name)                                              \
  struct Name##Kinds {                                                             \
    static constexpr std::string_view kTypeName = #Name;                           \
    enum class Kind : uint8_t { Internal };                                        \
    static constexpr Kind kLast = Kind::Internal;                                  \
    static constexpr KindRow kVariants[] = {wraps_error("Internal")};              \
  };                                                                               \
  using Name = ErrorFamily<Name##Kinds>

ORV_PROVIDER_ONLY_ERROR(CreateSymmetricKeyBuilderError);
ORV_PROVIDER_ONLY_ERROR(GenerateKeyPairBuilderError);
ORV_PROVIDER_ONLY_ERROR(KeyImportBuilderError);
ORV_PROVIDER_ONLY_ERROR(EcdhDeriveKeyBuilderError);
// Finding and SP 800-108 derivation report a failed builder as Internal, while generation, import
// and ECDH derivation report it as Provider. Code that treats builder failures alike has to handle
// both kinds.
ORV_INTERNAL_ONLY_ERROR(FindObjectsBuilderError);
ORV_INTERNAL_ONLY_ERROR(Sp800_108DeriveKeyBuilderError);

struct AddAttributeTemplateErrorKinds {
  static constexpr std::string_view kTypeName = "AddAttributeTemplateError";
  enum class Kind : uint8_t { Internal, TemplateAlreadyExists /* name */,
                              UnsupportedTemplate /* KeyType, ObjectClass */ };
  static constexpr Kind kLast = Kind::UnsupportedTemplate;
  static constexpr KindRow kVariants[] = {
      {"Internal", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::InnerSource},
      caller_row("TemplateAlreadyExists", "{} Attribute Template already exists"),
      caller_row("UnsupportedTemplate", "Template for {} {} not supported"),
  };
};
using AddAttributeTemplateError = ErrorFamily<AddAttributeTemplateErrorKinds>;

// ---- errors of the key-producing actions ----

struct GenerateKeyErrorKinds {
  static constexpr std::string_view kTypeName = "GenerateKeyError";
  enum class Kind : uint8_t { Attribute, Authentication, Device, Provider, Session, KeyCreation };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {
      wraps_common("Attribute"), wraps_common("Authentication"), wraps_common("Device"),
      wraps_common("Provider"),  wraps_common("Session"),        wraps_common("KeyCreation"),
  };
};
using GenerateKeyError = ErrorFamily<GenerateKeyErrorKinds>;

// KeyImportError and GenerateKeyPairError share this constant, so both describe a read-only
// connection in the same words. GenerateKeyError has no such kind.
inline constexpr std::string_view kReadOnlyConnectionText =
    "The requested action could not be performed because connection is in ReadOnly mode";

struct KeyImportErrorKinds {
  static constexpr std::string_view kTypeName = "KeyImportError";
  enum class Kind : uint8_t {
    Attribute, Authentication, Device, Provider, Session, KeyCreation, Internal, ReadOnlyConnection,
  };
  static constexpr Kind kLast = Kind::ReadOnlyConnection;
  static constexpr KindRow kVariants[] = {
      wraps_common("Attribute"),
      wraps_common("Authentication"),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
      wraps_common("KeyCreation"),
      {"Internal", "{inner}", CauseRule::Inner, RetryRule::Inner, SourceRule::InnerSource},
      caller_row("ReadOnlyConnection", kReadOnlyConnectionText),
  };
};
using KeyImportError = ErrorFamily<KeyImportErrorKinds>;

struct GenerateKeyPairErrorKinds {
  static constexpr std::string_view kTypeName = "GenerateKeyPairError";
  enum class Kind : uint8_t {
    Attribute, Authentication, Device, Provider, Session, Internal, ReadOnlyConnection,
    // The private and public templates are filled separately, so their key types can disagree.
    // This kind carries both types, for the two placeholders of its text.
    KeyTypesMismatch /* KeyType, KeyType */, KeyCreation,
  };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {
      wraps_common("Attribute"),
      wraps_common("Authentication"),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
      wraps_error("Internal"),
      caller_row("ReadOnlyConnection", kReadOnlyConnectionText),
      caller_row("KeyTypesMismatch",
                 "There is a mismatch between the key types provided. Found {:?} and {:?}"),
      wraps_common("KeyCreation"),
  };
};
using GenerateKeyPairError = ErrorFamily<GenerateKeyPairErrorKinds>;

struct EcdhDeriveKeyErrorKinds {
  static constexpr std::string_view kTypeName = "EcdhDeriveKeyError";
  enum class Kind : uint8_t {
    EcPointDerDecoding, Attribute, Authentication, Device, Provider, Session, KeyUsage, KeyCreation,
  };
  static constexpr Kind kLast = Kind::KeyCreation;
  static constexpr KindRow kVariants[] = {
      wraps_error("EcPointDerDecoding"),
      wraps_common("Attribute"),
      wraps_common("Authentication"),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
      wraps_common("KeyUsage"),
      wraps_common("KeyCreation"),
  };
};
using EcdhDeriveKeyError = ErrorFamily<EcdhDeriveKeyErrorKinds>;

struct Sp800_108DeriveKeyErrorKinds {
  static constexpr std::string_view kTypeName = "Sp800_108DeriveKeyError";
  enum class Kind : uint8_t {
    Attribute, Authentication, Device, Provider, Session, KeyUsage, KeyCreation, Internal,
    InvalidSp800_108Data,
  };
  static constexpr Kind kLast = Kind::InvalidSp800_108Data;
  static constexpr KindRow kVariants[] = {
      wraps_common("Attribute"),
      wraps_common("Authentication"),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
      wraps_common("KeyUsage"),
      wraps_common("KeyCreation"),
      wraps_error("Internal"),
      wraps_error("InvalidSp800_108Data"),
  };
  // An overload on a tag type, resolved at compile time without an error object. The table has two
  // wraps_error rows, Internal and InvalidSp800_108Data, so the inner error's type has to decide
  // between them: a Sp800_108DataError belongs to the second.
  static constexpr Kind kind_for(std::type_identity<Sp800_108DataError>) {
    return Kind::InvalidSp800_108Data;
  }
};
using Sp800_108DeriveKeyError = ErrorFamily<Sp800_108DeriveKeyErrorKinds>;

struct DeleteObjectErrorKinds {
  static constexpr std::string_view kTypeName = "DeleteObjectError";
  enum class Kind : uint8_t { Authentication, Device, KeyUsage, Provider, Session };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      wraps_common("Authentication"), wraps_common("Device"), wraps_common("KeyUsage"),
      wraps_common("Provider"),       wraps_common("Session"),
  };
};
using DeleteObjectError = ErrorFamily<DeleteObjectErrorKinds>;

struct PersistKeyErrorKinds {
  static constexpr std::string_view kTypeName = "PersistKeyError";
  enum class Kind : uint8_t {
    Authentication, Device, KeyUsage, Provider, Session, KeyAlreadyPersistent /* key text */,
  };
  static constexpr Kind kLast = Kind::KeyAlreadyPersistent;
  static constexpr KindRow kVariants[] = {
      wraps_common("Authentication"),
      wraps_common("Device"),
      wraps_common("KeyUsage"),
      wraps_common("Provider"),
      wraps_common("Session"),
      caller_row("KeyAlreadyPersistent", "Key {} is already a persistent key on the HSM"),
  };
};
using PersistKeyError = ErrorFamily<PersistKeyErrorKinds>;

// Shared by CreateGetAttributesBuilderError and GetObjectAttributesError, since a key can be
// refused when the builder is made or later, when the attributes are fetched.
inline constexpr std::string_view kInvalidObjectText = "The provided object is not valid for this HSM";

struct CreateGetAttributesBuilderErrorKinds {
  static constexpr std::string_view kTypeName = "CreateGetAttributesBuilderError";
  enum class Kind : uint8_t { Internal, InvalidSession, InvalidObject, UnsupportedObject };
  static constexpr Kind kLast = Kind::UnsupportedObject;
  static constexpr KindRow kVariants[] = {
      wraps_error("Internal"),
      caller_row("InvalidSession", "The session provided is not valid"),
      caller_row("InvalidObject", kInvalidObjectText),
      caller_row("UnsupportedObject", "This type of object is not supported for this HSM"),
  };
};
using CreateGetAttributesBuilderError = ErrorFamily<CreateGetAttributesBuilderErrorKinds>;

inline constexpr std::string_view kAppropriateUserNotLoggedInText =
    "The desired action cannot be performed because the appropriate user (or an appropriate "
    "user) is not logged in.";
inline constexpr std::string_view kConnectionLostText = "Underlying connection to provider was lost";

struct GetObjectAttributesErrorKinds {
  static constexpr std::string_view kTypeName = "GetObjectAttributesError";
  // These kinds fail the fetch as a whole. A single attribute that the HSM refuses does not: it
  // comes back inside the vector as a GetAttributeErrorResponse with its own GetAttributeError.
  enum class Kind : uint8_t {
    Internal, InvalidObject, UserNotLoggedIn, Disconnected, Device, Session, Provider,
  };
  static constexpr Kind kLast = Kind::Provider;
  static constexpr KindRow kVariants[] = {
      wraps_error("Internal"),
      caller_row("InvalidObject", kInvalidObjectText),
      caller_row("UserNotLoggedIn", kAppropriateUserNotLoggedInText),
      system_row("Disconnected", kConnectionLostText),
      wraps_common("Device"),
      wraps_common("Session"),
      wraps_common("Provider"),
  };
};
using GetObjectAttributesError = ErrorFamily<GetObjectAttributesErrorKinds>;

struct GetAttributeErrorKinds {
  static constexpr std::string_view kTypeName = "GetAttributeError";
  enum class Kind : uint8_t { Internal, AttributeSensitive, AttributeInvalid };
  static constexpr Kind kLast = Kind::AttributeInvalid;
  static constexpr KindRow kVariants[] = {
      wraps_error("Internal"),
      caller_row("AttributeSensitive", "The specified attribute can not be retrieved from the HSM."),
      caller_row("AttributeInvalid", "Requested attribute type is invalid."),
  };
};
using GetAttributeError = ErrorFamily<GetAttributeErrorKinds>;

// The error of a find stream's items.
struct FindObjectsErrorKinds {
  static constexpr std::string_view kTypeName = "FindObjectsError";
  // Attribute problems are separate kinds here, where GenerateKeyError wraps them in one Attribute
  // kind. InvalidSession also stands beside the wrapping Session kind, so code that reacts to
  // session trouble has to check both.
  enum class Kind : uint8_t {
    InvalidAttribute, UnsupportedAttribute, DuplicateAttribute, InvalidAttributeValue,
    InconsistentTemplate, IncompleteTemplate, Disconnected, InternalError, CredentialExpired,
    InvalidSession, TooManyKeysFound /* found */, UserNotLoggedIn, KeyReferenceParse /* reason */,
    Other /* text */, Device, Provider, Session,
  };
  static constexpr Kind kLast = Kind::Session;
  static constexpr KindRow kVariants[] = {
      caller_row("InvalidAttribute", "Invalid attribute"),
      caller_row("UnsupportedAttribute", "Unsupported attribute"),
      caller_row("DuplicateAttribute", "Duplicate attribute is provided"),
      caller_row("InvalidAttributeValue", "Invalid attribute value"),
      caller_row("InconsistentTemplate", "Inconsistent template"),
      caller_row("IncompleteTemplate", "Incomplete template"),
      system_row("Disconnected", kConnectionLostText),
      wraps_error("InternalError"),
      caller_row("CredentialExpired", "Authentication credentials have expired"),
      caller_row("InvalidSession", "Invalid session"),
      // The limit is the largest unsigned 64-bit count.
      caller_row("TooManyKeysFound", "Expected to find utmost 18446744073709551615 keys. Found {} keys"),
      caller_row("UserNotLoggedIn", "No appropriate user is logged in to perform the desired action"),
      caller_row("KeyReferenceParse", "Unable to parse key reference Attribute. Reason: {}"),
      system_row("Other", "{}"),
      wraps_common("Device"),
      wraps_common("Provider"),
      wraps_common("Session"),
  };
};
using FindObjectsError = ErrorFamily<FindObjectsErrorKinds>;

// ---- builders ----

// One item of a find stream: a found key.
using Object = std::unique_ptr<Key>;
// A find stream takes no input.
struct NoInput {};
using FindObjectsStreams =
    MessageStreams<NoInput, StreamResult<Object, FindObjectsError>, FindObjectsError>;

// Parameters of an ECDH derivation.
struct EcdhParams {
  // A key-derivation function applied to the shared secret; absent is stored as this value.
  static constexpr uint8_t kNoKdf = 5;
  EcPoint peer_point;
  std::optional<Bytes> shared_data;
  uint8_t kdf = kNoKdf;

  static EcdhParams create(EcPoint peer_point, std::optional<Bytes> shared_data,
                           std::optional<uint8_t> kdf) {
    // An absent KDF becomes the number itself: create(p, s, std::nullopt) stores 5 and compares
    // equal to create(p, s, 5), so the two requests cannot be told apart afterwards. Shared data
    // keeps its optional, so absent and empty stay different.
    return {std::move(peer_point), std::move(shared_data), kdf.value_or(kNoKdf)};
  }
  bool operator==(const EcdhParams&) const = default;
};

// An attribute read, and an attribute the HSM refused to give.
struct GetAttributeResponse {
  Attribute attribute;
  // The same kind of attribute can occur in the main template and in a sub-template, so the
  // attribute alone does not tell where it belongs. Empty means that no sub-template is involved.
  std::optional<SubTemplateAttribute> sub_template;
};
struct GetAttributeErrorResponse {
  AttributeType attribute;
  GetAttributeError error;
  std::optional<SubTemplateAttribute> sub_template;
};
using GetAttributeResult = std::variant<GetAttributeResponse, GetAttributeErrorResponse>;

// Each builder serves one action: the action consumes it, and the builder must stay alive until
// the action completes. Keys passed to an action are borrowed for its duration.
class SymmetricKeyBuilder : public AttributeTemplateBuilder {
 public:
  virtual std::string debug() const = 0;
  // The last of three places where generation can fail: making the builder gives
  // CreateSymmetricKeyBuilderError, adding attributes gives AddAttributeError, and this gives
  // GenerateKeyError. The caller owns the returned key object; a second key needs a new builder.
  virtual AsyncResult<std::unique_ptr<Key>, GenerateKeyError> generate() = 0;
};

// The seven functions of ImportKeyBuilder return this one interface, so the type does not show
// which key a builder expects. The code that picked the function has to keep track of it.
class KeyImportBuilder : public AttributeTemplateBuilder {
 public:
  // The key material and everything else come in as attributes.
  virtual AsyncResult<std::unique_ptr<Key>, KeyImportError> import_key() = 0;
};

class EcdhKeyDerivationBuilder : public AttributeTemplateBuilder {
 public:
  virtual AsyncResult<std::unique_ptr<Key>, EcdhDeriveKeyError> ecdh_derive_key(
      const Key& base_key, EcdhParams params) = 0;
};

class Sp800_108KeyDerivationBuilder : public AttributeTemplateBuilder {
 public:
  // In an SP 800-108 derivation the base key keys the pseudorandom function, chosen by prf, and
  // data describes the input fed to it. The properties of the derived key come from the attributes
  // added beforehand.
  virtual AsyncResult<std::unique_ptr<Key>, Sp800_108DeriveKeyError> sp800_108_derive_key(
      const Key& base_key, Sp800_108KdfType prf, Sp800_108DataType data) = 0;
};

class FindObjectsBuilder : public AttributeTemplateBuilder {
 public:
  // FindObjectsError appears at two levels: the search may fail to start, which fails this result,
  // or an item of the opened stream may carry the error. A reader has to test the result and then
  // each item. The attributes added beforehand are the search criteria.
  virtual AsyncResult<FindObjectsStreams, FindObjectsError> build_find_objects_stream() = 0;
};

// Attributes are added here to say which ones to read, not to set them. A refused one keeps its
// place: with three requested and the second refused, entries 0 and 2 are GetAttributeResponse and
// entry 1 is GetAttributeErrorResponse.
class GetAttributesBuilder : public AttributeTemplateBuilder {
 public:
  // One entry per requested attribute, in order.
  virtual AsyncResult<std::vector<GetAttributeResult>, GetObjectAttributesError> fetch() = 0;
};

// This builder has no add_attribute of its own; attributes go in through its two templates. The
// references it returns are borrowed, so they must not outlive it. As the error has a
// TemplateAlreadyExists kind, ask for each template once and keep the reference.
class KeyPairBuilder {
 public:
  virtual ~KeyPairBuilder() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<std::reference_wrapper<AttributeTemplateBuilder>, AddAttributeTemplateError>
  get_private_template() = 0;
  virtual std::expected<std::reference_wrapper<AttributeTemplateBuilder>, AddAttributeTemplateError>
  get_public_template() = 0;
  virtual AsyncResult<KeyPair, GenerateKeyPairError> generate() = 0;
};

// ---- the session's side ----

class CreateSymmetricKeyBuilder {
 public:
  using Result = std::expected<std::unique_ptr<SymmetricKeyBuilder>, CreateSymmetricKeyBuilderError>;
  virtual ~CreateSymmetricKeyBuilder() = default;
  virtual Result create_des3_key_builder() = 0;
  virtual Result create_aes_key_builder() = 0;
  virtual Result create_generic_secret_key_builder() = 0;
};

class GenerateKeyPairBuilder {
 public:
  using Result = std::expected<std::unique_ptr<KeyPairBuilder>, GenerateKeyPairBuilderError>;
  virtual ~GenerateKeyPairBuilder() = default;
  // RSA and EC share the KeyPairBuilder interface, which has no parameters for either, so what is
  // special to one, such as a modulus size or a curve, has to come in as an attribute.
  virtual Result generate_rsa_key_pair_builder() = 0;
  virtual Result generate_ec_key_pair_builder() = 0;
};

class ImportKeyBuilder {
 public:
  using Result = std::expected<std::unique_ptr<KeyImportBuilder>, KeyImportBuilderError>;
  virtual ~ImportKeyBuilder() = default;
  virtual Result create_import_aes_key_builder() = 0;
  virtual Result create_import_triple_des_key_builder() = 0;
  virtual Result create_import_generic_secret_key_builder() = 0;
  // Private and public keys are different object classes and have separate builders. Importing a
  // whole pair therefore takes two builders and two import_key calls, and the second can fail
  // after the first has succeeded.
  virtual Result create_import_rsa_private_key_builder() = 0;
  virtual Result create_import_rsa_public_key_builder() = 0;
  virtual Result create_import_ec_private_key_builder() = 0;
  virtual Result create_import_ec_public_key_builder() = 0;
};

class EcdhDeriveKeyBuilder {
 public:
  using Result = std::expected<std::unique_ptr<EcdhKeyDerivationBuilder>, EcdhDeriveKeyBuilderError>;
  virtual ~EcdhDeriveKeyBuilder() = default;
  virtual Result ecdh_derive_aes_key_builder() = 0;
  virtual Result ecdh_derive_generic_secret_key_builder() = 0;
  virtual Result ecdh_derive_des3_key_builder() = 0;
};

class Sp800_108DeriveKeyBuilder {
 public:
  using Result =
      std::expected<std::unique_ptr<Sp800_108KeyDerivationBuilder>, Sp800_108DeriveKeyBuilderError>;
  virtual ~Sp800_108DeriveKeyBuilder() = default;
  virtual Result sp800_108_derive_aes_key_builder() = 0;
  virtual Result sp800_108_derive_generic_secret_key_builder() = 0;
  virtual Result sp800_108_derive_des3_key_builder() = 0;
};

class Find {
 public:
  virtual ~Find() = default;
  virtual std::expected<std::unique_ptr<FindObjectsBuilder>, FindObjectsBuilderError>
  create_find_objects_builder() = 0;
};

// The key is bound when the builder is made, unlike in derivation, where it comes with the action.
// A bad key can thus be reported here already, as InvalidObject or UnsupportedObject, before fetch
// is called.
class CreateGetAttributesBuilder {
 public:
  virtual ~CreateGetAttributesBuilder() = default;
  virtual std::expected<std::unique_ptr<GetAttributesBuilder>, CreateGetAttributesBuilderError>
  build_get_attribute_collection_builder(const Key& key) = 0;
};

// The one function here is not pure virtual, so an implementation gets the refusal without
// overriding it, and callers have to be ready for the error branch.
class SetAttributes {
 public:
  virtual ~SetAttributes() = default;
  // Attribute changes of existing keys are not offered: always OperationNotImplemented("Set
  // Attributes").
  virtual std::expected<std::unique_ptr<AttributeTemplateBuilder>, CommonProviderError>
  create_set_attributes_builder();
};

class DeleteObject {
 public:
  virtual ~DeleteObject() = default;
  // The const reference means that the caller's key object stays in place after the key is deleted
  // on the HSM. Drop that object after success, as the key it stands for is gone.
  virtual AsyncResult<void, DeleteObjectError> delete_key(const Key& key) = 0;
};

// persist_key takes a non-const reference because success changes the caller's object itself.
// Nothing else should be using that object meanwhile, and a key held as const cannot be passed.
class KeyUtility {
 public:
  virtual ~KeyUtility() = default;
  // On success the caller's key object has become the persistent key object.
  virtual AsyncResult<void, PersistKeyError> persist_key(Key& key) = 0;
};

}  // namespace orvelant::core
