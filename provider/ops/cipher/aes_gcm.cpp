// AES-GCM streams: the updates only collect; the final step sends the whole message, its AAD and
// (encryption) its tag in one request within a budget of 16264 bytes. The HSM chooses every
// encryption's IV; decryption releases plain text only after the HSM accepted the tag.
#include <asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "orvelant/ops/cipher/aes.h"
#include "orvelant/ops/cipher/aes_tables.h"
#include "orvelant/ops/cipher/expected_length.h"
#include "orvelant/ops/cipher/frame.h"
#include "orvelant/zeph1/aes.h"

namespace orvelant::ops::cipher {

namespace aes_gcm_steps {
namespace {

// Encrypts and decrypts whole messages with AES-GCM in the HSM. Set-up checks the key, then the
// arguments, and puts both into one GcmState that the stream steps share. Updates append their
// chunks to its pending buffer and answer without output; they try the lock at once and fall back
// to a coroutine when it is taken. The final step takes the buffer, sends the one request and
// checks the length of the answer before it releases any output.
constexpr std::string_view kTarget = "orvelant_provider::zeph1::session::aes_gcm";
using E = core::aes_gcm::StreamError;
using OperationError = core::aes_gcm::OperationError;
using EncryptItem = core::StreamResult<std::pair<std::optional<core::StreamBytes>, std::optional<core::Bytes>>, E>;
using DecryptItem = CipherItem<E>;
using EncryptStreams = core::GcmEncryptStreams<E>;
using DecryptStreams = core::CipherStreams<E>;
namespace zgcm = zeph1::aes_encrypt_decrypt::aes_gcm;
using DataKind = core::CommonDataError::Kind;

E data_len_range() { return E(core::CommonDataError(DataKind::DataLenRange)); }

// Builder errors: a length beyond its field or a wrong IV length is ArgumentsBad (logged), the
// rest internal.
template <typename BuildError>
std::expected<zeph1::HsmRequest, E> built(std::expected<zeph1::HsmRequest, BuildError> request) {
  if (request) return std::move(*request);
  // Kept in a variable because two kinds are compared and the error itself is moved in the last
  // line.
  const auto kind = request.error().kind();
  if (kind == BuildError::Kind::TypeConversion || kind == BuildError::Kind::InvalidIvLength) {
    ORV_ERROR(kTarget, "{}", request.error().display());
    return std::unexpected(E(E::Kind::ArgumentsBad));
  }
  return std::unexpected(internal_error<E>(core::Error(std::move(request).error())));
}

// The checked arguments of one message.
struct GcmParameters {
  bool encrypt = true;
  // For encryption the IV is put in front of the output, for decryption it is read from the front
  // of the input. In both cases it does not travel separately.
  bool iv_in_data = false;
  // For encryption these bytes are zeros and not the IV in use, which comes back with the HSM's
  // answer.
  core::Bytes iv;  // 12 bytes; empty when the data carries it
  core::Bytes aad;
  // Counted in bytes, although callers state it in bits: 128 bits become 16.
  uint64_t tag_length = 16;
  // The bound for everything collected, not just for the text: a decryption's input also holds the
  // tag and, with iv_in_data, the IV. The 0 is a start value that checked_parameters replaces.
  uint64_t max_length = 0;
};

// The steps hold this through a shared_ptr, which keeps it alive while a request is under way.
// After set-up only the content of the pending buffer changes.
struct GcmState : GcmParameters {
  KeyOperationTarget op;
  // A separate shared object, because the length calculator gets it too, without the rest of the
  // state.
  std::shared_ptr<PendingBuffer> pending = engine::make_pending_buffer();

  GcmState(GcmParameters p, KeyOperationTarget o) : GcmParameters(std::move(p)), op(std::move(o)) {}

  // An empty AAD reaches the request builders as absent, not as a span of length 0. The span
  // points into this object, so the state must outlive its use.
  std::optional<std::span<const uint8_t>> aad_span() const {
    if (aad.empty()) return std::nullopt;
    return std::span<const uint8_t>(aad);
  }
};

// Collects a chunk into the message (its lock held), taking the chunk's storage when it is the
// first; a message that outgrows the request budget is refused (the chunk stays collected, so the
// end of input is refused too).
std::expected<void, E> collected(const GcmState& s, util::SecureBytes& pending, core::StreamBytes& chunk) {
  // The chunk counts as used up after either branch, so a caller must not hand it in a second
  // time.
  if (pending.empty()) {
    pending.swap(chunk);
  } else {
    orv::append(pending, chunk);
  }
  const size_t length = pending.size();
  // A message of exactly max_length bytes is still allowed. With a limit of 16000, chunks of 10000
  // and 6000 bytes pass, and one more byte makes 16001 and is refused.
  if (length > s.max_length) {
    ORV_ERROR(kTarget, "Maximum size {} of AES GCM {} request reached. {} length: {}", s.max_length,
              s.encrypt ? "encrypt" : "decrypt", s.encrypt ? "Plaintext" : "Ciphertext", length);
    return std::unexpected(data_len_range());
  }
  if (s.encrypt) {
    ORV_DEBUG(kTarget, "AES GCM encryption: plain text data length is: {}", length);
  } else {
    ORV_DEBUG(kTarget, "AES GCM decryption: cipher text data length is: {}", length);
  }
  return {};
}

asio::awaitable<std::expected<void, E>> collect(std::shared_ptr<GcmState> s, core::StreamBytes chunk) {
  // Waiting for the lock may suspend, which is why this coroutine owns its chunk and its share of
  // the state and takes neither by reference.
  auto pending = co_await engine::lock_for_write(s->pending);
  co_return collected(*s, *pending, chunk);
}

// The same at once, when the message's lock is free (the chunk is left as it was otherwise): the
// update step's call, then the collection.
std::optional<std::expected<void, E>> collect_now(const GcmState& s, core::StreamBytes& chunk) {
  // This never waits. If the lock is taken, it returns before logging or touching the chunk, so
  // the coroutine version can take over with the same chunk and the call is logged once.
  auto pending = PendingBuffer::try_write(s.pending);
  if (!pending) return std::nullopt;
  if (s.encrypt) {
    ORV_TRACE(kTarget, "Encrypt update closure for AES-GCM called");
  } else {
    ORV_TRACE(kTarget, "Decrypt update closure for AES GCM called.");
  }
  // The lock is held by the local variable and so lasts until the chunk has been added and the
  // length checked.
  return collected(s, **pending, chunk);
}

// The whole message, within the budget.
asio::awaitable<std::expected<util::SecureBytes, E>> message(std::shared_ptr<GcmState> s) {
  using Result = std::expected<util::SecureBytes, E>;
  // The length is checked again although the updates have checked it, because a refused chunk is
  // still in the buffer. A caller that ignores the refusal and ends the stream therefore gets an
  // error here and no request is sent.
  auto all = co_await engine::take_pending(s->pending);
  if (all.size() > s->max_length) {
    ORV_ERROR(kTarget, "Maximum size {} of AES GCM request reached. Data length: {}", s->max_length, all.size());
    co_return Result(std::unexpected(data_len_range()));
  }
  co_return Result(std::move(all));
}

// An update's answer: nothing yet, or the refusal.
EncryptItem encrypt_answer(std::expected<void, E> outcome) {
  if (!outcome) return EncryptItem(std::unexpected(std::move(outcome).error()));
  // The pair holds output and IV. Both are empty, since the HSM picks the IV only when final sends
  // the request.
  return EncryptItem(std::pair<std::optional<core::StreamBytes>, std::optional<core::Bytes>>());
}
// Decryption has no IV to give back, so one empty optional is the whole answer.
DecryptItem decrypt_answer(std::expected<void, E> outcome) {
  if (!outcome) return DecryptItem(std::unexpected(std::move(outcome).error()));
  return DecryptItem(std::nullopt);
}

asio::awaitable<EncryptItem> encrypt_update(std::shared_ptr<GcmState> s, core::StreamBytes chunk) {
  ORV_TRACE(kTarget, "Encrypt update closure for AES-GCM called");
  auto outcome = co_await collect(std::move(s), std::move(chunk));
  co_return encrypt_answer(std::move(outcome));
}

// An empty message is sent as well, without a special case: GCM then yields just the tag, which
// still authenticates the AAD.
asio::awaitable<EncryptItem> encrypt_final(std::shared_ptr<GcmState> s) {
  ORV_TRACE(kTarget, "Encrypt final closure for AES-GCM called");
  auto plaintext = co_await message(s);
  if (!plaintext) co_return EncryptItem(std::unexpected(std::move(plaintext).error()));
  const auto& op = s->op;
  // The plain text is not moved into the builder, because its length is compared with the answer
  // below.
  auto req = built(zgcm::create_encrypt_aes_gcm_request(op.key_handle, op.session_handle, s->iv, s->aad_span(),
                                                         *plaintext, s->tag_length));
  if (!req) co_return EncryptItem(std::unexpected(std::move(req).error()));
  ORV_TRACE(kTarget, "Created AES-GCM encryption request. Header: {}", req->debug());
  ORV_TRACE(kTarget, "Doing AES-GCM encryption");
  auto response = co_await send_request<E>(op, std::move(*req), kTarget);
  if (!response) co_return EncryptItem(std::unexpected(std::move(response).error()));
  ORV_TRACE(kTarget, "Received AES-GCM encryption response from the HSM");
  ORV_TRACE(kTarget, "Processing AES-GCM encryption response");
  auto out = zgcm::process_encrypt_response(std::move(*response), s->tag_length);
  if (!out) {
    const FirmwareMap map = aes_tables::kGcmEncryptMap;
    auto failure = co_await firmware_failure<E>(map, std::move(out).error(), op.connection, kTarget);
    co_return EncryptItem(std::unexpected(std::move(failure)));
  }
  // GCM keeps the length of the text and the tag is added to it: 20 bytes with a 16-byte tag must
  // come back as 36. Any other length ends in an internal error before output or IV is handed out.
  if (out->output.size() != plaintext->size() + s->tag_length) {
    ORV_ERROR(kTarget, "IE000: The HSM answered {} bytes of cipher text and tag for {} bytes of plain text",
              out->output.size(), plaintext->size());
    co_return EncryptItem(std::unexpected(internal_error<E>(core::Error(core::CommonDataError(DataKind::DataLenRange)))));
  }
  ORV_DEBUG(kTarget, "AES-GCM encryption cipher text length: {}, IV length: {}", out->output.size(), out->iv.size());
  // The message can be decrypted only with this IV, so it has to reach the caller in one of the
  // two ways below.
  core::Bytes iv(out->iv.begin(), out->iv.end());
  // The layout is IV, cipher text, tag, the same order in which decrypt_final takes the input
  // apart: 12 + 20 + 16 = 48 bytes. The second element stays empty, which tells the caller that
  // the IV is inside the data.
  if (s->iv_in_data) {
    core::StreamBytes joined(iv.begin(), iv.end());
    orv::append(joined, out->output.span());
    co_return EncryptItem(std::pair(std::optional(std::move(joined)), std::optional<core::Bytes>()));
  }
  co_return EncryptItem(std::pair(std::optional(util::secure_copy(out->output.span())), std::optional(std::move(iv))));
}

asio::awaitable<DecryptItem> decrypt_update(std::shared_ptr<GcmState> s, core::StreamBytes chunk) {
  ORV_TRACE(kTarget, "Decrypt update closure for AES GCM called.");
  auto outcome = co_await collect(std::move(s), std::move(chunk));
  co_return decrypt_answer(std::move(outcome));
}

asio::awaitable<DecryptItem> decrypt_final(std::shared_ptr<GcmState> s) {
  ORV_TRACE(kTarget, "Decrypt final closure for AES GCM called.");
  auto all = co_await message(s);
  if (!all) co_return DecryptItem(std::unexpected(std::move(all).error()));
  // This span and those cut from it point into the collected message, and the IV may point into
  // the state. The coroutine holds both to its end, so they stay valid during the wait for the HSM
  // as long as the message is not changed or moved.
  std::span<const uint8_t> data(*all);
  std::span<const uint8_t> iv(s->iv);
  if (s->iv_in_data) {
    // Must be tested before the cuts below, as first and subspan are undefined beyond the end of a
    // span.
    if (data.size() < kAesGcmIvLength) {
      ORV_ERROR(kTarget, "First {} bytes of ciphertext should be the IV, but overall length is only {}",
                kAesGcmIvLength, data.size());
      co_return DecryptItem(std::unexpected(data_len_range()));
    }
    iv = data.first(kAesGcmIvLength);
    data = data.subspan(kAesGcmIvLength);
  }
  // Tested after the IV has been cut off, so data that carries its IV needs at least 12 + 16 = 28
  // bytes with a 16-byte tag. Exactly one tag length is valid and stands for an empty message.
  if (data.size() < s->tag_length) {
    ORV_ERROR(kTarget, "Cipher text should be at least {} bytes but got {} bytes", s->tag_length, data.size());
    co_return DecryptItem(std::unexpected(data_len_range()));
  }
  // Of 48 bytes with the IV in front, 36 remain at this point: the first 20 are cipher text and
  // the last 16 the tag.
  const auto ciphertext = data.first(data.size() - s->tag_length);
  const auto tag = data.last(s->tag_length);
  ORV_TRACE(kTarget, "Ciphertext length {}, Tag length {}", ciphertext.size(), tag.size());
  const auto& op = s->op;
  // Encryption passes the length of the tag it wants, decryption the tag itself, because the HSM
  // has to compare it.
  auto req = built(zgcm::create_decrypt_aes_gcm_request(op.key_handle, op.session_handle, iv, s->aad_span(),
                                                         ciphertext, tag));
  if (!req) co_return DecryptItem(std::unexpected(std::move(req).error()));
  auto response = co_await send_request<E>(op, std::move(*req), kTarget);
  if (!response) co_return DecryptItem(std::unexpected(std::move(response).error()));
  ORV_TRACE(kTarget, "Received aes gcm decrypt response from the HSM.");
  auto out = zgcm::process_decrypt_response(std::move(*response));
  // This branch hands out an error and nothing else, so a failed decryption leaves no partial
  // plain text with the caller.
  if (!out) {
    const FirmwareMap map = aes_tables::kGcmDecryptMap;
    auto failure = co_await firmware_failure<E>(map, std::move(out).error(), op.connection, kTarget);
    co_return DecryptItem(std::unexpected(std::move(failure)));
  }
  // The plain text is as long as the cipher text without its tag.
  if (auto mismatch = answer_length_mismatch<E>(ciphertext.size(), out->size(), kTarget)) {
    co_return DecryptItem(std::unexpected(std::move(*mismatch)));
  }
  co_return DecryptItem(std::optional(util::secure_copy(out->span())));
}

struct EncryptUpdate {
  std::shared_ptr<GcmState> s;
  // A plain function, not a coroutine: the chunk is moved and the state shared into the coroutine
  // during the call. The caller's chunk and this object may therefore go away before the result is
  // awaited.
  asio::awaitable<EncryptItem> operator()(core::StreamBytes&& chunk) { return encrypt_update(s, std::move(chunk)); }
};
// The updates only collect: at once, when the message's lock is free.
struct EncryptUpdateNow {
  std::shared_ptr<GcmState> s;
  // The chunk comes as an lvalue because it must remain with the caller when the lock is taken. An
  // empty optional means that nothing was done, which is different from an answer that holds no
  // output.
  std::optional<EncryptItem> operator()(core::StreamBytes& chunk) {
    auto outcome = collect_now(*s, chunk);
    if (!outcome) return std::nullopt;
    return encrypt_answer(std::move(*outcome));
  }
};
struct DecryptUpdateNow {
  std::shared_ptr<GcmState> s;
  // Two kinds of empty meet here: the outer optional says that the lock was taken, while a
  // collected chunk gives a filled one whose answer holds no plain text.
  std::optional<DecryptItem> operator()(core::StreamBytes& chunk) {
    auto outcome = collect_now(*s, chunk);
    if (!outcome) return std::nullopt;
    return decrypt_answer(std::move(*outcome));
  }
};
struct EncryptFinal {
  std::shared_ptr<GcmState> s;
  // The coroutine gets its own share of the state, so the pending message survives even if this
  // object is destroyed during the wait.
  asio::awaitable<EncryptItem> operator()() { return encrypt_final(s); }
};
struct DecryptUpdate {
  std::shared_ptr<GcmState> s;
  asio::awaitable<DecryptItem> operator()(core::StreamBytes&& chunk) { return decrypt_update(s, std::move(chunk)); }
};
struct DecryptFinal {
  std::shared_ptr<GcmState> s;
  asio::awaitable<DecryptItem> operator()() { return decrypt_final(s); }
};

OperationError reason(OperationError::Kind kind, std::string text) { return OperationError(kind, {std::move(text)}); }

// The checks of the arguments after the key's (steps 2 to 5): the state, or the set-up error.
std::expected<GcmParameters, OperationError> checked_parameters(bool encrypt, std::optional<core::Bytes> iv,
                                                                      core::Bytes aad,
                                                                      std::optional<uint64_t> tag_len_bits,
                                                                      bool iv_in_data) {
  GcmParameters p;
  p.encrypt = encrypt;
  p.iv_in_data = iv_in_data;
  const auto size_text = [](size_t n) {
    return fmt::format("The IV provided was {} bytes, but AES GCM only accepts {} bytes.", n, kAesGcmIvLength);
  };
  // An IV given for encryption is checked but not used. Leaving it out is fine, while one that is
  // present but empty fails the size test.
  if (encrypt) {
    // The HSM chooses the IV: twelve zero bytes stand for "none".
    if (iv && iv->size() != kAesGcmIvLength) {
      return std::unexpected(reason(OperationError::Kind::IvSizeInvalid, size_text(iv->size())));
    }
    // Reached only with the right size, so 16 non-zero bytes are reported as a wrong size, and 12
    // bytes with a single non-zero one as IvInvalid.
    if (iv && std::any_of(iv->begin(), iv->end(), [](uint8_t b) { return b != 0; })) {
      return std::unexpected(reason(OperationError::Kind::IvInvalid, "Expect IV to be all 0"));
    }
    p.iv.assign(kAesGcmIvLength, 0);
  } else if (!iv_in_data) {
    // An absent and an empty IV both count as missing, while 16 bytes count as a wrong size. With
    // iv_in_data neither branch runs, and p.iv stays empty because decrypt_final takes the IV from
    // the message.
    if (!iv || iv->empty()) return std::unexpected(OperationError(OperationError::Kind::IvRequired));
    if (iv->size() != kAesGcmIvLength) {
      return std::unexpected(reason(OperationError::Kind::IvSizeInvalid, size_text(iv->size())));
    }
    p.iv = std::move(*iv);
  }
  auto tag = tag_length_in_bits_maybe_to_tag_length_in_bytes(tag_len_bits);
  // The error is itself optional: empty means that no tag length was given, and a text explains
  // why the given one was refused.
  if (!tag) {
    if (!tag.error()) return std::unexpected(OperationError(OperationError::Kind::TagLengthRequired));
    return std::unexpected(reason(OperationError::Kind::TagLengthInvalid, *tag.error()));
  }
  p.tag_length = *tag;
  // Needs the size of the AAD, so it must run before the AAD is moved into p at the end.
  auto max_length = aes_gcm_max_length(aad.size(), p.tag_length, encrypt);
  if (!max_length) {
    // Also an AAD that leaves the message no room at all: the budget would otherwise wrap.
    ORV_ERROR(kTarget, "AAD length {} leaves no room in an AES GCM request of {} bytes", aad.size(),
              kAesGcmRequestBudget);
    return std::unexpected(OperationError(OperationError::Kind::ArgumentsBad));
  }
  p.max_length = *max_length;
  p.aad = std::move(aad);
  return p;
}

constexpr SetUpTexts kEncryptTexts{kTarget, "", "Successfully validated the key can be used for AES encryption."};
constexpr SetUpTexts kDecryptTexts{kTarget, "", "Successfully validated the key can be used for AES decryption."};

// Takes the base type so that a GcmState can be passed directly. The padding flag keeps its
// default, since GCM pads nothing.
LengthParams params_of(const GcmParameters& s) {
  return {.max_length = s.max_length, .tag_length = s.tag_length, .iv_in_data = s.iv_in_data};
}

core::AesGcm::EncryptResult encrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                    std::optional<core::Bytes> iv, core::Bytes aad,
                                    std::optional<uint64_t> tag_len_bits, bool iv_in_data) {
  using Result = std::expected<EncryptStreams, OperationError>;
  // The key is checked first, so a key that cannot encrypt is reported even when the IV or the tag
  // length is wrong too.
  auto target = co_await set_up_cipher_operation<OperationError>(session, key, kEncryptTexts, KeyCheck::AesEncrypt);
  if (!target) co_return Result(std::unexpected(std::move(target).error()));
  auto checked = checked_parameters(true, std::move(iv), std::move(aad), tag_len_bits, iv_in_data);
  if (!checked) co_return Result(std::unexpected(std::move(checked).error()));
  // Built only after both checks have passed, so the steps need not test the arguments again.
  auto s = std::make_shared<GcmState>(std::move(*checked), std::move(*target));
  auto calculator = std::make_unique<ExpectedLength<E>>(LengthRule::GcmEncrypt, params_of(*s), s->pending, kTarget);
  auto executor = co_await asio::this_coro::executor;
  // Both update functors work on the same state, and either may receive a given chunk, depending
  // on the lock. They must therefore collect and answer in the same way.
  auto streams = start_streams<EncryptItem, EncryptStreams>(executor, EncryptUpdate{s}, EncryptFinal{s},
                                                            std::move(calculator), EncryptUpdateNow{s});
  ORV_DEBUG(kTarget, "Streams are ready for AES-GCM Encrypt");
  co_return Result(std::move(streams));
}

core::AesGcm::DecryptResult decrypt(std::shared_ptr<cluster::VorlinSession> session, const core::Key& key,
                                    core::Bytes iv, core::Bytes aad, std::optional<uint64_t> tag_len_bits,
                                    bool iv_in_data) {
  using Result = std::expected<DecryptStreams, OperationError>;
  auto target = co_await set_up_cipher_operation<OperationError>(session, key, kDecryptTexts, KeyCheck::AesDecrypt);
  if (!target) co_return Result(std::unexpected(std::move(target).error()));
  std::optional<core::Bytes> given;
  // With the IV in the data, the separate argument is dropped without a check. Leaving the
  // optional empty is no error then, because checked_parameters asks for an IV only when
  // iv_in_data is false.
  if (!iv_in_data) given = std::move(iv);
  auto checked = checked_parameters(false, std::move(given), std::move(aad), tag_len_bits, iv_in_data);
  if (!checked) co_return Result(std::unexpected(std::move(checked).error()));
  auto s = std::make_shared<GcmState>(std::move(*checked), std::move(*target));
  auto calculator = std::make_unique<ExpectedLength<E>>(LengthRule::GcmDecrypt, params_of(*s), s->pending, kTarget);
  auto executor = co_await asio::this_coro::executor;
  // As for encryption, the waiting and the immediate update share one state with final, which sees
  // the chunks of both.
  auto streams = start_streams<DecryptItem, DecryptStreams>(executor, DecryptUpdate{s}, DecryptFinal{s},
                                                            std::move(calculator), DecryptUpdateNow{s});
  ORV_DEBUG(kTarget, "Streams are ready for AES-GCM Decrypt");
  co_return Result(std::move(streams));
}

}  // namespace
}  // namespace aes_gcm_steps

// Without iv_in_data the caller has to store the IV that comes with the final answer, as
// decryption asks for it. The key must stay alive until the set-up has been awaited.
core::AesGcm::EncryptResult encrypt_aes_gcm_unified(std::shared_ptr<cluster::VorlinSession> session,
                                                    const core::Key& key, std::optional<core::Bytes> iv,
                                                    core::Bytes aad, std::optional<uint64_t> tag_len_bits,
                                                    bool iv_in_data) {
  return aes_gcm_steps::encrypt(std::move(session), key, std::move(iv), std::move(aad), tag_len_bits, iv_in_data);
}

// The AAD, the tag length and the place of the IV must be those used for encryption. With
// iv_in_data set for a message whose IV was stored separately, the first 12 bytes of cipher text
// would be taken for the IV and the tag would not match.
core::AesGcm::DecryptResult decrypt_aes_gcm_unified(std::shared_ptr<cluster::VorlinSession> session,
                                                    const core::Key& key, core::Bytes iv, core::Bytes aad,
                                                    std::optional<uint64_t> tag_len_bits, bool iv_in_data) {
  return aes_gcm_steps::decrypt(std::move(session), key, std::move(iv), std::move(aad), tag_len_bits, iv_in_data);
}

}  // namespace orvelant::ops::cipher
