// Modifying a user: a new password on every usable HSM, optionally with the registration of the
// user's MFA public key (a signature per HSM over the SHA-256 of that HSM's encrypted password).
// Both run in two phases: the password is encrypted for every HSM first (no request is sent when
// that fails anywhere), then every HSM gets its change request.
#include <openssl/evp.h>

#include <map>

#include "internal.h"
#include "orvelant/crypto/host.h"
#include "orvelant/crypto/rsa_keys.h"
#include "orvelant/crypto/rsa_signature.h"
#include "orvelant/session/authentication.h"
#include "orvelant/zeph1/users.h"
#include "vorlin/vorlin_result.h"

namespace orvelant::session {

namespace user_management {

namespace {

using ModifyError = core::ModifyUserError;
using MK = core::ModifyUserError::Kind;
using FK = zeph1::FirmwareError::Kind;
using TK = core::TokenSignError::Kind;

constexpr std::string_view kModifyTarget =
    "orvelant_provider::zeph1::session::user_management::modify_user";

// One HSM's outcome of the encryption phase: the new password encrypted for it (wiped with the
// record) and the session handle it was encrypted for.
struct EncryptedData {
  HsmConnectionPtr connection;
  util::SecretVec encrypted_password;
  // The change request is built and sent with this same handle, which is why it travels with the
  // password.
  uint32_t session_handle = 0;
};
// The same with the digest of the encrypted password (the HSM's token), and with its signature.
struct EncryptedDataHash {
  EncryptedData data;
  // Key for finding this HSM's signature, as the signed tokens are matched by digest and not by
  // their position.
  std::vector<uint8_t> digest;
};
struct EncryptedDataSignedToken {
  EncryptedData data;
  crypto::Sha256Rsa2048Signature signature;
};

// Turns a firmware answer to the change request into the caller's error. The kind decides first;
// for BadArguments and LoginFailure the raw return code is needed as well, because one kind covers
// several causes. A cause without a counterpart ends as InternalError with the firmware error
// inside.
ModifyError map_firmware_error_to_modify_user_error(const zeph1::FirmwareError& error) {
  const auto code = zeph1::firmware_error_code(error);
  auto invalid_value = [](std::string text) {
    return ModifyError(core::UserAttributeError(core::UserAttributeError::Kind::InvalidAttributeValue,
                                                {std::move(text)}));
  };
  switch (error.kind()) {
    case FK::OfficerNotLoggedIn:
    case FK::UserNotLoggedIn:
      return ModifyError(MK::AdminNotLoggedIn);
    case FK::FunctionFailed:
      return ModifyError(core::CommonProviderError(core::CommonProviderError::Kind::FunctionFailed));
    case FK::DeviceFailure:
      return ModifyError(core::CommonDeviceError(core::CommonDeviceError::Kind::DeviceError));
    case FK::BadArguments:
      // Two codes are singled out: a change refused for a logged-in user gives UserLoggedIn, a
      // wrong password length names the Password attribute. Other bad arguments point to no
      // particular input and stay internal, without the log line of the default case.
      if (code == uint32_t{::RET_LOGGED_IN_USER_CHANGE_DENIED}) return ModifyError(MK::UserLoggedIn);
      if (code == uint32_t{::RET_PSWD_LEN_MISMATCH}) return invalid_value("Password");
      return internal_error<ModifyError>(core::Error(error));
    case FK::InvalidInputData:
      // The firmware does not tell which of the inputs it rejected, so the text names the
      // candidates together.
      return invalid_value("Either Username, Password, Mfa Public Key, or Mfa Signature was invalid");
    case FK::LoginFailure:
      if (code == uint32_t{::RET_USER_DOES_NOT_EXIST}) return ModifyError(MK::UserDoesNotExist);
      // A login failure with another code, or with none, is treated as unexpected and takes the
      // logging path below.
      [[fallthrough]];
    default:
      ORV_ERROR(kModifyTarget, "Received unexpected FirmwareError {}", error.display());
      return internal_error<ModifyError>(core::Error(error));
  }
}

// A request that could not be built is put down to the caller's input, with the builder's message
// as the attribute text, unless the builder reports an internal error of its own.
ModifyError map_create_request_error_to_modify_user_error(const zeph1::change_password::RequestError& e) {
  if (e.kind() == zeph1::change_password::RequestError::Kind::InternalError) {
    return internal_error<ModifyError>(core::Error(e));
  }
  return ModifyError(core::UserAttributeError(core::UserAttributeError::Kind::InvalidAttributeValue,
                                              {e.display()}));
}

// Keeps a lost connection apart from other encryption failures, so the caller sees the same
// Disconnected as from the connection errors of the second phase.
ModifyError from_encrypt_password_error(const EncryptPasswordError& e) {
  if (e.kind() == EncryptPasswordError::Kind::Disconnected) return disconnected<ModifyError>();
  return internal_error<ModifyError>(core::Error(e));
}

// Goes through TokenSignError so that the failures found here take the same conversion into a
// ModifyUserError as the token signing errors declared in core.
ModifyError token_sign_error(TK kind, std::vector<core::Arg> args = {}) {
  return core::modify_user_error_from(core::TokenSignError(kind, std::move(args)));
}

// Encrypts the password for one HSM. The handle is fetched first, because the encryption takes it
// as input, and it is then stored beside the result so both phases work with one value.
asio::awaitable<std::expected<EncryptedData, EncryptPasswordError>> encrypt_user_password(
    HsmConnectionPtr connection, const util::SecretString& password) {
  using Result = std::expected<EncryptedData, EncryptPasswordError>;
  auto handle = co_await connection->get_hsm_session_handle();
  if (!handle) co_return Result(std::unexpected(encrypt_password_error_from(handle.error())));
  auto encrypted = co_await encrypt_password(connection, password, *handle);
  if (!encrypted) co_return Result(std::unexpected(std::move(encrypted).error()));
  // The connection is moved only here, after encrypt_password has used it; the record then owns it
  // for the second phase.
  co_return Result(EncryptedData{std::move(connection), util::SecretVec::from(std::move(*encrypted)), *handle});
}

// The encryption phase on every HSM; the first failure in connection order ends the operation.
asio::awaitable<std::expected<std::vector<EncryptedData>, ModifyError>> encrypt_for_each(
    std::vector<HsmConnectionPtr>& connections, const util::SecretString& password) {
  using Result = std::expected<std::vector<EncryptedData>, ModifyError>;
  // The password is captured by reference. That holds because the steps are joined in this
  // coroutine, whose caller keeps the password in its own frame until the result is back.
  auto step = [&](const HsmConnectionPtr& c) { return encrypt_user_password(c, password); };
  auto encrypted =
      co_await run_on_each<std::expected<EncryptedData, EncryptPasswordError>>(connections, step);
  std::vector<EncryptedData> out;
  out.reserve(encrypted.size());
  for (auto& e : encrypted) {
    // By now the encryption has ended on each HSM, so returning here leaves no step running.
    // Records already gathered are dropped together with their passwords.
    if (!e) co_return Result(std::unexpected(from_encrypt_password_error(e.error())));
    out.push_back(std::move(*e));
  }
  co_return Result(std::move(out));
}

// What both modifications do first: a read-only session is refused, the usable connections are
// taken, and the new password is encrypted for each of them.
asio::awaitable<std::expected<std::vector<EncryptedData>, ModifyError>> encrypt_on_usable_hsms(
    std::shared_ptr<VorlinSession> session, const util::SecretString& password) {
  using Result = std::expected<std::vector<EncryptedData>, ModifyError>;
  // Tested before the connections are asked for, so a read-only session gets SessionReadOnly even
  // when no HSM can be reached.
  if (session->session_type() == core::SessionType::ReadOnly) {
    co_return Result(std::unexpected(
        ModifyError(core::CommonSessionError(core::CommonSessionError::Kind::SessionReadOnly))));
  }
  auto connections = co_await usable_connections<ModifyError>(std::move(session));
  if (!connections) co_return Result(std::unexpected(std::move(connections).error()));
  co_return co_await encrypt_for_each(*connections, password);
}

// The first error in connection order, or success.
std::expected<void, ModifyError> first_error(std::vector<std::expected<void, ModifyError>> results) {
  // No error is tolerated here: with an empty option aggregate skips its counting branch, and one
  // failing HSM is enough to fail the operation.
  return aggregate(std::move(results), std::nullopt);
}

// The listing decides whether the user is there with the requested type (a primary officer
// stands for an officer) and, when asked, whether MFA or a quorum key holds it back.
asio::awaitable<std::expected<std::string, ModifyError>> check_listed_user(
    const EncryptedData& data, std::string user_name, zeph1::UserType user_type,
    bool check_mfa_and_quorum) {
  using Result = std::expected<std::string, ModifyError>;
  // Uses the record's handle, so the listing and the later change request run under the same HSM
  // session.
  auto listed = co_await list_users(data.connection, data.session_handle);
  if (!listed) co_return Result(std::unexpected(core::modify_user_error_from(listed.error())));
  // Only the requested name is lowered, and find_listed_user then compares exactly: "Alice" is
  // looked up as "alice". Bytes outside A to Z stay as they are.
  std::string lowered = ascii_lowercase(user_name);
  const UserInfo* user = find_listed_user(*listed, lowered);
  if (user == nullptr) co_return Result(std::unexpected(ModifyError(MK::UserDoesNotExist)));
  const bool same_type = user->user_type == user_type ||
                         (user->user_type == zeph1::UserType::QD_CRYPTO_PCO &&
                          user_type == zeph1::UserType::QD_CRYPTO_OFFICER);
  if (!same_type) co_return Result(std::unexpected(ModifyError(MK::RoleMismatch)));
  // MFA is tested before the quorum key, so a user with both gets MfaEnabled.
  if (check_mfa_and_quorum && user->two_factor) co_return Result(std::unexpected(ModifyError(MK::MfaEnabled)));
  if (check_mfa_and_quorum && user->mofn_pub_key) {
    co_return Result(std::unexpected(ModifyError(MK::QuorumEnabled)));
  }
  // Hands back the lowered name rather than the listed entry, which lives in the local listing and
  // would dangle after the return. The change request then uses the very spelling that was found.
  co_return Result(std::move(lowered));
}

// The change request of one HSM (with the public key and this HSM's signature when registering).
asio::awaitable<std::expected<void, ModifyError>> send_change_password(
    EncryptedData data, std::string lowered, zeph1::UserType user_type,
    std::optional<zeph1::change_password::PublicKeyWithSignature> public_key) {
  using Result = std::expected<void, ModifyError>;
  // Read before the key is moved into the request; from there on it only chooses the trace texts.
  const bool registering = public_key.has_value();
  if (registering) {
    ORV_TRACE(kModifyTarget, "Generating a change password request packet to send over e2e");
  } else {
    ORV_TRACE(kModifyTarget, "Generating a modify user request packet to send over e2e");
  }
  // The password leaves the record here, while the handle and the connection stay in it for
  // sending and logging.
  auto request = zeph1::change_password::create_request(data.session_handle,
                                                        static_cast<uint32_t>(user_type), lowered,
                                                        std::move(data.encrypted_password),
                                                        std::move(public_key));
  if (!request) co_return Result(std::unexpected(map_create_request_error_to_modify_user_error(request.error())));
  if (registering) {
    ORV_TRACE(kModifyTarget, "Sending modify user request to register token over e2e");
  } else {
    ORV_TRACE(kModifyTarget, "Sending modify user request over e2e");
  }
  auto response = co_await data.connection->send_to_cryptographic_e2e(std::move(*request), data.session_handle);
  if (!response) {
    co_return Result(std::unexpected(from_connection_error<ModifyError>(response.error(), "modify user")));
  }
  ORV_TRACE(kModifyTarget, "Processing modify user response");
  auto done = zeph1::change_password::process_response(std::move(*response));
  if (!done) {
    ModifyError error = map_firmware_error_to_modify_user_error(done.error());
    ORV_ERROR(kModifyTarget, "Received error on connection {}:{}", data.connection->debug(), error.display());
    // The error is still needed after the metrics update, so it is moved into the result last.
    co_await update_connection_metrics_from_orvelant_inner_error(data.connection, error);
    co_return Result(std::unexpected(std::move(error)));
  }
  ORV_DEBUG(kModifyTarget, "Successfully modified user on connection {}", data.connection->debug());
  co_return Result();
}

// The second phase of a plain password change on one HSM: look the user up, then send. A failed
// lookup ends it for this HSM before a change request is built.
asio::awaitable<std::expected<void, ModifyError>> change_user_password_with_list_user(
    EncryptedData data, std::string user_name, zeph1::UserType user_type, bool check_mfa_and_quorum) {
  using Result = std::expected<void, ModifyError>;
  auto lowered = co_await check_listed_user(data, user_name, user_type, check_mfa_and_quorum);
  if (!lowered) co_return Result(std::unexpected(std::move(lowered).error()));
  ORV_DEBUG(kModifyTarget, "Modifying user on connection: {}", data.connection->debug());
  std::optional<zeph1::change_password::PublicKeyWithSignature> none;
  co_return co_await send_change_password(std::move(data), std::move(*lowered), user_type, std::move(none));
}

// The second phase of a registration on one HSM. The MFA and quorum check is switched off, so a
// user who already has either of them is not turned away here.
asio::awaitable<std::expected<void, ModifyError>> register_mfa_with_list_users(
    EncryptedDataSignedToken signed_record, std::string user_name, zeph1::UserType user_type,
    const crypto::rsa::RsaPublicKey& public_key) {
  using Result = std::expected<void, ModifyError>;
  auto lowered = co_await check_listed_user(signed_record.data, user_name, user_type, false);
  if (!lowered) co_return Result(std::unexpected(std::move(lowered).error()));
  ORV_DEBUG(kModifyTarget, "Registering token on connection: {}", signed_record.data.connection->debug());
  // The modulus and exponent are copied because the steps of the other HSMs read the same key; the
  // signature belongs to this HSM alone and is moved.
  std::optional<zeph1::change_password::PublicKeyWithSignature> key(
      zeph1::change_password::PublicKeyWithSignature{public_key.n, public_key.e,
                                                     std::move(signed_record.signature)});
  co_return co_await send_change_password(std::move(signed_record.data), std::move(*lowered), user_type,
                                          std::move(key));
}

// Returns 32 bytes, or an empty vector when the digest fails. The keys of signature_map come from
// hashes of fixed size, so an empty digest finds no entry there.
std::vector<uint8_t> sha256(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(crypto::Sha256Hash::kSize);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    out.clear();  // matches no signed token: MissingSignedToken
  }
  return out;
}

// Signed tokens by digest (a later token of the same digest replaces an earlier one); the first
// malformed token fails the whole registration.
std::expected<std::map<std::vector<uint8_t>, crypto::Sha256Rsa2048Signature>, ModifyError> signature_map(
    std::vector<core::SignedToken>& tokens) {
  std::map<std::vector<uint8_t>, crypto::Sha256Rsa2048Signature> out;
  for (auto& token : tokens) {
    auto hash = crypto::Sha256Hash::from_hashed_vec(token.token);
    if (!hash) return std::unexpected(token_sign_error(TK::UnsignedTokenLength, {crypto::Sha256Hash::kSize}));
    // The length is saved first because the next line moves the signature away, and the error
    // needs to report it beside the expected size.
    const size_t signature_size = token.signature.size();
    auto signature = crypto::Sha256Rsa2048Signature::from_vec_u8(std::move(token.signature));
    if (!signature) {
      return std::unexpected(token_sign_error(
          TK::InvalidSignatureLength, {signature_size, crypto::Sha256Rsa2048Signature::kSize}));
    }
    const auto b = hash->bytes();
    // The key is copied out of the parsed hash, so the map does not depend on the token list it
    // was built from.
    out.insert_or_assign(std::vector<uint8_t>(b.begin(), b.end()), std::move(*signature));
  }
  return out;
}

}  // namespace

}  // namespace user_management

namespace um = user_management;
using um::ModifyError;

asio::awaitable<std::expected<void, core::ModifyUserError>> change_user_password(
    std::shared_ptr<VorlinSession> session, std::string user_name, util::SecretString new_password,
    zeph1::UserType user_type, bool check_mfa_and_quorum) {
  using Result = std::expected<void, ModifyError>;
  // The join over the HSMs is complete when this returns, so an encryption failure on one of them
  // stops the operation before a listing or a change request goes out in the second phase.
  auto encrypted = co_await um::encrypt_on_usable_hsms(std::move(session), new_password);
  if (!encrypted) co_return Result(std::unexpected(std::move(encrypted).error()));
  // Takes each record by reference and moves it into its step, so the list is used up by the run.
  // The captured locals stay valid because the run is awaited in this coroutine.
  auto step = [&](um::EncryptedData& d) {
    return um::change_user_password_with_list_user(std::move(d), user_name, user_type, check_mfa_and_quorum);
  };
  // The steps do not stop each other: with three HSMs and a failure on the second, the first and
  // third may already have the new password although an error is returned. No step takes a change
  // back.
  co_return um::first_error(co_await um::run_on_each<Result>(*encrypted, step));
}

asio::awaitable<std::expected<void, core::ModifyUserError>> token_sign_user_update(
    std::shared_ptr<VorlinSession> session, std::string user_name, util::SecretString new_password,
    zeph1::UserType user_type, std::shared_ptr<core::MfaSigner> signer) {
  using Result = std::expected<void, ModifyError>;
  auto encrypted = co_await um::encrypt_on_usable_hsms(std::move(session), new_password);
  if (!encrypted) co_return Result(std::unexpected(std::move(encrypted).error()));

  std::vector<um::EncryptedDataHash> hashed;
  std::vector<core::UnsignedToken> tokens;
  for (auto& e : *encrypted) {
    auto digest = um::sha256(e.encrypted_password.inner_secret());
    // The digest is copied for the signer and then moved into the record, which has to wait until
    // it has been computed from the password still held by the element.
    tokens.push_back(core::UnsignedToken{digest});
    hashed.push_back(um::EncryptedDataHash{std::move(e), std::move(digest)});
  }
  // The signer gets the digests of the HSMs in a single call. Its answer is checked in full before
  // the second phase, so a refused or malformed signature means no change request is sent.
  auto signed_data = co_await signer->sign_tokens(std::move(tokens));
  if (!signed_data) co_return Result(std::unexpected(core::modify_user_error_from(std::move(signed_data).error())));
  auto public_key = crypto::rsa::RsaPublicKey::from_pem_key(std::move(signed_data->public_key_pem));
  if (!public_key) co_return Result(std::unexpected(um::token_sign_error(core::TokenSignError::Kind::InvalidPublicKey)));
  auto signatures = um::signature_map(signed_data->tokens);
  if (!signatures) co_return Result(std::unexpected(std::move(signatures).error()));

  std::vector<um::EncryptedDataSignedToken> signed_records;
  for (auto& h : hashed) {
    auto found = signatures->find(h.digest);
    // Missing signatures and leftover ones end in the same error. Two records with an equal digest
    // would also end here, because the first one takes the entry out of the map.
    if (found == signatures->end()) co_return Result(std::unexpected(um::token_sign_error(core::TokenSignError::Kind::MissingSignedToken)));
    signed_records.push_back(um::EncryptedDataSignedToken{std::move(h.data), std::move(found->second)});
    // The erase comes after the signature has been moved out, as it invalidates the iterator. What
    // is left after the loop belongs to no record.
    signatures->erase(found);
  }
  // A signed token that matches no HSM.
  if (!signatures->empty()) co_return Result(std::unexpected(um::token_sign_error(core::TokenSignError::Kind::MissingSignedToken)));

  // One parsed key serves the registrations on each HSM; it stays in this frame until the joined
  // run below has ended.
  const crypto::rsa::RsaPublicKey& key = *public_key;
  auto step = [&](um::EncryptedDataSignedToken& r) {
    return um::register_mfa_with_list_users(std::move(r), user_name, user_type, key);
  };
  co_return um::first_error(co_await um::run_on_each<Result>(signed_records, step));
}

}  // namespace orvelant::session
