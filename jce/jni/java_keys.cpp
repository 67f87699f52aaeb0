// The key operations of the Java session: the builders it creates, the label listing, ECDH
// without derivation, the public key information in Java's encodings and persistence.
#include <fmt/format.h>

#include "orvelant/crypto/ec_curve.h"
#include "orvelant/crypto/ec_keys.h"
#include "orvelant/crypto/ec_point.h"
#include "orvelant/crypto/rsa_keys.h"
#include "orvelant/jni/java_session.h"
#include "orvelant/jni/key_error_mapping.h"
#include "orvelant/keys/hsm_key.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/session/attributes.h"

namespace orvelant::jni {
namespace {

using AT = core::AttributeType;
// The base derivation key import logs under the RSA-OAEP cipher's target, as it always has.
constexpr std::string_view kBdkImportTarget = "orvelant_jce::jni_lib::cipher::rsa_pkcs_oaep";

// Wraps a text in Java's general internal exception, for failures that have no mapping of their
// own here. It only builds the exception: callers still put it into `std::unexpected` to return
// it, hence the doubled word in `std::unexpected(unexpected(...))`.
ThrowJavaException unexpected(std::string text) { return exc::InternalException::UNEXPECTED_ERROR(std::move(text)); }

// When a builder's creation line is written: the generation builders write it before they look
// at the session, the import builders only once they have one.
enum class CreationLog { before_session, with_session };

// Common path of the generation and import builders: get the session, let `create` ask it for a
// native builder, and move that into the Java `Holder`. `create` is called only with a live
// session and must return an expected whose error has `display()`. Every creation error ends as
// the internal exception with that text; a builder whose errors need their own Java exceptions
// can't use this path.
template <typename Holder, CreationLog when = CreationLog::before_session, typename Create>
JniResult<Holder> created(const JavaSession& java_session, std::string_view log, Create create) {
  if (when == CreationLog::before_session) ORV_TRACE(kKeyManagementTarget, "{}", log);
  // The local shared pointer keeps the session alive while `create` runs on it, even if another
  // thread closes the Java session meanwhile.
  auto session = java_session.get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  if (when == CreationLog::with_session) ORV_TRACE(kKeyManagementTarget, "{}", log);
  auto made = create(**session);
  if (!made) return std::unexpected(unexpected(made.error().display()));
  return Holder(std::move(*made));
}

// The session and the key of a key operation, in that order of checks; both held for the
// operation's length.
struct SessionAndKey {
  // Members are destroyed in reverse order, so the key reference is dropped first, while the
  // session is still held.
  std::shared_ptr<core::Session> session;
  std::shared_ptr<const core::Key> key;
};
// Gives a key operation its own references to both objects. With the session gone and the key
// taken away, the caller gets the session's exception, since the key is looked at second. On
// success both pointers are non-null, so callers dereference them without another check.
JniResult<SessionAndKey> session_and_key(const JavaSession& java_session, const JavaKey& java_key) {
  auto session = java_session.get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto key = java_key.get();
  if (!key) return std::unexpected(key_not_found());
  return SessionAndKey{std::move(*session), std::move(key)};
}

// Exactly the attributes of `kinds`, read in one request.
JniResult<std::vector<core::Attribute>> read_attributes(core::Session& session, const core::Key& key,
                                                        std::vector<core::Attribute> kinds) {
  // Blocks the calling thread until the request is done. The request works on references to the
  // session and the key, so the caller must hold both until this returns, as the `SessionAndKey`
  // of each caller does.
  auto read = sdk::block_on(orvelant::session::get_attributes(session, key, std::move(kinds)));
  // There are two layers of failure: the outer result is empty when there is no runtime to run the
  // request, and the inner one carries the error of the request itself. The outer one must be
  // tested first, as the inner exists only if the request ran.
  if (!read) return std::unexpected(runtime_missing(kKeyManagementTarget, std::string(kSpawnRuntimeText)));
  if (!*read) return std::unexpected(mapping::to_java_exception(read->error()));
  return std::move(**read);
}

// Checks that an answer has the type that was asked for. Callers read answers by position and
// dereference the typed value straight afterwards, so this check has to come before each such
// `get`.
JniResult<void> expect_kind(const core::Attribute& a, AT kind) {
  if (a.type() == kind) return {};
  return std::unexpected(unexpected(fmt::format("Expected Attribute {}, but got Attribute {}", core::to_string(kind),
                                                core::to_string(a.type()))));
}

// The EC public point of a key on its curve.
JniResult<crypto::EcPointWrapper> get_ec_point_wrapper(core::Session& session, const core::Key& key) {
  // The order of the kinds matters: the answers are read back by index, the curve parameters at 0
  // and the point at 1.
  std::vector<core::Attribute> kinds;
  kinds.push_back(core::Attribute::of<AT::EcParams>({}));
  kinds.push_back(core::Attribute::of<AT::EcPoint>({}));
  auto read = read_attributes(session, key, std::move(kinds));
  if (!read) return std::unexpected(std::move(read).error());
  if (auto ok = expect_kind((*read)[0], AT::EcParams); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = expect_kind((*read)[1], AT::EcPoint); !ok) return std::unexpected(std::move(ok).error());
  // The curve comes first because both later steps need it: unpacking the point and placing it on
  // the curve.
  auto curve = crypto::EcKeyCurve::from_ec_params(*(*read)[0].get<util::SecureBytes>());
  if (!curve) return std::unexpected(unexpected(curve.error().display()));
  auto der = crypto::DerEncodedEcPoint::create(*curve, *(*read)[1].get<util::SecureBytes>());
  if (!der) return std::unexpected(unexpected(der.error().display()));
  // Strips the DER wrapping and leaves the bare point octets. For an uncompressed P-256 point, 67
  // DER bytes (tag, length, content) become 65 octets: the format byte 04, then 32 bytes each of x
  // and y.
  auto octets = std::move(*der).into_value();
  if (!octets) return std::unexpected(unexpected(octets.error().display()));
  auto point = crypto::EcPointWrapper::from_octet_formatted_point(*octets, *curve);
  if (!point) return std::unexpected(unexpected(point.error().display()));
  return std::move(*point);
}

// The builder creation of the derivations: the key type first, then the session.
template <typename Holder, typename Session, typename Result>
JniResult<Holder> derivation_builder(const JavaSession& java_session, std::optional<core::KeyType> type,
                                     Result (Session::*aes)(), Result (Session::*des3)(),
                                     Result (Session::*generic)(), const auto& rows) {
  // An absent type equals none of the three, so it leaves `create` null just like an unsupported
  // type. For Des3 only the second test matches and `create` becomes `des3`. The refusal comes
  // before the session is fetched, so a wrong type on a closed session is reported as the wrong
  // type.
  Result (Session::*create)() = nullptr;
  if (type == core::KeyType::Aes) create = aes;
  if (type == core::KeyType::Des3) create = des3;
  if (type == core::KeyType::GenericSecret) create = generic;
  if (create == nullptr) return std::unexpected(exc::KeyUsageException::UNSUPPORTED_KEY_TYPE());
  auto session = java_session.get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  // `Session` is deduced from the member pointers and names the interface that declares them; the
  // call works because the core session derives from it.
  auto made = ((**session).*create)();
  using E = typename Result::error_type;
  // Unlike `created`, errors go through the caller's mapping rows, so a derivation failure can
  // reach Java as an exception more precise than the internal one.
  if (!made) return std::unexpected(map_error<E>(made.error(), rows));
  return Holder(std::move(*made));
}

}  // namespace

// ---- generation builders ----

JniResult<JavaSymmetricKeyBuilder> JavaSession::create_aes_key_builder() const {
  // Logged even if the session turns out to be closed: the log then shows the call, and the caller
  // gets the session's exception. The same holds for the other generation builders that go through
  // `created`.
  return created<JavaSymmetricKeyBuilder>(*this, "Calling create_aes_key_builder",
                                          [](core::Session& s) { return s.create_aes_key_builder(); });
}
JniResult<JavaSymmetricKeyBuilder> JavaSession::create_triple_des_key_builder() const {
  return created<JavaSymmetricKeyBuilder>(*this, "Calling create_triple_des_builder",
                                          [](core::Session& s) { return s.create_des3_key_builder(); });
}
JniResult<JavaSymmetricKeyBuilder> JavaSession::create_generic_secret_key_builder() const {
  return created<JavaSymmetricKeyBuilder>(*this, "Calling create_generic_secret_key_builder",
                                          [](core::Session& s) { return s.create_generic_secret_key_builder(); });
}
JniResult<JavaAsymmetricKeyBuilder> JavaSession::create_rsa_key_pair_builder() const {
  return created<JavaAsymmetricKeyBuilder>(*this, "Calling create_rsa_key_pair_builder",
                                           [](core::Session& s) { return s.generate_rsa_key_pair_builder(); });
}
JniResult<JavaAsymmetricKeyBuilder> JavaSession::create_ec_key_pair_builder() const {
  return created<JavaAsymmetricKeyBuilder>(*this, "Calling create_ec_key_pair_builder",
                                           [](core::Session& s) { return s.generate_ec_key_pair_builder(); });
}
JniResult<JavaAsymmetricKeyBuilder> JavaSession::create_payment_preview_keypair_builder() const {
  // Refused for every caller without looking at the session, so an open and a closed session give
  // the same internal exception.
  ORV_TRACE(kKeyManagementTarget, "Calling create_payment_preview_keypair_builder");
  return std::unexpected(unexpected("This operation is not supported."));
}

// ---- import builders ----

JniResult<JavaSymmetricKeyImportBuilder> JavaSession::import_bdk_key_builder() const {
  // Logs under the cipher's target rather than the key management one, so a filter on key
  // management doesn't show this call. The refusal doesn't depend on the session.
  ORV_TRACE(kBdkImportTarget, "Calling create_import_bdk_key_builder");
  return std::unexpected(unexpected("This operation is not supported."));
}

JniResult<JavaSymmetricKeyImportBuilder> JavaSession::create_import_aes_key_builder() const {
  // With `with_session` a closed session leaves no creation line at all, so each such line in the
  // log means that a session was there and the builder was about to be requested. This goes for
  // all the import builders below.
  return created<JavaSymmetricKeyImportBuilder, CreationLog::with_session>(
      *this, "Creating import AES key builder.", [](core::Session& s) { return s.create_import_aes_key_builder(); });
}
JniResult<JavaSymmetricKeyImportBuilder> JavaSession::create_import_triple_des_key_builder() const {
  return created<JavaSymmetricKeyImportBuilder, CreationLog::with_session>(
      *this, "Creating import DES3 key builder.",
      [](core::Session& s) { return s.create_import_triple_des_key_builder(); });
}
JniResult<JavaSymmetricKeyImportBuilder> JavaSession::create_import_generic_secret_key_builder() const {
  return created<JavaSymmetricKeyImportBuilder, CreationLog::with_session>(
      *this, "Creating import GenericSecret key builder.",
      [](core::Session& s) { return s.create_import_generic_secret_key_builder(); });
}
// RSA and EC imports have a separate holder type for the private and the public half, while the
// three symmetric imports above share one holder.
JniResult<JavaRsaPrivateKeyImportBuilder> JavaSession::create_import_rsa_private_key_builder() const {
  return created<JavaRsaPrivateKeyImportBuilder, CreationLog::with_session>(
      *this, "Creating import Rsa private key builder.",
      [](core::Session& s) { return s.create_import_rsa_private_key_builder(); });
}
JniResult<JavaRsaPublicKeyImportBuilder> JavaSession::create_import_rsa_public_key_builder() const {
  return created<JavaRsaPublicKeyImportBuilder, CreationLog::with_session>(
      *this, "Creating import Rsa public key builder.",
      [](core::Session& s) { return s.create_import_rsa_public_key_builder(); });
}
JniResult<JavaEcPrivateKeyImportBuilder> JavaSession::create_import_ec_private_key_builder() const {
  return created<JavaEcPrivateKeyImportBuilder, CreationLog::with_session>(
      *this, "Creating import EC private key builder.",
      [](core::Session& s) { return s.create_import_ec_private_key_builder(); });
}
JniResult<JavaEcPublicKeyImportBuilder> JavaSession::create_import_ec_public_key_builder() const {
  return created<JavaEcPublicKeyImportBuilder, CreationLog::with_session>(
      *this, "Creating import EC public key builder.",
      [](core::Session& s) { return s.create_import_ec_public_key_builder(); });
}

// ---- search and attribute reads ----

JniResult<JavaFindObjectsBuilder> JavaSession::create_find_objects_builder() const {
  // Doesn't use `created`, because errors of the find builder have mapping rows of their own,
  // which `created` would flatten into the internal exception.
  auto session = get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto made = (*session)->create_find_objects_builder();
  if (!made) return std::unexpected(map_error<core::FindObjectsBuilderError>(made.error(), mapping::kFindObjectsBuilder));
  return JavaFindObjectsBuilder(std::move(*made));
}

JniResult<JavaGetAttributesBuilder> JavaSession::create_get_attributes_builder(const JavaKey& key) const {
  ORV_TRACE(kGetAttributesTarget, "Calling create_get_attributes_builder");
  // The key is checked before the session here, the reverse of `session_and_key`: with both gone,
  // the caller gets the key's exception. `held` keeps the key alive while the builder is made from
  // it.
  const auto held = key.get();
  if (!held) return std::unexpected(key_not_found());
  auto session = get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto made = (*session)->build_get_attribute_collection_builder(*held);
  if (!made) {
    return std::unexpected(
        map_error<core::CreateGetAttributesBuilderError>(made.error(), mapping::kCreateGetAttributesBuilder));
  }
  return JavaGetAttributesBuilder(std::move(*made));
}

// Reads the labels one key at a time, so the cost grows with the number of keys. The result
// follows the order of the found keys and keeps duplicates: two keys with the same label give two
// entries. No keys give an empty list. The first failure ends the listing with its exception, and
// the labels read so far are dropped.
JniResult<std::vector<std::string>> JavaSession::find_all_labels() const {
  ORV_TRACE(kKeyManagementTarget, "Calling find_all_labels");
  // No search attribute is added to the finder, so the search isn't narrowed by this method.
  auto finder = create_find_objects_builder();
  if (!finder) return std::unexpected(std::move(finder).error());
  auto keys = find(*finder);
  if (!keys) return std::unexpected(std::move(keys).error());
  ORV_TRACE(kKeyManagementTarget, "Found {} keys", keys->size());
  std::vector<std::string> labels;
  labels.reserve(keys->size());
  for (const JavaKey& key : *keys) {
    // Each key gets a fresh builder that asks for the label alone.
    auto reader = create_get_attributes_builder(key);
    if (!reader) return std::unexpected(std::move(reader).error());
    if (auto added = reader->add_attribute(core::Attribute::of<AT::Label>({})); !added) {
      return std::unexpected(std::move(added).error());
    }
    auto read = fetch(*reader);
    if (!read) return std::unexpected(std::move(read).error());
    // Exactly one attribute was asked for. This test also makes the `front()` calls below valid,
    // as they need a non-empty list.
    if (read->size() != 1) return std::unexpected(unexpected("Get Attributes call for just label didn't return single attribute."));
    const auto* label = read->front().get<std::string>();
    if (read->front().type() != AT::Label || label == nullptr) {
      return std::unexpected(unexpected("Get Attributes call for just label didn't return label attribute."));
    }
    labels.push_back(*label);
  }
  ORV_TRACE(kKeyManagementTarget, "Done finding labels for all keys");
  return labels;
}

// ---- derivation ----

JniResult<JavaEcdhKeyDerivationBuilder> JavaSession::init_ecdh_derived_key_builder(std::optional<core::KeyType> type) const {
  ORV_TRACE(kKeyDerivationTarget, "Creating ECDH key derivation builder.");
  // The three member pointers have the same type, so the compiler can't notice a swap: they must
  // stay in the order AES, DES3, generic secret that `derivation_builder` expects. Otherwise a
  // caller would silently get a builder for another key type.
  return derivation_builder<JavaEcdhKeyDerivationBuilder>(
      *this, type, &core::EcdhDeriveKeyBuilder::ecdh_derive_aes_key_builder,
      &core::EcdhDeriveKeyBuilder::ecdh_derive_des3_key_builder,
      &core::EcdhDeriveKeyBuilder::ecdh_derive_generic_secret_key_builder, mapping::kEcdhDeriveKeyBuilder);
}

JniResult<JavaAesCmacKdfKeyDerivationBuilder> JavaSession::init_aes_cmac_kdf_derived_key_builder(
    std::optional<core::KeyType> type) const {
  ORV_TRACE(kKeyDerivationTarget, "Creating Aes Cmac KDF key derivation builder.");
  // Same order of member pointers as for ECDH. The rows passed last must be those for this
  // builder's error type, which `derivation_builder` takes from the return type of the member
  // functions.
  return derivation_builder<JavaAesCmacKdfKeyDerivationBuilder>(
      *this, type, &core::Sp800_108DeriveKeyBuilder::sp800_108_derive_aes_key_builder,
      &core::Sp800_108DeriveKeyBuilder::sp800_108_derive_des3_key_builder,
      &core::Sp800_108DeriveKeyBuilder::sp800_108_derive_generic_secret_key_builder, mapping::kSp800_108DeriveKeyBuilder);
}

JniResult<util::SecureBytes> JavaSession::ecdh_without_derivation(const JavaKey& private_key, std::span<const uint8_t> x,
                                                                  std::span<const uint8_t> y) const {
  auto held = session_and_key(*this, private_key);
  if (!held) return std::unexpected(std::move(held).error());
  // `peer` lives on this stack frame; `block_on` returns only when the multiplication is done, so
  // the reference passed to it stays valid.
  const core::EcPoint peer(x, y);
  auto product = sdk::block_on(held->session->ec_point_multiply(*held->key, peer));
  if (!product) return std::unexpected(runtime_missing(kKeyDerivationTarget, std::string(kSpawnRuntimeText)));
  if (!*product) {
    return std::unexpected(
        map_error<core::EcPointMultiplicationError>(product->error(), mapping::kEcPointMultiplication));
  }
  // Only the x coordinate of the product is returned, which is the raw ECDH shared secret; no
  // derivation function is applied. It is moved out, so the secret stays in its `SecureBytes`
  // without another copy.
  return std::move((*product)->x);
}

// ---- key information and persistence ----

JniResult<void> JavaSession::persist_key(JavaKey& key) const {
  ORV_TRACE(mapping::kPersistKeyTarget, "Persisting key");
  auto held = session_and_key(*this, key);
  if (!held) return std::unexpected(std::move(held).error());
  // Persisting changes the key object, which other threads may be using: the change is made on a
  // copy, which then takes the key's place for later callers.
  const auto* hsm_key = held->key->as<keys::HsmKey>();
  // Only keys of the HSM key type can be copied and persisted here; other kinds are refused before
  // a request is sent.
  if (hsm_key == nullptr) return std::unexpected(exc::KeyUsageException::UNSUPPORTED_KEY_TYPE());
  auto changed = std::make_shared<keys::HsmKey>(*hsm_key);
  auto done = sdk::block_on(held->session->persist_key(*changed));
  if (!done) {
    return std::unexpected(
        runtime_missing(mapping::kPersistKeyTarget, "Failed to persist key because runtime is not initialized"));
  }
  if (!*done) {
    // The mapping decides whether a failure counts: an exception is passed on, while no exception
    // means that Java sees success. In that case the handle keeps its old key object, since
    // `replace` is skipped.
    if (auto e = mapping::map_persist_key_error_to_result(std::move(done->error()))) return std::unexpected(std::move(*e));
    return {};
  }
  // If two threads persist the same key K, each changes its own copy. The first puts A in the
  // place of K; the second finds A instead of K, leaves it there, and its own copy is dropped. A
  // key taken away meanwhile isn't brought back either. Operations that already hold K go on with
  // the unchanged object.
  key.replace(held->key, std::move(changed));
  return {};
}

JniResult<core::Bytes> JavaSession::rsa_to_public_key_der(const JavaKey& key) const {
  auto held = session_and_key(*this, key);
  if (!held) return std::unexpected(std::move(held).error());
  // Asked for as modulus, then exponent, and read back by these positions below.
  std::vector<core::Attribute> kinds;
  kinds.push_back(core::Attribute::of<AT::Modulus>({}));
  kinds.push_back(core::Attribute::of<AT::PublicExponent>({}));
  auto read = read_attributes(*held->session, *held->key, std::move(kinds));
  if (!read) return std::unexpected(std::move(read).error());
  // A wrong type at this position gives null and is reported as an attribute the HSM didn't
  // return, instead of being read as a modulus. The exponent is treated the same way.
  const auto* modulus = (*read)[0].type() == AT::Modulus ? (*read)[0].get<core::BigEndianUnsignedBigInteger>() : nullptr;
  if (modulus == nullptr) return std::unexpected(unexpected("Required attribute Modulus was not returned by the HSM."));
  const auto* exponent =
      (*read)[1].type() == AT::PublicExponent ? (*read)[1].get<core::BigEndianUnsignedBigInteger>() : nullptr;
  if (exponent == nullptr) {
    return std::unexpected(unexpected("Required attribute PublicExponent was not returned by the HSM."));
  }
  // The encoder takes the modulus first. Both are passed as big-endian bytes that belong to
  // `read`, which lives until the encoding is done.
  auto der = crypto::rsa::from_rsa_pubic_key_components_to_public_key_info_der_encoding(modulus->bytes(),
                                                                                         exponent->bytes());
  if (!der) return std::unexpected(unexpected(der.error().display()));
  return std::move(*der);
}

// Needs only the curve, so it asks for the parameters alone and not for the point. An answer of
// another type or parameters that can't be parsed become the internal exception.
JniResult<core::EcParameter> JavaSession::get_ec_parameter(const JavaKey& key) const {
  auto held = session_and_key(*this, key);
  if (!held) return std::unexpected(std::move(held).error());
  std::vector<core::Attribute> kinds;
  kinds.push_back(core::Attribute::of<AT::EcParams>({}));
  auto read = read_attributes(*held->session, *held->key, std::move(kinds));
  if (!read) return std::unexpected(std::move(read).error());
  if (auto ok = expect_kind(read->front(), AT::EcParams); !ok) return std::unexpected(std::move(ok).error());
  // The dereference relies on the type check just above.
  auto parameters = crypto::ec::EcParameterWrapper::from_ec_param(*read->front().get<util::SecureBytes>());
  if (!parameters) return std::unexpected(unexpected(parameters.error().display()));
  return std::move(*parameters).into_inner();
}

// Runs the same read and decoding as `get_encoded_of_ec_point`; the two differ only in the last
// step, which here splits the point into its coordinates.
JniResult<core::EcPoint> JavaSession::get_ec_point_with_x_and_y_coordinates(const JavaKey& key) const {
  auto held = session_and_key(*this, key);
  if (!held) return std::unexpected(std::move(held).error());
  auto wrapper = get_ec_point_wrapper(*held->session, *held->key);
  if (!wrapper) return std::unexpected(std::move(wrapper).error());
  auto point = std::move(*wrapper).into_ec_point();
  if (!point) return std::unexpected(unexpected(point.error().display()));
  return std::move(*point);
}

JniResult<core::Bytes> JavaSession::get_encoded_of_ec_point(const JavaKey& key) const {
  auto held = session_and_key(*this, key);
  if (!held) return std::unexpected(std::move(held).error());
  auto wrapper = get_ec_point_wrapper(*held->session, *held->key);
  if (!wrapper) return std::unexpected(std::move(wrapper).error());
  // The wrapper already knows its curve from the key's parameters, so the encoding needs no
  // further request to the HSM.
  auto der = wrapper->public_key_to_openssl_der_encoded_bytes();
  if (!der) return std::unexpected(unexpected(der.error().display()));
  return std::move(*der);
}

}  // namespace orvelant::jni
