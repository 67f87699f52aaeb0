// The rules of key wrap and unwrap that hold before any request: the class rules of the two wrap
// paths, the IV rules of the one-shot operations, the wrap contexts and the unwrap fronts, the
// key type and class pairs an unwrap builder accepts, and the refusal tables of the HSM written
// out as data with the refusals each conversion logs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.h"
#include "orvelant/session/key_management/unwrap.h"
#include "orvelant/session/key_management/wrap.h"

namespace {

using namespace orvelant;
using namespace orvelant::session::key_management;
using core::ObjectClass;
using core::WrapMechanism;
using Bytes = std::vector<uint8_t>;
using FK = zeph1::FirmwareError::Kind;

// Eight bytes of 0xA6, the default initial value of RFC 3394 key wrap. The tests hold the
// no-padding and PKCS-padding paths to it.
const Bytes kA6(8, 0xA6);
// The IV of zero padding. Depending on the path it is the value a context holds, the value sent,
// or a given value that is refused.
const Bytes kZero(8, 0x00);
// 0xA6 is 166 in decimal. The refusal texts print an IV as a bracketed list of decimal bytes, so
// this is kA6 as the user reads it.
const std::string kA6Text = "[166, 166, 166, 166, 166, 166, 166, 166]";

// The class test walks this list for each object class, so a new mechanism is checked there only
// once it is added here.
constexpr WrapMechanism kAllMechanisms[] = {WrapMechanism::AesKeyWrapZeroPad, WrapMechanism::AesKeyWrapPkcsPad,
                                            WrapMechanism::AesKeyWrapNoPad,   WrapMechanism::RsaAesKeyWrap,
                                            WrapMechanism::RsaOaepKeyWrap,    WrapMechanism::RsaPkcs};

// Puts the 24 pairs of four classes and six mechanisms to both rules. A mechanism absent from a
// row's list is checked as a refusal, so the table fixes what is rejected as well as what is
// accepted.
TEST(WrapRules, PayloadClassRulesOfBothPaths) {
  // Per class, the mechanisms each path accepts ("" refused); the two paths differ only for a
  // private key under RSA PKCS#1 v1.5.
  struct Case {
    ObjectClass object_class;
    std::vector<WrapMechanism> context_accepts;
    std::vector<WrapMechanism> one_shot_accepts;
  };
  const std::vector<WrapMechanism> all(std::begin(kAllMechanisms), std::end(kAllMechanisms));
  const Case cases[] = {
      {ObjectClass::SecretKey, all, all},
      {ObjectClass::PrivateKey,
       {WrapMechanism::AesKeyWrapZeroPad, WrapMechanism::AesKeyWrapPkcsPad, WrapMechanism::AesKeyWrapNoPad,
        WrapMechanism::RsaAesKeyWrap},
       {WrapMechanism::AesKeyWrapZeroPad, WrapMechanism::AesKeyWrapPkcsPad, WrapMechanism::AesKeyWrapNoPad,
        WrapMechanism::RsaAesKeyWrap, WrapMechanism::RsaPkcs}},
      {ObjectClass::PublicKey, {}, {}},
      {ObjectClass::Certificate, {}, {}},
  };
  for (const auto& c : cases) {
    for (WrapMechanism m : kAllMechanisms) {
      // Names the pair in a failure message. Without it the nested loops would not show which
      // class and mechanism broke.
      SCOPED_TRACE(std::string(core::to_string(c.object_class)) + " / " + std::string(core::to_string(m)));
      // For a private key under RsaPkcs this gives false for the context and true for the one-shot
      // path. RsaOaepKeyWrap is in neither private-key list, so it gives false for both.
      const bool context_ok = std::ranges::find(c.context_accepts, m) != c.context_accepts.end();
      const bool one_shot_ok = std::ranges::find(c.one_shot_accepts, m) != c.one_shot_accepts.end();
      auto context = payload_class_rule(c.object_class, m);
      auto one_shot = one_shot_payload_class_rule(c.object_class, m);
      EXPECT_EQ(context.has_value(), context_ok);
      EXPECT_EQ(one_shot.has_value(), one_shot_ok);
      // The context's refusal carries the class as its first argument and the test checks it. For
      // the one-shot refusal below only the kind is checked.
      if (!context) {
        EXPECT_EQ(context.error().kind(), core::wrap_key_context::WrapError::Kind::UnsupportedPayloadKeyClass);
        EXPECT_EQ(context.error().args()[0].as_text().value_or(""), core::to_string(c.object_class));
      }
      if (!one_shot) {
        EXPECT_EQ(one_shot.error().kind(), core::WrapKeyError::Kind::UnsupportedWrapKeyClass);
      }
    }
  }
}

// Each row gives either an IV to be sent or a refusal text. An empty refusal marks the row as
// accepted, and that choice decides which half of the loop body runs.
TEST(WrapRules, OneShotIvRules) {
  // (mechanism, IV given) -> the IV sent, or the InvalidIV text.
  struct Case {
    WrapMechanism mechanism;
    std::optional<Bytes> given;
    // Empty in two different cases: the row is refused, or the mechanism is an RSA one that
    // succeeds and sends no IV. The refusal field tells them apart.
    std::optional<Bytes> sent;
    std::string refusal;
  };
  // The text shows the IV the mechanism accepts, not the one given: sixteen bytes of 0xA6 and
  // eight zero bytes both yield the same list of eight 166s. Zero padding accepts no given IV
  // here, so its list is empty.
  const std::string no_pad_refusal = "Invalid IV [" + kA6Text + "] provided for AES no padding";
  // Zero padding sends eight zero bytes when no IV is given but refuses the same eight bytes when
  // they are given. The contexts tested further down do accept them.
  const Case cases[] = {
      {WrapMechanism::AesKeyWrapNoPad, std::nullopt, kA6, ""},
      {WrapMechanism::AesKeyWrapNoPad, kA6, kA6, ""},
      {WrapMechanism::AesKeyWrapNoPad, Bytes(16, 0xA6), std::nullopt, no_pad_refusal},
      {WrapMechanism::AesKeyWrapNoPad, kZero, std::nullopt, no_pad_refusal},
      {WrapMechanism::AesKeyWrapPkcsPad, std::nullopt, kA6, ""},
      {WrapMechanism::AesKeyWrapPkcsPad, kA6, kA6, ""},
      {WrapMechanism::AesKeyWrapPkcsPad, Bytes{1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt,
       "Invalid IV [" + kA6Text + "] provided for AES PKCS5 padding"},
      {WrapMechanism::AesKeyWrapZeroPad, std::nullopt, kZero, ""},
      {WrapMechanism::AesKeyWrapZeroPad, kZero, std::nullopt, "Invalid IV [] provided for AES zero padding"},
      {WrapMechanism::AesKeyWrapZeroPad, kA6, std::nullopt, "Invalid IV [] provided for AES zero padding"},
      {WrapMechanism::RsaOaepKeyWrap, std::nullopt, std::nullopt, ""},
      {WrapMechanism::RsaPkcs, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::to_string(c.mechanism)));
    auto sent = one_shot_wrap_iv(c.mechanism, c.given);
    if (c.refusal.empty()) {
      // An ASSERT inside the loop leaves the whole test, so later rows do not run after a wrong
      // outcome. It also guards the dereference on the next line.
      ASSERT_TRUE(sent) << sent.error().display();
      // The success value is itself an optional, so this comparison also covers the RSA rows,
      // where success means that there is no IV.
      EXPECT_EQ(*sent, c.sent);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind(), core::WrapKeyError::Kind::InvalidIV);
      EXPECT_EQ(sent.error().display(), c.refusal);
    }
  }
}

// Checks the same two rules, a 256-bit AES key and an MGF hash equal to the digest, once for the
// one-shot checks and once for the context. The two paths differ in error type and in the wording
// of the size refusal.
TEST(WrapRules, RsaParameterChecks) {
  using H = core::HashAlgorithm;
  // One-shot operations.
  auto size = check_rsa_aes_wrap_params(core::RsaAesParams::create(128, {H::Sha256, H::Sha256}));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind(), core::WrapKeyError::Kind::InvalidAesKeySize);
  // The one-shot text names only the supported size. The context's text below also gives the size
  // found, so the two strings cannot be shared.
  EXPECT_EQ(size.error().display(), "Invalid AES key size. The supported size is 256");
  auto mgf = check_rsa_aes_wrap_params(core::RsaAesParams::create(256, {H::Sha256, H::Sha1}));
  ASSERT_FALSE(mgf);
  EXPECT_EQ(mgf.error().kind(), core::WrapKeyError::Kind::UnsupportedMaskGenerationFunctionForDigest);
  // The first argument is the hash of the mask generation function. With a SHA-256 digest and a
  // SHA-1 MGF, SHA-1 is the one reported.
  EXPECT_EQ(mgf.error().args()[0].as_text().value_or(""), core::to_string(H::Sha1));
  EXPECT_TRUE(check_rsa_aes_wrap_params(core::RsaAesParams::create(256, {H::Sha384, H::Sha384})));
  EXPECT_FALSE(check_rsa_oaep_wrap_params({H::Sha256, H::Sha1}));
  // SHA-1 passes when both hashes are SHA-1: the check is about the two being equal, not about
  // which hash is used.
  EXPECT_TRUE(check_rsa_oaep_wrap_params({H::Sha1, H::Sha1}));

  // The RSA-AES context.
  auto c128 = create_rsa_aes_wrap_key_context(nullptr, core::RsaAesParams::create(128, {H::Sha256, H::Sha256}));
  // The context is created with a null session here and below, so these refusals have to be
  // decided from the parameters alone.
  ASSERT_FALSE(c128);
  EXPECT_EQ(c128.error().display(), "Invalid AES key size. Expected: 256. Found: 128");
  auto cmgf = create_rsa_aes_wrap_key_context(nullptr, core::RsaAesParams::create(256, {H::Sha256, H::Sha1}));
  ASSERT_FALSE(cmgf);
  EXPECT_EQ(cmgf.error().kind(), core::CreateRsaAesWrapKeyContextError::Kind::UnsupportedMaskGenerationFunctionForDigest);
  auto ok = create_rsa_aes_wrap_key_context(nullptr, core::RsaAesParams::create(256, {H::Sha384, H::Sha384}));
  ASSERT_TRUE(ok);
  // The RSA-AES context has no IV to report, and its block size is 1, where the AES contexts of
  // the next test report 16.
  EXPECT_FALSE((*ok)->iv());
  EXPECT_EQ((*ok)->block_size(), std::optional<uint8_t>(1));
}

// A context reports its padding's fixed IV even when the caller gave none. A given IV is only
// compared with that value and never replaces it.
TEST(WrapRules, AesWrapContextsHoldTheirPaddingsFixedIv) {
  struct Case {
    WrapMechanism mechanism;
    std::optional<Bytes> given;
    bool accepted;
    // The IV the padding requires. It is what an accepted context must report and, for a refused
    // row, what the error text must name.
    Bytes fixed;
  };
  // Sixteen bytes of 0xA6 are refused although each byte is right, so the length counts too. The
  // last row shows that the default of one padding is not accepted by another.
  const Case cases[] = {
      {WrapMechanism::AesKeyWrapNoPad, std::nullopt, true, kA6},
      {WrapMechanism::AesKeyWrapNoPad, kA6, true, kA6},
      {WrapMechanism::AesKeyWrapNoPad, Bytes(16, 0xA6), false, kA6},
      {WrapMechanism::AesKeyWrapPkcsPad, std::nullopt, true, kA6},
      {WrapMechanism::AesKeyWrapPkcsPad, kZero, false, kA6},
      {WrapMechanism::AesKeyWrapZeroPad, kZero, true, kZero},
      {WrapMechanism::AesKeyWrapZeroPad, std::nullopt, true, kZero},
      {WrapMechanism::AesKeyWrapZeroPad, kA6, false, kZero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::to_string(c.mechanism)));
    auto context = create_aes_wrap_key_context(nullptr, c.given, c.mechanism);
    // Must stop the test on a mismatch: the branches below read either the value or the error, and
    // the wrong one would not be there.
    ASSERT_EQ(context.has_value(), c.accepted);
    if (context) {
      EXPECT_EQ((*context)->iv(), std::optional<Bytes>(c.fixed));
      EXPECT_EQ((*context)->block_size(), std::optional<uint8_t>(16));
    } else {
      EXPECT_EQ(context.error().kind(), core::CreateAesWrapKeyContextError::Kind::InvalidIv);
      EXPECT_EQ(context.error().display(), "Invalid IV for " + std::string(core::to_string(c.mechanism)) +
                                               ". The IV must be " + iv_text(c.fixed));
    }
  }
}

// Runs the 15 pairs of five key types and three classes through both builder factories with a null
// session. Five pairs are accepted by the common factory, and three of them by the one for secret
// keys.
TEST(UnwrapRules, BuilderPairs) {
  using KT = core::KeyType;
  // Each accepted pair leads to its own operation mode, and pairs left out are expected to be
  // refused. An AES private key, for example, has no entry.
  const std::map<std::pair<KT, ObjectClass>, OperationMode> accepted = {
      {{KT::Aes, ObjectClass::SecretKey}, OperationMode::UnwrapAesKey},
      {{KT::Des3, ObjectClass::SecretKey}, OperationMode::UnwrapTripleDesKey},
      {{KT::GenericSecret, ObjectClass::SecretKey}, OperationMode::UnwrapGenericSecretKey},
      {{KT::Ec, ObjectClass::PrivateKey}, OperationMode::UnwrapEcPrivateKey},
      {{KT::Rsa, ObjectClass::PrivateKey}, OperationMode::UnwrapRsaPrivateKey},
  };
  for (KT t : {KT::Aes, KT::Des3, KT::GenericSecret, KT::Ec, KT::Rsa}) {
    for (ObjectClass c : {ObjectClass::SecretKey, ObjectClass::PrivateKey, ObjectClass::PublicKey}) {
      auto it = accepted.find({t, c});
      // The RSA PKCS#1 v1.5 and OAEP unwraps bring back secret keys only.
      auto secret = create_provider_key_builder_for_secret_unwrap(nullptr, t, c);
      // An RSA or EC private key is in the map, yet this factory must refuse it because of its
      // class. An RSA secret key has the right class but no entry, so it is refused as well.
      EXPECT_EQ(secret.has_value(), it != accepted.end() && c == ObjectClass::SecretKey);
      if (!secret) {
        EXPECT_EQ(secret.error().kind(), core::CreateUnwrapKeyBuilderError::Kind::KeyTypeObjectClassNotSupported);
      }
      auto builder = create_provider_key_builder_for_unwrap_common(nullptr, t, c);
      if (it == accepted.end()) {
        ASSERT_FALSE(builder);
        // The text names both the type and the class, since neither is wrong by itself; it is the
        // combination that is not supported.
        EXPECT_EQ(builder.error().display(), "Unwrapping a key of type " + std::string(core::to_string(t)) +
                                                 " with object class " + std::string(core::to_string(c)) +
                                                 " is not supported");
      } else {
        ASSERT_TRUE(builder);
        EXPECT_EQ(builder->operation_mode(), it->second);
      }
    }
  }
}

// The fronts judge the mechanism parameters without a session or key. This test covers the IV
// rules of two AES paddings and the size and hash rules of the RSA mechanisms.
TEST(UnwrapRules, MechanismFronts) {
  using H = core::HashAlgorithm;
  // No padding: absent or A6 x 8, else InvalidIV with the fixed IV in decimal.
  auto absent = aes_no_padding_unwrap_front(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, kDefaultKeyWrapIv);
  EXPECT_TRUE(aes_no_padding_unwrap_front(kA6));
  // Has the right length and differs from the default in its content, so it is the comparison of
  // the bytes that refuses it.
  auto bad = aes_no_padding_unwrap_front(Bytes{0, 0, 0, 0, 0, 0, 0, 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::AesNoPaddingUnwrapKeyError::Kind::InvalidIV);
  EXPECT_EQ(bad.error().display(), "IV should only be NULL or " + kA6Text + " for AES No Padding");
  // PKCS#5: any 8 bytes unchanged, absent A6 x 8, another length DataLenRange.
  EXPECT_EQ(*aes_pkcs5_padding_unwrap_front(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), (Iv8{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(*aes_pkcs5_padding_unwrap_front(std::nullopt), kDefaultKeyWrapIv);
  // Unlike no padding, this front reports a wrong length as a common data error and not as an
  // InvalidIV of its own.
  EXPECT_EQ(aes_pkcs5_padding_unwrap_front(Bytes(16, 1)).error().kind(), core::AesPkcs5PaddingUnwrapKeyError::Kind::Data);
  // RSA-OAEP and RSA-AES: the size first, then the hashes.
  auto oaep = rsa_oaep_unwrap_front({H::Sha256, H::Sha1});
  ASSERT_FALSE(oaep);
  EXPECT_EQ(oaep.error().args()[0].as_text().value_or(""), core::to_string(H::Sha1));
  EXPECT_EQ(*rsa_oaep_unwrap_front({H::Sha256, H::Sha256}), H::Sha256);
  // Both parameters are wrong here: 128 bits, and a SHA-1 MGF beside a SHA-256 digest. The size
  // text in the answer proves that the size is checked first.
  auto size = rsa_aes_unwrap_front(core::RsaAesParams::create(128, {H::Sha256, H::Sha1}));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().display(), "Invalid AES key size. Expected: 256. Found: 128");
  EXPECT_EQ(rsa_aes_unwrap_front(core::RsaAesParams::create(192, {H::Sha1, H::Sha1})).error().display(),
            "Invalid AES key size. Expected: 256. Found: 192");
  // With the size now right, the same pair of hashes gets through to the second check and is
  // refused there.
  EXPECT_EQ(rsa_aes_unwrap_front(core::RsaAesParams::create(256, {H::Sha256, H::Sha1})).error().kind(),
            core::RsaAesUnwrapKeyError::Kind::UnsupportedMaskGenerationFunctionForDigest);
  EXPECT_EQ(*rsa_aes_unwrap_front(core::RsaAesParams::create(256, {H::Sha384, H::Sha384})), H::Sha384);
}

// Covers the tag length, the IV length and the passing on of the AAD. The tag length comes in as
// bits and leaves as bytes, so 96 becomes 12.
TEST(UnwrapRules, AesGcmFront) {
  using E = core::AesGcmUnwrapKeyError;
  const Bytes iv12(12, 7);
  struct Case {
    Bytes iv;
    std::optional<uint64_t> bits;
    // Empty for an accepted row. The expected text may be empty even for a refusal, in which case
    // only the kind is checked.
    std::optional<E::Kind> refusal;
    std::string text;
    uint64_t tag_bytes;
  };
  const std::string tag_text = "Invalid tag length provided for AES GCM Unwrap. Reason: Tag length {} should be a "
                               "multiple of 32 between 64 bits and 128 bits";
  // The pattern is a run-time string, so it needs fmt::runtime to get past the compile-time check
  // of format strings.
  auto tag = [&](int bits) { return fmt::format(fmt::runtime(tag_text), bits); };
  // The refused lengths each break a different part of the rule: 100 is in range but not a
  // multiple of 32, 32 is a multiple but below 64, and 160 is a multiple but above 128.
  const Case cases[] = {
      {iv12, 64, std::nullopt, "", 8},
      {iv12, 96, std::nullopt, "", 12},
      {iv12, 128, std::nullopt, "", 16},
      {iv12, 100, E::Kind::TagLengthInvalid, tag(100), 0},
      {iv12, 32, E::Kind::TagLengthInvalid, tag(32), 0},
      {iv12, 160, E::Kind::TagLengthInvalid, tag(160), 0},
      {iv12, std::nullopt, E::Kind::TagLengthRequired, "", 0},
      {Bytes(16, 7), 128, E::Kind::IvInvalid, "Invalid IV provided for AES GCM Unwrap. Reason: Invalid IV length 16, expect 12 bytes", 0},
      // The tag length is checked first.
      {Bytes(16, 7), 100, E::Kind::TagLengthInvalid, tag(100), 0},
  };
  for (const auto& c : cases) {
    auto front = aes_gcm_unwrap_front(c.iv, std::nullopt, c.bits);
    if (!c.refusal) {
      ASSERT_TRUE(front) << front.error().display();
      EXPECT_EQ(front->tag_length, c.tag_bytes);
      EXPECT_FALSE(front->aad);
    } else {
      ASSERT_FALSE(front);
      EXPECT_EQ(front.error().kind(), *c.refusal);
      if (!c.text.empty()) {
        EXPECT_EQ(front.error().display(), c.text);
      }
    }
  }
  // An empty AAD stays an empty one; an absent one stays absent.
  auto with_aad = aes_gcm_unwrap_front(iv12, Bytes{}, 128);
  // The front keeps the difference between empty and absent. Turning an empty AAD into none is
  // left to the builder that calls it.
  ASSERT_TRUE(with_aad);
  ASSERT_TRUE(with_aad->aad);
  EXPECT_TRUE(with_aad->aad->empty());
}

// Every refusal kind with one result code that produces it.
std::map<FK, zeph1::FirmwareError> firmware_errors() {
  std::map<FK, zeph1::FirmwareError> errors;
  for (const auto& info : zeph1::result_code_table()) {
    // Success codes have no refusal to build, and the first code found for a kind stands for it.
    // Several codes of one kind therefore give a single sample.
    if (info.outcome.success || errors.contains(info.outcome.kind)) continue;
    // Going through the real code conversion gives the sample the texts of a refusal from the
    // device, which the log checks compare later.
    auto e = zeph1::from_u32_to_firmware_error(info.code);
    if (!e) errors.emplace(info.outcome.kind, e.error());
  }
  return errors;
}

// The variant name and the common error's variant name ("KeyUsage(KeyHandleInvalid)").
template <typename E>
std::string outcome(const E& e) {
  // The inner error is optional and may be of another type. A null result covers both cases and
  // leaves only the outer name, as in "WrappingKeyInvalid".
  const auto* inner = dynamic_cast<const core::TableError*>(e.inner());
  if (inner == nullptr) return std::string(e.variant_name());
  return std::string(e.variant_name()) + "(" + std::string(inner->variant_name()) + ")";
}

// Whether a conversion logs the refusal it converts.
enum class Logs { ListedOnly, Every };

// Every firmware kind through `map`: the outcome of its row (unlisted: an internal error), and
// the refusal's text logged once at error level under `target` when `logs` says so, else nothing.
template <typename E>
void expect_table(E (*map)(const zeph1::FirmwareError&), const std::map<FK, std::string>& rows,
                  std::string_view target, Logs logs, const std::set<FK>& unlogged = {}) {
  // Walks the kinds of the result code table rather than the rows, so kinds without a row are also
  // checked to end as internal errors.
  for (const auto& [kind, e] : firmware_errors()) {
    SCOPED_TRACE(e.debug());
    auto it = rows.find(kind);
    const std::string want = it == rows.end() ? "Provider(InternalError)" : it->second;
    // Created anew for each kind and before the conversion runs, so the records compared below
    // belong to this conversion alone.
    orvelant::testing::LogCapture log;
    EXPECT_EQ(outcome(map(e)), want);
    // Only error-level records count; trace or other lines from the conversion do not fail the
    // check. Target and message are joined so that both are compared at once.
    std::vector<std::string> logged;
    for (const auto& r : log.records()) {
      if (r.level == util::log::Level::Error) logged.push_back(r.target + ": " + r.message);
    }
    const bool listed = it != rows.end();
    // The unlogged set wins over the other two conditions. For OAEP, KeyTypeInconsistent has a row
    // but is in that set, so nothing may be logged; under Every, an unlisted kind must still give
    // one line.
    const std::vector<std::string> expected =
        !unlogged.contains(kind) && (listed || logs == Logs::Every)
            ? std::vector<std::string>{std::string(target) + ": " + e.display()}
            : std::vector<std::string>{};
    EXPECT_EQ(logged, expected);
  }
}

// The two paths share most rows. They are copied from one map so that the difference between the
// paths stands out in the loop below.
TEST(WrapRules, RefusalTablesOfTheTwoWrapPaths) {
  const std::map<FK, std::string> shared = {
      {FK::FunctionFailed, "Provider(FunctionFailed)"},
      {FK::KeyNotPermitted, "KeyUsage(KeyFunctionNotPermitted)"},
      {FK::DeviceFailure, "Device(DeviceError)"},
      {FK::UserNotLoggedIn, "Authentication(UserNotLoggedIn)"},
      {FK::InvalidKeyLength, "KeyUsage(KeySizeRange)"},
      {FK::KeySize, "KeyUsage(KeySizeRange)"},
      {FK::KeyTypeInconsistent, "KeyUsage(KeyTypeInconsistent)"},
      {FK::WrappingKeyInconsistent, "KeyUsage(KeyTypeInconsistent)"},
      {FK::UnextractableKey, "KeyUnextractable"},
      {FK::Policy, "MismatchWrapTemplate"},
      {FK::WrappingKeyInvalid, "WrappingKeyInvalid"},
  };
  auto context = shared;
  auto one_shot = shared;
  // The context path blames a key handle in general, while the one-shot path names the wrapping
  // key. Both maps are changed by assignment, which adds these three kinds to each.
  for (FK k : {FK::InvalidObject, FK::InvalidKey, FK::KeyNotFound}) {
    context[k] = "KeyUsage(KeyHandleInvalid)";
    one_shot[k] = "WrappingKeyInvalid";
  }
  expect_table<core::wrap_key_context::WrapError>(&map_firmware_error_to_wrap_error, context,
                                                  "orvelant_provider::zeph1::session::key_management::wrap::error",
                                                  Logs::ListedOnly);
  expect_table<core::WrapKeyError>(&map_firmware_error_to_wrap_key_error, one_shot,
                                   "orvelant_provider::zeph1::session::wrap_key::wrap_key", Logs::ListedOnly);
}

// One table of outcomes serves all eight mechanisms. What varies is the error type, the log target
// and which refusals are logged.
TEST(UnwrapRules, RefusalTableOfEveryMechanism) {
  const std::map<FK, std::string> rows = {
      {FK::FunctionFailed, "Provider(FunctionFailed)"},
      {FK::KeyNotPermitted, "KeyUsage(KeyFunctionNotPermitted)"},
      {FK::DeviceFailure, "Device(DeviceError)"},
      {FK::UserNotLoggedIn, "Authentication(UserNotLoggedIn)"},
      {FK::InvalidObject, "KeyUsage(KeyHandleInvalid)"},
      {FK::InvalidKey, "KeyUsage(KeyHandleInvalid)"},
      {FK::KeyNotFound, "KeyUsage(KeyHandleInvalid)"},
      {FK::UnwrappingKeyInvalid, "KeyUsage(KeyHandleInvalid)"},
      {FK::KeyTypeInconsistent, "KeyUsage(KeyTypeInconsistent)"},
      {FK::UnwrappingKeyInconsistent, "KeyUsage(KeyTypeInconsistent)"},
      {FK::AttributeValueInvalid, "Attribute(InvalidAttributeValue)"},
      {FK::AttributeTypeInvalid, "Attribute(InvalidAttribute)"},
      {FK::AttributeReadOnly, "Attribute(AttributeReadOnly)"},
      {FK::TemplateInconsistent, "Attribute(InvalidTemplate)"},
      {FK::TokenNotPresent, "Device(Disconnected)"},
      {FK::InvalidInputData, "Data(DataInvalid)"},
  };
  // The AES key-wrap mechanisms log every refusal, RSA-AES only those of its table.
  const std::string aes = "orvelant_provider::zeph1::session::aes_wrap_unwrap::";
  expect_table<core::AesNoPaddingUnwrapKeyError>(
      &map_firmware_error_to_unwrap_key_error<core::AesNoPaddingUnwrapKeyError>, rows, aes + "no_padding::error",
      Logs::Every);
  expect_table<core::AesPkcs5PaddingUnwrapKeyError>(
      &map_firmware_error_to_unwrap_key_error<core::AesPkcs5PaddingUnwrapKeyError>, rows,
      aes + "pkcs5_padding::error", Logs::Every);
  expect_table<core::AesZeroPaddingUnwrapKeyError>(
      &map_firmware_error_to_unwrap_key_error<core::AesZeroPaddingUnwrapKeyError>, rows,
      aes + "zero_padding::error", Logs::Every);
  expect_table<core::RsaAesUnwrapKeyError>(&map_firmware_error_to_unwrap_key_error<core::RsaAesUnwrapKeyError>, rows,
                                           "orvelant_provider::zeph1::session::rsa_aes::wrap_unwrap::error",
                                           Logs::ListedOnly);
  // AES-GCM and AES-CBC log every refusal; RSA PKCS#1 v1.5 those of its table; OAEP those of its
  // table but an unwrapping key that does not fit.
  expect_table<core::AesGcmUnwrapKeyError>(&map_firmware_error_to_unwrap_key_error<core::AesGcmUnwrapKeyError>, rows,
                                           "orvelant_provider::zeph1::session::aes_gcm::error", Logs::Every);
  expect_table<core::AesCbcUnwrapKeyError>(&map_firmware_error_to_unwrap_key_error<core::AesCbcUnwrapKeyError>, rows,
                                           "orvelant_provider::zeph1::session::aes_cbc::error", Logs::Every);
  expect_table<core::RsaPkcsUnwrapKeyError>(&map_firmware_error_to_unwrap_key_error<core::RsaPkcsUnwrapKeyError>,
                                            rows, "orvelant_provider::zeph1::session::rsa_pkcs::wrap_unwrap::error",
                                            Logs::ListedOnly);
  // The two kinds in the last argument still convert to KeyUsage(KeyTypeInconsistent) by their
  // rows; the set removes only the log line.
  expect_table<core::RsaPkcsOaepUnwrapKeyError>(
      &map_firmware_error_to_unwrap_key_error<core::RsaPkcsOaepUnwrapKeyError>, rows,
      "orvelant_provider::zeph1::session::rsa_oaep::wrap_unwrap::error", Logs::ListedOnly,
      {FK::KeyTypeInconsistent, FK::UnwrappingKeyInconsistent});
}

// Checks the errors raised while a GCM unwrap request is being built, before the device answers:
// the converted outcome, its text where one is given, and what is logged on the way.
TEST(UnwrapRules, AesGcmRequestErrors) {
  using RE = zeph1::aes_gcm_wrap_unwrap::AesGcmUnwrapRequestError;
  // A cause that names FunctionFailed. The Internal row wraps it and still expects
  // Provider(InternalError), so the cause must not show through as the outcome.
  const core::Error cause(zeph1::unwrap::CreateUnwrapKeyRequestError(
      zeph1::unwrap::CreateUnwrapKeyRequestError::Kind::Internal, core::Error(core::CommonProviderError(
                                                                      core::CommonProviderError::Kind::FunctionFailed))));
  struct Case {
    RE error;
    std::string outcome;
    std::string display;  // of the converted error
    std::string logged;   // empty: nothing
  };
  const std::string target = "orvelant_provider::zeph1::session::aes_gcm::error: ";
  const RE attribute(RE::Kind::InvalidAttribute, {core::ErrorAttribute(core::AttributeType::Label)}, cause);
  // Names the attribute Local, but the loop compares only variant names and the log text; what the
  // converted error names is not checked for this row.
  const RE unsupported(RE::Kind::UnsupportedAttribute, {core::ErrorAttribute(core::AttributeType::Local)});
  const RE sub_template(RE::Kind::InvalidSubTemplate, {core::sub_template_arg(core::SubTemplateAttribute::WrapTemplate)},
                        cause);
  // The wrong wrapped length is logged with its reason and comes back as a bare DataLenRange. The
  // wrong tag length is the reverse: its reason is in the returned error and nothing is logged.
  const Case cases[] = {
      {attribute, "Attribute(InvalidAttribute)", "", target + attribute.display()},
      {unsupported, "Attribute(InvalidAttribute)", "", target + unsupported.display()},
      {sub_template, "Attribute(InvalidSubTemplate)", "", target + sub_template.display()},
      {RE(RE::Kind::InvalidWrappedKeyLength, {"Expect wrapped key data to be at least 16 bytes"}), "Data(DataLenRange)",
       "", target + "Length of wrapped key for AES GCM Unwrap is invalid. Reason: Expect wrapped key data to be at least 16 bytes"},
      {RE(RE::Kind::InvalidTagLength, {"Tag length 20 bytes"}), "TagLengthInvalid",
       "Invalid tag length provided for AES GCM Unwrap. Reason: Tag length 20 bytes", ""},
      {RE(RE::Kind::TypeConversion, {"Failed to convert AAD length"}), "Provider(InternalError)", "", ""},
      {RE(RE::Kind::Internal, cause), "Provider(InternalError)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    orvelant::testing::LogCapture log;
    const core::AesGcmUnwrapKeyError converted = map_aes_gcm_unwrap_request_error_to_aes_gcm_unwrap_error(c.error);
    EXPECT_EQ(outcome(converted), c.outcome);
    // An empty display skips this check, whereas an empty logged text is a real expectation that
    // nothing was written.
    if (!c.display.empty()) {
      EXPECT_EQ(converted.display(), c.display);
    }
    // The lines are joined without a separator, so a second error line would make the comparison
    // fail.
    std::string logged;
    for (const auto& r : log.records()) {
      if (r.level == util::log::Level::Error) logged += r.target + ": " + r.message;
    }
    EXPECT_EQ(logged, c.logged);
  }
  // The attribute errors name what the request error named.
  const auto named = map_aes_gcm_unwrap_request_error_to_aes_gcm_unwrap_error(attribute);
  EXPECT_NE(named.display().find("Label"), std::string::npos) << named.display();
}

// A connection lost under the unwrap request: Device(Disconnected), any other connection error an
// internal one; the RSA unwraps log it, AES-GCM and AES-CBC do not.
template <typename E>
void expect_connection_errors(bool logged) {
  using C = connection::HsmConnectionError;
  const C lost(C::Kind::Disconnected);
  const C mismatch(C::Kind::E2eSessionHandleMismatch);
  // The pairs hold copies of the two errors, and the list lives as long as the loop, so the
  // references bound here stay valid in the body.
  for (const auto& [e, want] : {std::pair{lost, std::string("Device(Disconnected)")},
                                std::pair{mismatch, std::string("Provider(InternalError)")}}) {
    SCOPED_TRACE(e.debug());
    orvelant::testing::LogCapture log;
    EXPECT_EQ(outcome(map_hsm_connection_error_to_unwrap_key_error<E>(e)), want);
    // Compares the message texts only, not the target. The expected text is the connection error's
    // own, not that of the converted one.
    EXPECT_EQ(log.messages(util::log::Level::Error),
              logged ? std::vector<std::string>{e.display()} : std::vector<std::string>{});
  }
}

TEST(UnwrapRules, LostConnectionUnderTheRequest) {
  expect_connection_errors<core::RsaPkcsUnwrapKeyError>(true);
  expect_connection_errors<core::RsaPkcsOaepUnwrapKeyError>(true);
  expect_connection_errors<core::AesGcmUnwrapKeyError>(false);
  expect_connection_errors<core::AesCbcUnwrapKeyError>(false);
}

}  // namespace
