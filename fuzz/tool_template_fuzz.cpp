// Templates read back from an HSM or a user's file and hexadecimal attribute text reach the tool
// build's helpers: every read must stay inside the bytes given. Input: byte 0 selects the helper,
// byte 1 the count or key type, the rest is the template or text (copied to a buffer of exactly
// its size).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vorlin/vorlin_tools.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const uint8_t sel = data[0];
  const uint8_t arg = data[1];
  std::vector<uint8_t> buf(data + 2, data + size);
  const uint32_t len = static_cast<uint32_t>(buf.size());
  const uint8_t* p = buf.empty() ? nullptr : buf.data();
  switch (sel % 6) {
    case 0: {
      std::vector<uint8_t> out(len / 2 + 1);
      const int n = hex2bin(reinterpret_cast<const char*>(p), len, out.data());
      if (n > static_cast<int>(out.size())) std::abort();
      break;
    }
    case 1: {
      uint8_t mask[VORLIN_DUP_MASK_SIZE] = {};
      (void)template_validate_duplicate_attribute(p, len, mask);
      (void)template_validate_duplicate_attribute(p, len, mask);
      break;
    }
    case 2:
      (void)validate_public_key_attribute(p, len, arg % 4, 1u << (arg % 7));
      (void)validate_private_key_attribute(p, len, arg % 4, 1u << (arg % 7));
      break;
    case 3: {
      uint8_t cls = 0, type = 0;
      (void)get_key_class_n_type(p, len, arg, &cls, &type);
      break;
    }
    case 4: {
      uint8_t cls = 0;
      static constexpr uint32_t kTypes[] = {0, 1, 3, 16, 18, 19, 21, 31};
      (void)validateUnWrapKeyWithSizeInputs(1, kTypes[arg % 8], 16 * (arg % 3), arg & 8 ? 2048 : 0, p, len, &cls,
                                            4240 + arg % 3, 40);
      break;
    }
    default:
      (void)validate_sym_key_size_blob_size_no_template(arg, 4240 + sel % 4, len);
      break;
  }
  return 0;
}
