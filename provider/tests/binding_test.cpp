/*
 * Pins the numeric codes, names and byte layouts that the zeph1 binding shares with the client
 * library. Code tables and conversions are compared with literal values, gaps and refusals
 * included, so a shifted enumerator shows up here. The record tests build a request part and check
 * it field by field; the last one also passes its record through the library's packing function
 * and looks for the result in the packed bytes. The key derivation records keep pointers into the
 * caller's vectors, so those vectors must outlive every use of the record.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "orvelant/zeph1/binding.h"
#include "orvelant/zeph1/firmware_error.h"

namespace orvelant::zeph1 {
namespace {

TEST(MgmtOpcode, NamesAndGaps) {
  EXPECT_EQ(mgmt_opcode_name(0), "QD_ZEROIZE");
  EXPECT_EQ(mgmt_opcode_name(13), "QD_LOGIN");
  EXPECT_EQ(mgmt_opcode_name(313), "QD_MAX_OPCODE");
  EXPECT_EQ(static_cast<uint32_t>(mgmt_opcode::QD_EXTRACT_MASKED_OBJECT_USER), 240u);
  // Unassigned numbers inside the range give no name, and neither does 314, the first value past
  // the end marker.
  for (uint32_t gap : {2u, 10u, 11u, 40u, 48u, 53u, 68u, 314u}) EXPECT_FALSE(mgmt_opcode_name(gap)) << gap;
  size_t named = 0;
  // Each has_value adds 0 or 1, so the sum changes when a name is added or lost anywhere in 0 to
  // 313, even where no single check looks.
  for (uint32_t v = 0; v <= 313; ++v) named += mgmt_opcode_name(v).has_value();
  EXPECT_EQ(named, 189u);  // 188 opcodes and the end marker
}

// A code's class comes from the table it is found in: 0x4000018B is General, 0x279 is Firmware.
// 0x21C has no name, with or without the high 0x40000000 part.
TEST(ResultCodes, NamesAndClasses) {
  EXPECT_EQ(result_code_name(0), "RET_OK");
  EXPECT_EQ(result_code_name(0x4000004B), "BRENNMOORVALEX_INVALID_MSG");
  EXPECT_EQ(result_code_name(0x30000081), "RET_CLUSTER_OPERATION_INCOMPLETE");
  EXPECT_EQ(result_code_name(0x13), "ERR_BAD_SIGN_R");
  EXPECT_EQ(result_code_class(0x4000018B), ResultCodeClass::General);
  EXPECT_EQ(result_code_class(0x279), ResultCodeClass::Firmware);
  EXPECT_FALSE(result_code_name(0x21C));
  EXPECT_FALSE(result_code_name(0x4000021C));  // client library codes are not in these enumerations
}

// The mapping is not symmetric. QD_CRYPTO_PCO reads as admin, but admin converts to
// QD_CRYPTO_OFFICER. User types without a core role become internal roles carrying their name, and
// an internal role does not convert back.
TEST(Conversions, RolesAndUserTypes) {
  EXPECT_EQ(user_type_from_role(core::Role::admin()), UserType::QD_CRYPTO_OFFICER);
  EXPECT_EQ(user_type_from_role(core::Role::crypto_user()), UserType::QD_CRYPTO_USER);
  EXPECT_EQ(user_type_from_role(core::Role::unactivated_admin()), UserType::QD_CRYPTO_PRE_OFFICER);
  EXPECT_FALSE(user_type_from_role(core::Role::internal("x")));
  EXPECT_EQ(role_from_user_type(UserType::QD_CRYPTO_PCO), core::Role::admin());
  EXPECT_EQ(role_from_user_type(UserType::QD_2FA_CRYPTO_USER), core::Role::internal("2FA_CRYPTO_USER"));
  EXPECT_EQ(role_from_user_type(UserType::QD_APPLIANCE_USER), core::Role::internal("APPLIANCE_USER"));
  EXPECT_FALSE(user_type_from_u32(0));
  EXPECT_FALSE(user_type_from_u32(7));
}

TEST(Conversions, KeyTypesClassesAndHashes) {
  using core::KeyType;
  const std::pair<KeyType, uint32_t> types[] = {{KeyType::Aes, 31}, {KeyType::Des3, 21}, {KeyType::Ec, 3},
                                                {KeyType::GenericSecret, 16}, {KeyType::Rsa, 0}};
  for (auto [t, code] : types) {
    EXPECT_EQ(static_cast<uint32_t>(to_hsm_key_type(t)), code);
    EXPECT_EQ(to_core_key_type(to_hsm_key_type(t)), t);
  }
  // DES is a known code without a core counterpart, so the conversion fails and hands back the raw
  // code, 19, for the caller's message.
  EXPECT_EQ(to_core_key_type(HsmKeyType::KEY_TYPE_DES).error(), 19u);
  EXPECT_EQ(to_key_class(core::ObjectClass::SecretKey), KeyClass::SecretKey);
  EXPECT_EQ(static_cast<uint32_t>(*to_key_class(core::ObjectClass::PublicKey)), 2u);
  EXPECT_FALSE(to_key_class(core::ObjectClass::Certificate));
  EXPECT_EQ(to_object_class(KeyClass::Certificate).error(), 1u);
  EXPECT_EQ(to_object_class(KeyClass::Any).error(), 0xFFFFFFFFu);
  // The parameter is 64 bits wide so that out-of-range values stay visible. Cut to 32 bits, -1
  // would become 0xFFFFFFFF and 0x100000000 would become 0, and both of those are valid classes.
  for (int64_t v : {0LL, 1LL, 2LL, 3LL, 4LL, 0xFFFFFFFFLL}) EXPECT_TRUE(key_class_from_i64(v)) << v;
  for (int64_t v : {5LL, -1LL, 0x100000000LL}) EXPECT_FALSE(key_class_from_i64(v)) << v;
  // Counts the known key types in -2 to 63 and adds the two high values that the loop cannot
  // reach. The total of 10 fails if a type appears or disappears.
  size_t known = 0;
  for (int64_t v = -2; v < 64; ++v) known += hsm_key_type_from_i64(v).has_value();
  EXPECT_EQ(known + hsm_key_type_from_i64(0x80000000LL).has_value() +
                hsm_key_type_from_i64(0xFFFFFFFFLL).has_value(),
            10u);
  // An absent hash maps to an enumerator of its own and is not an error, so callers get a value to
  // send in every case.
  EXPECT_EQ(to_hash_type(std::nullopt), HashType::UNSUPPORTED_HASH);
  // The codes do not follow digest size: Sha224 has 6 although Sha512 has 5. Do not derive one
  // from the other.
  EXPECT_EQ(static_cast<uint32_t>(to_hash_type(core::HashAlgorithm::Sha224)), 6u);
  EXPECT_EQ(static_cast<uint32_t>(to_hash_type(core::HashAlgorithm::Sha512)), 5u);
}

// The texts separate two failures. Invalid means that no such id exists, as with key type 7;
// unsupported means that the id is known but has no core equivalent, as with 19, the DES code.
TEST(Conversions, IdErrors) {
  EXPECT_EQ(key_type_from_id(31), core::KeyType::Aes);
  EXPECT_EQ(key_type_from_id(7).error().display(), "The key type id (7) supplied to the function is invalid.");
  EXPECT_EQ(key_type_from_id(19).error().display(), "The key type id (19) supplied to the function is unsupported.");
  EXPECT_EQ(object_class_from_id(9).error().display(), "The object class id (9) supplied to the function is invalid.");
  EXPECT_EQ(object_class_from_id(1).error().display(), "The object id (1) supplied to the function is unsupported.");
}

// The header is 12 bytes: four zeros, the first argument as a big-endian word, then the total
// length. That length includes the header itself, so 40 bytes of entries give 52, or 0x34.
TEST(Records, ObjectHeader) {
  const std::vector<uint8_t> entries(40, 0xAA);
  auto rec = object_record(3, entries);
  ASSERT_TRUE(rec);
  EXPECT_EQ(std::vector<uint8_t>(rec->begin(), rec->begin() + 12),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x34}));
  EXPECT_EQ(rec->size(), 52u);
}

// Two 8-byte fields, the body length and two more words make 28 bytes of header, and the 2-byte
// body brings the record to 30. The words are little-endian here, unlike those in the object
// header.
TEST(Records, E2eRecordHeader) {
  const std::array<uint8_t, 8> w{1, 2, 3, 4, 5, 6, 7, 8}, r{9, 9, 9, 9, 9, 9, 9, 9};
  const std::vector<uint8_t> body{0xDE, 0xAD};
  auto rec = e2e_enc_record(w, r, 0x10, 0x20, body);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->size(), 30u);
  EXPECT_EQ((*rec)[0], 1);
  EXPECT_EQ((*rec)[8], 9);
  EXPECT_EQ((*rec)[16], 2);  // length, little-endian
  EXPECT_EQ((*rec)[20], 0x10);
  EXPECT_EQ((*rec)[24], 0x20);
  EXPECT_EQ((*rec)[28], 0xDE);
}

// The record has two 64-bit words, 32 node slots of 4 bytes, a state byte and 7 trailing bytes: 16
// + 128 + 1 + 7 = 152.
TEST(Records, SymmetricKeyInfo) {
  testing::LogCapture logs;
  // Ids 0 and 5 fit the 32 slots. 40 does not, so it is skipped with a warning and the rest of the
  // record is still built.
  const uint32_t ids[] = {0, 5, 40};
  const auto rec = new_symmetric_key_info(0x1122, ids);
  ASSERT_EQ(rec.size(), kKeyInfoSize);
  orv::WireReader r(rec);
  // second starts at 1 so that reading 0 proves the field was really read and not left at its
  // initial value.
  uint64_t handle = 0, second = 1;
  ASSERT_TRUE(r.u64le(handle) && r.u64le(second));
  EXPECT_EQ(handle, 0x1122u);
  EXPECT_EQ(second, 0u);
  size_t unset = 0;
  for (uint32_t slot = 0; slot < 32; ++slot) {
    uint32_t v = 0;
    ASSERT_TRUE(r.u32le(v));
    // A node's id is stored in the slot of the same number, and 0xFFFFFFFF marks an unused slot.
    // Zero could not serve as that marker, because 0 is a valid node id.
    if (slot == 0 || slot == 5) {
      EXPECT_EQ(v, slot);
    } else {
      EXPECT_EQ(v, 0xFFFFFFFFu);
      ++unset;
    }
  }
  EXPECT_EQ(unset, 30u);
  uint8_t state = 0;
  ASSERT_TRUE(r.u8(state));
  EXPECT_EQ(state, 1);
  EXPECT_EQ(r.remaining(), 7u);
  EXPECT_EQ(logs.messages(util::log::Level::Warn),
            std::vector<std::string>{"KS001 Unrecognized node ID: 40. Skipping key sync for this node."});
}

// The SP800-108 argument records, and what the client library packs from them.
TEST(Records, Sp800_108CounterFormatRecord) {
  // The lengths differ, 5 and 7, so exchanging label and context would be noticed.
  const std::vector<uint8_t> label = {1, 2, 3, 4, 5}, context = {6, 7, 8, 9, 10, 11, 12};
  using Kdf = core::Sp800_108KdfType;
  Sp800_108CounterFormatParams p{24, 32, true, label, context};
  auto r = DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(
      0xC0000011, 0x0800000000000042ull, Kdf::hmac(core::DigestMechanism::DigestSha384), p);
  ASSERT_TRUE(r);
  const DeriveSymKeyArgs& a = r->args();
  EXPECT_EQ(a.session, 0xC0000011u);
  EXPECT_EQ(a.base_key, 0x0800000000000042ull);
  EXPECT_EQ(a.counter_width, 24u);
  EXPECT_EQ(a.counter_mode, 2u);
  EXPECT_EQ(a.ulWidthInBits, 32u);
  EXPECT_EQ(a.prf_mechanism, 0x261u);
  // The addresses are compared, not the contents: the record refers to the caller's bytes and does
  // not copy them.
  EXPECT_EQ(a.prfLabel, label.data());
  EXPECT_EQ(a.prfLabel_len, 5u);
  EXPECT_EQ(a.prfCtx, context.data());
  EXPECT_EQ(a.prfCtx_len, 7u);
  EXPECT_EQ(a.prfEncInfo, nullptr);
  EXPECT_EQ(a.new_key_handle, 0u);
  // The flag selects the counter mode, 2 when the counter follows the fixed input and 1 when it
  // comes first.
  p.counter_after_fixed_input = false;
  EXPECT_EQ(DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(
                1, 2, Kdf::hmac(core::DigestMechanism::DigestSha1), p)->args().counter_mode, 1u);
  struct Mech {
    core::DigestMechanism d;
    uint32_t m;
  };
  for (Mech m : {Mech{core::DigestMechanism::DigestSha1, 0x221}, Mech{core::DigestMechanism::DigestSha224, 0x256},
                 Mech{core::DigestMechanism::DigestSha256, 0x251}, Mech{core::DigestMechanism::DigestSha512, 0x271}}) {
    EXPECT_EQ(DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(1, 2, Kdf::hmac(m.d), p)
                  ->args().prf_mechanism, m.m);
  }

  // Refusals, with their texts.
  using K = DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError::Kind;
  // Returns a substitute error if the call unexpectedly succeeds, because calling error() on a
  // result that holds a value is undefined.
  auto refused = [&](const Kdf& kdf, Sp800_108CounterFormatParams q) {
    auto x = DeriveSymKeyArgsWithSp800_108Data::new_from_sp800_108_key_derivation(1, 2, kdf, q);
    EXPECT_FALSE(x);
    return x ? DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError(K::CounterWidthError, std::vector<core::Arg>{uint64_t{0}})
             : x.error();
  };
  const Kdf sha = Kdf::hmac(core::DigestMechanism::DigestSha256);
  Sp800_108CounterFormatParams bad = p;
  // The two width lists differ. 64 is valid for the DKM width but not for the counter, and 8, used
  // further down, is valid for the counter but not for the DKM width.
  bad.counter_width_bits = 64;
  auto e = refused(sha, bad);
  EXPECT_EQ(e.kind(), K::CounterWidthError);
  EXPECT_EQ(e.display(), "Counter width provided was 64. The supported widths are: 8, 16, 24 and 32.");
  EXPECT_FALSE(e.retryable());
  bad = p;
  bad.dkm_width_bits = 8;
  e = refused(sha, bad);
  EXPECT_EQ(e.kind(), K::DKMWidthError);
  EXPECT_EQ(e.display(), "DKM width provided was 8. The supported widths are: 16, 32 and 64.");
  // This record accepts HMAC only; AES-CMAC is refused here but accepted by the fixed input record
  // in the next test.
  e = refused(Kdf::aes_cmac(), p);
  EXPECT_EQ(e.kind(), K::UnsupportedKdfType);
  EXPECT_EQ(e.display(), "KDF type AesCmac is not supported for this operation.");
}

TEST(Records, Sp800_108FixedInputRecordThroughTheLibrary) {
  using Kdf = core::Sp800_108KdfType;
  const std::vector<uint8_t> enc = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  auto r = DeriveSymKeyArgsWithSp800_108FixedInputData::new_from_sp800_108_key_derivation(
      0x11, 0x22, Kdf::aes_cmac(), {16, enc, 2});
  ASSERT_TRUE(r);
  const DeriveSymKeyArgs& a = r->args();
  EXPECT_EQ(a.prf_mechanism, 0x90000000u);
  EXPECT_EQ(a.counter_width, 16u);
  // With caller-supplied fixed input the position of the counter is given as an offset, so mode
  // and DKM width stay 0 and the label pointer stays null.
  EXPECT_EQ(a.counter_mode, 0u);
  EXPECT_EQ(a.ulWidthInBits, 0u);
  EXPECT_EQ(a.prfEncInfo, enc.data());
  EXPECT_EQ(a.prfEncInfo_len, 6u);
  EXPECT_EQ(a.counter_offset, 2u);
  EXPECT_EQ(a.prfLabel, nullptr);
  auto bad = DeriveSymKeyArgsWithSp800_108FixedInputData::new_from_sp800_108_key_derivation(
      0x11, 0x22, Kdf::aes_cmac(), {64, enc, 2});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DeriveSymKeyArgsWithSp800_108DataFromSp800_108KeyDerivationError::Kind::CounterWidthError);

  // The library packs the record: the counter offset record, then the fixed input.
  const uint8_t tmpl[] = {0, 0, 0, 0, 0, 0, 0, 2, '4', '\n'};
  packet_info pkt{};
  // The asserts come before the span below, which would otherwise be built from a null buffer.
  ASSERT_EQ(Vqx2DeriveKeyHmacKdfpkcs(&r->args(), tmpl, sizeof tmpl, 1, &pkt), 0u);
  ASSERT_NE(pkt.payload_buf, nullptr);
  const std::span<const uint8_t> body(pkt.payload_buf, pkt.payload_len);
  // Big-endian words: record type 4, length 4, offset 2, then record type 3, length 6 and the six
  // input bytes.
  const uint8_t want[] = {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 6, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  // Searching for the sequence leaves the bytes around it open, so the test does not depend on
  // where in the body the records start.
  EXPECT_NE(std::search(body.begin(), body.end(), std::begin(want), std::end(want)), body.end());
  // The test made the packing call directly, so it owns the packet and must release it, after the
  // last use of body, which points into it.
  pzr_brennmoorvalex_cli_release_packet(&pkt);
}

}  // namespace
}  // namespace orvelant::zeph1
