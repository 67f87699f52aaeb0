// Fuzzes the key-attribute list parser and SetTemplate3WithKeyAttributes over arbitrary lists.
// The first input byte picks the operation and class; the rest is the Object-headed list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "attr_template.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_template.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  if (size < 1 || size > 0x10000) return 0;
  const uint8_t pick = data[0];
  std::vector<uint8_t> list(data + 1, data + size);
  const uint32_t len = static_cast<uint32_t>(list.size());
  const uint8_t* p = list.empty() ? nullptr : list.data();

  // Every parsed entry points inside the list.
  key_attr_array a{};
  const uint32_t rc = init_keyattr_array(p, len, &a);
  if (rc == 0) {
    for (uint32_t i = 0; i < a.count; ++i) {
      const key_attr_entry& e = a.entries[i];
      check(e.value >= list.data() && e.value + e.size <= list.data() + list.size());
    }
    std::free(a.entries);
  } else {
    check(rc == ERR_ATTRIBUTE_TYPE_INVALID && a.entries == nullptr);
  }

  static const uint8_t kOps[] = {TEMPLATE_OP_CREATE, TEMPLATE_OP_GENERATE, TEMPLATE_OP_DERIVE, TEMPLATE_OP_UNWRAP,
                                 TEMPLATE_OP_FIND};
  static const uint32_t kClasses[] = {2, 3, 4, 0xFFFFFFFFu};
  const uint8_t label[] = {'k'};
  template_ext_params ext{};
  ext.derive = pick & 1;
  uint32_t out_len = 0;
  uint32_t out_count = 0;
  uint8_t* out = nullptr;
  const uint32_t brc = SetTemplate3WithKeyAttributes(
      0, kOps[pick % 5], kClasses[(pick >> 3) & 3], (pick & 0x20) ? 3u : 0u, 1, nullptr, 0, nullptr, 0, 0, nullptr, 0,
      label, 1, nullptr, 0, 16, 1024, nullptr, 0, 3, 415, 0, nullptr, 0, nullptr, (pick & 0x40) ? &ext : nullptr,
      &out_len, &out_count, p, &len, &out);
  if (brc == 0) {
    // The template it built is a run of records inside the buffer.
    check(out != nullptr && out_len <= VORLIN_TEMPLATE_BUFFER_SIZE);
    const auto walked = vorlin::tmpl::for_each_record(vorlin::tmpl::RecordWalker(out, out_len),
                                                      [](const vorlin::tmpl::Record&) { return true; });
    check(walked.has_value() && *walked == out_count);
    std::free(out);
  } else {
    check(out == nullptr);
  }
  return 0;
}
