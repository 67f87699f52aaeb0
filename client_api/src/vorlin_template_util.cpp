// Curve table, KDF types, block padding, length checks, the sign-or-decrypt opcode class and the
// attribute-list printers.
#include "vorlin/vorlin_template_util.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "attr_template.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_template.h"
#include "diag.h"

namespace {

using namespace vorlin::tmpl;

// One row per curve: the library's curve id, its name, OpenSSL's NID (FRP256v1 has none and
// uses a stand-in) and, where known, the prime length in bytes.
struct Curve {
  // Equals the row's position counted from 1, which lets a name be found by index.
  uint32_t id;
  // Must come from a string literal, because its data() is handed out as a NUL-terminated C
  // string.
  std::string_view name;
  uint32_t nid;
  uint32_t prime_len;  // 0 = not known
};

// Add new curves at the end with the next id. Inserting or reordering rows would change ids that
// callers may hold, and an id that does not match its position stops the build.
constexpr Curve kCurves[] = {
    {1, "NID_X9_62_prime192v1", 409, 0},
    {2, "NID_X9_62_prime256v1", 415, 32},
    {3, "NID_sect163k1", 721, 0},
    {4, "NID_sect163r2", 723, 0},
    {5, "NID_sect233k1", 726, 0},
    {6, "NID_sect233r1", 727, 0},
    {7, "NID_sect283k1", 729, 0},
    {8, "NID_sect283r1", 730, 0},
    {9, "NID_sect409k1", 731, 0},
    {10, "NID_sect409r1", 732, 0},
    {11, "NID_sect571k1", 733, 0},
    {12, "NID_sect571r1", 734, 0},
    {13, "NID_secp224r1", 713, 0},
    {14, "NID_secp384r1", 715, 48},
    {15, "NID_secp521r1", 716, 66},
    {16, "NID_secp256k1", 714, 0},
    {17, "NID_secp192k1", 711, 0},
    {18, "NID_brainpoolP160r1", 921, 0},
    {19, "NID_brainpoolP192r1", 923, 0},
    {20, "NID_brainpoolP224r1", 925, 0},
    {21, "NID_brainpoolP256r1", 927, 0},
    {22, "NID_brainpoolP320r1", 929, 0},
    {23, "NID_brainpoolP384r1", 931, 0},
    {24, "NID_brainpoolP512r1", 933, 0},
    {25, "CUSTOMIZED_NID_FRP256V1", VORLIN_NID_FRP256V1, 0},
    {26, "NID_X25519", 1034, 32},
    {27, "NID_X448", 1035, 0},
    {28, "NID_ED25519", 1087, 0},
    {29, "NID_secp224k1", 712, 0},
};

constexpr bool ids_in_order() {
  for (size_t i = 0; i < std::size(kCurves); ++i)
    if (kCurves[i].id != i + 1) return false;
  return true;
}
static_assert(ids_in_order(), "curve ids are the row numbers");

// Returns the first row with this NID, or null if there is none; the result points into the static
// table.
const Curve* curve_by_nid(uint32_t nid) {
  for (const auto& c : kCurves)
    if (c.nid == nid) return &c;
  return nullptr;
}

constexpr uint32_t kFirstHkdf = 7;
// Indexed by KDF type minus kFirstHkdf, so types 7 to 11 give 20, 28, 32, 48 and 64 bytes. Adding
// an entry also widens the range that is_HKDF_kdf accepts.
constexpr uint32_t kHkdfHashSizes[] = {20, 28, 32, 48, 64};
constexpr uint32_t kMaxPadding = 8;
constexpr uint32_t kMinListDump = 20;
constexpr uint32_t kMinSubTemplate = 12;

// Walks the announced records of an Object-headed list; stops quietly after the last one or at
// an empty record, and reports a record that does not lie inside the list. visit(record) sees
// every record before the stop.
template <class Visit>
void walk_list(std::span<const uint8_t> list, Visit&& visit) {
  const auto obj = read_object_list(list);
  if (!obj) return;
  RecordWalker w = obj->walker();
  Record r;
  for (;;) {
    switch (w.next(r)) {
      case RecordWalker::Step::Record:
        // Stops before the visitor runs, so visitors can rely on a record that is not empty.
        if (r.size == 0) return;
        visit(r);
        break;
      case RecordWalker::Step::End:
        return;
      case RecordWalker::Step::Overrun:
        vorlin::diag("Invalid attribute size");
        return;
    }
  }
}

// Prints the whole value in hex and then the two flags, which sit in the lowest bits of the last
// byte. A value ending in 02 shows Parking 0 and Parkable 1.
void print_ext_attr1(FILE* file, const Record& r) {
  std::fprintf(file, "%s : ", attr_type_to_name(OBJ_EXT_ATTR1));
  std::fprintf(file, "0x");
  for (uint8_t b : r.value) std::fprintf(file, "%02x", b);
  std::fprintf(file, "\n");
  // back() needs at least one byte, which walk_list ensures by stopping at an empty record.
  const uint8_t last = r.value.back();
  std::fprintf(file, "\tParking  [0]       : %u\n", last & 1u);
  std::fprintf(file, "\tParkable [1]       : %u\n", (last >> 1) & 1u);
  std::fprintf(file, "\tReserved [63..2]   : 0\n");
}

}  // namespace

extern "C" {

// Returns the curve's NID, not its table id: "NID_secp384r1" gives 715. The name must match
// exactly, and 0 means no match.
uint32_t curve_name_to_type(const char* name) {
  if (!name) return 0;
  for (const auto& c : kCurves)
    if (c.name == name) return c.nid;
  return 0;
}

// Takes the table id, not the NID, so 14 gives "NID_secp384r1" while 715 gives null. The string is
// static and must not be freed.
const char* get_curve_name_from_type(uint32_t curve_id) {
  if (curve_id < 1 || curve_id > std::size(kCurves)) return nullptr;
  return kCurves[curve_id - 1].name.data();
}

// Ids start at 1, so 0 is free to mean an unknown curve.
uint32_t get_curveid_from_nid(uint32_t nid) {
  const Curve* c = curve_by_nid(nid);
  return c ? c->id : 0;
}

// The prime length is in whole bytes, so 521 bits round up to 66. An unknown curve and a listed
// curve without a length both give 0xFFFFFFFF, which callers must test for before using the result
// as a size.
uint32_t get_prime_length_from_NID(uint32_t nid) {
  const Curve* c = curve_by_nid(nid);
  return (c && c->prime_len) ? c->prime_len : 0xFFFFFFFFu;
}

bool is_HKDF_kdf(uint32_t kdf_type) {
  return kdf_type >= kFirstHkdf && kdf_type < kFirstHkdf + std::size(kHkdfHashSizes);
}

// The range check comes first because it guards the array index; types outside it give 0.
uint32_t get_hash_size_from_kdf_type(uint32_t kdf_type) {
  return is_HKDF_kdf(kdf_type) ? kHkdfHashSizes[kdf_type - kFirstHkdf] : 0;
}

// Types 1 to 6 need no salt. Every other number, including 0 and unknown ones, is reported as
// needing it.
bool is_wrap_kdf_require_salt(uint32_t kdf_type) { return !(kdf_type >= 1 && kdf_type <= 6); }

// The last byte states the padding length, and that many final bytes must all repeat it. With 16
// bytes ending in 3, bytes 13 to 15 must be 3 and *len becomes 13. The data is not altered, and
// *len keeps its value on failure.
uint32_t verify_and_remove_aes_padding(const uint8_t* data, uint32_t* len) {
  if (!data || !len || *len == 0) return RET_INVALID_INPUT;
  const uint32_t p = data[*len - 1];
  // The comparison with *len must come before the loop, whose start *len - p would otherwise wrap
  // below zero.
  if (p < 1 || p > kMaxPadding || p > *len) return RET_INVALID_INPUT;
  for (uint32_t i = *len - p; i < *len; ++i)
    if (data[i] != p) return RET_INVALID_INPUT;
  *len -= p;
  return 0;
}

void add_padding(uint8_t* buffer, uint32_t count) {
  if (!buffer) return;
  // The count is cut to one byte because it is both the fill value and the length: 5 writes five
  // bytes of 5, and 256 writes nothing. The buffer needs room for that many bytes.
  const uint8_t n = static_cast<uint8_t>(count);
  std::memset(buffer, n, n);
}

int is_valid_hashlen(uint32_t length) {
  // Only the low 16 bits hold the length, so 0x10020 is read as 32 and accepted. A length of 0 is
  // valid too.
  switch (length & 0xFFFFu) {
    case 0: case 16: case 20: case 28: case 32: case 48: case 64:
      return 1;
    default:
      return 0;
  }
}

bool is_valid_counter_width(uint32_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// Splits the opcode into a major part in bits 0 to 6 and a minor part in bits 8 to 14, then
// decides by major. Bits 7 and 15 belong to neither part.
bool is_sign_decrypt_opcode(uint32_t opcode, uint32_t flag, uint32_t parameter) {
  const uint32_t major = opcode & 0x7F;
  const uint32_t minor = (opcode >> 8) & 0x7F;
  const uint32_t p = parameter & 0xFFFF;
  const uint32_t c = parameter & 3;
  // True only for minor 0 or 8 with bit 15 of the parameter set; it decides those two minors in
  // the branches below.
  const bool h = (minor == 0 || minor == 8) && (parameter & 0x8000);
  switch (major) {
    case 2:
    case 4:
      // The two masks leave bit 11 free, so this accepts minor 0 and 8 when the low half of the
      // parameter is 0.
      if ((opcode & 0x0700) == 0 && (opcode & 0x7000) == 0 && p == 0) return true;
      if (minor == 5 || minor == 6 || minor == 7 || minor > 8) return false;
      // The low two parameter bits choose the accepted minors. For opcode 0x0002, parameter 0x8000
      // gives c = 0 and h true, so the answer is true; parameter 0x8001 gives c = 1 and the answer
      // is false.
      if (c == 0 || c == 3) return minor == 3 || minor == 4 || h;
      return minor == 1 || minor == 2 || !h;
    case 7:
      return p == 7 || (flag & 1) == 0;
    case 14:
      return (minor & 0xF) == 7 || (minor & 0xF) == 9;
    case 24:
      // Bit 7 is masked out of major, so it has to be tested on the opcode itself: 0x0118 passes
      // and 0x0198 does not.
      return (opcode & 0x100) && !(opcode & 0x80);
    case 30:
      // Looks at opcode bits 12 to 14, so 0x601E passes.
      return ((minor >> 4) & 7) == 6;
    default:
      return false;
  }
}

void dumpTemplate(const uint8_t* list, uint32_t size) {
  if (!list || size < kMinListDump) return;
  const auto obj = read_object_list({list, size});
  if (!obj || obj->attr_count == 0) return;
  walk_list({list, size}, [](const Record&) {});
}

// The attribute name selects how the buffer is read: as a full list for OBJ_ATTR_ALL, or as a
// single nested template. Other names print nothing and return 0, as does a list whose header
// cannot be read.
uint32_t dumpAttribute_utils(FILE* file, const uint8_t* buffer, uint32_t size, const char* attribute_name) {
  if (!buffer || !attribute_name) {
    vorlin::diag("Invalid buffers\n ");
    return ERR_INVALID_ARGUMENTS;
  }
  const uint32_t type = attr_name_to_type(attribute_name);
  const std::span<const uint8_t> bytes(buffer, size);
  if (type == OBJ_ATTR_ALL) {
    const auto obj = read_object_list(bytes);
    if (!obj) return 0;
    std::printf("\nAttribute size: %d, count: %d\n", static_cast<int>(size), static_cast<int>(obj->attr_count));
    // The size and count line has already been printed when a short or empty list, or a count that
    // would be negative as a signed number, ends the dump.
    if (size < kMinListDump || obj->attr_count == 0 || obj->attr_count >= 0x80000000u) return 0;
    walk_list(bytes, [file](const Record& r) {
      if (r.type == OBJ_EXT_ATTR1 && file) {
        print_ext_attr1(file, r);
      } else if ((r.type == OBJ_ATTR_WRAP_TEMPLATE || r.type == OBJ_ATTR_UNWRAP_TEMPLATE) &&
                 r.size >= kMinSubTemplate) {
        dumpTemplate(r.value.data(), r.size);
      }
    });
  } else if (type == OBJ_ATTR_WRAP_TEMPLATE || type == OBJ_ATTR_UNWRAP_TEMPLATE) {
    if (size >= kMinSubTemplate) dumpTemplate(buffer, size);
  }
  return 0;
}

}  // extern "C"
