// Java strings reach orvelant_jce as UTF-16 code units from any caller, and the library's texts
// leave as UTF-16: both conversions take any input, and what converts without loss converts back
// to the same units (U+0000 aside, which the library does not take in).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "orvelant/jni/marshal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant::jni;  // NOLINT(google-build-using-namespace)
  // The bytes as UTF-8 text going out.
  const std::u16string units = utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto back = utf16_to_utf8({reinterpret_cast<const jchar*>(units.data()), units.size()}, true);
  if (!back) std::abort();
  // U+0000 is the one character that does not come back (it reads as U+FFFD).
  if (units.find(u'\0') == std::u16string::npos && utf8_to_utf16(*back) != units) std::abort();
  // The bytes as UTF-16 code units coming in.
  std::vector<jchar> in(size / 2);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<jchar>(data[2 * i] | (data[2 * i + 1] << 8));
  const auto strict = utf16_to_utf8(in, false);
  const auto lossy = utf16_to_utf8(in, true);
  if (!lossy) std::abort();
  if (strict) {
    const std::u16string again = utf8_to_utf16(*strict);
    if (again != std::u16string(in.begin(), in.end()) || *strict != *lossy) std::abort();
  }
  return 0;
}
