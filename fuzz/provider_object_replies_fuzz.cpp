// Fuzzes what an HSM returns to the provider's commands on existing objects and its wrap commands:
// the first byte picks the processor, the next four the header status and a count or tag length.
// Accepted replies keep the invariants their processors promise (nothing read past the payload).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvelant/zeph1/key_cache.h"
#include "orvelant/zeph1/objects.h"
#include "orvelant/zeph1/wrap.h"
#include "provider_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant::zeph1;
  using provider_fuzz::check;
  auto in = provider_fuzz::read_reply_input(data, size);
  if (!in) return 0;
  const uint8_t which = in->which;
  const uint32_t status = in->status;
  const std::vector<uint8_t>& bytes = in->payload;
  if (bytes.size() > 0xFFFF) return 0;
  const std::span<const uint8_t> payload = bytes;
  HsmResponse response = provider_fuzz::reply_of(status % 4 < 2 ? 0 : status, payload);
  const size_t knob = status >> 16;  // a handle count or a tag length
  switch (which % 9) {
    case 0: {
      auto v = get_attribute::process_get_attribute_response(std::move(response));
      if (v) check(payload.size() >= get_attribute::kGetAttributeResponseSize + v->size());
      break;
    }
    case 1: {
      auto v = get_attribute::build_template_from(orvelant::util::secure_copy(payload));
      if (v) check(v->size() * kAttributeEntryHeader + kObjectRecordHeader <= payload.size());
      break;
    }
    case 2: {
      auto v = find_objects::process_find_objects_response(std::move(response), knob);
      if (v) check(v->size() <= knob && find_objects::kFindResponseHeadSize + 8 * v->size() <= payload.size());
      break;
    }
    case 3: {
      auto v = object_extraction::process_hsm_response_to_extract_masked_object(std::move(response));
      if (v) check(v->size() <= object_extraction::kMaxMaskedObjectLen && 20 + v->size() <= payload.size());
      break;
    }
    case 4: {
      auto v = export_public_key::process_export_public_key_response(std::move(response));
      if (v) check(16 + v->size() <= payload.size());
      break;
    }
    case 5: {
      auto v = wrap_key::process_wrap_key_response_blob(std::move(response));
      if (v) check(wrap_key::kWrapResponseHeadSize + v->size() <= payload.size());
      break;
    }
    case 6: {
      const size_t tag = knob % 32;
      auto v = aes_gcm_wrap_unwrap::process_aes_gcm_wrap_response_blob(std::move(response), tag);
      if (v) check(tag <= 16 && v->first.size() == 12 && v->second.size() + 52 <= payload.size() + tag);
      break;
    }
    case 7: {
      auto v = persistent_key_mitigation::PersistentKeyMitigation::read_key_handle_from_response(response);
      if (v) check(payload.size() == persistent_key_mitigation::kMitigationPayloadSize);
      break;
    }
    case 8: {
      (void)set_attribute::SetAttribute::process_response(std::move(response));
      break;
    }
  }
  return 0;
}
