// Fuzzes what an HSM returns to the provider's key-creating commands: the first byte picks the
// processor (or the attribute reader with an attribute kind), the next four the header status; an
// odd status stretches the payload to the record size the processor reads. Accepted replies keep
// the invariants their processors promise.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvelant/zeph1/attribute.h"
#include "orvelant/zeph1/key_mgmt.h"
#include "provider_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant::zeph1;
  using provider_fuzz::check;
  auto in = provider_fuzz::read_reply_input(data, size);
  if (!in) return 0;
  const uint8_t which = in->which;
  const uint32_t status = in->status;
  std::vector<uint8_t>& bytes = in->payload;
  static constexpr size_t kRecordSize[9] = {24, 984, 0, 24, 24, 24, 24, 0, 0};
  if ((status & 1) != 0 && kRecordSize[which % 9] != 0) bytes.resize(kRecordSize[which % 9], 0);
  if (bytes.size() > 0xFFFF) return 0;
  const std::span<const uint8_t> payload = bytes;
  HsmResponse response = provider_fuzz::reply_of(status % 4 < 2 ? 0 : status, payload);
  switch (which % 9) {
    case 0: {
      auto v = symmetric_key_generation::process_generate_symmetric_key_response(std::move(response));
      if (v) check(payload.size() == kNewKeyReplySize);
      break;
    }
    case 1: {
      auto v = key_pair_generation::process_generate_key_pair_response(std::move(response));
      if (v) check(payload.size() == key_pair_generation::kKeyPairReplySize);
      break;
    }
    case 2: {
      auto v = key_import::EncryptPlaintextKeyForImportRequest::process_response(std::move(response));
      if (v) check(payload.size() >= 16 + v->size());
      break;
    }
    case 3: {
      auto v = key_import::ImportEncryptedKey::process_response(std::move(response));
      if (v) check(payload.size() == kNewKeyReplySize);
      break;
    }
    case 4: {
      auto v = key_import::ImportPublicKey::process_response(std::move(response));
      if (v) check(payload.size() == kNewKeyReplySize);
      break;
    }
    case 5: {
      auto v = derive::Zeph1Sp800_108KeyDerivation::process_response(std::move(response));
      if (v) check(payload.size() == kNewKeyReplySize);
      break;
    }
    case 6: {
      auto v = unwrap::process_unwrap_key_response(std::move(response));
      if (v) check(payload.size() == kNewKeyReplySize);
      break;
    }
    case 7: {
      // An attribute value as the HSM returns it, for every kind.
      const auto kind = static_cast<orvelant::core::AttributeType>((status >> 8) % orvelant::core::kAttributeTypeCount);
      auto a = build_attribute_with_value(kind, payload);
      if (a) check(a->type() == kind);
      break;
    }
    case 8: {
      auto v = derive::process_ec_point_multiplication_response(std::move(response));
      if (v) check(v->x.size() == v->y.size() && v->x.size() * 2 == payload.size());
      break;
    }
  }
  return 0;
}
