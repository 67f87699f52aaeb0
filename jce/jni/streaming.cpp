// The AES-GCM encryption cipher, the streaming initialisers and the MAC entries.
#include "orvelant/jni/streaming.h"

#include <algorithm>
#include <array>

namespace orvelant::jni {
namespace {

// Turns cipher, signature, verification and MAC requests made with a Java session and key into
// streaming operations on the core session. A cipher initialiser logs its call, checks arguments
// such as a block-sized IV, and passes a lambda to start_operation, which resolves session and
// key, runs the lambda once and blocks until the operation is open. The resulting streams are
// moved into a context or wrapper for the caller to drive. Row tables supply the log texts and are
// indexed in step with the tables of session calls. AES-GCM encryption has its own cipher class,
// because it accepts an IV from the streams only with the final output.
constexpr std::string_view kTagLengthNegativeText = "Tag length in bits should be a positive number";

// The log records and the IV rule of one initialiser.
struct CipherRow {
  std::string_view name;   // the initialiser, as the session's entry logs it
  std::string_view entry;  // empty: none
  std::string_view success;
  std::string_view target;
  std::string_view transformation;  // as the IV size failure names it
};

// Takes the session and the key, starts the operation and waits for it. `start` is called with
// the session and the key and returns the operation's pending result.
template <typename Start>
auto start_operation(const JavaSession& java_session, const JavaKey& java_key, std::string_view target,
                     Start&& start, bool runtime_missing_is_internal = false)
    -> JniResult<typename decltype(start(std::declval<core::Session&>(),
                                         std::declval<const core::Key&>()))::value_type::value_type> {
  // The session is resolved before the key, so when both are unusable the caller gets the
  // session's error. The local also has to outlive the wait below, because `start` receives a
  // reference reached through it.
  auto session = java_session.get_inner_session();
  if (!session) return std::unexpected(std::move(session).error());
  const auto key = java_key.get();
  if (!key) return std::unexpected(exc::KeyUsageException::KEY_NOT_FOUND());
  // The result has two layers: the outer one fails when the runtime could not run the wait, the
  // inner one when the operation itself was refused. As `start` is called here and waited for
  // before returning, callers' lambdas may capture their locals by reference.
  auto started = sdk::block_on(start(**session, *key));
  if (!started) {
    // The MAC entries set this flag and get INTERNAL_ERROR with a log record of its own; the
    // ciphers and signatures leave it false and get whatever runtime_missing builds for their
    // target.
    if (runtime_missing_is_internal) {
      ORV_ERROR(target, "Runtime not initialized");
      return std::unexpected(exc::InternalException::INTERNAL_ERROR(std::string(kSpawnBlockingText)));
    }
    return std::unexpected(runtime_missing(target, std::string(kSpawnBlockingText)));
  }
  if (!*started) return std::unexpected(to_java(started->error()));
  return std::move(**started);
}

// A streaming context over what `start` opens, keeping `iv`.
template <typename Start>
JniResult<std::unique_ptr<Cipher>> start_cipher(const JavaSession& session, const JavaKey& key, const CipherRow& row,
                                                std::optional<core::Bytes> iv, uint32_t block_size, Start&& start) {
  // `start` goes on to start_operation, which invokes it a single time; a lambda may therefore
  // move out of its captures, as the AES-GCM encryption one does.
  auto streams = start_operation(session, key, row.target, std::forward<Start>(start));
  if (!streams) return std::unexpected(std::move(streams).error());
  ORV_TRACE(row.target, "{}", row.success);
  using Streams = std::remove_cvref_t<decltype(*streams)>;
  using E = typename Streams::Calculator::TExpectedError;
  // The context is typed on the error type of the stream's calculator. Returning it as a Cipher
  // pointer hides that type, so initialisers with different stream types can share one return
  // type.
  return std::make_unique<CipherEncryptDecryptContext<E>>(std::move(iv), std::move(*streams), block_size);
}

// The IV of a mode whose IV is one block of N bytes.
template <size_t N>
JniResult<std::array<uint8_t, N>> block_iv(std::span<const uint8_t> iv, Direction direction, const CipherRow& row) {
  // The length must match exactly; nothing is padded or cut. A 12-byte IV for padded AES-CBC
  // encryption gives "The IV for encryption with AES/CBC/PKCS5Padding must be 16 bytes."
  if (iv.size() != N) {
    return std::unexpected(exc::InvalidIvException::IV_SIZE_INVALID(
        fmt::format("The IV for {} with {} must be {} bytes.",
                    direction == Direction::Encrypt ? "encryption" : "decryption", row.transformation, N)));
  }
  std::array<uint8_t, N> out{};
  std::copy(iv.begin(), iv.end(), out.begin());
  return out;
}

// Writes up to two records: the initialiser's name under the session's target, then the row's
// entry text under the cipher module's own target. Rows with an empty entry, such as
// aes_ecb_pkcs7_encrypt_init, produce just the first.
void log_entry(const CipherRow& row) {
  ORV_TRACE(kSessionTarget, "Calling {}", row.name);
  if (!row.entry.empty()) ORV_TRACE(row.target, "{}", row.entry);
}

// The module is joined to the target prefix by literal concatenation, so it has to be a string
// literal and not a variable. ORV_CTX relies on the same rule, and both macros are undefined again
// after the last table.
#define ORV_ROW(name, entry, success, module, transformation)                                   \
  CipherRow {                                                                                   \
    name, entry, success, "orvelant_jce::jni_lib::cipher::" module, transformation              \
  }
#define ORV_CTX "Calling CipherEncryptDecryptContext::"

// [direction][padded]
constexpr CipherRow kAesEcbRows[2][2] = {
    {ORV_ROW("aes_ecb_encrypt_init", ORV_CTX "aes_ecb_encrypt_init", "Provider call aes_ecb_encrypt succeeded",
             "aes_ecb", "AES/ECB/NoPadding"),
     ORV_ROW("aes_ecb_pkcs7_encrypt_init", "", "Provider call aes_ecb_pkcs7_encrypt succeeded", "aes_ecb",
             "AES/ECB/PKCS5Padding")},
    {ORV_ROW("aes_ecb_decrypt_init", ORV_CTX "aes_ecb_decrypt_init", "Provider call aes_ecb_decrypt succeeded",
             "aes_ecb", "AES/ECB/NoPadding"),
     ORV_ROW("aes_ecb_pkcs7_decrypt_init", "", "Provider call aes_ecb_pkcs7_decrypt succeeded", "aes_ecb",
             "AES/ECB/PKCS5Padding")},
};
// [direction][padded]. The provider texts do not follow one pattern: unpadded encryption says
// aes_cbc_encrypt_no_padding while unpadded decryption says plain aes_cbc_decrypt. They are
// therefore written out in full and not assembled from the parts.
constexpr CipherRow kAesCbcRows[2][2] = {
    {ORV_ROW("aes_cbc_no_padding_encrypt_init", ORV_CTX "aes_cbc_no_padding_encrypt_init",
             "Provider call aes_cbc_encrypt_no_padding succeeded", "aes_cbc_no_padding", "AES/CBC/NoPadding"),
     ORV_ROW("aes_cbc_padding_encrypt_init", ORV_CTX "aes_cbc_padding_encrypt_init",
             "Provider call aes_cbc_encrypt_padding succeeded", "aes_cbc_padding", "AES/CBC/PKCS5Padding")},
    {ORV_ROW("aes_cbc_no_padding_decrypt_init", ORV_CTX "aes_cbc_no_padding_decrypt_init",
             "Provider call aes_cbc_decrypt succeeded", "aes_cbc_no_padding", "AES/CBC/NoPadding"),
     ORV_ROW("aes_cbc_padding_decrypt_init", ORV_CTX "aes_cbc_padding_decrypt_init",
             "Provider call aes_cbc_decrypt_padding succeeded", "aes_cbc_padding", "AES/CBC/PKCS5Padding")},
};
// [direction] alone, as CTR has no padded variant.
constexpr CipherRow kAesCtrRows[2] = {
    ORV_ROW("aes_ctr_encrypt_init", ORV_CTX "aes_ctr_encrypt_init", "Provider call aes_ctr_encrypt succeeded",
            "aes_ctr", "AES/CTR/NoPadding"),
    ORV_ROW("aes_ctr_decrypt_init", ORV_CTX "aes_ctr_decrypt_init", "Provider call aes_ctr_decrypt succeeded",
            "aes_ctr", "AES/CTR/NoPadding"),
};
// Only decryption has a GCM row. aes_gcm_encrypt_init writes its own records under
// kAesGcmEncryptTarget and does not go through start_cipher.
constexpr CipherRow kAesGcmDecryptRow =
    ORV_ROW("aes_gcm_decrypt_init", "Calling AES GCM Decrypt init",
            "Successfully initialized decrypt Aes Gcm operation.", "aes_gcm", "AES/GCM/NoPadding");
// [direction][padded]. Padding also selects the module in the log target, and the padded
// decryption row has no entry text, so that call logs only its name before starting.
constexpr CipherRow kDes3EcbRows[2][2] = {
    {ORV_ROW("des3_ecb_encrypt_init", ORV_CTX "des3_ecb_encrypt_init", "Provider call des3_ecb_encrypt succeeded",
             "des3_ecb_no_padding", "DESede/ECB/NoPadding"),
     ORV_ROW("des3_ecb_pkcs7_encrypt_init", ORV_CTX "des3_ecb_pkcs7_encrypt_init",
             "Provider call des3_ecb_pkcs7_encrypt succeeded", "des3_ecb_padding", "DESede/ECB/PKCS5Padding")},
    {ORV_ROW("des3_ecb_decrypt_init", ORV_CTX "des3_ecb_decrypt_init", "Provider call des3_ecb_decrypt succeeded",
             "des3_ecb_no_padding", "DESede/ECB/NoPadding"),
     ORV_ROW("des3_ecb_pkcs7_decrypt_init", "", "Provider call des3_ecb_pkcs7_decrypt succeeded", "des3_ecb_padding",
             "DESede/ECB/PKCS5Padding")},
};
// [direction][padded]. The padded rows log under des3_cbc, the unpadded ones under
// des3_cbc_no_padding.
constexpr CipherRow kDes3CbcRows[2][2] = {
    {ORV_ROW("des3_cbc_no_padding_encrypt_init", ORV_CTX "des3_cbc_no_padding_encrypt_init",
             "Provider call des3_cbc_no_padding_encrypt succeeded", "des3_cbc_no_padding", "DESede/CBC/NoPadding"),
     ORV_ROW("des3_cbc_padding_encrypt_init", ORV_CTX "des3_cbc_padding_encrypt_init",
             "Provider call des3_cbc_padding_encrypt succeeded", "des3_cbc", "DESede/CBC/PKCS5Padding")},
    {ORV_ROW("des3_cbc_no_padding_decrypt_init", ORV_CTX "des3_cbc_no_padding_decrypt_init",
             "Provider call des3_cbc_no_padding_decrypt succeeded", "des3_cbc_no_padding", "DESede/CBC/NoPadding"),
     ORV_ROW("des3_cbc_padding_decrypt_init", ORV_CTX "des3_cbc_padding_decrypt_init",
             "Provider call des3_cbc_padding_decrypt succeeded", "des3_cbc", "DESede/CBC/PKCS5Padding")},
};
// [ecb or cbc]
constexpr CipherRow kDes3DukptRows[2] = {
    ORV_ROW("des3_dukpt_decrypt_ecb", ORV_CTX "des3_dukpt_decrypt_ecb",
            "Provider call des3_ecb_dukpt_decrypt_for_bdk_ipek succeeded", "des3_dukpt", "DESede/ECB/NoPadding"),
    ORV_ROW("des3_dukpt_decrypt_cbc", ORV_CTX "des3_dukpt_decrypt_cbc",
            "Provider call des3_cbc_dukpt_decrypt_for_bdk_ipek succeeded", "des3_dukpt", "DESede/CBC/NoPadding"),
};
// [direction]
constexpr CipherRow kRsaPkcsRows[2] = {
    ORV_ROW("rsa_pkcs_encrypt_init", ORV_CTX "rsa_pkcs_encrypt", "Provider call rsa_pkcs_encrypt succeeded",
            "rsa_pkcs", "RSA/ECB/PKCS1Padding"),
    ORV_ROW("rsa_pkcs_decrypt_init", ORV_CTX "rsa_pkcs_decrypt", "Provider call rsa_pkcs_decrypt succeeded",
            "rsa_pkcs", "RSA/ECB/PKCS1Padding"),
};
// [direction]. rsa_no_padding_init addresses these rows with literal 0 and 1 instead of at(), so
// their order must stay encrypt, then decrypt.
constexpr CipherRow kRsaNoPaddingRows[2] = {
    ORV_ROW("rsa_no_padding_encrypt_init", ORV_CTX "rsa_no_padding_encrypt",
            "Provider call rsa_no_padding_encrypt succeeded", "rsa_no_padding", "RSA/ECB/NoPadding"),
    ORV_ROW("rsa_no_padding_decrypt_init", ORV_CTX "rsa_no_padding_decrypt",
            "Provider call rsa_no_padding_decrypt succeeded", "rsa_no_padding", "RSA/ECB/NoPadding"),
};
constexpr CipherRow kRsaPkcsOaepRows[2] = {
    ORV_ROW("rsa_pkcs_oaep_encrypt_init", ORV_CTX "rsa_pkcs_oaep_encrypt",
            "Provider call rsa_pkcs_oaep_encrypt succeeded", "rsa_pkcs_oaep", "RSA/ECB/OAEPPadding"),
    ORV_ROW("rsa_pkcs_oaep_decrypt_init", ORV_CTX "rsa_pkcs_oaep_decrypt",
            "Provider call rsa_pkcs_oaep_decrypt succeeded", "rsa_pkcs_oaep", "RSA/ECB/OAEPPadding"),
};
#undef ORV_CTX
#undef ORV_ROW
// Spells out the same target that the macro builds for kAesGcmDecryptRow, so both GCM directions
// log under one module.
constexpr std::string_view kAesGcmEncryptTarget = "orvelant_jce::jni_lib::cipher::aes_gcm";
// Passed to the session in both CTR directions, which must agree for decryption to reproduce the
// key stream. A 32-bit counter has 2^32 values; at 16 bytes a block that covers 64 GiB under one
// IV.
constexpr uint64_t kCtrCounterBits = 32;

// Gives the first index of the row and operation tables: 0 for encryption, 1 for decryption.
// Reordering any of those tables means changing this in step.
size_t at(Direction d) { return d == Direction::Encrypt ? 0 : 1; }

}  // namespace

// Separates three outcomes: an absent length succeeds as an empty optional and is passed on as
// such, a negative one is an error, and anything else is returned unsigned.
JniResult<std::optional<uint64_t>> tag_length(std::optional<int64_t> bits) {
  if (!bits) return std::nullopt;
  // The sign must be tested before the cast, which would otherwise turn -1 into
  // 18446744073709551615. Zero passes this test and goes on to the session call, as does 128.
  if (*bits < 0) {
    return std::unexpected(
        exc::AesGcmInvalidParametersException::TAG_LENGTH_INVALID(std::string(kTagLengthNegativeText)));
  }
  return static_cast<uint64_t>(*bits);
}

namespace {

// The session calls of the block modes, [direction][padded] as the rows.
using core::AesCbc, core::AesEcb, core::Des3Cbc, core::Des3Ecb;
// Parallel to kAesEcbRows: index [1][1] picks the padded decryption in both tables. All four
// entries share one type, so a swapped pair would still compile, run the wrong operation and log
// the right-looking text.
constexpr AesEcb::Result (AesEcb::*kAesEcbOps[2][2])(const core::Key&) = {
    {&AesEcb::aes_ecb_encrypt, &AesEcb::aes_ecb_pkcs7_encrypt}, {&AesEcb::aes_ecb_decrypt, &AesEcb::aes_ecb_pkcs7_decrypt}};
// Parallel to kAesCbcRows. The Iv16 parameter is also what lets block_iv_init deduce its IV length
// of 16 from the chosen entry.
constexpr AesCbc::Result (AesCbc::*kAesCbcOps[2][2])(const core::Key&, core::Iv16) = {
    {&AesCbc::aes_cbc_encrypt, &AesCbc::aes_cbc_pkcs7_encrypt}, {&AesCbc::aes_cbc_decrypt, &AesCbc::aes_cbc_pkcs7_decrypt}};
constexpr Des3Ecb::Result (Des3Ecb::*kDes3EcbOps[2][2])(const core::Key&) = {
    {&Des3Ecb::des3_ecb_encrypt, &Des3Ecb::des3_ecb_pkcs7_encrypt},
    {&Des3Ecb::des3_ecb_decrypt, &Des3Ecb::des3_ecb_pkcs7_decrypt}};
// Parallel to kDes3CbcRows; here Iv8 makes block_iv_init check for, and report a block size of, 8
// bytes.
constexpr Des3Cbc::Result (Des3Cbc::*kDes3CbcOps[2][2])(const core::Key&, core::Iv8) = {
    {&Des3Cbc::des3_cbc_encrypt, &Des3Cbc::des3_cbc_pkcs7_encrypt},
    {&Des3Cbc::des3_cbc_decrypt, &Des3Cbc::des3_cbc_pkcs7_decrypt}};

// A cipher that one session call starts with the key alone; no IV.
template <typename Base, typename R>
JniResult<std::unique_ptr<Cipher>> keyed_init(const JavaSession& session, const JavaKey& key, const CipherRow& row,
                                              uint32_t block_size, R (Base::*op)(const core::Key&)) {
  log_entry(row);
  // The operation is a pointer to a member of one of the session's base interfaces, so `.*`
  // applies it to the session directly. The empty IV means the context has none to keep.
  return start_cipher(session, key, row, std::nullopt, block_size,
                      [&](core::Session& s, const core::Key& k) { return (s.*op)(k); });
}

// A cipher whose IV is one block of N bytes, checked before the session is touched and kept.
template <typename Base, typename R, size_t N>
JniResult<std::unique_ptr<Cipher>> block_iv_init(const JavaSession& session, const JavaKey& key, const CipherRow& row,
                                                 Direction direction, std::span<const uint8_t> iv,
                                                 R (Base::*op)(const core::Key&, std::array<uint8_t, N>)) {
  // The call is logged before the IV is checked, so a request refused for its IV size still leaves
  // its entry records.
  log_entry(row);
  // N comes from the array type in the operation's signature, so the check, the error text and the
  // block size below cannot drift apart. It is 16 for the AES table and 8 for the DES3 one.
  auto checked = block_iv<N>(iv, direction, row);
  if (!checked) return std::unexpected(std::move(checked).error());
  // The IV is held twice: `checked` is the fixed-size array the session call needs, while the byte
  // copy goes to the context and no longer depends on the caller's span.
  return start_cipher(session, key, row, core::Bytes(iv.begin(), iv.end()), N,
                      [&](core::Session& s, const core::Key& k) { return (s.*op)(k, *checked); });
}

}  // namespace

// ---- AES-GCM encryption ----

JniResult<CipherOutput> JavaOrvelantAesGcmEncryptCipher::update(util::SecureBytes input) {
  ORV_TRACE(kCipherTarget, "Calling update");
  // do_final empties streams_, so an update after it ends here instead of reaching the channel.
  if (!streams_) return std::unexpected(streams_dropped());
  ORV_TRACE(kCipherTarget, "Sending data(length: {}) on input channel", input.size());
  // The size is logged above because the input is moved away here and cannot be read afterwards. A
  // false result means the chunk was not accepted, so there is no reply to wait for.
  if (!streams_->send(std::move(input))) {
    return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::string(kChannelClosedText)));
  }
  // One receive follows each successful send. This pairing has to be kept: skipping a receive
  // would leave its item to be taken for the answer to the next chunk.
  auto item = sdk::receive_output_result(*streams_);
  if (!item) return std::unexpected(to_java(item.error()));
  auto& [output, iv] = *item;
  if (output) ORV_TRACE(kCipherTarget, "Received output of size: {}", output->size());
  // An IV is accepted only with the last output, in do_final. One that arrives here is treated as
  // an internal error, and the output received with it is not returned.
  if (iv) {
    std::string text = fmt::format("IE000: Unexpected IV (length: {}) found returned during update.", iv->size());
    ORV_ERROR(kCipherTarget, "{}", text);
    return std::unexpected(exc::InternalException::UNEXPECTED_ERROR(std::move(text)));
  }
  // `output` is a structured binding and not a plain local, so without the explicit move the
  // return would copy the buffer.
  return std::move(output);
}

JniResult<CipherOutput> JavaOrvelantAesGcmEncryptCipher::do_final() {
  ORV_TRACE(kCipherTarget, "Calling do_final");
  // Taking the streams out of the member first makes this a one-time call: whether the rest
  // succeeds or fails, a second do_final or a later update gets streams_dropped. The local then
  // releases the streams on return.
  std::optional<Streams> streams = std::exchange(streams_, std::nullopt);
  if (!streams) return std::unexpected(streams_dropped());
  ORV_TRACE(kCipherTarget, "Dropping input channel.");
  // Closing the input marks the end of the data, so it has to come before waiting for the last
  // item.
  streams->close_input();
  auto item = sdk::receive_output_result(*streams);
  if (!item) return std::unexpected(to_java(item.error()));
  auto& [output, iv] = *item;
  if (output) ORV_TRACE(kCipherTarget, "Received output of size: {}", output->size());
  // Reached only when the final receive succeeded. If that item carries no IV, iv_ becomes empty;
  // after a failure it keeps its earlier value.
  iv_ = std::move(iv);
  return std::move(output);
}

// Returns a copy of what do_final stored, so callers must finish the operation before asking. An
// IV given to aes_gcm_encrypt_init is passed to the session, not to this object, and is not
// available here early.
std::optional<core::Bytes> JavaOrvelantAesGcmEncryptCipher::get_iv() const {
  ORV_TRACE(kCipherTarget, "Calling get_iv");
  return iv_;
}

// GCM works on data of any byte length, hence 1 and not the 16 of the AES block;
// aes_gcm_decrypt_init gives its context the same value.
uint32_t JavaOrvelantAesGcmEncryptCipher::get_block_size() const {
  ORV_TRACE(kCipherTarget, "Calling get_block_size");
  return 1;
}

// ---- initialisers ----

JniResult<std::unique_ptr<Cipher>> aes_ecb_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                bool pkcs7_padded) {
  // Row and operation must be picked with the same pair of indices. For example, padded decryption
  // uses [1][1] in both. The rows say PKCS5Padding, the Java name for what the session calls
  // PKCS7.
  return keyed_init(session, key, kAesEcbRows[at(direction)][pkcs7_padded ? 1 : 0], 16,
                    kAesEcbOps[at(direction)][pkcs7_padded ? 1 : 0]);
}

JniResult<std::unique_ptr<Cipher>> aes_cbc_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                bool padded, std::span<const uint8_t> iv) {
  return block_iv_init(session, key, kAesCbcRows[at(direction)][padded ? 1 : 0], direction, iv,
                       kAesCbcOps[at(direction)][padded ? 1 : 0]);
}

JniResult<std::unique_ptr<Cipher>> aes_ctr_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                std::span<const uint8_t> iv) {
  const CipherRow& row = kAesCtrRows[at(direction)];
  log_entry(row);
  // This repeats the steps of block_iv_init because the CTR calls take the counter width between
  // key and IV and so do not fit its operation signature. With no operation to deduce from, the
  // length 16 is given explicitly.
  auto checked = block_iv<16>(iv, direction, row);
  if (!checked) return std::unexpected(std::move(checked).error());
  return start_cipher(session, key, row, core::Bytes(iv.begin(), iv.end()), 16,
                      [&](core::Session& s, const core::Key& k) {
                        return direction == Direction::Encrypt ? s.aes_ctr_encrypt(k, kCtrCounterBits, *checked)
                                                               : s.aes_ctr_decrypt(k, kCtrCounterBits, *checked);
                      });
}

JniResult<std::unique_ptr<Cipher>> aes_gcm_decrypt_init(const JavaSession& session, const JavaKey& key,
                                                        std::span<const uint8_t> iv, std::span<const uint8_t> aad,
                                                        std::optional<int64_t> tag_length_bits) {
  log_entry(kAesGcmDecryptRow);
  // The tag length is validated before the session is touched, but the IV length is not checked
  // here: GCM does not tie it to the block size.
  auto tag = tag_length(tag_length_bits);
  if (!tag) return std::unexpected(std::move(tag).error());
  core::Bytes kept(iv.begin(), iv.end());
  // `kept` is for the context, while the session call gets fresh copies of IV and additional data.
  // The spans are read inside the lambda, so they must stay valid until start_cipher returns.
  return start_cipher(session, key, kAesGcmDecryptRow, kept, 1, [&](core::Session& s, const core::Key& k) {
    return s.decrypt_aes_gcm(k, core::Bytes(iv.begin(), iv.end()), core::Bytes(aad.begin(), aad.end()), *tag);
  });
}

JniResult<std::unique_ptr<Cipher>> aes_gcm_encrypt_init(const JavaSession& session, const JavaKey& key,
                                                        std::optional<std::span<const uint8_t>> iv,
                                                        std::span<const uint8_t> aad,
                                                        std::optional<int64_t> tag_length_bits) {
  ORV_TRACE(kAesGcmEncryptTarget, "Calling init");
  auto tag = tag_length(tag_length_bits);
  if (!tag) return std::unexpected(std::move(tag).error());
  std::optional<core::Bytes> given;
  // An absent IV stays an empty optional, whereas a present one of zero length becomes an empty
  // byte string. The session call can tell the two apart.
  if (iv) given.emplace(iv->begin(), iv->end());
  auto streams = start_operation(session, key, kAesGcmEncryptTarget, [&](core::Session& s, const core::Key& k) {
    // Moving `given` out leaves it unusable for a second run, which holds because start_operation
    // calls the lambda once. `*tag` is still an optional, so an unspecified length is forwarded as
    // unspecified.
    return s.encrypt_aes_gcm(k, std::move(given), core::Bytes(aad.begin(), aad.end()), *tag);
  });
  if (!streams) return std::unexpected(std::move(streams).error());
  ORV_TRACE(kAesGcmEncryptTarget, "Provider call encrypt_aes_gcm succeeded");
  // The streams go into the dedicated cipher and not a CipherEncryptDecryptContext, since that
  // context is given its IV at creation and here it is collected in do_final.
  return std::make_unique<JavaOrvelantAesGcmEncryptCipher>(std::move(*streams));
}

JniResult<std::unique_ptr<Cipher>> des3_ecb_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                 bool pkcs7_padded) {
  // 8 is the DES block size in bytes.
  return keyed_init(session, key, kDes3EcbRows[at(direction)][pkcs7_padded ? 1 : 0], 8,
                    kDes3EcbOps[at(direction)][pkcs7_padded ? 1 : 0]);
}

JniResult<std::unique_ptr<Cipher>> des3_cbc_init(const JavaSession& session, const JavaKey& key, Direction direction,
                                                 bool padded, std::span<const uint8_t> iv) {
  // The length of 8 is not passed; it follows from the Iv8 in the selected kDes3CbcOps entry.
  return block_iv_init(session, key, kDes3CbcRows[at(direction)][padded ? 1 : 0], direction, iv,
                       kDes3CbcOps[at(direction)][padded ? 1 : 0]);
}

JniResult<std::unique_ptr<Cipher>> des3_dukpt_decrypt_init(const JavaSession& session, const JavaKey& key,
                                                           const DukptParameters& p) {
  const bool cbc = p.mode == DukptMode::Cbc;
  const CipherRow& row = kDes3DukptRows[cbc ? 1 : 0];
  log_entry(row);
  // The KSN is needed in both modes and is checked before the IV, so a call lacking both reports
  // KSN_REQUIRED.
  if (!p.ksn) return std::unexpected(exc::InvalidKsnException::KSN_REQUIRED());
  // The size is taken from the core::Ksn array type, so the check, the message and the copy below
  // follow that type if it changes.
  if (p.ksn->size() != std::tuple_size_v<core::Ksn>) {
    return std::unexpected(exc::InvalidKsnException::KSN_SIZE_INVALID(
        fmt::format("The KSN for DUKPT decryption must be {} bytes.", std::tuple_size_v<core::Ksn>)));
  }
  core::Ksn ksn{};
  std::copy(p.ksn->begin(), p.ksn->end(), ksn.begin());
  // Stays zero-filled in ECB mode, where the session call does not take it.
  core::Iv8 iv{};
  std::optional<core::Bytes> kept;
  // Only CBC looks at the IV. In ECB mode one supplied by the caller is ignored without an error,
  // and the context is created without an IV.
  if (cbc) {
    if (!p.iv) return std::unexpected(exc::InvalidIvException::IV_REQUIRED());
    if (p.iv->size() != iv.size()) {
      return std::unexpected(exc::InvalidIvException::IV_SIZE_INVALID(
          fmt::format("The IV for DES3 DUKPT CBC Decryption must be {} bytes.", iv.size())));
    }
    std::copy(p.iv->begin(), p.iv->end(), iv.begin());
    kept.emplace(p.iv->begin(), p.iv->end());
  }
  // By now ksn and iv have exactly the sizes the session calls expect. The key size and the BDK
  // type are forwarded unchecked, so their errors come from the operation.
  return start_cipher(session, key, row, std::move(kept), 8, [&](core::Session& s, const core::Key& k) {
    return cbc ? s.des3_cbc_dukpt_decrypt_for_bdk_ipek(k, iv, p.key_size, ksn, p.bdk_type)
               : s.des3_ecb_dukpt_decrypt_for_bdk_ipek(k, p.key_size, ksn, p.bdk_type);
  });
}

JniResult<std::unique_ptr<Cipher>> rsa_pkcs_init(const JavaSession& session, const JavaKey& key, Direction direction) {
  // Both alternatives are members of the same interface with the same signature, which the
  // conditional needs to have a single type. RSA is not offered as a block mode here, so the block
  // size is 1.
  return keyed_init(session, key, kRsaPkcsRows[at(direction)], 1,
                    direction == Direction::Encrypt ? &core::RsaPkcsEncryptDecrypt::rsa_pkcs_encrypt
                                                    : &core::RsaPkcsEncryptDecrypt::rsa_pkcs_decrypt);
}

JniResult<std::unique_ptr<Cipher>> rsa_no_padding_init(const JavaSession& session, const JavaKey& key,
                                                       Direction direction) {
  // The directions differ in shape: decryption takes just the key and fits keyed_init, while the
  // encryption call has a second argument and needs a lambda of its own.
  if (direction == Direction::Decrypt) {
    return keyed_init(session, key, kRsaNoPaddingRows[1], 1,
                      &core::RsaNoPaddingEncryptDecrypt::rsa_no_padding_private_key_decrypt);
  }
  log_entry(kRsaNoPaddingRows[0]);
  return start_cipher(session, key, kRsaNoPaddingRows[0], std::nullopt, 1, [](core::Session& s, const core::Key& k) {
    return s.rsa_no_padding_public_key_encrypt_checked(k, std::nullopt);
  });
}

JniResult<std::unique_ptr<Cipher>> rsa_pkcs_oaep_init(const JavaSession& session, const JavaKey& key,
                                                      Direction direction, core::HashAlgorithm digest,
                                                      core::HashAlgorithm mgf) {
  // OAEP uses two hashes, which may differ, such as SHA-256 for the digest with SHA-1 for mask
  // generation. Their order in this call therefore matters, although both have the same type and a
  // swap would compile.
  const auto params = core::RsaPkcsOaepParams::create(digest, mgf);
  const CipherRow& row = kRsaPkcsOaepRows[at(direction)];
  log_entry(row);
  return start_cipher(session, key, row, std::nullopt, 1, [&](core::Session& s, const core::Key& k) {
    return direction == Direction::Encrypt ? s.rsa_pkcs_oaep_encrypt(k, params) : s.rsa_pkcs_oaep_decrypt(k, params);
  });
}

// ---- signatures ----

namespace {

core::HashAlgorithm hash_of(core::DigestMechanism digest) {
  // There is no default label, so a compiler can warn when an enumerator is missing. A new
  // mechanism needs its own case; without one it would fall through to the SHA-256 return below.
  switch (digest) {
    case core::DigestMechanism::DigestSha1: return core::HashAlgorithm::Sha1;
    case core::DigestMechanism::DigestSha224: return core::HashAlgorithm::Sha224;
    case core::DigestMechanism::DigestSha256: return core::HashAlgorithm::Sha256;
    case core::DigestMechanism::DigestSha384: return core::HashAlgorithm::Sha384;
    case core::DigestMechanism::DigestSha512: return core::HashAlgorithm::Sha512;
  }
  return core::HashAlgorithm::Sha256;  // not reached
}

// A signing context over what `start` opens (T: the signature type).
template <typename T, typename Start>
JniResult<JavaSignatureWrapper> start_signature(const JavaSession& session, const JavaKey& key, std::string_view name,
                                                std::optional<core::DigestMechanism> digest, Start&& start) {
  ORV_TRACE(kSessionTarget, "Calling {}", name);
  auto streams = start_operation(session, key, kSignatureTarget, std::forward<Start>(start));
  if (!streams) return std::unexpected(std::move(streams).error());
  using E = typename std::remove_cvref_t<decltype(*streams)>::Calculator::TExpectedError;
  // T cannot be deduced from the arguments, so callers name it: a unique_ptr to EcdsaSignature for
  // ECDSA, plain bytes for RSA. The digest travels with the streams, empty when the caller chose
  // none.
  return JavaSignatureWrapper{std::make_unique<SignContext<T, E>>(std::move(*streams), digest)};
}

// The counterpart of start_signature for verification. It needs no signature type, as
// VerifyContext depends only on the error type of the streams.
template <typename Start>
JniResult<JavaVerifyWrapper> start_verify(const JavaSession& session, const JavaKey& key, std::string_view name,
                                          std::optional<core::DigestMechanism> digest, Start&& start) {
  ORV_TRACE(kSessionTarget, "Calling {}", name);
  auto streams = start_operation(session, key, kSignatureTarget, std::forward<Start>(start));
  if (!streams) return std::unexpected(std::move(streams).error());
  using E = typename std::remove_cvref_t<decltype(*streams)>::Calculator::TExpectedError;
  return JavaVerifyWrapper{std::make_unique<VerifyContext<E>>(std::move(*streams), digest)};
}

// Overload for an optional digest, keeping "no digest" as an empty result. The dereferenced call
// resolves to the plain overload above, so this does not recurse.
std::optional<core::HashAlgorithm> hash_of(std::optional<core::DigestMechanism> digest) {
  if (!digest) return std::nullopt;
  return hash_of(*digest);
}

}  // namespace

JniResult<JavaSignatureWrapper> ecdsa_sign(const JavaSession& session, const JavaKey& key,
                                           std::optional<core::DigestMechanism> digest) {
  return start_signature<std::unique_ptr<core::EcdsaSignature>>(
      session, key, "ecdsa_sign", digest, [&](core::Session& s, const core::Key& k) {
        // The session has separate calls with and without a digest, so the choice is made here;
        // `*digest` is read only on the branch where it is set.
        return digest ? s.ecdsa_sign_with_digest(k, hash_of(*digest)) : s.ecdsa_sign_with_no_digest(k);
      });
}

JniResult<JavaVerifyWrapper> ecdsa_verify(const JavaSession& session, const JavaKey& key,
                                          std::optional<core::DigestMechanism> digest) {
  return start_verify(session, key, "ecdsa_verify", digest, [&](core::Session& s, const core::Key& k) {
    // Must branch the same way as ecdsa_sign, so that a signature is verified under the digest
    // choice it was made with.
    return digest ? s.ecdsa_verify_with_digest(k, hash_of(*digest)) : s.ecdsa_verify_with_no_digest(k);
  });
}

JniResult<JavaSignatureWrapper> rsa_pkcs_sign(const JavaSession& session, const JavaKey& key,
                                              std::optional<core::DigestMechanism> digest) {
  // Unlike ECDSA, one session call covers both cases: the optional overload of hash_of passes an
  // empty hash when there is no digest.
  return start_signature<core::Bytes>(session, key, "rsa_pkcs_sign_init", digest,
                                      [&](core::Session& s, const core::Key& k) { return s.rsa_pkcs_sign(k, hash_of(digest)); });
}

JniResult<JavaVerifyWrapper> rsa_pkcs_verify(const JavaSession& session, const JavaKey& key,
                                             std::optional<core::DigestMechanism> digest) {
  return start_verify(session, key, "rsa_pkcs_verify_init", digest,
                      [&](core::Session& s, const core::Key& k) { return s.rsa_pkcs_verify(k, hash_of(digest)); });
}

JniResult<JavaSignatureWrapper> rsa_pkcs_pss_sign(const JavaSession& session, const JavaKey& key, uint64_t salt_length,
                                                  core::DigestMechanism digest) {
  // PSS requires a digest, so the parameter is not optional and the plain hash_of overload is
  // used. The salt length is passed on unchecked.
  return start_signature<core::Bytes>(session, key, "rsa_pkcs_pss_sign_init", digest,
                                      [&](core::Session& s, const core::Key& k) {
                                        return s.rsa_pkcs_pss_sign_with_digest(k, salt_length, hash_of(digest));
                                      });
}

JniResult<JavaVerifyWrapper> rsa_pkcs_pss_verify(const JavaSession& session, const JavaKey& key, uint64_t salt_length,
                                                 core::DigestMechanism digest) {
  // Salt length and digest should be those used for signing, since PSS verification depends on
  // both.
  return start_verify(session, key, "rsa_pkcs_pss_verify_init", digest, [&](core::Session& s, const core::Key& k) {
    return s.rsa_pkcs_pss_verify_with_digest(k, salt_length, hash_of(digest));
  });
}

// ---- MACs ----

JniResult<JavaHmacSignWrapper> hmac_sign(const JavaSession& session, const JavaKey& key, core::HashAlgorithm hash) {
  // The trailing true selects INTERNAL_ERROR when the runtime is missing. The MAC entries also
  // write no "Calling" record, unlike the ciphers and signatures.
  auto streams = start_operation(
      session, key, kMacTarget, [&](core::Session& s, const core::Key& k) { return s.hmac_sign(k, hash); }, true);
  if (!streams) return std::unexpected(std::move(streams).error());
  return JavaHmacSignWrapper(std::move(*streams));
}

JniResult<JavaAesCmacSignWrapper> aes_cmac_sign(const JavaSession& session, const JavaKey& key) {
  // Follows hmac_sign, including the trailing true, but takes no hash, as CMAC is built on the
  // block cipher alone.
  auto streams = start_operation(
      session, key, kMacTarget, [&](core::Session& s, const core::Key& k) { return s.cmac_sign(k); }, true);
  if (!streams) return std::unexpected(std::move(streams).error());
  return JavaAesCmacSignWrapper(std::move(*streams));
}

}  // namespace orvelant::jni
