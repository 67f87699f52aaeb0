// The key wrap and unwrap entries: wrap-mode and unwrap-mode ciphers and the unwrap key builders.
#include "orvelant/jni/wrap_modes.h"

#include <algorithm>
#include <array>
#include <string>

#include "orvelant/jni/wrap_errors.h"
#include "orvelant/util/log.h"

namespace orvelant::jni {
namespace {

// A refused wrap-context set-up: by the type's table, a bare provider error by its common rule.
template <typename E>
ThrowJavaException refusal(const E& e) {
  // This template takes whichever error type a create call returns, as long as a to_java overload
  // exists for it.
  return to_java(e);
}
// Overload resolution prefers this exact non-template match, so a CommonProviderError goes to
// to_java_exception even though the template would accept it too.
ThrowJavaException refusal(const core::CommonProviderError& e) { return to_java_exception(e); }

// A wrap-mode cipher over the context that `create` asks the session for.
template <typename Create>
JniResult<std::unique_ptr<Cipher>> wrap_mode(const JavaSession& java_session, Create&& create) {
  // `session` stays a local for the whole call because `create` receives a reference to what it
  // points to.
  auto session = java_session.get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  // `create` runs right here, before wrap_mode returns, so callers' lambdas can capture their
  // parameters by reference.
  auto context = create(**session);
  if (!context) return std::unexpected(refusal(context.error()));
  using Context = typename std::remove_cvref_t<decltype(*context)>::element_type;
  // The context moves into a cipher instantiated for its own type, and the result converts to the
  // Cipher base pointer, so callers need not know which context they got.
  return std::make_unique<WrapModeCipher<Context>>(std::move(*context));
}

// Copies the bytes so the result does not depend on the caller's slice. Absent and empty stay
// distinct: no slice gives nullopt, a slice of length 0 gives empty Bytes.
std::optional<core::Bytes> owned(OptionalSlice bytes) {
  if (!bytes) return std::nullopt;
  return core::Bytes(bytes->begin(), bytes->end());
}

// One AES key wrap padding: its entry logs, its fixed IV and its name.
struct KeyWrapRow {
  std::string_view wrap_log;
  std::string_view unwrap_init_log;
  // On unwrap, unwrap_init accepts no other IV for this padding. The wrap path does not consult it
  // and passes the caller's IV on to the session.
  std::array<uint8_t, 8> iv;
  // Used to name the mechanism when unwrap_init refuses an IV.
  core::WrapMechanism mechanism;
};
// row_of indexes this table by the enumerator's value, so the rows must stay in the order of
// AesKeyWrapPadding: none, zero, PKCS5.
constexpr KeyWrapRow kKeyWrapRows[] = {
    {"Calling JavaSession::aes_wrap_no_padding", "Calling aes_wrap_no_padding_unwrap_init", kAesKeyWrapDefaultIv,
     core::WrapMechanism::AesKeyWrapNoPad},
    {"Calling JavaSession::aes_wrap_zero_padding", "Calling aes_wrap_zero_padding_unwrap_init",
     kAesKeyWrapZeroPaddingIv, core::WrapMechanism::AesKeyWrapZeroPad},
    {"Calling JavaSession::aes_wrap_pkcs5_padding", "Calling aes_wrap_pkcs5_padding_unwrap_init", kAesKeyWrapDefaultIv,
     core::WrapMechanism::AesKeyWrapPkcsPad},
};
// The index is not range-checked, so a new enumerator needs its own row here before it is used.
const KeyWrapRow& row_of(AesKeyWrapPadding padding) { return kKeyWrapRows[static_cast<size_t>(padding)]; }

// What an unwrap-mode cipher of each mode logs, keeps and reports.
enum class UnwrapIv : uint8_t { Required16, AsGiven, FixedOf, None };
// `iv` picks the rule in unwrap_init: Required16 demands 16 bytes, AsGiven keeps whatever came,
// FixedOf allows only the padding's constant, and None ignores the argument.
struct UnwrapInitRow {
  std::string_view log;  // empty: none
  std::string_view target;
  UnwrapIv iv;
  // The {} in the other rows is a filler that unwrap_init does not read.
  AesKeyWrapPadding padding;  // FixedOf: whose IV
  uint32_t block_size;
};
// Indexed by the value of UnwrapMode, so the order of the rows must follow that enum; a row moved
// alone would give a mode another one's IV rule and block size.
constexpr UnwrapInitRow kUnwrapInitRows[] = {
    {"Calling aes_cbc_no_padding_unwrap_init", kAesCbcWrapUnwrapTarget, UnwrapIv::Required16, {}, 16},
    {"", kAesWrapTarget, UnwrapIv::AsGiven, {}, 1},
    {"Calling aes_wrap_no_padding_unwrap_init", kAesWrapTarget, UnwrapIv::FixedOf, AesKeyWrapPadding::None, 16},
    {"Calling aes_wrap_zero_padding_unwrap_init", kAesWrapTarget, UnwrapIv::FixedOf, AesKeyWrapPadding::Zero, 16},
    {"Calling aes_wrap_pkcs5_padding_unwrap_init", kAesWrapTarget, UnwrapIv::FixedOf, AesKeyWrapPadding::Pkcs5, 16},
    {"Calling rsa_pkcs_unwrap_init", kSessionTarget, UnwrapIv::None, {}, 1},
    {"Calling rsa_pkcs_oaep_unwrap_init", kSessionTarget, UnwrapIv::None, {}, 1},
    {"Calling rsa_aes_unwrap_init", kSessionTarget, UnwrapIv::None, {}, 1},
};

// The unwrap builder that `create` asks the session for, holding the mechanism `hold` makes of it.
// The mechanism's own checks come first (the callers'), then the session, then the key type and
// the object class.
template <typename Create, typename Hold>
JniResult<JavaUnwrapKeyBuilder> unwrap_builder(const JavaSession& java_session, UnwrapTarget target, Create&& create,
                                               Hold&& hold) {
  auto session = java_session.get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  // Either half missing gives the same exception, so a target with a key type but no object class
  // is also reported as an unsupported key type.
  if (!target.key_type || !target.object_class) {
    return std::unexpected(exc::KeyUsageException::UNSUPPORTED_KEY_TYPE());
  }
  auto builder = create(**session, *target.key_type, *target.object_class);
  if (!builder) return std::unexpected(to_java(builder.error()));
  // `hold` takes the session's builder by move and adds the parameters its mechanism needs; the
  // struct type it returns decides which mechanism the UnwrapKeyBuilder holds.
  return JavaUnwrapKeyBuilder(std::make_unique<UnwrapKeyBuilder>(UnwrapKeyBuilder{hold(std::move(*builder))}));
}

}  // namespace

// ---- wrap mode ----

JniResult<std::unique_ptr<Cipher>> aes_key_wrap(const JavaSession& session, AesKeyWrapPadding padding,
                                                OptionalSlice iv) {
  // Logged before the session is looked at, so a call refused for its session still leaves a
  // trace.
  ORV_TRACE(kAesWrapTarget, "{}", row_of(padding).wrap_log);
  return wrap_mode(session, [&](core::Session& s) {
    // The lambda's return type is deduced, so the three create calls must return one and the same
    // type for this to compile.
    switch (padding) {
      case AesKeyWrapPadding::Zero: return s.create_aes_zero_padding_wrap_key_context(owned(iv));
      case AesKeyWrapPadding::Pkcs5: return s.create_aes_pkcs5_padding_wrap_key_context(owned(iv));
      // Leaves the switch for the return below, which gives the lambda a result on every path.
      case AesKeyWrapPadding::None: break;
    }
    return s.create_aes_no_padding_wrap_key_context(owned(iv));
  });
}

JniResult<std::unique_ptr<Cipher>> rsa_aes_wrap(const JavaSession& session, core::HashAlgorithm digest,
                                                core::HashAlgorithm mgf, uint64_t aes_key_bits) {
  ORV_TRACE(kSessionTarget, "Calling create_rsa_aes_wrap_key_context");
  return wrap_mode(session, [&](core::Session& s) {
    // The OAEP parameters are nested inside the RSA-AES ones, and the AES key size is passed on
    // unchanged, in bits.
    return s.create_rsa_aes_wrap_key_context(
        core::RsaAesParams::create(aes_key_bits, core::RsaPkcsOaepParams::create(digest, mgf)));
  });
}

JniResult<std::unique_ptr<Cipher>> wrap_rsa_pkcs_oaep(const JavaSession& session, core::HashAlgorithm digest,
                                                      core::HashAlgorithm mgf) {
  return wrap_mode(session, [&](core::Session& s) {
    // `digest` and `mgf` share a type, so swapping them would compile yet build different
    // parameters; the two hashes may differ.
    return s.create_rsa_pcks_oaep_wrap_context(core::RsaPkcsOaepParams::create(digest, mgf));
  });
}

JniResult<std::unique_ptr<Cipher>> rsa_pkcs_wrap(const JavaSession& session) {
  ORV_TRACE(kSessionTarget, "Calling rsa_pkcs_wrap_init");
  // Callers entering here get two trace lines, this one and the one in rsa_pkcs_wrap_init; calling
  // that function directly gives only the second.
  return rsa_pkcs_wrap_init(session);
}

JniResult<std::unique_ptr<Cipher>> rsa_pkcs_wrap_init(const JavaSession& session) {
  ORV_TRACE(kRsaPkcsCipherTarget, "Calling CipherWrapContext::rsa_pkcs_wrap_init");
  return wrap_mode(session, [](core::Session& s) { return s.create_rsa_pkcs_wrap_key_context(); });
}

JniResult<std::unique_ptr<Cipher>> aes_gcm_wrap(const JavaSession& session, OptionalSlice aad,
                                                std::optional<int64_t> tag_length_bits) {
  // The tag length is checked before the session, so a bad length is what the caller sees even
  // when the session would be refused as well.
  auto tag = tag_length(tag_length_bits);
  if (!tag) return std::unexpected(std::move(tag).error());
  return wrap_mode(session, [&](core::Session& s) {
    // Absent AAD becomes empty Bytes here, so the context cannot tell the two apart;
    // aes_gcm_unwrap_builder keeps the difference.
    return s.create_aes_gcm_wrap_key_context(owned(aad).value_or(core::Bytes{}), *tag);
  });
}

// ---- unwrap mode ----

JniResult<std::unique_ptr<Cipher>> unwrap_init(UnwrapMode mode, OptionalSlice iv) {
  // No session is involved at this stage: the result only carries an IV and a block size, and the
  // session is first needed by the unwrap builders below.
  const UnwrapInitRow& row = kUnwrapInitRows[static_cast<size_t>(mode)];
  if (!row.log.empty()) ORV_TRACE(row.target, "{}", row.log);
  switch (row.iv) {
    case UnwrapIv::Required16:
      if (!iv) return std::unexpected(exc::InvalidIvException::IV_REQUIRED());
      // A 12-byte IV, for instance, is refused here, while a missing one has already been reported
      // as IV_REQUIRED.
      if (iv->size() != 16) {
        return std::unexpected(exc::InvalidIvException::IV_SIZE_INVALID(
            fmt::format("The IV for unwrap with AES/CBC/NoPadding must be {} bytes.", 16)));
      }
      return std::make_unique<CipherUnwrapContext>(owned(iv), row.block_size);
    case UnwrapIv::AsGiven:
      // No check applies in this mode: an absent IV stays nullopt and any length is kept.
      return std::make_unique<CipherUnwrapContext>(owned(iv), row.block_size);
    case UnwrapIv::FixedOf: {
      const KeyWrapRow& padding = row_of(row.padding);
      // A missing IV only warns and falls back to the constant. A given one must match in length
      // and content, so 16 bytes that merely begin with the right 8 are refused.
      if (!iv) {
        ORV_WARN(row.target, "No IV provided, using default.");
      } else if (!std::ranges::equal(*iv, padding.iv)) {
        return std::unexpected(exc::AesWrapInvalidParameterException::INVALID_IV(
            std::string(core::to_string(padding.mechanism)), padding.iv));
      }
      // Both accepted cases end with the same bytes, so the table's copy serves for either.
      return std::make_unique<CipherUnwrapContext>(core::Bytes(padding.iv.begin(), padding.iv.end()), row.block_size);
    }
    // An IV passed for one of the RSA modes is dropped without an error, and the context is built
    // with none.
    case UnwrapIv::None: break;
  }
  return std::make_unique<CipherUnwrapContext>(std::nullopt, row.block_size);
}

// ---- unwrap key builders ----

JniResult<JavaUnwrapKeyBuilder> rsa_pkcs_unwrap_builder(const JavaSession& session, UnwrapTarget target) {
  // This mechanism has no parameters to remember, so only the session's builder is held.
  return unwrap_builder(
      session, target,
      [](core::Session& s, core::KeyType t, core::ObjectClass c) { return s.create_rsa_pkcs_unwrap_key_builder(t, c); },
      [](auto b) { return UnwrapKeyBuilder::RsaPkcs{std::move(b)}; });
}

JniResult<JavaUnwrapKeyBuilder> rsa_pkcs_oaep_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                             core::RsaPkcsOaepParams params) {
  return unwrap_builder(
      session, target,
      [](core::Session& s, core::KeyType t, core::ObjectClass c) {
        return s.create_rsa_pkcs_oaep_unwrap_key_builder(t, c);
      },
      [&](auto b) { return UnwrapKeyBuilder::RsaPkcsOaep{std::move(b), params}; });
}

JniResult<JavaUnwrapKeyBuilder> rsa_aes_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                       core::RsaAesParams params) {
  return unwrap_builder(
      session, target,
      [](core::Session& s, core::KeyType t, core::ObjectClass c) { return s.create_rsa_aes_unwrap_key_builder(t, c); },
      [&](auto b) { return UnwrapKeyBuilder::RsaAes{std::move(b), params}; });
}

JniResult<JavaUnwrapKeyBuilder> aes_key_wrap_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                            AesKeyWrapPadding padding) {
  // There is no IV argument here: the PKCS5 and no-padding mechanisms get this constant, while the
  // zero-padding one holds just its builder.
  const core::Bytes default_iv(kAesKeyWrapDefaultIv.begin(), kAesKeyWrapDefaultIv.end());
  switch (padding) {
    case AesKeyWrapPadding::Zero:
      return unwrap_builder(
          session, target,
          [](core::Session& s, core::KeyType t, core::ObjectClass c) {
            return s.create_aes_zero_padding_unwrap_key_builder(t, c);
          },
          [](auto b) { return UnwrapKeyBuilder::AesZeroPadding{std::move(b)}; });
    case AesKeyWrapPadding::Pkcs5:
      return unwrap_builder(
          session, target,
          [](core::Session& s, core::KeyType t, core::ObjectClass c) {
            return s.create_aes_pkcs5_padding_unwrap_key_builder(t, c);
          },
          [&](auto b) { return UnwrapKeyBuilder::AesPkcs5Padding{std::move(b), default_iv}; });
    case AesKeyWrapPadding::None: break;
  }
  return unwrap_builder(
      session, target,
      [](core::Session& s, core::KeyType t, core::ObjectClass c) {
        return s.create_aes_no_padding_unwrap_key_builder(t, c);
      },
      [&](auto b) { return UnwrapKeyBuilder::AesNoPadding{std::move(b), default_iv}; });
}

JniResult<JavaUnwrapKeyBuilder> aes_cbc_no_padding_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                                  OptionalSlice iv) {
  // The IV is checked before the session and target, so a missing IV is the error reported even if
  // those are unusable too.
  if (!iv) return std::unexpected(exc::InvalidIvException::IV_REQUIRED());
  std::array<uint8_t, 16> kept{};
  // This must precede the copy below, which writes as many bytes as the source has and would run
  // past the 16-byte array for a longer IV.
  if (iv->size() != kept.size()) {
    return std::unexpected(exc::InvalidIvException::IV_SIZE_INVALID(fmt::format("Expect IV size of {}", kept.size())));
  }
  std::ranges::copy(*iv, kept.begin());
  return unwrap_builder(
      session, target,
      [](core::Session& s, core::KeyType t, core::ObjectClass c) {
        return s.create_aes_cbc_no_padding_unwrap_key_builder(t, c);
      },
      [&](auto b) { return UnwrapKeyBuilder::AesCbcNoPadding{std::move(b), kept}; });
}

JniResult<JavaUnwrapKeyBuilder> aes_gcm_unwrap_builder(const JavaSession& session, UnwrapTarget target,
                                                       std::span<const uint8_t> iv, OptionalSlice aad,
                                                       std::optional<int64_t> tag_length_bits) {
  auto tag = tag_length(tag_length_bits);
  if (!tag) return std::unexpected(std::move(tag).error());
  return unwrap_builder(
      session, target,
      [](core::Session& s, core::KeyType t, core::ObjectClass c) { return s.create_aes_gcm_unwrap_key_builder(t, c); },
      [&](auto b) {
        // IV and AAD are copied because the builder outlives this call while the arguments are
        // only views. Absent AAD stays nullopt.
        return UnwrapKeyBuilder::AesGcm{std::move(b), core::Bytes(iv.begin(), iv.end()), owned(aad), *tag};
      });
}

}  // namespace orvelant::jni
