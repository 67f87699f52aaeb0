#include "orvelant/zeph1/firmware_error.h"
#include "orvelant/zeph1/packet.h"

namespace orvelant::zeph1 {

std::string_view result_text(uint32_t code) {
  if (code == 0) return "HSM Return: SUCCESS";
  if (auto name = result_code_name(code)) return *name;
  return "Error: new error from underlying FW/SW, might need to upgrade to new SW to decode";
}

}  // namespace orvelant::zeph1
