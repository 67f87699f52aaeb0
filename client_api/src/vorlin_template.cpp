// Template builders: CreateTemplate and its positional front ends, the basic builder and the
// key-attribute builder.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "attr_template.h"
#include "vorlin/vorlin_keys.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_template.h"
#include "vorlin/vorlin_template_check.h"
#include "diag.h"

namespace {

using namespace vorlin::tmpl;

// Builds attribute templates in a heap buffer, either from a parameter struct or from long
// positional argument lists. The positional functions gather their arguments in a Positional,
// params_from turns it into a template_params, and one of three record routines writes the
// attributes through a Records object. SetTemplate2, SetTemplate3 and SetTemplate4 chain into
// CreateTemplate, while SetTemplate and SetTemplate3WithKeyAttributes use routines of their own.
// The first record that cannot be written ends the build and frees the buffer. Length and count
// are handed out only after complete success, when ownership of the buffer passes to the caller,
// who must release it with free.
struct FreeBuffer {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeBuffer>;

// Used as a mask, so an operation byte with at least one of these bits counts as creating, even
// when other bits are set with it.
constexpr uint8_t kCreating = TEMPLATE_OP_CREATE | TEMPLATE_OP_GENERATE | TEMPLATE_OP_DERIVE | TEMPLATE_OP_UNWRAP;
// Marks a byte-sized input as left out. Zero cannot serve for this, because a token of 0 is a real
// value that describes a session object.
constexpr uint8_t kNotGiven8 = 0xFF;

bool is_find(uint8_t op) { return (op & TEMPLATE_OP_FIND) != 0; }
bool is_creating(uint8_t op) { return (op & kCreating) != 0; }
bool is_asymmetric(uint32_t kt) { return kt == KEY_TYPE_RSA || kt == KEY_TYPE_DSA || kt == KEY_TYPE_EC; }
bool is_secret(uint32_t kt) {
  return kt == KEY_TYPE_GENERIC_SECRET || kt == KEY_TYPE_RC4 || kt == KEY_TYPE_DES || kt == KEY_TYPE_DES3 ||
         kt == KEY_TYPE_AES;
}

// Class and key type must agree; other classes, and a key type not given, are not checked.
bool class_and_type_agree(uint32_t cls, uint32_t kt) {
  // Passing here does not make the key type optional: the record routines refuse a missing type
  // later for the operations that need one.
  if (kt == kNotGiven) return true;
  // For example, a public class with KEY_TYPE_AES fails here, and the callers then give up before
  // they allocate a buffer.
  if (cls == kClassPublic || cls == kClassPrivate) return is_asymmetric(kt);
  if (cls == kClassSecret) return is_secret(kt);
  return true;
}

// Uses calloc because the finished pointer leaves through a C interface and FreeBuffer releases it
// with std::free. The bytes start as zero, and a failed allocation yields an empty Buffer that
// callers must test.
Buffer new_buffer() { return Buffer(static_cast<uint8_t*>(std::calloc(1, kBufferSize))); }

// Writes with the diagnostics of the builders: a boolean that does not fit names itself, a byte
// string past the value limit names the builder and a location.
class Records {
 public:
  // Neither pointer is owned. The buffer must hold kBufferSize bytes and outlive this object, and
  // the builder name is kept as a pointer, which the callers satisfy with string literals.
  Records(uint8_t* buf, const char* builder) : w_({buf, kBufferSize}), builder_(builder) {}

  bool flag(uint32_t type, bool value) {
    if (w_.boolean(type, value)) return true;
    // Attributes outside this list, such as OBJ_ATTR_PRIVATE or OBJ_ATTR_SENSITIVE, fail without a
    // message, but the false result still stops the build.
    switch (type) {
      case OBJ_ATTR_WRAP:
      case OBJ_ATTR_UNWRAP:
      case OBJ_ATTR_SIGN:
      case OBJ_ATTR_VERIFY:
      case OBJ_ATTR_ENCRYPT:
      case OBJ_ATTR_DECRYPT:
      case OBJ_ATTR_SPLITTABLE:
      case OBJ_ATTR_IS_SPLIT:
      case OBJ_ATTR_ALWAYS_AUTHENTICATE:
        vorlin::diag("Failed to copy %s attribute", attr_type_to_name(type));
        break;
      default:
        break;
    }
    return false;
  }
  // The where number only appears in the message and tells the call sites apart, so a new call
  // needs a number not yet used. Failures other than the value limit return false silently.
  bool bytes(uint32_t type, const void* p, uint32_t len, int where) {
    if (w_.bytes(type, p, len)) return true;
    if (w_.failure() == TemplateWriter::Failure::PastValueLimit)
      vorlin::diag("t7fips_memcpy failed at %s %d\n", builder_, where);
    return false;
  }
  bool integer(uint32_t type, uint32_t value) { return w_.integer(type, value); }
  // The derive integer of the usage defaults reports a lack of room.
  bool derive(uint32_t value, int where) {
    if (w_.integer(OBJ_ATTR_DERIVE, value)) return true;
    vorlin::diag("snprintf failed at %s %d\n", builder_, where);
    return false;
  }
  // This and the following forwards add no message of their own; a caller that wants one reports
  // it after the false result.
  bool be32(uint32_t type, uint32_t value) { return w_.be32(type, value); }
  bool access(uint32_t owners) { return w_.access(owners); }
  bool sessions(const uint32_t* h, uint8_t n) { return w_.sessions(h, n); }
  bool users(const uint16_t* ids, uint8_t n) { return w_.users(ids, n); }
  bool m_value(uint32_t v) { return w_.m_value(v); }
  bool crt_len(uint32_t v) { return w_.crt_len(v); }

  // Length and count describe a usable template only once the record routine has succeeded, so the
  // builders read them after that check.
  uint32_t length() const { return w_.length(); }
  uint32_t count() const { return w_.count(); }

 private:
  TemplateWriter w_;
  const char* builder_;
};

// Public exponent, modulus or CRT length, modulus bits and curve: shared by every builder.
bool key_material(Records& r, const template_params& p) {
  const uint8_t op = p.operation;
  const uint32_t cls = p.key_class;
  const uint32_t kt = p.key_type;
  const bool find = is_find(op);
  // A search enters whatever its key type is, since it may leave the type out and still look for
  // an exponent or modulus.
  if (kt == KEY_TYPE_RSA || find) {
    // The operation is compared for equality here, so a private key gets the exponent only when
    // unwrap is the sole bit set.
    if (p.public_exponent && (cls == kClassPublic || op == TEMPLATE_OP_UNWRAP)) {
      // An unwrapped or imported private key carries its exponent as 4 bytes big-endian.
      const bool ok = cls == kClassPrivate ? r.be32(OBJ_ATTR_PUBLIC_EXPONENT, p.public_exponent)
                                           : r.integer(OBJ_ATTR_PUBLIC_EXPONENT, p.public_exponent);
      if (!ok) return false;
    }
    // The byte length comes from the bit count: 2048 bits make 256 bytes to read from p.modulus,
    // so the caller's buffer must hold that many. When the modulus is written the CRT length is
    // skipped, even in a search that supplies both.
    if (p.modulus && p.modulus_bits && (op & (TEMPLATE_OP_CREATE | TEMPLATE_OP_FIND))) {
      if (!r.bytes(OBJ_ATTR_MODULUS, p.modulus, p.modulus_bits / 8, 18)) return false;
    } else if (p.crt_len && (op & (TEMPLATE_OP_UNWRAP | TEMPLATE_OP_FIND))) {
      if (!r.crt_len(p.crt_len)) return false;
    }
  }
  // A generated RSA private key gets no size record, whereas DSA generation writes it for either
  // class because the operation test does not look at the class.
  if (p.modulus_bits && (kt == KEY_TYPE_RSA || kt == KEY_TYPE_DSA) &&
      (cls == kClassPublic || (kt == KEY_TYPE_DSA && op == TEMPLATE_OP_GENERATE) || op == TEMPLATE_OP_UNWRAP)) {
    if (!r.integer(OBJ_ATTR_MODULUS_BITS, p.modulus_bits)) return false;
  }
  // The curve travels in the modulus-bits attribute.
  if (p.curve && (kt == KEY_TYPE_EC || find)) {
    // The size record above is limited to RSA and DSA, so for an EC key this is the one place that
    // writes the attribute.
    if (!r.integer(OBJ_ATTR_MODULUS_BITS, p.curve)) return false;
  }
  return true;
}

// The key type unless it is not given, which fails the build when it is required.
bool key_type_record(Records& r, const template_params& p, bool required) {
  // With required false, a missing type counts as success and simply writes no record.
  if (p.key_type == kNotGiven) return !required;
  return r.integer(OBJ_ATTR_KEY_TYPE, p.key_type);
}

// The token value and the sessions of a session object; a token not given fails the build when
// it is required.
bool token_records(Records& r, const template_params& p, bool required) {
  if (p.token == kNotGiven8) return !required;
  if (!r.integer(OBJ_ATTR_TOKEN, p.token)) return false;
  // True without a write when the token is nonzero or there are no sessions. Session handles
  // passed along with a nonzero token are therefore ignored, not refused.
  return !(p.token == 0 && p.session_count) || r.sessions(p.sessions, p.session_count);
}

// Prime length, prime and base of a public-key search.
bool find_public_parts(Records& r, const template_params& p) {
  if (p.prime_bits && !r.integer(OBJ_ATTR_PRIME_BITS, p.prime_bits)) return false;
  // The prime needs its bit count because the byte length is derived from it: 1024 bits read 128
  // bytes. The bit count alone is a valid search criterion and is written by the line before.
  if (p.prime && p.prime_bits && !r.bytes(OBJ_ATTR_PRIME, p.prime, p.prime_bits / 8, 22)) return false;
  if (p.base && p.base_len && !r.bytes(OBJ_ATTR_BASE, p.base, p.base_len, 23)) return false;
  return true;
}

// Writes the records for CreateTemplate and the SetTemplate2 to SetTemplate4 chain. Besides the
// end of the function there are two earlier successful exits, one for a search without extended
// inputs and one for a public key outside a search, so a record added at the bottom does not reach
// those cases.
bool create_records(Records& r, const template_params& p) {
  const uint8_t op = p.operation;
  const uint32_t cls = p.key_class;
  const uint32_t kt = p.key_type;
  const bool find = is_find(op);
  const bool creating = is_creating(op);
  // Usage counts as explicit when splittable is 1 to 254 or usage_explicit has its low bit set.
  // 0xFF means not given for both, and it needs its own test for usage_explicit because its low
  // bit is set too.
  const bool explicit_usage = (p.splittable >= 1 && p.splittable <= 254) ||
                              (p.usage_explicit != 0xFF && (p.usage_explicit & 1));
  // The usage bits are 0x01 wrap, 0x02 unwrap, 0x04 encrypt, 0x08 decrypt, 0x10 sign and 0x20
  // verify. A usage of 0x0C thus yields true for encrypt and decrypt and false for the rest.
  auto bit = [&](uint8_t b) { return (p.usage & b) != 0; };
  // One more than the listed users, computed in 32 bits so that 255 users give 256 and do not wrap
  // to 0.
  const uint32_t owners = uint32_t{p.user_count} + 1;

  // A class that is not given writes no record, and the class comparisons further down then match
  // none of their branches.
  if (cls != kNotGiven && !r.integer(OBJ_ATTR_CLASS, cls)) return false;
  // no_ext is 0 when extended inputs take part, so the attributes that depend on them are guarded
  // by this test throughout the function.
  if (p.no_ext == 0 && p.secure_machine_only &&
      !r.integer(OBJ_ATTR_SECURE_MACHINE_ONLY, p.secure_machine_only))
    return false;

  // Usage defaults of creating operations.
  if (creating) {
    // Explicit usage writes all four flags whatever the class, including false values. Otherwise
    // the class and key type decide which flags appear.
    if (explicit_usage) {
      if (!r.flag(OBJ_ATTR_WRAP, bit(0x01)) || !r.flag(OBJ_ATTR_UNWRAP, bit(0x02)) ||
          !r.flag(OBJ_ATTR_SIGN, bit(0x10)) || !r.flag(OBJ_ATTR_VERIFY, bit(0x20)))
        return false;
      // Only 0 and 1 are written; a larger value leaves the attribute out.
      if (p.derive < 2 && !r.derive(p.derive, 5)) return false;
    } else if (!(op & TEMPLATE_OP_DERIVE)) {
      // Only secret keys and EC private keys get this default. A derive operation without explicit
      // usage skips the whole branch, so it receives none of these usage defaults.
      if ((cls == kClassSecret || (cls == kClassPrivate && kt == KEY_TYPE_EC)) && !r.derive(p.derive, 6))
        return false;
      // AES and DES3 keys carry wrap and unwrap even without extended inputs, while sign and
      // verify need no_ext to be 0. Other secret types get just the sign and verify pair.
      if (cls == kClassSecret && (kt == KEY_TYPE_AES || kt == KEY_TYPE_DES3)) {
        if (!r.flag(OBJ_ATTR_WRAP, bit(0x01)) || !r.flag(OBJ_ATTR_UNWRAP, bit(0x02))) return false;
        if (p.no_ext == 0 && (!r.flag(OBJ_ATTR_SIGN, bit(0x10)) || !r.flag(OBJ_ATTR_VERIFY, bit(0x20))))
          return false;
      } else if (cls == kClassSecret) {
        if (p.no_ext == 0 && (!r.flag(OBJ_ATTR_SIGN, bit(0x10)) || !r.flag(OBJ_ATTR_VERIFY, bit(0x20))))
          return false;
      } else if (cls == kClassPublic && (kt == KEY_TYPE_RSA || kt == KEY_TYPE_EC)) {
        // The two halves of an RSA or EC pair are complementary: the public key records wrap, the
        // private key records unwrap.
        if (!r.flag(OBJ_ATTR_WRAP, bit(0x01))) return false;
      } else if (cls == kClassPrivate && (kt == KEY_TYPE_RSA || kt == KEY_TYPE_EC)) {
        if (!r.flag(OBJ_ATTR_UNWRAP, bit(0x02))) return false;
      }
    }
  }

  // A creating operation must supply both key type and token; a search may omit either and then
  // matches without it.
  if (!key_type_record(r, p, creating) || !token_records(r, p, creating)) return false;

  // Owners: the owner count, then the checks against it.
  if (!r.access(owners)) return false;
  // Zero skips the check. With two users there are three owners, so an m_value of 3 passes and 4
  // fails the build.
  if (p.m_value && p.m_value > owners) return false;
  if (p.use_key_m_value && p.use_key_m_value > owners) {
    vorlin::diag("key m_value = %u and shared user count = %u\n", p.use_key_m_value, owners);
    return false;
  }
  // Caught before the write below, which would otherwise be handed a null list together with a
  // nonzero count.
  if (!p.users && p.user_count) {
    vorlin::diag("Invalid pUsers param Info with UserCount %u\n", p.user_count);
    return false;
  }
  if (p.user_count && !r.users(p.users, p.user_count)) {
    vorlin::diag("Failed to copy user attribute");
    return false;
  }
  // Passed to the writer even when it is zero, unlike the users, which are written only when there
  // are some.
  if (!r.m_value(p.m_value)) return false;

  // Zero writes an explicit false and 0xFF writes nothing, so the two are not interchangeable.
  if (p.splittable != kNotGiven8 && !r.flag(OBJ_ATTR_SPLITTABLE, p.splittable != 0)) return false;
  if (find && p.is_split != kNotGiven8 && !r.flag(OBJ_ATTR_IS_SPLIT, p.is_split != 0)) return false;
  if (p.label && p.label_len && !r.bytes(OBJ_ATTR_LABEL, p.label, p.label_len, 13)) return false;
  if (p.id && p.id_len && !r.bytes(OBJ_ATTR_ID, p.id, p.id_len, 14)) return false;

  // Usage records.
  const bool rsa_or_secret = (cls == kClassSecret || kt == KEY_TYPE_RSA) && !find;
  // Cleared only for a public key outside a search, which gets a verify record in place of
  // decrypt.
  bool decrypt_step = true;
  // An RSA private key ends up with sign true and decrypt taken from bit 0x08, an RSA public key
  // with encrypt from 0x04 and verify true, and an AES key with encrypt and decrypt both from the
  // usage bits.
  if (cls == kClassPrivate && !find) {
    if (!r.flag(OBJ_ATTR_SIGN, true)) return false;
  } else {
    if ((explicit_usage || rsa_or_secret) && !r.flag(OBJ_ATTR_ENCRYPT, bit(0x04))) return false;
    if (cls == kClassPublic && !find) {
      if (!r.flag(OBJ_ATTR_VERIFY, true)) return false;
      decrypt_step = false;
    }
  }
  if (decrypt_step && (explicit_usage || rsa_or_secret) && !r.flag(OBJ_ATTR_DECRYPT, bit(0x08))) return false;

  // Searches are left out so that these attributes do not become search criteria the caller never
  // asked for.
  if ((cls == kClassPrivate || cls == kClassSecret) && !find) {
    if (!r.flag(OBJ_ATTR_PRIVATE, true) || !r.flag(OBJ_ATTR_SENSITIVE, true)) return false;
    // 0 and 1 are written as false and true; anything larger leaves the attribute out.
    if (p.extractable <= 1 && !r.flag(OBJ_ATTR_EXTRACTABLE, p.extractable == 1)) return false;
  }
  if (cls == kClassSecret && p.value_len && !r.integer(OBJ_ATTR_VALUE_LEN, p.value_len)) return false;
  if (!key_material(r, p)) return false;

  // Decides which nested templates follow. Outside a search a private key skips the wrap template,
  // a public key returns right after it, and a secret key can carry both. A search can carry both
  // for any class.
  bool wrap_step = true;
  if (cls == kClassPrivate) {
    if (p.always_authenticate && !r.flag(OBJ_ATTR_ALWAYS_AUTHENTICATE, true)) return false;
    if (!find) wrap_step = false;
  }
  if (wrap_step && find) {
    if (cls == kClassPublic && !find_public_parts(r, p)) return false;
    if (p.kcv && p.kcv_len && !r.bytes(OBJ_ATTR_KCV, p.kcv, p.kcv_len, 24)) return false;
    // A search without extended inputs is complete here, so the criteria below, which come from
    // those inputs, are not written.
    if (p.no_ext == 1) return true;
    if (p.ekcv && p.ekcv_len && !r.bytes(OBJ_ATTR_EKCV, p.ekcv, p.ekcv_len, 25)) return false;
    if (p.key_gen_mech && !r.integer(OBJ_ATTR_KEY_GEN_MECH, p.key_gen_mech)) return false;
    if (p.derive < 2 && !r.integer(OBJ_ATTR_DERIVE, p.derive)) return false;
  }
  if (wrap_step) {
    if (p.no_ext == 0 && p.wrap_template && p.wrap_template_len &&
        !r.bytes(OBJ_ATTR_WRAP_TEMPLATE, p.wrap_template, p.wrap_template_len, 26))
      return false;
    // Leaves before the unwrap template, which is not written for a public key outside a search.
    if (cls == kClassPublic && !find) return true;
  }
  if (p.no_ext == 0 && p.unwrap_template && p.unwrap_template_len &&
      !r.bytes(OBJ_ATTR_UNWRAP_TEMPLATE, p.unwrap_template, p.unwrap_template_len, 27))
    return false;
  return true;
}

// Writes the simpler record set of SetTemplate. Usage flags follow from class and key type alone
// and are written as true; p.usage, p.extractable and the extended inputs are not consulted.
bool basic_records(Records& r, const template_params& p) {
  const uint8_t op = p.operation;
  const uint32_t cls = p.key_class;
  const uint32_t kt = p.key_type;
  const bool find = is_find(op);
  // Derive is not in this mask, so a derive operation gets through without key type, token or user
  // count, unlike in create_records.
  constexpr uint8_t kNeedsAll = TEMPLATE_OP_CREATE | TEMPLATE_OP_GENERATE | TEMPLATE_OP_UNWRAP;
  const bool needs_all = (op & kNeedsAll) != 0;

  if (cls != kNotGiven && !r.integer(OBJ_ATTR_CLASS, cls)) return false;
  if (needs_all) {
    if (!r.flag(OBJ_ATTR_EXTRACTABLE, true)) return false;
    if (cls == kClassSecret && kt == KEY_TYPE_AES &&
        (!r.flag(OBJ_ATTR_WRAP, true) || !r.flag(OBJ_ATTR_UNWRAP, true)))
      return false;
    // Takes the place of the required argument, which the call below passes as false.
    if (kt == kNotGiven) return false;
  }
  if (!key_type_record(r, p, false) || !token_records(r, p, needs_all)) return false;
  // Here 0xFF means that no user count was given. A count of 0 is a real value: it writes an owner
  // count of 1 and neither users nor m_value.
  if (p.user_count == kNotGiven8) {
    if (needs_all) return false;
  } else {
    if (!r.access(uint32_t{p.user_count} + 1)) return false;
    if (p.user_count) {
      if (!r.users(p.users, p.user_count) || !r.m_value(p.m_value)) return false;
    }
  }
  if (p.label && p.label_len) {
    if (!r.bytes(OBJ_ATTR_LABEL, p.label, p.label_len, 31)) return false;
  } else if (op & (TEMPLATE_OP_CREATE | TEMPLATE_OP_GENERATE)) {
    // Only create and generate insist on a label; an unwrap may go without one.
    return false;
  }
  if (p.kcv && p.kcv_len && !r.bytes(OBJ_ATTR_KCV, p.kcv, p.kcv_len, 32)) return false;
  if (p.id && p.id_len && !r.bytes(OBJ_ATTR_ID, p.id, p.id_len, 33)) return false;

  // False for a search, so looking up RSA keys adds no encrypt or decrypt criterion.
  const bool rsa = kt == KEY_TYPE_RSA && !find;
  if (cls == kClassPrivate) {
    if (!r.flag(OBJ_ATTR_SIGN, true)) return false;
    if (rsa && !r.flag(OBJ_ATTR_DECRYPT, true)) return false;
  } else if (cls == kClassSecret) {
    if (!r.flag(OBJ_ATTR_ENCRYPT, true) || !r.flag(OBJ_ATTR_DECRYPT, true)) return false;
  } else if (cls == kClassPublic) {
    if (rsa && !r.flag(OBJ_ATTR_ENCRYPT, true)) return false;
    if (!r.flag(OBJ_ATTR_VERIFY, true)) return false;
  } else if (rsa) {
    // Reached when the class is none of the three above, for instance when it is not given. The
    // half of the pair is then unknown, so both flags are written.
    if (!r.flag(OBJ_ATTR_ENCRYPT, true) || !r.flag(OBJ_ATTR_DECRYPT, true)) return false;
  }
  if (cls == kClassPrivate || cls == kClassSecret) {
    if (!r.flag(OBJ_ATTR_PRIVATE, true) || !r.flag(OBJ_ATTR_SENSITIVE, true)) return false;
    if (cls == kClassSecret && p.value_len && !r.integer(OBJ_ATTR_VALUE_LEN, p.value_len)) return false;
  }
  if (!key_material(r, p)) return false;
  if (cls == kClassPublic && find && !find_public_parts(r, p)) return false;
  return true;
}

// Writes one boolean from the key-attribute list when the list holds it.
bool from_list(Records& r, key_attr_array& list, uint32_t type) {
  // An attribute absent from the list gives no value and counts as success, so optional attributes
  // need no test at the call site.
  const auto v = take_bool(list, type);
  return !v || r.flag(type, *v);
}

// Handles the types in the order given and stops at the first write that fails.
bool from_list(Records& r, key_attr_array& list, std::initializer_list<uint32_t> types) {
  for (uint32_t t : types)
    if (!from_list(r, list, t)) return false;
  return true;
}

// ERR_SET_TEMPLATE for a record that cannot be written or a missing required input; 0 when the
// template is complete (the leftover check follows in the caller).
uint32_t key_attribute_records(Records& r, const template_params& p, const template_ext_params* ext,
                               key_attr_array& list) {
  const uint8_t op = p.operation;
  const uint32_t cls = p.key_class;
  const bool find = is_find(op);
  const bool creating = is_creating(op);
  // Same rule as in create_records: three users give an owner count of 4, which is also the
  // highest m_value accepted below.
  const uint32_t owners = uint32_t{p.user_count} + 1;
  constexpr uint32_t kFail = ERR_SET_TEMPLATE;

  if (cls != kNotGiven && !r.integer(OBJ_ATTR_CLASS, cls)) return kFail;
  if (!from_list(r, list, {OBJ_ATTR_EXTRACTABLE, OBJ_ATTR_TRUSTED, OBJ_ATTR_WRAP_WITH_TRUSTED,
                           OBJ_ATTR_DESTROYABLE, OBJ_ATTR_WRAP, OBJ_ATTR_UNWRAP}))
    return kFail;
  if (!key_type_record(r, p, creating) || !token_records(r, p, creating)) return kFail;
  if (!r.access(owners)) return kFail;
  if (p.m_value && p.m_value > owners) return kFail;
  // The users record is always written, also with no users.
  if (!r.users(p.users, p.user_count) || !r.m_value(p.m_value)) return kFail;
  // A non-null pointer is enough here, so a label of length 0 still reaches the writer, whereas
  // the other builders treat it as missing.
  if (p.label) {
    if (!r.bytes(OBJ_ATTR_LABEL, p.label, p.label_len, 41)) return kFail;
  } else if (op & (TEMPLATE_OP_CREATE | TEMPLATE_OP_GENERATE | TEMPLATE_OP_DERIVE)) {
    return kFail;
  }
  if (p.id && p.id_len && !r.bytes(OBJ_ATTR_ID, p.id, p.id_len, 42)) return kFail;
  if (!find) {
    // Outside a search five booleans may come from the list; a search takes only OBJ_ATTR_PRIVATE
    // at this point.
    if (!from_list(r, list, {OBJ_ATTR_SIGN, OBJ_ATTR_ENCRYPT, OBJ_ATTR_VERIFY, OBJ_ATTR_DECRYPT, OBJ_ATTR_PRIVATE}))
      return kFail;
    // For a public key this entry stays in the list, and the leftover check in the caller then
    // refuses the request.
    if ((cls == kClassPrivate || cls == kClassSecret) && !from_list(r, list, OBJ_ATTR_SENSITIVE)) return kFail;
  } else if (!from_list(r, list, OBJ_ATTR_PRIVATE)) {
    return kFail;
  }
  if (cls == kClassSecret && p.value_len && !r.integer(OBJ_ATTR_VALUE_LEN, p.value_len)) return kFail;
  if (!key_material(r, p)) return kFail;

  // Both lambdas dereference ext without a test, so they may be called only where ext is known to
  // be non-null. An absent or empty nested template counts as success.
  auto wrap_tmpl = [&] {
    return !(ext->wrap_template && ext->wrap_template_len) ||
           r.bytes(OBJ_ATTR_WRAP_TEMPLATE, ext->wrap_template, ext->wrap_template_len, 43);
  };
  auto unwrap_tmpl = [&] {
    return !(ext->unwrap_template && ext->unwrap_template_len) ||
           r.bytes(OBJ_ATTR_UNWRAP_TEMPLATE, ext->unwrap_template, ext->unwrap_template_len, 44);
  };
  if (find) {
    if (cls == kClassPublic && !find_public_parts(r, p)) return kFail;
    if (p.kcv && p.kcv_len && !r.bytes(OBJ_ATTR_KCV, p.kcv, p.kcv_len, 45)) return kFail;
    // Returns before the first use of ext; the modifiable flag is the last thing a search without
    // extended inputs can contribute.
    if (!ext) return from_list(r, list, OBJ_ATTR_MODIFIABLE) ? 0 : kFail;
    if (ext->ekcv && ext->ekcv_len && !r.bytes(OBJ_ATTR_EKCV, ext->ekcv, ext->ekcv_len, 46)) return kFail;
    if (ext->derive < 2 && !r.integer(OBJ_ATTR_DERIVE, ext->derive)) return kFail;
    if (!from_list(r, list, OBJ_ATTR_MODIFIABLE) || !wrap_tmpl() || !unwrap_tmpl()) return kFail;
    return 0;
  }
  // Outside a search the derive flag comes from the attribute list, and ext->derive is not read.
  if (!from_list(r, list, {OBJ_ATTR_DERIVE, OBJ_ATTR_MODIFIABLE})) return kFail;
  if (ext) {
    // A private key gets only the unwrap template, a public key only the wrap template, and a
    // secret key or a class not given gets both, wrap first.
    if (cls == kClassPrivate) {
      if (!unwrap_tmpl()) return kFail;
    } else {
      if (!wrap_tmpl()) return kFail;
      if (cls != kClassPublic && !unwrap_tmpl()) return kFail;
    }
  }
  return 0;
}

// Shared frame of CreateTemplate and SetTemplate. On each failure it returns null and leaves both
// outputs as they were.
template <class Build>
uint8_t* build(const template_params& p, const char* name, uint32_t* out_len, uint32_t* out_count,
               Build&& records) {
  if (!out_len || !out_count) return nullptr;
  if (!class_and_type_agree(p.key_class, p.key_type)) return nullptr;
  Buffer buf = new_buffer();
  if (!buf) return nullptr;
  Records r(buf.get(), name);
  // Returning here destroys buf, which frees the partly written template.
  if (!records(r, p)) return nullptr;
  *out_len = r.length();
  *out_count = r.count();
  // Gives up ownership without freeing; from here on the caller must free the buffer.
  return buf.release();
}

// The fields every positional builder fills from its arguments.
struct Positional {
  // The builders fill this struct by position, so the field order must match their brace lists.
  // Swapping two fields of the same type would still compile and put values under the wrong
  // attribute.
  uint8_t operation;
  uint32_t key_class, key_type;
  uint8_t token;
  const uint32_t* sessions;
  uint8_t session_count;
  const uint16_t* users;
  uint8_t user_count;
  uint32_t m_value;
  const uint8_t* id;
  uint32_t id_len;
  const uint8_t* label;
  uint32_t label_len;
  const uint8_t* kcv;
  uint32_t kcv_len;
  uint32_t value_len, modulus_bits;
  const uint8_t* modulus;
  uint32_t crt_len, public_exponent, curve, prime_bits;
  const uint8_t* prime;
  // For the base the length comes before the pointer, the reverse of id, label and kcv above.
  uint32_t base_len;
  const uint8_t* base;
};

template_params params_from(const Positional& a) {
  // Value initialisation zeroes the fields that Positional lacks, such as usage, derive and the
  // nested template pointers, so the record routines see them as absent or false.
  template_params p{};
  p.operation = a.operation;
  p.key_class = a.key_class;
  p.key_type = a.key_type;
  p.token = a.token;
  p.sessions = a.sessions;
  p.session_count = a.session_count;
  p.users = a.users;
  p.user_count = a.user_count;
  p.m_value = a.m_value;
  p.id = a.id;
  p.id_len = a.id_len;
  p.label = a.label;
  p.label_len = a.label_len;
  p.kcv = a.kcv;
  p.kcv_len = a.kcv_len;
  p.value_len = a.value_len;
  p.modulus_bits = a.modulus_bits;
  p.modulus = a.modulus;
  p.crt_len = a.crt_len;
  p.public_exponent = a.public_exponent;
  p.curve = a.curve;
  p.prime_bits = a.prime_bits;
  p.prime = a.prime;
  p.base_len = a.base_len;
  p.base = a.base;
  // These three need 0xFF because zero has a meaning of its own: a splittable of 0, for instance,
  // would write an explicit false record.
  p.usage_explicit = 0xFF;
  p.splittable = kNotGiven8;
  p.is_split = kNotGiven8;
  return p;
}

}  // namespace

namespace vorlin::tmpl {

// Copies pointers, not contents, so the buffers behind ext must stay valid until the template has
// been built.
void apply_extended_inputs(template_params& p, const template_ext_params* ext) {
  if (!ext) {
    // The other fields keep what they held. Setting 1 turns off the nested templates, the
    // secure-machine flag and the default sign and verify flags in create_records, and ends a
    // search early.
    p.no_ext = 1;
    return;
  }
  p.wrap_template = ext->wrap_template;
  p.wrap_template_len = ext->wrap_template_len;
  p.unwrap_template = ext->unwrap_template;
  p.unwrap_template_len = ext->unwrap_template_len;
  p.derive = ext->derive;
  p.ekcv = ext->ekcv;
  p.ekcv_len = ext->ekcv_len;
  p.key_gen_mech = ext->key_gen_mech;
  p.secure_machine_only = ext->secure_machine_only;
  // Clears the sign and verify bits, then sets them from the low bit of each input. A usage of
  // 0x3F with sign 1 and verify 0 becomes 0x1F; the other four usage bits are untouched.
  p.usage = static_cast<uint8_t>((p.usage & ~0x30) | ((ext->sign & 1) ? 0x10 : 0) | ((ext->verify & 1) ? 0x20 : 0));
  p.no_ext = 0;
}

}  // namespace vorlin::tmpl

extern "C" {

// Returns null on failure without a reason code; some failures leave a diagnostic message.
uint8_t* CreateTemplate(const template_params* params, uint32_t* out_len, uint32_t* out_count) {
  if (!params) return nullptr;
  return build(*params, "CreateTemplate", out_len, out_count,
               [](Records& r, const template_params& p) { return create_records(r, p); });
}

uint8_t* SetTemplate4(uint32_t, uint8_t operation, uint32_t key_class, uint32_t key_type, uint8_t token,
                      const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                      uint8_t user_count, uint32_t m_value, uint8_t use_key_m_value, const uint8_t* id,
                      uint32_t id_len, const uint8_t* label, uint32_t label_len, const uint8_t* kcv,
                      uint32_t kcv_len, uint32_t value_len, uint32_t modulus_bits, const uint8_t* modulus,
                      uint32_t crt_len, uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                      const uint8_t* prime, uint32_t base_len, const uint8_t* base, uint8_t extractable,
                      const template_ext_params* ext, uint32_t* out_len, uint32_t* out_count) {
  // Runs before anything is built, and a nonzero result is reported to the caller only as null.
  if (validate_usekey_mvalue(use_key_m_value, static_cast<uint8_t>(m_value), 0) != 0) return nullptr;
  template_params p = params_from({operation, key_class, key_type, token, sessions, session_count, users,
                                   user_count, m_value, id, id_len, label, label_len, kcv, kcv_len,
                                   value_len, modulus_bits, modulus, crt_len, public_exponent, curve,
                                   prime_bits, prime, base_len, base});
  p.use_key_m_value = use_key_m_value;
  p.extractable = extractable;
  // The order matters: apply_extended_inputs overwrites derive and the sign and verify bits, so it
  // has to run after the defaults for the caller's values to win.
  default_attributes_for_backward_compatibility(&p, key_class);
  apply_extended_inputs(p, ext);
  return CreateTemplate(&p, out_len, out_count);
}

uint8_t* SetTemplate3(uint32_t ignored, uint8_t operation, uint32_t key_class, uint32_t key_type,
                      uint8_t token, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                      uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                      const uint8_t* label, uint32_t label_len, const uint8_t* kcv, uint32_t kcv_len,
                      uint32_t value_len, uint32_t modulus_bits, const uint8_t* modulus, uint32_t crt_len,
                      uint32_t public_exponent, uint32_t curve, uint32_t prime_bits, const uint8_t* prime,
                      uint32_t base_len, const uint8_t* base, uint8_t extractable,
                      const template_ext_params* ext, uint32_t* out_len, uint32_t* out_count) {
  // This signature has no separate use_key_m_value, so the low byte of m_value serves as both.
  return SetTemplate4(ignored, operation, key_class, key_type, token, sessions, session_count, users,
                      user_count, m_value, static_cast<uint8_t>(m_value), id, id_len, label, label_len,
                      kcv, kcv_len, value_len, modulus_bits, modulus, crt_len, public_exponent, curve,
                      prime_bits, prime, base_len, base, extractable, ext, out_len, out_count);
}

uint8_t* SetTemplate2(uint32_t ignored, uint8_t operation, uint32_t key_class, uint32_t key_type,
                      uint8_t token, const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                      uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                      const uint8_t* label, uint32_t label_len, uint32_t value_len, uint32_t modulus_bits,
                      const uint8_t* modulus, uint32_t crt_len, uint32_t public_exponent, uint32_t curve,
                      uint32_t prime_bits, const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                      uint8_t extractable, uint32_t* out_len, uint32_t* out_count) {
  // Passes no kcv and a null ext, so the template is built with no_ext set to 1.
  return SetTemplate3(ignored, operation, key_class, key_type, token, sessions, session_count, users,
                      user_count, m_value, id, id_len, label, label_len, nullptr, 0, value_len,
                      modulus_bits, modulus, crt_len, public_exponent, curve, prime_bits, prime, base_len,
                      base, extractable, nullptr, out_len, out_count);
}

uint8_t* SetTemplate(uint32_t, uint8_t operation, uint32_t key_class, uint32_t key_type, uint8_t token,
                     const uint32_t* sessions, uint8_t session_count, const uint16_t* users,
                     uint8_t user_count, uint32_t m_value, const uint8_t* id, uint32_t id_len,
                     const uint8_t* label, uint32_t label_len, const uint8_t* kcv, uint32_t kcv_len,
                     uint32_t value_len, uint32_t modulus_bits, const uint8_t* modulus, uint32_t crt_len,
                     uint32_t public_exponent, uint32_t curve, uint32_t prime_bits, const uint8_t* prime,
                     uint32_t base_len, const uint8_t* base, uint32_t* out_len, uint32_t* out_count) {
  // Goes straight to basic_records, without the compatibility defaults or extended inputs that
  // SetTemplate4 applies.
  const template_params p = params_from({operation, key_class, key_type, token, sessions, session_count,
                                         users, user_count, m_value, id, id_len, label, label_len, kcv,
                                         kcv_len, value_len, modulus_bits, modulus, crt_len,
                                         public_exponent, curve, prime_bits, prime, base_len, base});
  return build(p, "SetTemplate", out_len, out_count,
               [](Records& r, const template_params& q) { return basic_records(r, q); });
}

uint32_t SetTemplate3WithKeyAttributes(
    uint32_t, uint8_t operation, uint32_t key_class, uint32_t key_type, uint8_t token,
    const uint32_t* sessions, uint8_t session_count, const uint16_t* users, uint8_t user_count,
    uint32_t m_value, const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
    const uint8_t* kcv, uint32_t kcv_len, uint32_t value_len, uint32_t modulus_bits,
    const uint8_t* modulus, uint32_t crt_len, uint32_t public_exponent, uint32_t curve,
    uint32_t prime_bits, const uint8_t* prime, uint32_t base_len, const uint8_t* base,
    const template_ext_params* ext, uint32_t* out_len, uint32_t* out_count,
    const uint8_t* key_attributes, const uint32_t* key_attributes_len, uint8_t** out_template) {
  // Checked first because the pointer is cleared next. Any later error therefore leaves the caller
  // with a null template, while the length and count stay unchanged.
  if (!out_template) return ERR_SET_TEMPLATE;
  *out_template = nullptr;
  if (!out_len || !out_count) return ERR_SET_TEMPLATE;
  if (!class_and_type_agree(key_class, key_type)) return ERR_SET_TEMPLATE;
  Buffer buf = new_buffer();
  if (!buf) return ERR_SET_TEMPLATE;

  // The list is read only within the length its caller states.
  std::vector<key_attr_entry> entries;
  // Without a list the entries stay empty, so the from_list calls succeed and write nothing.
  if (key_attributes) {
    if (!key_attributes_len) return ERR_ATTRIBUTE_TYPE_INVALID;
    auto parsed = parse_key_attributes({key_attributes, *key_attributes_len});
    // The parser's own error code goes back unchanged, so it can differ from ERR_SET_TEMPLATE.
    if (!parsed) return parsed.error();
    entries = std::move(*parsed);
  }
  // Points into the storage of entries, so that vector must not grow or go away while the list is
  // in use.
  key_attr_array list{static_cast<uint32_t>(entries.size()), entries.data()};

  // The extended inputs are not merged into p here; key_attribute_records reads them from ext
  // directly.
  template_params p = params_from({operation, key_class, key_type, token, sessions, session_count, users,
                                   user_count, m_value, id, id_len, label, label_len, kcv, kcv_len,
                                   value_len, modulus_bits, modulus, crt_len, public_exponent, curve,
                                   prime_bits, prime, base_len, base});
  Records r(buf.get(), "SetTemplate3WithKeyAttributes");
  if (const uint32_t rc = key_attribute_records(r, p, ext, list)) return rc;
  // Outside a search each entry must have been used, so an attribute that does not suit the class
  // is refused and not silently dropped. A search tolerates leftovers.
  if (!is_find(operation) && !all_taken(list)) return ERR_ATTRIBUTE_TYPE_INVALID;
  *out_len = r.length();
  *out_count = r.count();
  *out_template = buf.release();
  return 0;
}

}  // extern "C"
