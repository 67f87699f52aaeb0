// Template checks: duplicates, class and operation rules, sub-templates, M values and the
// pre-generation cache template.
#include "vorlin/vorlin_template_check.h"

#include <bitset>
#include <cstdio>
#include <optional>

#include "attr_template.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_template_util.h"
#include "diag.h"

namespace {

using namespace vorlin::tmpl;

// Checks attribute templates record by record and returns 0 or the code of the first rule broken.
// A user template is walked twice: the first pass looks for repeats and bad framing and picks up
// the class and key type, and the second passes the records to check_record, which needs both.
// check_record sends nested wrap and unwrap templates to check_sub_template and picks the rules
// for other records by class, often falling back on common_rule. The exported single-record checks
// reach the same helpers through one_record, so changing a helper changes both routes.
constexpr uint8_t kMaxUseKeyMValue = 8;
constexpr int32_t kMaxSubTemplateValueLen = 800;

// Tracks the attributes a user template may hold once. Slots: one per vocabulary row, plus the
// vendor records "users:" and "sessns:" and any other vendor value; "m_value:" and "m_value2:"
// share the slots of OBJ_ATTR_M_VALUE and OBJ_ATTR_USE_KEY_MVALUE.
class DuplicateTracker {
 public:
  // 0, or the code of a repeat (after its messages).
  uint32_t add(const Record& r) {
    size_t slot = 0;
    // Vendor values keep this default, so their repeats end in RET_INVALID_INPUT, even in the two
    // slots shared with table rows.
    Repeat repeat = Repeat::Ret;
    if (r.type == OBJ_ATTR_VENDOR_DEFINED) {
      // The colon belongs to each prefix, so "m_value2:" does not match "m_value:" and reaches its
      // own branch.
      if (has_prefix(r.value, "users:")) slot = kUsers;
      else if (has_prefix(r.value, "sessns:")) slot = kSessions;
      else if (has_prefix(r.value, "m_value:")) slot = row_slot(OBJ_ATTR_M_VALUE);
      else if (has_prefix(r.value, "m_value2:")) slot = row_slot(OBJ_ATTR_USE_KEY_MVALUE);
      else slot = kOtherVendor;
    } else {
      const AttrInfo* row = attribute_row(r.type);
      // A type with no row, or with a row marked None, is reported but let through. It takes no
      // slot and so never counts as a repeat.
      if (!row || row->repeat == Repeat::None) {
        vorlin::diag("\n\tPlease add %s in this list\n", attr_type_to_name(r.type));
        return 0;
      }
      // The rows lie in one contiguous table, so the distance from its start is the row's index
      // and serves as the slot.
      slot = static_cast<size_t>(row - attribute_rows().data());
      repeat = row->repeat;
    }
    if (!seen_.test(slot)) {
      seen_.set(slot);
      return 0;
    }
    if (r.type == OBJ_ATTR_VENDOR_DEFINED) {
      // The value's text part: up to its first NUL, within the value.
      size_t n = 0;
      while (n < r.value.size() && r.value[n] != 0) ++n;
      // The length is passed to the format because the value is a counted range that need not end
      // in a NUL.
      vorlin::diag("\n\t%s has duplicate %.*s\n", attr_type_to_name(r.type), static_cast<int>(n),
                  reinterpret_cast<const char*>(r.value.data()));
    }
    vorlin::diag("\n\t%s repeated in the template\n", attr_type_to_name(r.type));
    return repeat == Repeat::Err ? uint32_t{ERR_INVALID_INPUT} : uint32_t{RET_INVALID_INPUT};
  }

 private:
  // The type must have a row in the table, since the result of the lookup is not tested here.
  static size_t row_slot(uint32_t type) {
    return static_cast<size_t>(attribute_row(type) - attribute_rows().data());
  }
  // Counts the attribute rows at compile time: each VORLIN_ATTR becomes +1 and each VORLIN_TLV_TAG
  // becomes nothing, so three attributes and two tags would give 3. A new attribute row widens the
  // bitset without an edit here.
  static constexpr size_t kRowSlots = 0
#define VORLIN_ATTR(name, number, n, t, dup, label) +1
#define VORLIN_TLV_TAG(number, label)
#include "vorlin/attributes.def"
#undef VORLIN_ATTR
#undef VORLIN_TLV_TAG
      ;
  // The vendor slots start right after the row slots. With 40 rows they would be 40, 41 and 42,
  // the last three bits of seen_.
  static constexpr size_t kUsers = kRowSlots;
  static constexpr size_t kSessions = kRowSlots + 1;
  static constexpr size_t kOtherVendor = kRowSlots + 2;
  // Nothing clears these bits, so each template needs a tracker of its own.
  std::bitset<kRowSlots + 3> seen_;
};

// The 64-bit parameter holds both the signed values read from records and the unsigned key types
// given by callers without changing either.
bool is_secret_type(int64_t kt) { return kt == 0x10 || kt == 0x12 || kt == 0x13 || kt == 0x15 || kt == 0x1F; }
bool is_asymmetric_type(int64_t kt) { return kt == 0 || kt == 1 || kt == 3; }

// A wrap or unwrap sub-template.
uint32_t check_sub_template(std::span<const uint8_t> value) {
  if (value.empty()) return 0;
  // A value that is present must carry a readable list header, while an empty value or a list that
  // announces no records passes.
  const auto list = read_object_list(value);
  if (!list) return ERR_INVALID_INPUT;
  if (list->attr_count == 0) return 0;
  std::optional<int32_t> cls;
  std::optional<int32_t> kt;
  std::optional<int32_t> value_len;
  bool modulus_bits = false;
  bool never_extractable = false;
  const auto walked = for_each_record(list->walker(), [&](const Record& r) {
    switch (r.type) {
      case OBJ_ATTR_CLASS: cls = read_decimal(r.value); break;
      case OBJ_ATTR_KEY_TYPE: kt = read_decimal(r.value); break;
      case OBJ_ATTR_MODULUS_BITS: modulus_bits = true; break;
      case OBJ_ATTR_VALUE_LEN: value_len = read_decimal(r.value); break;
      // Returning false ends the walk, as one such record settles the outcome.
      case OBJ_ATTR_NEVER_EXTRACTABLE: never_extractable = true; return false;
      default: break;
    }
    return true;
  });
  // Tested before the walk result, so that the early stop is reported as RET_INVALID_INPUT and not
  // mistaken for bad framing.
  if (never_extractable) return RET_INVALID_INPUT;
  if (!walked) return ERR_INVALID_INPUT;
  if (cls) {
    if (*cls != 3 && *cls != 4) return RET_INVALID_INPUT;
    // Class 4 excludes a modulus size and bounds the value length to 1..800, so 800 passes and 801
    // is refused. A missing length is accepted.
    if (*cls == 4) {
      if (modulus_bits) return RET_INVALID_INPUT;
      if (value_len && (*value_len < 1 || *value_len > kMaxSubTemplateValueLen)) return RET_INVALID_INPUT;
    }
  }
  // Without a key type there is nothing to match against the class, so the checks above decide
  // alone.
  if (!kt) return 0;
  // Class and key type must agree when both are given: these types go with class 4 and the
  // asymmetric ones below with class 3. Type 0x1F with class 3 is refused, while 0x1F with no
  // class passes unless a modulus size is present.
  if (is_secret_type(*kt)) return ((cls && *cls != 4) || modulus_bits) ? uint32_t{RET_INVALID_INPUT} : 0u;
  if (is_asymmetric_type(*kt)) return (cls && *cls != 3) ? uint32_t{RET_INVALID_INPUT} : 0u;
  return RET_INVALID_INPUT;
}

// Holds the rules that do not depend on class: PRIVATE may not be 0 in any operation, and LOCAL
// may not be 0 when generating. Other attributes pass.
uint32_t common_rule(const Record& r, uint8_t op) {
  const int32_t v = read_decimal(r.value);
  if (r.type == OBJ_ATTR_PRIVATE && v == 0) return ERR_INVALID_INPUT;
  if (r.type == OBJ_ATTR_LOCAL && v == 0 && op == TEMPLATE_OP_GENERATE) return ERR_INVALID_INPUT;
  return 0;
}

enum class KeyKind { Public, Private };

// Reports the refusal and returns its code, so that a rule can refuse in one expression. The value
// is printed unsigned, so -1 appears as 4294967295.
uint32_t refuse(KeyKind kind, const Record& r, int32_t v, uint32_t kt) {
  const char* name = attr_type_to_name(r.type);
  const unsigned value = static_cast<unsigned>(v);
  if (kind == KeyKind::Public)
    vorlin::diag("\n\tHSM doesn't support %s value %u for Public key type 0x%x\n", name, value, kt);
  else
    vorlin::diag("\n\tHSM doesn't support %s value %u for Private key type 0x%x \n", name, value, kt);
  return ERR_INVALID_INPUT;
}

uint32_t check_record(const Record& r, uint32_t cls, uint32_t kt, uint8_t op) {
  // Nested templates are handled before the class switch because their bytes are a list, not a
  // decimal value.
  if (r.type == OBJ_ATTR_WRAP_TEMPLATE || r.type == OBJ_ATTR_UNWRAP_TEMPLATE) return check_sub_template(r.value);
  const int32_t v = read_decimal(r.value);
  const bool set = op == TEMPLATE_OP_SET_ATTRIBUTE;
  switch (cls) {
    case kClassPrivate:
    case kClassSecret:
      switch (r.type) {
        case OBJ_ATTR_SENSITIVE:
          if (v != 1) return ERR_INVALID_INPUT;
          return common_rule(r, op);
        case OBJ_ATTR_EXTRACTABLE:
          // Returns directly, so either 0 or 1 is accepted here whatever the operation.
          return is_valid_bool_attr_value(r.type, v, op);
        case OBJ_ATTR_ENCRYPT:
        case OBJ_ATTR_WRAP:
        case OBJ_ATTR_VERIFY:
          if (cls == kClassSecret) return common_rule(r, op);
          // For a private key only switching these on through set-attribute is refused. ENCRYPT =
          // 1 fails when set but passes when generating, and setting it to 0 passes too.
          return (set && v == 1) ? refuse(KeyKind::Private, r, v, kt) : 0u;
        default:
          return common_rule(r, op);
      }
    case kClassPublic:
      switch (r.type) {
        case OBJ_ATTR_PUBLIC_EXPONENT:
          // The exponent must be positive for RSA; for other key types the record is ignored.
          return (kt == KEY_TYPE_RSA && v <= 0) ? refuse(KeyKind::Public, r, v, kt) : 0u;
        case OBJ_ATTR_EXTRACTABLE:
          return v == 0 ? refuse(KeyKind::Public, r, v, kt) : 0u;
        case OBJ_ATTR_DECRYPT:
        case OBJ_ATTR_UNWRAP:
        case OBJ_ATTR_SIGN:
          // Mirrors the private-key rule for the opposite uses: a public key may not have these
          // switched on afterwards.
          return (set && v == 1) ? refuse(KeyKind::Public, r, v, kt) : 0u;
        default:
          return common_rule(r, op);
      }
    default:
      return ERR_INVALID_INPUT;
  }
}

// Reads the one record of a record_len-byte range that must hold it.
std::optional<Record> one_record(const uint8_t* record, uint32_t record_len) {
  if (!record) return std::nullopt;
  // The walker is told to expect one record, so a range too short to hold it yields nullopt
  // instead of a read past its end.
  RecordWalker w(record, record_len, 1);
  Record r;
  if (w.next(r) != RecordWalker::Step::Record) return std::nullopt;
  return r;
}

}  // namespace

extern "C" {

// Fills out_count once the framing and repeat checks pass, so a caller may see a count even when a
// later rule fails. For a find operation those first checks are all that is done, as a search may
// name any mix of attributes.
uint32_t validate_template_from_user_ext(uint32_t template_len, const uint8_t* tmpl, uint32_t* out_count,
                                         uint8_t operation) {
  if (!tmpl || !out_count) return ERR_INVALID_INPUT;
  const bool find = operation == TEMPLATE_OP_FIND;
  if (template_len == 0) {
    *out_count = 0;
    // An empty template is a valid search but cannot describe a key.
    return find ? 0u : uint32_t{ERR_INVALID_INPUT};
  }
  const std::span<const uint8_t> bytes(tmpl, template_len);
  DuplicateTracker dups;
  uint32_t repeat = 0;
  int32_t cls = 0;
  // A template without a key type goes on with 0, which is also one of the accepted key type
  // codes.
  int32_t kt = 0;
  std::optional<int32_t> wrap;
  std::optional<int32_t> unwrap;
  bool wrap_template = false;
  bool unwrap_template = false;
  const auto walked = for_each_record(RecordWalker(bytes), [&](const Record& r) {
    if ((repeat = dups.add(r)) != 0) return false;
    switch (r.type) {
      case OBJ_ATTR_CLASS: cls = read_decimal(r.value); break;
      case OBJ_ATTR_KEY_TYPE: kt = read_decimal(r.value); break;
      case OBJ_ATTR_WRAP: wrap = read_decimal(r.value); break;
      case OBJ_ATTR_UNWRAP: unwrap = read_decimal(r.value); break;
      case OBJ_ATTR_WRAP_TEMPLATE: wrap_template = true; break;
      case OBJ_ATTR_UNWRAP_TEMPLATE: unwrap_template = true; break;
      default: break;
    }
    return true;
  });
  // A repeat stops the walk early, so its code has to be returned before the walk result is looked
  // at.
  if (repeat) return repeat;
  if (!walked) return ERR_INVALID_INPUT;
  *out_count = *walked;
  if (find) return 0;
  // A missing class leaves 0 and is refused here as well.
  if (cls != 2 && cls != 3 && cls != 4) return ERR_INVALID_INPUT;
  // A nested template contradicts an explicit 0 for the matching use. If WRAP or UNWRAP is absent,
  // the nested template is allowed.
  if ((wrap && *wrap == 0 && wrap_template) || (unwrap && *unwrap == 0 && unwrap_template))
    return ERR_INVALID_INPUT;
  // The class record may come after the records it governs, hence the second pass. Its walk result
  // can be dropped because the first pass has already covered the same bytes to the end.
  uint32_t rc = 0;
  (void)for_each_record(RecordWalker(bytes), [&](const Record& r) {
    rc = check_record(r, static_cast<uint32_t>(cls), static_cast<uint32_t>(kt), operation);
    return rc == 0;
  });
  return rc;
}

uint32_t validateTemplateFromUser2(uint32_t template_len, const uint8_t* tmpl, uint32_t* out_count,
                                   uint8_t operation) {
  return validate_template_from_user_ext(template_len, tmpl, out_count, operation);
}

// Same check behind an older-style argument list; the third argument is ignored.
uint32_t validateTemplateFromUser(uint32_t template_len, const uint8_t* tmpl, uint32_t, uint32_t* out_count,
                                  uint8_t operation) {
  return validate_template_from_user_ext(template_len, tmpl, out_count, operation);
}

uint32_t template_validate_attribute(const uint8_t* record, uint32_t record_len, uint32_t key_class,
                                     uint32_t key_type, uint8_t operation) {
  const auto r = one_record(record, record_len);
  return r ? check_record(*r, key_class, key_type, operation) : uint32_t{ERR_INVALID_INPUT};
}

uint32_t validate_common_attribute(const uint8_t* record, uint32_t record_len, uint8_t operation) {
  const auto r = one_record(record, record_len);
  return r ? common_rule(*r, operation) : uint32_t{ERR_INVALID_INPUT};
}

uint32_t is_valid_bool_attr_value(uint32_t, int32_t value, uint8_t) {
  if (value == 0 || value == 1) return 0;
  vorlin::diag("\n\tERROR: This attribute can only take a boolean value.");
  return ERR_INVALID_INPUT;
}

// A null pointer counts as no sub-template and passes, as an empty one does.
uint32_t validate_wrap_unwrap_template(uint32_t, const uint8_t* sub_template, uint32_t len) {
  if (!sub_template) return 0;
  return check_sub_template({sub_template, len});
}

// Answers 1 for acceptable and 0 for not, the reverse of the functions above that return 0 on
// success. kNotGiven stands for an omitted argument and is accepted.
int validate_key_class_arg(uint32_t key_class) {
  return (key_class == 2 || key_class == 3 || key_class == 4 || key_class == kNotGiven) ? 1 : 0;
}

int validate_key_type_arg(uint32_t key_type) {
  return (is_asymmetric_type(key_type) || is_secret_type(key_type) || key_type == kNotGiven) ? 1 : 0;
}

// Both values 0 means the feature is unused. Otherwise use_key_m_value alone decides: (0, 2) is
// refused, (3, 0) passes and (9, 2) is refused.
uint32_t validate_usekey_mvalue(uint8_t use_key_m_value, uint8_t m_value, uint32_t) {
  if (use_key_m_value == 0 && m_value == 0) return 0;
  if (use_key_m_value >= 1 && use_key_m_value <= kMaxUseKeyMValue) return 0;
  vorlin::diag("\n Error: Valid range for USE_KEY m_value is 1..%d \r\n", kMaxUseKeyMValue);
  return RET_ERROR;
}

// Here the type field of each record holds a curve NID, not an attribute type. out_count is
// written only on success.
uint32_t validate_config_pregen_cache_template(const uint8_t* tmpl, uint32_t template_len, uint32_t* out_count) {
  if (!out_count || (!tmpl && template_len)) return ERR_INVALID_INPUT;
  // Indexed by curve id, which runs from 1 to 29 in the curve table. An id of 64 or more would
  // make test() throw.
  std::bitset<64> seen;
  uint32_t rc = 0;
  const auto walked = for_each_record(RecordWalker(tmpl, template_len), [&](const Record& r) {
    const uint32_t id = get_curveid_from_nid(r.type);
    if (id == 0) {
      vorlin::diag("\n\tError: Invalid curve in template");
      rc = ERR_INVALID_INPUT;
      return false;
    }
    // Two records of type 415 both map to id 2, so the second is refused.
    if (seen.test(id)) {
      vorlin::diag("\n\tError: Duplicate user attribute %s in template\n", get_curve_name_from_type(id));
      rc = ERR_INVALID_INPUT;
      return false;
    }
    seen.set(id);
    return true;
  });
  if (rc) return rc;
  if (!walked) return ERR_INVALID_INPUT;
  *out_count = *walked;
  return 0;
}

}  // extern "C"
