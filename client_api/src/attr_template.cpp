// The bounded record walker, the template encoder, the attribute vocabulary tables and the
// key-attribute list helpers.
#include "attr_template.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "orv/bytes.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_template_util.h"

namespace vorlin::tmpl {

// --- Walker ---------------------------------------------------------------------------------

RecordWalker::Step RecordWalker::next(Record& out) {
  // After End or Overrun has been returned, later calls give End. An overrun is therefore reported
  // a single time, and the caller has to act on it when it arrives.
  if (stopped_) return Step::End;
  // This test comes before the size checks, so a list announcing zero records ends normally
  // whatever bytes follow it.
  if (count_ && seen_ == *count_) {
    stopped_ = true;
    return Step::End;
  }
  const size_t left = range_.size() - pos_;
  if (!count_ && left == 0) {
    stopped_ = true;
    return Step::End;
  }
  // With a count still open, left may be 0 here, so a missing record is an Overrun. Without a
  // count, one to seven stray bytes lead here.
  if (left < kRecordHeader) {
    stopped_ = true;
    return Step::Overrun;
  }
  const uint8_t* p = range_.data() + pos_;
  const uint32_t type = orv::get_be32(p);
  const uint32_t size = orv::get_be32(p + 4);
  // The size is compared with the remaining room instead of being added to the position, so a size
  // near 2^32 cannot wrap. The subtraction cannot go below zero after the header check. With 20
  // bytes left, size 12 fits and size 13 is an Overrun.
  if (size > left - kRecordHeader) {
    stopped_ = true;
    return Step::Overrun;
  }
  out.type = type;
  out.size = size;
  out.value = range_.subspan(pos_ + kRecordHeader, size);
  out.offset = pos_;
  pos_ += kRecordHeader + size;
  ++seen_;
  return Step::Record;
}

// The walk stops at the first match, so a damaged record behind it goes unnoticed. Overrun means
// the range broke before a match was found.
std::expected<Record, Lookup> find_first(std::span<const uint8_t> tmpl, uint32_t type) {
  RecordWalker w(tmpl);
  Record r;
  for (;;) {
    switch (w.next(r)) {
      case RecordWalker::Step::Record:
        if (r.type == type) return r;
        break;
      case RecordWalker::Step::End:
        return std::unexpected(Lookup::NotFound);
      case RecordWalker::Step::Overrun:
        return std::unexpected(Lookup::Overrun);
    }
  }
}

// Only the length of the range is tested here. attr_count and obj_size are handed on as read, and
// the walker later holds attr_count against the actual bytes.
std::optional<ObjectList> read_object_list(std::span<const uint8_t> list) {
  if (list.size() < kObjectHeader) return std::nullopt;
  ObjectList o;
  o.reserved = orv::get_be32(list.data());
  o.attr_count = orv::get_be32(list.data() + 4);
  o.obj_size = orv::get_be32(list.data() + 8);
  o.records = list.subspan(kObjectHeader);
  return o;
}

int32_t read_decimal(std::span<const uint8_t> value) {
  size_t i = 0;
  const size_t n = value.size();
  auto blank = [](uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < n && blank(value[i])) ++i;
  bool negative = false;
  if (i < n && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t v = 0;
  // The negative limit is one larger, 2147483648, so "-2147483648" reads exactly as INT32_MIN
  // while "2147483648" becomes INT32_MAX.
  const int64_t cap = negative ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
  for (; i < n && value[i] >= '0' && value[i] <= '9'; ++i) {
    // v is at most cap before this step, so the product stays near 2.1e10 and cannot overflow
    // int64, however many digits follow.
    v = v * 10 + (value[i] - '0');
    if (v > cap) v = cap;  // saturate, and stay saturated
  }
  return static_cast<int32_t>(negative ? -v : v);
}

// The length test must come first, as it keeps memcmp inside a value shorter than the prefix.
bool has_prefix(std::span<const uint8_t> value, std::string_view prefix) {
  return value.size() >= prefix.size() && std::memcmp(value.data(), prefix.data(), prefix.size()) == 0;
}

std::expected<std::vector<key_attr_entry>, uint32_t> parse_key_attributes(std::span<const uint8_t> list) {
  const auto obj = read_object_list(list);
  if (!obj) return std::unexpected(uint32_t{ERR_ATTRIBUTE_TYPE_INVALID});
  // attr_count comes from the caller's bytes: never reserve more entries than records fit.
  const size_t fit = obj->records.size() / kRecordHeader;
  // With 24 bytes of records at most three headers fit, so an announced count of 4 is refused
  // before any allocation.
  if (obj->attr_count > fit) return std::unexpected(uint32_t{ERR_ATTRIBUTE_TYPE_INVALID});
  std::vector<key_attr_entry> entries;
  entries.reserve(obj->attr_count);
  const auto walked = for_each_record(obj->walker(), [&](const Record& r) {
    // The entry keeps a pointer into the caller's list, not a copy, so the list must outlive the
    // entries.
    entries.push_back({r.type, r.size, r.value.data()});
    return true;
  });
  if (!walked) return std::unexpected(uint32_t{ERR_ATTRIBUTE_TYPE_INVALID});
  return entries;
}

// --- Encoder --------------------------------------------------------------------------------

uint8_t* TemplateWriter::record(uint32_t type, uint32_t size, uint32_t written, bool value_limit) {
  // The first failure is kept and later writes do nothing, so a caller may issue a run of writes
  // and test ok() once at the end.
  if (failure_ != Failure::None) return nullptr;
  // The ends are computed in 64 bits, because a position plus a size near 2^32 would wrap in 32
  // bits and pass the room check.
  const uint64_t end = uint64_t{pos_} + kRecordHeader + size;
  const uint64_t written_end = uint64_t{pos_} + kRecordHeader + written;
  if (end > buf_.size() || written_end > buf_.size()) {
    failure_ = Failure::PastBuffer;
    return nullptr;
  }
  if (value_limit && written_end > kValueLimit) {
    failure_ = Failure::PastValueLimit;
    return nullptr;
  }
  uint8_t* p = buf_.data() + pos_;
  orv::put_be32(p, type);
  orv::put_be32(p + 4, size);
  // The position moves by the declared size, not by the bytes put. An owner count of 10 puts the
  // three characters "10\n", yet the next header starts after two and replaces the line break.
  pos_ = static_cast<uint32_t>(end);
  ++count_;
  return p + kRecordHeader;
}

bool TemplateWriter::text(uint32_t type, const char* value, int len, uint32_t size_field) {
  // This catches a failed snprintf as well as empty text. An earlier failure reason is not
  // overwritten.
  if (len <= 0) {
    if (failure_ == Failure::None) failure_ = Failure::PastValueLimit;
    return false;
  }
  uint8_t* v = record(type, size_field, static_cast<uint32_t>(len), true);
  if (!v) return false;
  std::memcpy(v, value, static_cast<size_t>(len));
  return true;
}

bool TemplateWriter::integer(uint32_t type, uint32_t value) {
  char s[16];
  // The longest text, "-2147483648\n", has 12 characters and fits with its terminator. The
  // terminator is not copied into the record: 4294967295 becomes "-1\n" with size 3.
  const int n = std::snprintf(s, sizeof s, "%d\n", static_cast<int32_t>(value));
  return text(type, s, n, static_cast<uint32_t>(n > 0 ? n : 0));
}

bool TemplateWriter::boolean(uint32_t type, bool value) {
  // Fixed-size values pass false for the value limit, so they may end anywhere up to the end of
  // the buffer.
  uint8_t* v = record(type, 2, 2, false);
  if (!v) return false;
  v[0] = value ? '1' : '0';
  v[1] = 0;
  return true;
}

bool TemplateWriter::bytes(uint32_t type, const void* value, uint32_t len) {
  if (len && !value) {
    if (failure_ == Failure::None) failure_ = Failure::Argument;
    return false;
  }
  uint8_t* v = record(type, len, len, true);
  if (!v) return false;
  // memcpy must not get a null pointer even for zero bytes, and an empty record may come with one.
  if (len) std::memcpy(v, value, len);
  return true;
}

bool TemplateWriter::be32(uint32_t type, uint32_t value) {
  uint8_t* v = record(type, 4, 4, false);
  if (!v) return false;
  orv::put_be32(v, value);
  return true;
}

bool TemplateWriter::access(uint32_t owner_count) {
  char s[16];
  const int n = std::snprintf(s, sizeof s, "%d\n", static_cast<int32_t>(owner_count));
  return text(OBJ_ATTR_ACCESS, s, n, 2);
}

bool TemplateWriter::sessions(const uint32_t* handles, uint8_t count) {
  if (count && !handles) {
    if (failure_ == Failure::None) failure_ = Failure::Argument;
    return false;
  }
  // The size covers seven prefix characters, a zero, the count byte and four bytes per handle, so
  // two handles give 17.
  const uint32_t size = 9 + 4u * count;
  uint8_t* v = record(OBJ_ATTR_VENDOR_DEFINED, size, size, true);
  if (!v) return false;
  std::memcpy(v, "sessns:", 7);
  v[7] = 0;
  v[8] = count;
  for (uint32_t i = 0; i < count; ++i) orv::put_be32(v + 9 + 4 * i, handles[i]);
  return true;
}

bool TemplateWriter::users(const uint16_t* ids, uint8_t count) {
  if (count && !ids) {
    if (failure_ == Failure::None) failure_ = Failure::Argument;
    return false;
  }
  // Six prefix characters and two zeros precede the ids, so three ids give 14. The number of ids
  // is not stored separately and shows only in the size.
  const uint32_t size = 8 + 2u * count;
  uint8_t* v = record(OBJ_ATTR_VENDOR_DEFINED, size, size, true);
  if (!v) return false;
  std::memcpy(v, "users:", 6);
  v[6] = 0;
  v[7] = 0;
  for (uint32_t i = 0; i < count; ++i) orv::put_be16(v + 8 + 2 * i, ids[i]);
  return true;
}

bool TemplateWriter::m_value(uint32_t value) {
  uint8_t* v = record(OBJ_ATTR_VENDOR_DEFINED, 12, 12, false);
  if (!v) return false;
  std::memcpy(v, "m_value:", 8);
  orv::put_be32(v + 8, value);
  return true;
}

bool TemplateWriter::crt_len(uint32_t value) { return integer(OBJ_ATTR_VENDOR_DEFINED, value); }

// --- Vocabulary -----------------------------------------------------------------------------

namespace {

// The row macro pastes its repeat column onto kRepeat_, so a row with any word other than NONE,
// RET or ERR there does not compile.
constexpr Repeat kRepeat_NONE = Repeat::None;
constexpr Repeat kRepeat_RET = Repeat::Ret;
constexpr Repeat kRepeat_ERR = Repeat::Err;

constexpr const char* label_or_null(const char* s) { return s; }

// attributes.def is included twice under different macro definitions. Here tag lines expand to
// nothing, and in kTlvTags the attribute lines do, so both tables come from one list.
constexpr AttrInfo kRows[] = {
#define VORLIN_ATTR(name, number, n, t, dup, label) \
  {number, #name, n != 0, t != 0, kRepeat_##dup, label_or_null(label)},
#define VORLIN_TLV_TAG(number, label)
#include "vorlin/attributes.def"
#undef VORLIN_ATTR
#undef VORLIN_TLV_TAG
};

}  // namespace

std::span<const AttrInfo> attribute_rows() { return kRows; }

const AttrInfo* attribute_row(uint32_t type) {
  for (const auto& r : kRows)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace vorlin::tmpl

namespace {

using namespace vorlin::tmpl;

struct TlvTag {
  uint32_t type;
  const char* label;
};
constexpr TlvTag kTlvTags[] = {
#define VORLIN_ATTR(name, number, n, t, dup, label)
#define VORLIN_TLV_TAG(number, label) {number, label},
#include "vorlin/attributes.def"
#undef VORLIN_ATTR
#undef VORLIN_TLV_TAG
};

// Returns the index of the first match, or -1. A taken entry has lost its type, so a repeated
// lookup moves on to the next duplicate.
ptrdiff_t find_entry(const key_attr_array* array, uint32_t type) {
  if (!array || !array->entries) return -1;
  for (uint32_t i = 0; i < array->count; ++i)
    if (array->entries[i].type == type) return i;
  return -1;
}

}  // namespace

namespace vorlin::tmpl {

std::optional<bool> take_bool(key_attr_array& array, uint32_t type) {
  const ptrdiff_t i = find_entry(&array, type);
  // Only the first entry of the type is considered. If its size is wrong, a later duplicate of the
  // right size is not tried.
  if (i < 0 || array.entries[i].size != 1) return std::nullopt;
  key_attr_entry& e = array.entries[i];
  e.type = VORLIN_KEY_ATTR_TAKEN;
  return read_uint8_from_key_attr_buf(e.value) != 0;
}

// An empty array counts as fully taken.
bool all_taken(const key_attr_array& array) {
  for (uint32_t i = 0; i < array.count; ++i)
    if (array.entries[i].type != VORLIN_KEY_ATTR_TAKEN) return false;
  return true;
}

}  // namespace vorlin::tmpl

extern "C" {

uint32_t attr_name_to_type(const char* name) {
  if (!name) return VORLIN_UNKNOWN_ATTRIBUTE;
  const std::string_view n(name);
  for (const auto& r : attribute_rows())
    if (r.in_names && n == r.name) return r.type;
  return VORLIN_UNKNOWN_ATTRIBUTE;
}

const char* attr_type_to_name(uint32_t type) {
  const AttrInfo* r = attribute_row(type);
  return (r && r->in_types) ? r->name : "INVALID_ATTRIBUTE";
}

// A row without a label falls through to the tag table. The in_names and in_types switches play no
// part here.
const char* tlvConvertTypeToString(uint32_t type) {
  if (const AttrInfo* r = attribute_row(type); r && r->label) return r->label;
  for (const auto& t : kTlvTags)
    if (t.type == type) return t.label;
  return "INVALID_ATTRIBUTE";
}

uint32_t init_keyattr_array(const uint8_t* list, uint32_t list_len, key_attr_array* array) {
  if (!array) return 0;
  // The array is emptied before parsing, so every later error return leaves it with no entries.
  array->count = 0;
  array->entries = nullptr;
  if (!list) return 0;
  auto parsed = parse_key_attributes({list, list_len});
  if (!parsed) return parsed.error();
  if (parsed->empty()) return 0;
  // The entries move from the vector to a calloc block, which outlives this call and belongs to
  // the array. Their value pointers still refer to the caller's list.
  auto* e = static_cast<key_attr_entry*>(std::calloc(parsed->size(), sizeof(key_attr_entry)));
  if (!e) return ERR_MEMORY_ALLOC_FAILURE;
  std::memcpy(e, parsed->data(), parsed->size() * sizeof(key_attr_entry));
  array->entries = e;
  array->count = static_cast<uint32_t>(parsed->size());
  return 0;
}

bool find_key_attribute(key_attr_array* array, uint32_t type, uint32_t* out_size,
                        const uint8_t** out_value) {
  // The outputs are checked before the lookup, so an entry is not marked taken when its value
  // could not be handed back.
  if (!out_size || !out_value) return false;
  const ptrdiff_t i = find_entry(array, type);
  if (i < 0) return false;
  key_attr_entry& e = array->entries[i];
  *out_size = e.size;
  *out_value = e.value;
  e.type = VORLIN_KEY_ATTR_TAKEN;
  return true;
}

void set_key_attribute_uint8(uint32_t type, uint8_t* at, uint32_t* count, uint32_t* pos, uint8_t value) {
  // The room is not checked: the caller must provide ten writable bytes at `at`, eight for the
  // header and two for the value. The address is not advanced, only *pos is.
  if (!at || !count || !pos) return;
  orv::put_be32(at, type);
  orv::put_be32(at + 4, 2);
  at[8] = value ? '1' : '0';
  at[9] = 0;
  *count += 1;
  *pos += 10;
}

bool set_bool_attribute_if_exists(uint32_t type, uint8_t* at, uint32_t* count, uint32_t* pos,
                                  key_attr_array* array) {
  // These checks come before take_bool, so an entry is not consumed without being written. A
  // stored byte of 5 is written as '1' followed by 0.
  if (!array || !at || !count || !pos) return false;
  const auto v = take_bool(*array, type);
  if (!v) return false;
  set_key_attribute_uint8(type, at, count, pos, *v ? 1 : 0);
  return true;
}

uint8_t read_uint8_from_key_attr_buf(const uint8_t* value) { return value ? value[0] : 0; }

// The entry's size is not known here, so a non-null value must have at least four readable bytes.
uint32_t read_uint32_from_key_attr_buf(const uint8_t* value) { return value ? orv::get_be32(value) : 0; }

uint32_t UpdateAttribute(uint8_t* tmpl, uint32_t template_len, uint32_t type, const uint8_t* value,
                         uint32_t value_len) {
  if (!tmpl || !value || template_len < kRecordHeader) return ERR_INVALID_INPUT;
  const auto found = find_first({tmpl, template_len}, type);
  // A missing attribute and a broken record give the same error code.
  if (!found) return ERR_DATA_LEN_RANGE;
  // A shorter value is accepted, but the size field stays as it was: four new bytes in a six-byte
  // record leave its last two unchanged.
  if (found->size < value_len) return ERR_INVALID_MEMCPY_OP;
  // The record lies inside the caller's template, so its value may be written in place.
  std::memmove(tmpl + found->offset + kRecordHeader, value, value_len);
  return 0;
}

}  // extern "C"
