// The cipher streams' arithmetic and tables without any I/O: request cutting, expected lengths,
// PKCS#7 padding, the AES-CTR counter, the AES-GCM tag length and budget, and the firmware maps
// of the streams and of the key probes.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orvelant/core/symmetric.h"
#include "orvelant/ops/cipher/aes_tables.h"
#include "orvelant/ops/cipher/des3_tables.h"
#include "orvelant/ops/cipher/padding.h"
#include "orvelant/ops/cipher/rules.h"
#include "orvelant/ops/cipher/validate_key.h"

namespace orvelant::ops::cipher {
namespace {

using FK = zeph1::FirmwareError::Kind;
using DataError = core::CommonDataError;
constexpr std::string_view kTarget = "test";

zeph1::FirmwareError firmware(FK kind) {
  // Kinds that show a code carry one; the others ignore it.
  return zeph1::FirmwareError(kind, {uint32_t{0x42}});
}

// Compares the whole list of cuts for each row, then checks the remainder separately, so that a
// row with wrong expectations of its own is noticed too.
TEST(CipherRequests, UpdatesCutPendingDataAtEachModesLimit) {
  struct Case {
    const char* name;
    size_t pending;
    BlockRules rules;
    // Expected cuts in sending order; an empty list means that all the data waits for more input.
    std::vector<size_t> requests;
  };
  // The lengths sit on and around the limits. For CBC, 40000 less two requests of 16272 leaves
  // 7456, which is 466 whole blocks and goes out complete. For CTR the cuts are 16256, 16256 and
  // 7488.
  const Case cases[] = {
      {"ECB 40008", 40008, aes_ecb_rules(false), {16288, 16288, 7424}},
      {"ECB one request at the limit", 16288, aes_ecb_rules(false), {16288}},
      {"ECB 16304", 16304, aes_ecb_rules(false), {16288, 16}},
      {"ECB 15", 15, aes_ecb_rules(false), {}},
      {"ECB 17", 17, aes_ecb_rules(false), {16}},
      {"CBC 40000", 40000, aes_cbc_rules(false), {16272, 16272, 7456}},
      {"CTR 40000", 40000, aes_ctr_rules(), {16256, 16256, 7488}},
      {"padded decryption holds 16 back", 32, aes_ecb_rules(true), {16}},
      {"padded decryption below 32", 31, aes_cbc_rules(true), {}},
      {"padded decryption of 16", 16, aes_ecb_rules(true), {}},
      {"padded decryption of 40", 40, aes_cbc_rules(true), {16}},
      {"triple-DES ECB 40000", 40000, des3_ecb_rules(false), {16288, 16288, 7424}},
      {"triple-DES CBC 40000", 40000, des3_cbc_rules(false), {16272, 16272, 7456}},
      {"triple-DES block of 8", 20, des3_ecb_rules(false), {16}},
      {"triple-DES 7", 7, des3_cbc_rules(false), {}},
      {"triple-DES padded decryption holds 8 back", 16, des3_cbc_rules(true), {8}},
      {"triple-DES padded decryption of 15", 15, des3_ecb_rules(true), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lengths = request_lengths(c.pending, c.rules);
    EXPECT_EQ(lengths, c.requests);
    size_t left = c.pending;
    for (size_t n : lengths) left -= n;
    // Less than one block may remain, or less than two when one is held back. A padded triple-DES
    // total of 15 keeps all 15 bytes, which is still below 16.
    EXPECT_LT(left, c.rules.block_size * (c.rules.hold_back_last_block ? 2 : 1));
  }
  // Spells out the remainder of the first row: 8 bytes, half an AES block, stay pending.
  EXPECT_EQ(40008 - 16288 - 16288 - 7424, 8);
}

// The lengths are computed while the table is built, and the loop only compares them. Rows come as
// updates and finals, padded and unpadded, with some just below a block or near the top of the
// range.
TEST(CipherLengths, CalculatorsAnswerTheirModesRules) {
  struct Case {
    const char* name;
    LengthResult got;
    // An expected 0 is a valid answer and differs from nothing, which stands for a refusal.
    std::optional<uint64_t> want;  // nothing: DataLenRange
  };
  // Totals at or just below this value reach the overflow guards: rounding kMax - 3 up to the next
  // block would wrap, so those rows expect a refusal.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A few rows worked out: 25 bytes round down to 16 in an AES update and up to 32 at a padded
  // final. AES-GCM adds a 16-byte tag to 100 for 116, and 12 more for an IV in front for 128.
  // Decrypting 20 bytes is refused there, because tag and IV alone take 28.
  const Case cases[] = {
      {"ECB enc 5+20 not final", aes_ecb_encrypt_length(25, false, false, kTarget), 16},
      {"ECB enc 5+20 final padded", aes_ecb_encrypt_length(25, true, true, kTarget), 32},
      {"ECB enc 25 final unpadded", aes_ecb_encrypt_length(25, true, false, kTarget), std::nullopt},
      {"ECB enc 15 not final", aes_ecb_encrypt_length(15, false, false, kTarget), 0},
      {"ECB enc 32 final padded", aes_ecb_encrypt_length(32, true, true, kTarget), 48},
      {"ECB dec 32 padded not final", aes_ecb_decrypt_length(32, false, true, kTarget), 16},
      {"ECB dec 20 padded not final", aes_ecb_decrypt_length(20, false, true, kTarget), 0},
      {"ECB dec 20 padded final", aes_ecb_decrypt_length(20, true, true, kTarget), 32},
      {"ECB dec near the top", aes_ecb_decrypt_length(kMax - 3, true, true, kTarget), std::nullopt},
      {"CBC enc 5+11 padded not final", aes_cbc_encrypt_length(16, false, true), 16},
      {"CBC enc 5+11 padded final", aes_cbc_encrypt_length(16, true, true), 32},
      {"CBC enc 20 unpadded final", aes_cbc_encrypt_length(20, true, false), std::nullopt},
      {"CBC enc padded overflow", aes_cbc_encrypt_length(kMax - 3, true, true), std::nullopt},
      {"CBC dec 48 padded not final", aes_cbc_decrypt_length(48, false, true, kTarget), 32},
      {"CBC dec 48 padded final", aes_cbc_decrypt_length(48, true, true, kTarget), 48},
      {"CBC dec 31 final", aes_cbc_decrypt_length(31, true, true, kTarget), std::nullopt},
      {"CTR 10+100 not final", aes_ctr_length(110, false, kAesCtrMaxLength, true, kTarget), 96},
      {"CTR 10+100 final", aes_ctr_length(110, true, kAesCtrMaxLength, true, kTarget), 110},
      {"CTR 2^36 final", aes_ctr_length(kAesCtrMaxLength, true, kAesCtrMaxLength, true, kTarget), kAesCtrMaxLength},
      {"CTR 2^36+1", aes_ctr_length(kAesCtrMaxLength + 1, true, kAesCtrMaxLength, false, kTarget), std::nullopt},
      {"GCM enc not final", aes_gcm_length(100, false, 16224, 16, false, true, kTarget), 0},
      {"GCM enc final", aes_gcm_length(100, true, 16224, 16, false, true, kTarget), 116},
      {"GCM enc final, IV in front", aes_gcm_length(100, true, 16224, 16, true, true, kTarget), 128},
      {"GCM enc over budget", aes_gcm_length(16225, false, 16224, 16, false, true, kTarget), std::nullopt},
      {"GCM dec final 20, IV in front", aes_gcm_length(20, true, 16240, 16, true, false, kTarget), std::nullopt},
      {"GCM dec final 28, IV in front", aes_gcm_length(28, true, 16240, 16, true, false, kTarget), 0},
      {"3DES ECB enc 5+20 not final", des3_ecb_encrypt_length(25, false, false), 24},
      {"3DES ECB enc 20 final padded", des3_ecb_encrypt_length(20, true, true), 24},
      {"3DES ECB enc 16 final padded", des3_ecb_encrypt_length(16, true, true), 24},
      {"3DES ECB enc 20 final unpadded", des3_ecb_encrypt_length(20, true, false), std::nullopt},
      {"3DES ECB dec 7 not final", des3_ecb_decrypt_length(7, false, true), 0},
      {"3DES ECB dec 24 padded not final", des3_ecb_decrypt_length(24, false, true), 16},
      {"3DES ECB dec 24 unpadded not final", des3_ecb_decrypt_length(24, false, false), 24},
      {"3DES ECB dec 20 final", des3_ecb_decrypt_length(20, true, false), std::nullopt},
      {"3DES ECB enc padded overflow", des3_ecb_encrypt_length(kMax, true, true), std::nullopt},
      {"3DES CBC enc 16 final padded", des3_cbc_encrypt_length(16, true, true), 24},
      {"3DES CBC enc 20 final unpadded", des3_cbc_encrypt_length(20, true, false), std::nullopt},
      {"3DES CBC dec 15 padded not final", des3_cbc_decrypt_length(15, false, true, kTarget), 0},
      {"3DES CBC dec 16 padded not final", des3_cbc_decrypt_length(16, false, true, kTarget), 8},
      {"3DES CBC dec 24 padded not final", des3_cbc_decrypt_length(24, false, true, kTarget), 16},
      {"3DES CBC dec 20 final", des3_cbc_decrypt_length(20, true, true, kTarget), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      // The message is evaluated only when the assertion fails, which is when got does hold an
      // error to display.
      ASSERT_TRUE(c.got) << c.got.error().display();
      EXPECT_EQ(*c.got, *c.want);
    } else {
      ASSERT_FALSE(c.got);
      // The kind is checked as well, so a refusal for another reason would not pass.
      EXPECT_EQ(c.got.error().kind(), DataError::Kind::DataLenRange);
    }
  }
  // The sum would wrap to 0, so it must be refused instead of giving a short length.
  EXPECT_FALSE(total_length(kMax, 1));
  EXPECT_EQ(total_length(5, 20).value(), 25u);
}

// Checks the size and every appended byte over several block sizes, including data that is already
// aligned and data that is empty.
TEST(Pkcs7Padding, AppendsTheMissingLengthAsItsValue) {
  struct Case {
    size_t length, block;
    size_t pad;
  };
  // Aligned and empty data get a whole extra block. The last row shows that a block of 256 is
  // accepted as long as the pad itself fits in a byte: 256 - 255 = 1.
  const Case cases[] = {{15, 16, 1}, {16, 16, 16}, {0, 16, 16}, {13, 8, 3}, {8, 8, 8}, {255, 256, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " bytes, block " << c.block);
    // The fill value is larger than every pad in the table, so data bytes cannot be mistaken for
    // padding.
    util::SecureBytes data(c.length, 0xAB);
    auto padded = add_pkcs7_padding(std::move(data), c.block);
    ASSERT_TRUE(padded);
    ASSERT_EQ(padded->size(), c.length + c.pad);
    for (size_t i = c.length; i < padded->size(); ++i) EXPECT_EQ((*padded)[i], c.pad);
  }
  // A pad length that does not fit in a byte.
  auto refused = add_pkcs7_padding(util::SecureBytes(0), 256);
  ASSERT_FALSE(refused);
  // The refusal carries the pad length it worked out: empty data with a block of 256 would need
  // 256 bytes.
  EXPECT_EQ(refused.error().args()[0].as_u64(), 256u);
  EXPECT_EQ(refused.error().error_cause(), core::ErrorCause::CallerError);
}

// Builds a block with twelve distinct leading bytes, A0 to AB, and c in big-endian order at the
// end. A prefix byte that is lost or moved by CounterBlock therefore shows up in the comparison.
std::array<uint8_t, 16> counter_block(uint32_t c) {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 12; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  b[12] = static_cast<uint8_t>(c >> 24);
  b[13] = static_cast<uint8_t>(c >> 16);
  b[14] = static_cast<uint8_t>(c >> 8);
  b[15] = static_cast<uint8_t>(c);
  return b;
}

// Follows the order a caller has to keep: ask for a refusal, then increment. The first counter
// stays well inside the range, the second starts at the last 32-bit value.
TEST(CtrCounter, AdvancesByBlocksAndNeverRunsPastTheEnd) {
  CounterBlock c(counter_block(7));
  // Before any increment the block must come back exactly as it was given.
  EXPECT_EQ(c.get_counter_block(), counter_block(7));
  // These are the block counts of the three AES-CTR requests for 40000 bytes: 16256 / 16 = 1016
  // twice and 7488 / 16 = 468, together 2500.
  for (uint64_t step : {1016u, 1016u, 468u}) {
    ASSERT_FALSE(c.refusal(step));
    c.increment_counter(step, kTarget);
  }
  EXPECT_EQ(c.counter(), 7u + 2500u);
  EXPECT_EQ(c.get_counter_block(), counter_block(7 + 2500));

  // FF FF FF FF: one block ends exactly at 2^32 and uses the counter up.
  CounterBlock last(counter_block(0xFFFFFFFF));
  // Asking does not change the counter, so the smaller step can still be accepted right after this
  // refusal.
  EXPECT_EQ(last.refusal(2), CounterBlock::kWillOverflowText);
  ASSERT_FALSE(last.refusal(1));
  last.increment_counter(1, kTarget);
  EXPECT_TRUE(last.exhausted());
  // The position is now 2^32, whose low 32 bits are zero. The counter value alone therefore cannot
  // show that it is used up, which is why exhausted is checked separately.
  EXPECT_EQ(last.counter(), 0u);
  // A used-up counter gives its own text, not the one for a step that is too large.
  EXPECT_EQ(last.refusal(1), CounterBlock::kExhaustedText);
  // A request without blocks needs no counter value, so it passes even now.
  EXPECT_FALSE(last.refusal(0));
  // A partial block uses up a whole counter value, so the count rounds up: 33 bytes take three
  // blocks.
  EXPECT_EQ(blocks_of(15), 1u);
  EXPECT_EQ(blocks_of(32), 2u);
  EXPECT_EQ(blocks_of(33), 3u);
  // The overflow texts as the stream error shows them.
  const core::aes_ctr::StreamError e(core::aes_ctr::StreamError::Kind::CounterOverflowed,
                                     {std::string(CounterBlock::kWillOverflowText)});
  EXPECT_EQ(e.display(),
            "Counter for AES CTR operation overflowed. Error: Counter will overflow during AES-CTR operation.");
}

// Covers the accepted and refused tag lengths first, then the data budget on both sides of its
// limit.
TEST(GcmParameters, TagLengthsAndTheRequestBudget) {
  for (auto [bits, bytes] : std::initializer_list<std::pair<uint64_t, uint64_t>>{{64, 8}, {96, 12}, {128, 16}}) {
    EXPECT_EQ(tag_length_in_bits_maybe_to_tag_length_in_bytes(bits).value(), bytes);
  }
  // Each value breaks the rule differently: 120 is in range but no multiple of 32, 160 is a
  // multiple above the range, and 32 and 0 lie below it.
  for (uint64_t bits : {120u, 160u, 32u, 0u}) {
    auto e = tag_length_in_bits_maybe_to_tag_length_in_bytes(bits);
    ASSERT_FALSE(e);
    // The error is itself optional, so its text must be present before it is read in the next
    // check.
    ASSERT_TRUE(e.error());
    EXPECT_EQ(*e.error(), fmt::format("Tag length {} should be a multiple of 32 between 64 bits and 128 bits", bits));
  }
  auto absent = tag_length_in_bits_maybe_to_tag_length_in_bytes(std::nullopt);
  ASSERT_FALSE(absent);
  // An absent length fails with an empty error, unlike the bad lengths above, which come with a
  // text.
  EXPECT_FALSE(absent.error());

  // The 20 bytes of AAD count as 24. With the 16-byte tag that makes 40, and 16264 - 40 = 16224;
  // decryption does not count the tag and keeps 16240.
  EXPECT_EQ(aes_gcm_max_length(20, 16, true), 16224u);
  EXPECT_EQ(aes_gcm_max_length(20, 16, false), 16240u);
  EXPECT_EQ(aes_gcm_max_length(0, 8, true), 16256u);
  // An AAD that leaves no room (the unsigned budget would wrap) is refused.
  EXPECT_EQ(aes_gcm_max_length(16256, 8, true), 0u);
  // One byte more rounds the AAD up to 16264, and the tag of 8 no longer fits.
  EXPECT_FALSE(aes_gcm_max_length(16257, 8, true));
  // An AAD of 16256 needs no rounding, but 16256 + 16 = 16272 is above 16264.
  EXPECT_FALSE(aes_gcm_max_length(16264 - 8, 16, true));
  // Without a tag to count, the AAD may fill the whole budget. A result of 0 is still an answer,
  // not a refusal.
  EXPECT_EQ(aes_gcm_max_length(16264, 16, false), 0u);
  EXPECT_FALSE(aes_gcm_max_length(16265, 16, false));
  // Here adding 7 for the rounding would wrap to a small number, so the length is refused before
  // that step.
  EXPECT_FALSE(aes_gcm_max_length(std::numeric_limits<uint64_t>::max() - 3, 16, false));
}

// One row per firmware error of interest, with what each map makes of it (empty: internal).
struct MapCase {
  FK firmware;
  // The rows below fill these by position, and all are strings, so two swapped columns would still
  // compile.
  std::string ecb_enc, ecb_dec, cbc, cbc_dec, ctr, ctr_dec, gcm, gcm_dec;
};

// Reduces a mapped error to a short text such as KeyUsage/KeySizeRange, so that a table of strings
// can describe it. Internal errors become the empty string in either form, as InternalError itself
// or as Provider around it.
template <typename E>
std::string outcome_of(const FirmwareMap& map, FK kind) {
  const E e = map_firmware_error<E>(map, firmware(kind), kTarget);
  // Answered before any cast, because this variant can carry the firmware error itself and the
  // casts below expect a TableError.
  if (e.variant_name() == "InternalError") return "";
  if (e.variant_name() == "Provider" &&
      static_cast<const core::TableError*>(e.inner())->variant_name() == "InternalError") {
    return "";
  }
  std::string s(e.variant_name());
  // Variants without an inner error, such as ArgumentsBad, stay a single word with no slash.
  if (e.inner()) s += "/" + std::string(static_cast<const core::TableError*>(e.inner())->variant_name());
  return s;
}

// Runs every row through eight maps, so an outcome added to one mode or direction by mistake shows
// up against the blanks of the others.
TEST(CipherFirmwareMaps, EveryModeAndDirectionMapsItsOwnRows) {
  using namespace aes_tables;
  const std::string ff = "Provider/FunctionFailed", np = "KeyUsage/KeyFunctionNotPermitted",
                    dev = "Device/DeviceError", bad = "ArgumentsBad", login = "Authentication/UserNotLoggedIn",
                    handle = "KeyUsage/KeyHandleInvalid", type = "KeyUsage/KeyTypeInconsistent",
                    size = "KeyUsage/KeySizeRange", data = "Data/DataInvalid", sess = "Session/SessionHandleInvalid";
  // LoginPending and TooManyRecords have no outcome in any column, which tests the fallback.
  // InvalidInputData has one in the decryption columns alone, and AES-GCM decryption leaves the
  // key permission and key handle errors internal.
  const MapCase cases[] = {
      //              ECB enc ECB dec CBC  CBC dec CTR  CTR dec GCM  GCM dec
      {FK::FunctionFailed, ff, ff, ff, ff, ff, ff, ff, ff},
      {FK::KeyNotPermitted, np, np, np, np, np, np, np, ""},
      {FK::DeviceFailure, dev, dev, dev, dev, dev, dev, dev, dev},
      {FK::BadArguments, "", "", bad, bad, "", "", bad, bad},
      {FK::InvalidSession, sess, "", "", "", "", "", "", ""},
      {FK::UserNotLoggedIn, login, login, login, login, login, login, login, login},
      {FK::InvalidKey, handle, handle, handle, handle, handle, handle, handle, ""},
      {FK::KeyNotFound, handle, handle, handle, handle, handle, handle, handle, ""},
      {FK::InvalidKeyLength, "", size, "", "", "", "", "", ""},
      {FK::KeySize, "", size, "", "", "", "", "", ""},
      {FK::KeyTypeInconsistent, type, type, type, type, type, type, type, type},
      {FK::InvalidInputData, "", data, "", data, "", data, "", data},
      {FK::LoginPending, "", "", "", "", "", "", "", ""},
      {FK::TooManyRecords, "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(firmware(c.firmware).variant_name()));
    // Each map is paired with the StreamError of its own mode, as the outcome has to exist as a
    // variant of that type.
    EXPECT_EQ(outcome_of<core::aes_ecb::StreamError>(kEcbEncryptMap, c.firmware), c.ecb_enc);
    EXPECT_EQ(outcome_of<core::aes_ecb::StreamError>(kEcbDecryptMap, c.firmware), c.ecb_dec);
    EXPECT_EQ(outcome_of<core::aes_cbc::StreamError>(kCbcEncryptMap, c.firmware), c.cbc);
    EXPECT_EQ(outcome_of<core::aes_cbc::StreamError>(kCbcDecryptMap, c.firmware), c.cbc_dec);
    EXPECT_EQ(outcome_of<core::aes_ctr::StreamError>(kCtrEncryptMap, c.firmware), c.ctr);
    EXPECT_EQ(outcome_of<core::aes_ctr::StreamError>(kCtrDecryptMap, c.firmware), c.ctr_dec);
    EXPECT_EQ(outcome_of<core::aes_gcm::StreamError>(kGcmEncryptMap, c.firmware), c.gcm);
    EXPECT_EQ(outcome_of<core::aes_gcm::StreamError>(kGcmDecryptMap, c.firmware), c.gcm_dec);
  }
  // The fallback keeps the firmware error whole: ECB wraps it in Provider(InternalError), the
  // modes with an InternalError of their own carry it there.
  const auto ecb = map_firmware_error<core::aes_ecb::StreamError>(kEcbEncryptMap, firmware(FK::TooManyRecords), kTarget);
  EXPECT_EQ(ecb.display(), firmware(FK::TooManyRecords).display());
  // The cause must survive the wrapping as well as the text.
  EXPECT_EQ(ecb.error_cause(), firmware(FK::TooManyRecords).error_cause());
  // BadArguments serves here because the AES-CTR maps have no row for it, so it takes the
  // fallback.
  const auto ctr = map_firmware_error<core::aes_ctr::StreamError>(kCtrEncryptMap, firmware(FK::BadArguments), kTarget);
  EXPECT_EQ(ctr.kind(), core::aes_ctr::StreamError::Kind::InternalError);
  EXPECT_EQ(ctr.display(), firmware(FK::BadArguments).display());
}

// Triple-DES: ECB has no BadArguments row, both encryption maps read TooManyRecords as
// Data(DataLenRange) (what a refusal becomes when it is not retried), both decryption maps keep it
// whole.
TEST(CipherFirmwareMaps, TripleDesMapsItsOwnRows) {
  using namespace des3_tables;
  const std::string ff = "Provider/FunctionFailed", np = "KeyUsage/KeyFunctionNotPermitted",
                    dev = "Device/DeviceError", bad = "ArgumentsBad", login = "Authentication/UserNotLoggedIn",
                    handle = "KeyUsage/KeyHandleInvalid", type = "KeyUsage/KeyTypeInconsistent",
                    len = "Data/DataLenRange", data = "Data/DataInvalid";
  struct Case {
    FK firmware;
    std::string ecb_enc, ecb_dec, cbc_enc, cbc_dec;
  };
  // The two encryption columns agree except for BadArguments, and so do the two decryption
  // columns. TooManyRecords is mapped for encryption only and InvalidInputData for decryption
  // only.
  const Case cases[] = {
      {FK::FunctionFailed, ff, ff, ff, ff},
      {FK::KeyNotPermitted, np, np, np, np},
      {FK::DeviceFailure, dev, dev, dev, dev},
      {FK::BadArguments, "", "", bad, bad},
      {FK::InvalidSession, "", "", "", ""},
      {FK::UserNotLoggedIn, login, login, login, login},
      {FK::InvalidKey, handle, handle, handle, handle},
      {FK::KeyNotFound, handle, handle, handle, handle},
      {FK::KeyTypeInconsistent, type, type, type, type},
      {FK::TooManyRecords, len, "", len, ""},
      {FK::InvalidInputData, "", data, "", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(firmware(c.firmware).variant_name()));
    // The using directive of this test selects the triple-DES maps. The AES tables use the same
    // names, so bringing both namespaces into one scope would make these names ambiguous.
    EXPECT_EQ(outcome_of<core::des3_ecb::StreamError>(kEcbEncryptMap, c.firmware), c.ecb_enc);
    EXPECT_EQ(outcome_of<core::des3_ecb::StreamError>(kEcbDecryptMap, c.firmware), c.ecb_dec);
    EXPECT_EQ(outcome_of<core::des3_cbc::StreamError>(kCbcEncryptMap, c.firmware), c.cbc_enc);
    EXPECT_EQ(outcome_of<core::des3_cbc::StreamError>(kCbcDecryptMap, c.firmware), c.cbc_dec);
  }
}

// Sends the same firmware errors through both probe conversions. They differ on InvalidKey,
// LoginPending, KeySize and FunctionFailed; the remaining rows pin down where they must agree.
TEST(KeyProbeConversions, SymmetricAndRsaTablesDiffer) {
  struct Case {
    FK firmware;
    std::string symmetric, rsa;  // empty: Provider(InternalError)
  };
  const Case cases[] = {
      {FK::KeyNotPermitted, "KeyUsage/KeyFunctionNotPermitted", "KeyUsage/KeyFunctionNotPermitted"},
      {FK::InvalidKey, "KeyUsage/KeyFunctionNotPermitted", "KeyUsage/KeyHandleInvalid"},
      {FK::DeviceFailure, "Device/DeviceError", "Device/DeviceError"},
      {FK::LoginPending, "Authentication/UserNotLoggedIn", ""},
      {FK::UserNotLoggedIn, "Authentication/UserNotLoggedIn", "Authentication/UserNotLoggedIn"},
      {FK::InvalidObject, "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid"},
      {FK::KeyNotFound, "KeyUsage/KeyHandleInvalid", "KeyUsage/KeyHandleInvalid"},
      {FK::InvalidKeyLength, "KeyUsage/KeySizeRange", "KeyUsage/KeySizeRange"},
      {FK::KeySize, "", "KeyUsage/KeySizeRange"},
      {FK::FunctionFailed, "", "Provider/FunctionFailed"},
      {FK::KeyTypeInconsistent, "KeyUsage/KeyTypeInconsistent", "KeyUsage/KeyTypeInconsistent"},
      {FK::BadArguments, "", ""},
  };
  // Gives the same kind of text as outcome_of, but reads the inner error without testing for null,
  // so every error passed in must carry one.
  auto name = [](const ValidateKeyError& e) -> std::string {
    const auto* inner = static_cast<const core::TableError*>(e.inner());
    if (e.variant_name() == "Provider" && inner->variant_name() == "InternalError") return "";
    return std::string(e.variant_name()) + "/" + std::string(inner->variant_name());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(firmware(c.firmware).variant_name()));
    EXPECT_EQ(name(from_symmetric_probe_firmware_error(firmware(c.firmware))), c.symmetric);
    EXPECT_EQ(name(validate_key_error_from_firmware_error(firmware(c.firmware))), c.rsa);
  }
  // Carried over variant for variant into a set-up error.
  const auto e = from_symmetric_probe_firmware_error(firmware(FK::InvalidKeyLength));
  // The conversion goes by variant name and can fail, hence the assertion before the result is
  // read.
  const auto op = core::convert_by_name<core::aes_ecb::OperationError>(e);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->kind(), core::aes_ecb::OperationError::Kind::KeyUsage);
  // An equal text shows that the inner error was carried along and not just the outer variant.
  EXPECT_EQ(op->display(), e.display());
}

}  // namespace
}  // namespace orvelant::ops::cipher
