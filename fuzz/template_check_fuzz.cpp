// Fuzzes what the client library reads from a template whose bytes come from a caller or a peer:
// the template checks, the sub-template and pre-generation checks, the user-attribute check, the
// list printers and UpdateAttribute. The first input byte picks an operation, class and key type.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "attr_template.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_template_check.h"
#include "vorlin/vorlin_template_util.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The checks print diagnostics for every odd record; keep the fuzzer's output readable.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  if (size < 1 || size > 0x10000) return 0;
  const uint8_t pick = data[0];
  // The template proper, in a block of its own size so that any read past it is caught.
  std::vector<uint8_t> t(data + 1, data + size);
  const uint32_t len = static_cast<uint32_t>(t.size());
  const uint8_t* p = t.empty() ? nullptr : t.data();
  static const uint8_t kOps[] = {TEMPLATE_OP_CREATE, TEMPLATE_OP_GENERATE, TEMPLATE_OP_SET_ATTRIBUTE,
                                 TEMPLATE_OP_DERIVE, TEMPLATE_OP_UNWRAP,   TEMPLATE_OP_FIND};
  static const uint32_t kClasses[] = {2, 3, 4, 9};
  static const uint32_t kTypes[] = {0, 1, 3, 0x1F};

  // The whole-template check: a template it accepts is a run of records that fills it exactly.
  uint32_t count = 0;
  const uint32_t rc = validateTemplateFromUser2(len, p ? p : data, &count, kOps[pick % 6]);
  if (rc == 0 && len) {
    const auto walked = vorlin::tmpl::for_each_record(vorlin::tmpl::RecordWalker(t.data(), t.size()),
                                                      [](const vorlin::tmpl::Record&) { return true; });
    check(walked.has_value() && *walked == count && count <= len / 8);
  }
  (void)template_validate_attribute(p, len, kClasses[(pick >> 3) & 3], kTypes[(pick >> 5) & 3], kOps[pick % 6]);
  (void)validate_common_attribute(p, len, kOps[pick % 6]);
  (void)validate_wrap_unwrap_template(OBJ_ATTR_WRAP_TEMPLATE, p, len);
  (void)validate_config_pregen_cache_template(p, len, &count);
  if (p) (void)validate_user_attr_template(p, len, &count);
  dumpTemplate(p, len);
  if (p) {
    (void)dumpAttribute_utils(nullptr, p, len, "OBJ_ATTR_ALL");
    (void)dumpAttribute_utils(nullptr, p, len, "OBJ_ATTR_WRAP_TEMPLATE");
  }

  // UpdateAttribute: the type and value come from the input's first record when it has one; only
  // bytes inside the template may change.
  if (len >= 8) {
    const uint32_t type = (pick & 1) ? (uint32_t{t[0]} << 24 | uint32_t{t[1]} << 16 | uint32_t{t[2]} << 8 | t[3])
                                     : uint32_t{OBJ_ATTR_LABEL};
    const uint8_t value[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
    std::vector<uint8_t> copy = t;
    const uint32_t vlen = (pick >> 1) % 7;
    const uint32_t urc = UpdateAttribute(copy.data(), len, type, value, vlen);
    if (urc != 0) {
      check(copy == t);
    } else {
      // The first record of that type now starts with the value.
      const auto found = vorlin::tmpl::find_first({copy.data(), copy.size()}, type);
      check(found.has_value() && found->size >= vlen && std::memcmp(found->value.data(), value, vlen) == 0);
    }
  }
  return 0;
}
