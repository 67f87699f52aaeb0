/*
 * Builds the HSM requests for creating, deleting and listing users and changing passwords, and
 * decodes the replies. A builder validates its arguments first, then copies the name into a
 * terminated string where it takes one, and finally lets the library fill the packet through
 * request_from_vqx2. Replies to create, delete and change password carry nothing but a verdict, so
 * they go straight to verify_response_headers. The list reply also holds records, which
 * list_users::process_response walks with UserInfo::read. Requests and replies share no state.
 */
#include "orvelant/zeph1/users.h"

#include <algorithm>
#include <limits>
#include <string>

#include "orvelant/util/log.h"
#include "vorlin/vorlin_login.h"

namespace orvelant::zeph1 {

namespace {

constexpr std::string_view kTarget = "zeph1_marshaling::user_management";
constexpr std::string_view kUserNamePattern = "^[a-zA-Z0-9_]+$";
constexpr size_t kUserNameField = 32;
// The last word of a user record is split three ways: the low 30 bits count login failures and the
// top two are the flags below, so the mask must not overlap them.
constexpr uint32_t kLoginFailureMask = 0x3FFFFFFF;
constexpr uint32_t kTwoFactorBit = 1u << 30;
constexpr uint32_t kMofnBit = 1u << 31;

// The library gets names as C strings with a separate length. An embedded NUL would make the two
// disagree: "ab\0cd" has size 5 but ends after 2 characters as a C string.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
// Refuses an empty password and keeps the length within 32 bits, so that the casts in the library
// calls cannot shorten it.
bool password_length_ok(const util::SecretVec& p) {
  return p.len() > 0 && p.len() <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

// --- Create user --------------------------------------------------------------------------------

namespace create_user {

// Checks run in a fixed order, name length, password length, name pattern, NUL, and the first
// failure decides which error the caller sees.
std::expected<HsmRequest, RequestError> create_request(uint32_t session_handle, uint32_t user_type,
                                                      std::string_view user_name,
                                                      util::SecretVec password) {
  using K = RequestError::Kind;
  if (user_name.size() >= kMaxUserNameLength) {
    return std::unexpected(RequestError(K::InvalidUsernameLength, {user_name.size(), kMaxUserNameLength}));
  }
  if (!password_length_ok(password)) {
    return std::unexpected(RequestError(K::InvalidPasswordLength, {password.len()}));
  }
  // The pattern needs at least one character, so an empty name fails here and not at the length
  // check. "ops_1" passes, "ops-1" does not.
  if (!regex_validator(kUserNamePattern, user_name, "invalid user name")) {
    return std::unexpected(RequestError(K::InvalidUsername));
  }
  if (has_nul(user_name)) return std::unexpected(RequestError(K::NullInUsername));
  ORV_TRACE(kTarget, "Creating create user request packet");
  // A string_view need not end in NUL, so the name is copied to obtain a valid c_str(). The size
  // passed along leaves out the terminator.
  const std::string name(user_name);
  const auto pw = password.inner_secret();
  return request_from_vqx2<RequestError>(
      [&](packet_info* out) {
        return Vqx2CreateUser2(session_handle, user_type, name.c_str(),
                               static_cast<uint32_t>(name.size()), pw.data(),
                               static_cast<uint32_t>(pw.size()), nullptr, nullptr, out);
      });
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
  return verify_response_headers(std::move(response), "create user");
}

}  // namespace create_user

// --- Delete user --------------------------------------------------------------------------------

namespace delete_user {

// Unlike create_user, this applies no character pattern: a name such as "ops-1" is still passed to
// the library.
std::expected<HsmRequest, RequestError> create_request(uint32_t session_handle, uint32_t user_type,
                                                      std::string_view user_name) {
  using K = RequestError::Kind;
  if (user_name.size() >= kMaxUserNameLength) {
    return std::unexpected(RequestError(K::InvalidUsernameLength, {user_name.size(), kMaxUserNameLength}));
  }
  if (has_nul(user_name)) return std::unexpected(RequestError(K::NullInUsername));
  ORV_TRACE(kTarget, "Creating delete user request packet");
  const std::string name(user_name);
  return request_from_vqx2<RequestError>(
      [&](packet_info* out) {
        return Vqx2DeleteUserCommon(session_handle, user_type, name.c_str(),
                                    static_cast<uint8_t>(name.size()), nullptr, 0, out);
      });
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
  return verify_response_headers(std::move(response), "delete user");
}

}  // namespace delete_user

// --- Change password ----------------------------------------------------------------------------

namespace change_password {

// public_key is optional, and the modulus and exponent are checked only when it is present. Like
// delete_user, this does not apply the name pattern.
std::expected<HsmRequest, RequestError> create_request(
    uint32_t session_handle, uint32_t user_type, std::string_view user_name,
    util::SecretVec new_password, std::optional<PublicKeyWithSignature> public_key) {
  using K = RequestError::Kind;
  if (user_name.size() > kMaxUserNameLength) {
    return std::unexpected(RequestError(K::InvalidUsernameLength, {user_name.size(), kMaxUserNameLength}));
  }
  if (!password_length_ok(new_password)) {
    return std::unexpected(RequestError(K::InvalidPasswordLength, {new_password.len()}));
  }
  if (has_nul(user_name)) return std::unexpected(RequestError(K::NullInUsername));
  std::vector<uint8_t> key_block;
  if (public_key) {
    if (public_key->modulus.size() != kModulusSize) {
      return std::unexpected(RequestError(K::InvalidModulusLength, {public_key->modulus.size()}));
    }
    // The exponent may use only the space behind the modulus; a longer one, copied back from the
    // end of the block, would overwrite the modulus's last bytes.
    if (public_key->exponent.size() > kKeyBlockSize - kModulusSize) {
      return std::unexpected(RequestError(K::InvalidExponentLength, {public_key->exponent.size()}));
    }
    // The modulus, zeros, then the exponent right-aligned.
    key_block.assign(kKeyBlockSize, 0);
    std::copy(public_key->modulus.begin(), public_key->modulus.end(), key_block.begin());
    // Counting back from the end keeps the value right-aligned: a 3-byte exponent fills the last
    // three bytes and the zeros before it act as leading zeros.
    std::copy(public_key->exponent.begin(), public_key->exponent.end(),
              key_block.end() - static_cast<std::ptrdiff_t>(public_key->exponent.size()));
  }
  ORV_TRACE(kTarget, "Creating change user password request packet");
  const std::string name(user_name);
  const auto pw = new_password.inner_secret();
  // The key block and signature go together: both are set when a key was given, and both are null
  // otherwise.
  const uint8_t* block = public_key ? key_block.data() : nullptr;
  const uint8_t* sig = public_key ? public_key->signature.bytes().data() : nullptr;
  return request_from_vqx2<RequestError>(
      [&](packet_info* out) {
        return Vqx2ChangeUserPswd2(session_handle, user_type, name.c_str(),
                                   static_cast<uint32_t>(name.size()), pw.data(),
                                   static_cast<uint32_t>(pw.size()), block, sig, out);
      });
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
  return verify_response_headers(std::move(response), "change password");
}

}  // namespace change_password

// --- List users ---------------------------------------------------------------------------------

namespace list_users {

// Decodes one fixed-size record. The reader r moves forward by exactly one record on success and
// stays where it was on any error.
std::expected<UserInfo, util::ConversionError> UserInfo::read(orv::WireReader& r) {
  using K = util::ConversionError::Kind;
  // Work happens on a copy of the reader, which is written back to r only at the end.
  orv::WireReader rest = r;
  orv::WireReader rec;
  if (!rest.sub(kSize, rec)) {
    return std::unexpected(util::ConversionError(K::UndersizedSlice));
  }
  UserInfo u;
  uint32_t type = 0, flags = 0;
  // The results of the field reads are dropped because rec was already cut to kSize bytes. That
  // holds only while kSize covers the fields: 4 + 4 + 32 + 4 = 44 bytes.
  std::span<const uint8_t> name;
  (void)(rec.u32be(u.user_id) && rec.u32be(type) && rec.bytes(kUserNameField, name) &&
         rec.u32be(flags));
  const auto t = user_type_from_u32(type);
  if (!t) return std::unexpected(util::ConversionError(K::InvalidEnumValue, {type, "UserType"}));
  // The name field is padded with NULs, so the name stops at the first one; without any, all 32
  // bytes count. Only the part before the NUL has to be valid UTF-8.
  const auto end = std::find(name.begin(), name.end(), uint8_t{0});
  name = name.first(static_cast<size_t>(end - name.begin()));
  if (!util::is_valid_utf8(name)) return std::unexpected(util::ConversionError(K::InvalidUTF8));
  u.user_type = *t;
  u.user_name.assign(name.begin(), name.end());
  // For example, flags of 0x40000003 give 3 login failures with two_factor set.
  u.login_failure_cnt = flags & kLoginFailureMask;
  u.two_factor = (flags & kTwoFactorBit) != 0;
  u.mofn_pub_key = (flags & (kTwoFactorBit | kMofnBit)) != 0;
  r = rest;
  return u;
}

std::expected<HsmRequest, RequestError> create_request(uint32_t session_handle,
                                                      uint32_t last_user_id) {
  using K = RequestError::Kind;
  ORV_TRACE(kTarget, "Creating list users request packet");
  // The limit itself is accepted; the error carries both the refused value and the limit.
  if (last_user_id > kMaxLastUserId) {
    return std::unexpected(RequestError(K::InvalidLastUserId, {last_user_id, kMaxLastUserId}));
  }
  // The record buffer and count only size the expected reply.
  std::vector<uint8_t> records(static_cast<size_t>(kRecordsPerRequest) * UserInfo::kSize, 0);
  // Tells the library how many records the buffer holds, so it must use the same constant as the
  // allocation above.
  uint32_t count = kRecordsPerRequest;
  return request_from_vqx2<RequestError>(
      [&](packet_info* out) {
        return Vqx2ListUsersCommon(session_handle, last_user_id, records.data(), &count, nullptr,
                                   nullptr, out);
      });
}

std::expected<ListUsersResponse, FirmwareError> process_response(HsmResponse response) {
  if (auto status = from_u32_to_firmware_error(response.header().status); !status) {
    return std::unexpected(std::move(status.error()));
  }
  // Checked before the payload is decoded, so that the reply to some other command is not read as
  // user records.
  if (response.header().opcode != kListUsersOpcode) {
    ORV_ERROR(kTarget, "Unexpected opcode in response. Expected: {},  Received: {}",
              kListUsersOpcode, response.header().opcode);
    return std::unexpected(FirmwareError(FirmwareError::Kind::HsmResponseProcessing));
  }
  const ByteBuf payload = std::move(response).into_payload();
  orv::WireReader r(payload.span());
  auto header = ResponseHeader::read(r);
  if (!header) return std::unexpected(firmware_error_from(header.error()));
  ListUsersResponse out;
  uint32_t n = 0;
  // Two counts come before the records: user_count is handed to the caller as it is, while n alone
  // drives the loop below.
  if (!r.u32be(out.user_count) || !r.u32be(n)) {
    return std::unexpected(
        firmware_error_from(util::ConversionError(util::ConversionError::Kind::UndersizedSlice)));
  }
  // The count comes from the reply: reserve only what the payload can hold.
  out.users.reserve(std::min<size_t>(n, r.remaining() / UserInfo::kSize));
  // A count larger than the payload ends in an error and not a partial list: with n = 5 and room
  // for 3 records, the fourth read fails and the three decoded users are discarded.
  for (uint32_t i = 0; i < n; ++i) {
    auto u = UserInfo::read(r);
    if (!u) return std::unexpected(firmware_error_from(u.error()));
    out.users.push_back(std::move(*u));
  }
  if (auto ok = verify_l3_header(*header, "list users"); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace list_users

}  // namespace orvelant::zeph1
