/*
 * Turns a numeric result code into the vorlin library's text.
 */
#include "orvelant/zeph1/packet.h"
#include "vorlin/vorlin_result.h"

namespace orvelant::zeph1 {

std::string_view result_text(uint32_t code) { return Vqx2ResultAsString(code); }

}  // namespace orvelant::zeph1
