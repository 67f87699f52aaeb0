// The attribute-template encoding in C++: the one bounded record walker and the one template
// encoder of the client library. Everything that reads or writes template records goes through
// these (builders, validation, attribute updates and lookups, dumps, key-attribute lists, the
// attribute-file readers).
//
// Record layout: type u32 big-endian, size u32 big-endian, then `size` value bytes; records
// follow one another with no padding. An Object-headed list puts the 12-byte Object header
// (reserved, attr_count big-endian, obj_size) in front of its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlin/vorlin_template.h"

namespace vorlin::tmpl {

inline constexpr uint32_t kRecordHeader = VORLIN_RECORD_HEADER_SIZE;
inline constexpr uint32_t kObjectHeader = VORLIN_OBJECT_HEADER_SIZE;
inline constexpr uint32_t kBufferSize = VORLIN_TEMPLATE_BUFFER_SIZE;
// Values written as text, and byte strings, must end at or before this byte (the buffer less one
// record header).
inline constexpr uint32_t kValueLimit = kBufferSize - kRecordHeader;

// Object classes.
inline constexpr uint32_t kClassPublic = 2;
inline constexpr uint32_t kClassPrivate = 3;
inline constexpr uint32_t kClassSecret = 4;
inline constexpr uint32_t kNotGiven = 0xFFFFFFFFu;

// One record as found by the walker. `value` holds exactly `size` bytes and lies inside the
// walked range; `offset` is where the record's header starts, relative to that range.
struct Record {
  uint32_t type = 0;
  uint32_t size = 0;
  std::span<const uint8_t> value;
  size_t offset = 0;
};

// Walks the records of a byte range. Each step yields the next record only when its 8-byte
// header and its whole value lie inside the range; a record that does not is reported as
// Overrun and the walk goes no further.
//
// Without a count the walk ends when the range is used up exactly. With a count (an
// Object-headed list's attr_count) it ends after that many records, whatever bytes follow; a
// range that ends before the count is reached is an Overrun as well.
class RecordWalker {
 public:
  enum class Step { Record, End, Overrun };

  explicit RecordWalker(std::span<const uint8_t> range, std::optional<uint32_t> count = std::nullopt)
      : range_(range), count_(count) {}
  RecordWalker(const void* p, size_t n, std::optional<uint32_t> count = std::nullopt)
      : RecordWalker(std::span<const uint8_t>(static_cast<const uint8_t*>(p), p ? n : 0), count) {}

  Step next(Record& out);
  // Bytes consumed so far and records yielded so far.
  size_t position() const { return pos_; }
  uint32_t records() const { return seen_; }

 private:
  std::span<const uint8_t> range_;
  std::optional<uint32_t> count_;
  size_t pos_ = 0;
  uint32_t seen_ = 0;
  bool stopped_ = false;
};

enum class WalkError { Overrun };

// Calls visit(const Record&) for each record in order; visit returns true to go on, false to stop
// early. Returns the number of records visited, or Overrun when a record does not lie inside the
// range (records before it were visited).
template <class Visit>
std::expected<uint32_t, WalkError> for_each_record(RecordWalker walker, Visit&& visit) {
  Record r;
  for (;;) {
    switch (walker.next(r)) {
      case RecordWalker::Step::Record:
        if (!visit(r)) return walker.records();
        break;
      case RecordWalker::Step::End:
        return walker.records();
      case RecordWalker::Step::Overrun:
        return std::unexpected(WalkError::Overrun);
    }
  }
}

enum class Lookup { NotFound, Overrun };

// The first record of `type` in a template (a bare run of records).
std::expected<Record, Lookup> find_first(std::span<const uint8_t> tmpl, uint32_t type);

// An Object-headed list split into its header fields and the bytes after the header.
struct ObjectList {
  uint32_t reserved = 0;
  uint32_t attr_count = 0;
  uint32_t obj_size = 0;
  std::span<const uint8_t> records;  // everything after the 12-byte header
  RecordWalker walker() const { return RecordWalker(records, attr_count); }
};
// Reads the 12-byte header; nullopt when the range is shorter than that.
std::optional<ObjectList> read_object_list(std::span<const uint8_t> list);

// A value read as a decimal number: optional leading white space and sign, then digits; anything
// after the digits is ignored; no digits gives 0. Only the value's own bytes are read. Values
// beyond the int32 range saturate at its ends.
int32_t read_decimal(std::span<const uint8_t> value);

// Whether a vendor record's value starts with `prefix` (within the value's bytes).
bool has_prefix(std::span<const uint8_t> value, std::string_view prefix);

// The key-attribute list of an Object-headed block: attr_count records, each inside the block
// (bytes after the last announced record are not read). Fails with ERR_ATTRIBUTE_TYPE_INVALID
// when the block is shorter than its header or its records.
std::expected<std::vector<key_attr_entry>, uint32_t> parse_key_attributes(std::span<const uint8_t> list);

// Takes the first entry of `type` when its value is one byte: its value as a boolean (nonzero is
// true). An entry of another size is left in place (and so counts as not taken).
std::optional<bool> take_bool(key_attr_array& array, uint32_t type);
// Whether every entry has been taken.
bool all_taken(const key_attr_array& array);

// Writes records into a zero-filled template buffer (normally kBufferSize bytes). Every write
// checks the room first and writes nothing when the record does not fit; the writer then fails
// for good and `failure()` says why. Records are counted as they are written.
//
// Room rules: a record may not end beyond the buffer; a value written as text (integers, the
// owner count) or copied as a byte string may not end beyond kValueLimit.
class TemplateWriter {
 public:
  enum class Failure {
    None,
    PastBuffer,      // the record would end beyond the buffer
    PastValueLimit,  // the value would end beyond kValueLimit
    Argument,        // a pointer with a nonzero count was absent
  };

  explicit TemplateWriter(std::span<uint8_t> buffer) : buf_(buffer) {}

  // "%d\n" of the value taken as a signed 32-bit number.
  bool integer(uint32_t type, uint32_t value);
  // '1' 0 or '0' 0.
  bool boolean(uint32_t type, bool value);
  // The bytes as given (len 0 writes an empty record).
  bool bytes(uint32_t type, const void* value, uint32_t len);
  // The value as 4 bytes big-endian.
  bool be32(uint32_t type, uint32_t value);
  // OBJ_ATTR_ACCESS: the owner count as "%d\n" with the size field fixed at 2; the record takes
  // 10 bytes, so the next record overwrites any further characters.
  bool access(uint32_t owner_count);
  // Vendor records: "sessns:" 0 count handles(u32 BE)...; "users:" 0 0 ids(u16 BE)...;
  // "m_value:" M(u32 BE); the CRT length as integer text (no prefix).
  bool sessions(const uint32_t* handles, uint8_t count);
  bool users(const uint16_t* ids, uint8_t count);
  bool m_value(uint32_t value);
  bool crt_len(uint32_t value);

  bool ok() const { return failure_ == Failure::None; }
  Failure failure() const { return failure_; }
  uint32_t length() const { return pos_; }
  uint32_t count() const { return count_; }

 private:
  // Reserves a record of `size` value bytes, of which `written` are put (written >= size for the
  // owner count); writes the header and returns the value's address, or null after failing.
  uint8_t* record(uint32_t type, uint32_t size, uint32_t written, bool value_limit);
  bool text(uint32_t type, const char* fmt_value, int len, uint32_t size_field);

  std::span<uint8_t> buf_;
  uint32_t pos_ = 0;
  uint32_t count_ = 0;
  Failure failure_ = Failure::None;
};

// Copies the extended inputs into a description (sub-templates, derive, EKCV, mechanism,
// secure-machine-only, sign and verify bits); no_ext becomes 0, or 1 without extended inputs.
void apply_extended_inputs(template_params& p, const template_ext_params* ext);

// Row data of the attribute vocabulary (attributes.def).
enum class Repeat : uint8_t { None, Ret, Err };
struct AttrInfo {
  uint32_t type;
  const char* name;
  bool in_names;
  bool in_types;
  Repeat repeat;
  const char* label;  // display label, or null
};
std::span<const AttrInfo> attribute_rows();
// The row of a number, or null.
const AttrInfo* attribute_row(uint32_t type);

}  // namespace vorlin::tmpl
