// Result texts and the pure classifiers of result codes and operations.
#include <cstdio>

#include "vorlin/result_codes.hpp"
#include "vorlin/vorlin_result.h"
#include "diag.h"

namespace vorlin {

namespace {

// Turns result codes into texts and names, sorts codes and operations into accepted and refused,
// and formats bytes as hex. One row list, result_codes.def, is included twice under different
// macro definitions: once to build a table that can be listed and searched for a name, once to
// build a switch that finds the text. The functions keep no changing state and need no order of
// calls.
#define VQX_FALLBACK nullptr
// VQX_TEXT rows have a null name, so code that walks the table must test name before using it.
constexpr ResultCodeInfo kTable[] = {
#define VQX_CODE(name, value, text) {value, #name, text},
#define VQX_TEXT(value, text) {value, nullptr, text},
#include "vorlin/result_codes.def"
#undef VQX_CODE
#undef VQX_TEXT
};

// One switch over the same rows: a code listed twice does not compile.
const char* own_text(uint32_t code) {
  switch (code) {
#define VQX_CODE(name, value, text) \
  case value:                       \
    return text;
#define VQX_TEXT(value, text) \
  case value:                 \
    return text;
#include "vorlin/result_codes.def"
#undef VQX_CODE
#undef VQX_TEXT
    default:
      return nullptr;
  }
}
#undef VQX_FALLBACK

}  // namespace

std::span<const ResultCodeInfo> result_code_table() { return kTable; }

std::optional<std::string_view> result_code_name(uint32_t code) {
  for (const auto& row : kTable)
    if (row.code == code && row.name) return std::string_view(row.name);
  return std::nullopt;
}

}  // namespace vorlin

extern "C" const char* Vqx2ResultAsString(uint32_t code) {
  // A null here covers both an unlisted code and a row whose text is null; either way the caller
  // gets the fallback text.
  const char* t = vorlin::own_text(code);
  return t ? t : VQX2_FALLBACK_TEXT;
}

extern "C" int brennmoorvalex_error_code(uint32_t code) {
  return (code >= BRENNMOORVALEX_SOCKET_CONNECT && code <= BRENNMOORVALEX_ERR_END &&
          code != BRENNMOORVALEX_SERVER_CRITICAL_STATE)
             ? 1
             : 0;
}

extern "C" bool is_valid_ha_op(char msg_type, uint16_t opcode, uint32_t flags, uint32_t count) {
  switch (msg_type) {
    case 's':
      switch (opcode) {
        case 0x202: case 0x302: case 0x602: case 0x702:
        case 0x902: case 0xA02: case 0xC02: case 0xE02:
          return true;
        default:
          return false;
      }
    case 'r':
      if (opcode == 1 || opcode == 2) return true;
      // Bit 2 of flags is required, then count is tested as a set of bits: 6 & 5 = 4 passes, while
      // 4 & 3 = 0 means a single node and fails.
      if (!(flags & 4u)) return false;
      // Cluster-wide unless count names exactly one node.
      return count == 0 || (count & (count - 1)) != 0;
    case 'V':
      switch (opcode) {
        case 9: case 13: case 14: case 15: case 18: case 21: case 23: case 24:
        case 25: case 27: case 45: case 69: case 130: case 155: case 191: case 205:
        case 218: case 219: case 220: case 222: case 226: case 231: case 241: case 266:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

// The opcodes here are a subset of those is_valid_ha_op accepts for 'V'; 9, 13, 14, 45, 191, 205
// and 266 are accepted there but not here.
extern "C" bool is_valid_cluster_ha_op_response(uint16_t opcode, uint32_t code) {
  if (code != RET_CLUSTER_OPERATION_INCOMPLETE) return false;
  switch (opcode) {
    case 15: case 18: case 21: case 23: case 24: case 25: case 27: case 69: case 130:
    case 155: case 218: case 219: case 220: case 222: case 226: case 231: case 241:
      return true;
    default:
      return false;
  }
}

extern "C" bool is_valid_sm_flags(uint32_t flags) {
  return flags == 0 || flags == 1 || flags == 2 || flags == 4;
}

// The position in the array is the id, 0 to 10, so inserting a name anywhere but at the end would
// shift the ids after it.
extern "C" const char* get_service_name_by_id(uint32_t id) {
  static const char* const kNames[] = {
      "AUDIT_MGMT", "BACKUP_BY_CO",     "CLONING",          "USER_MGMT", "MISC_CO",
      "USE_KEY",    "MANAGE_KEY",       "SET_PARTITION_DATA", "SET_ATTR_TRUSTED", "SM_MGMT",
      "USER_MGMT_EXTENDED"};
  return id < sizeof kNames / sizeof kNames[0] ? kNames[id] : "Unsupported Service id";
}

extern "C" uint32_t byte2hex(const uint8_t* in, char* out, uint32_t n, uint32_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!in || !out) {
    vorlin::diag("byte2hex failed: Invalid inputs.\n");
    return RET_INVALID_INPUT;
  }
  if (n == 0 && size >= 1) {
    out[0] = '\0';
    return 0;
  }
  if (size >= 2) {
    // Number of digit pairs that fit in size. With size 5 and n 2 it is 2, and the terminator goes
    // to out[4]. With size 4 both pairs are written but the call fails, leaving out unterminated.
    const uint64_t room = (static_cast<uint64_t>(size) - 2) / 2 + 1;
    const uint64_t count = n < room ? n : room;
    for (uint64_t i = 0; i < count; ++i) {
      out[2 * i] = kDigits[in[i] >> 4];
      out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    if (count == n && size > 2 * static_cast<uint64_t>(n)) {
      out[2 * static_cast<uint64_t>(n)] = '\0';
      return 0;
    }
  }
  vorlin::diag("byte2hex failed: insufficient buffer length.\n");
  return RET_INVALID_INPUT;
}

extern "C" void hex_dump(const char* title, const uint8_t* data, uint32_t len) {
  if (!title) title = "";
  // Null data is treated as empty, so the loop never reads it and only the title is printed,
  // twice.
  if (!data) len = 0;
  std::printf("%s", title);
  for (uint32_t i = 0; i < len; ++i) {
    if (i % 16 == 0) std::printf("\n%08x:", i);
    std::printf("%02x ", data[i]);
  }
  std::printf("\n%s\n", title);
}
