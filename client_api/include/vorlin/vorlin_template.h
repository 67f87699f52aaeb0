/* Attribute templates: the attribute vocabulary, the template builders and the key-attribute list
 * helpers of the client library.
 *
 * A template is a run of attribute records with no padding and no terminator:
 *
 *   type  u32 big-endian   attribute number (OBJ_ATTR_*)
 *   size  u32 big-endian   number of value bytes that follow
 *   value size bytes
 *
 * Its byte length and record count travel beside it, never inside it. Builders write into one
 * zero-filled buffer of VORLIN_TEMPLATE_BUFFER_SIZE bytes that the caller releases with free().
 * Value forms: integers as decimal text with a newline ("%d\n", no NUL); booleans as the two
 * bytes '1' 0 or '0' 0; byte strings as given; vendor records (OBJ_ATTR_VENDOR_DEFINED) start
 * with "sessns:", "users:" or "m_value:".
 *
 * An Object-headed list (key-attribute lists, sub-templates, attribute reads) is the 12-byte
 * Object header followed by the records. Every function that reads records is told the length of
 * the bytes it may read and refuses a record that does not lie wholly inside it.
 *
 * Messages go to standard output. None of the functions keeps state between calls. */
#ifndef VORLIN_TEMPLATE_H
#define VORLIN_TEMPLATE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Constants wider than int are stored in the C enumerations as their 32-bit pattern. */
#ifdef __cplusplus
#define VORLIN_U32_ENUM(tag) enum tag : uint32_t
#define VORLIN_U32(v) v
#else
#define VORLIN_U32_ENUM(tag) enum tag
#define VORLIN_U32(v) ((int)(v))
#endif

/* Attribute numbers. */
VORLIN_U32_ENUM(vorlin_attribute_type){
#define VORLIN_ATTR(name, number, n, t, dup, label) name = VORLIN_U32(number),
#define VORLIN_TLV_TAG(number, label)
#include "vorlin/attributes.def"
#undef VORLIN_ATTR
#undef VORLIN_TLV_TAG
};

/* attr_name_to_type of an unknown name. */
#define VORLIN_UNKNOWN_ATTRIBUTE 0x11111111u

/* Key types. KEY_TYPE_ANY (-1) means "not given". */
VORLIN_U32_ENUM(vorlin_key_type){
  KEY_TYPE_RSA = 0,
  KEY_TYPE_DSA = 1,
  KEY_TYPE_EC = 3,
  KEY_TYPE_ECDSA = 3,
  KEY_TYPE_GENERIC_SECRET = 0x10,
  KEY_TYPE_RC4 = 0x12,
  KEY_TYPE_DES = 0x13,
  KEY_TYPE_DES3 = 0x15,
  KEY_TYPE_AES = 0x1F,
  KEY_TYPE_VENDOR_DEFINED = VORLIN_U32(0x80000000u),
  KEY_TYPE_ANY = VORLIN_U32(0xFFFFFFFFu),
};

/* Object classes are the PKCS#11 numbers: 2 public key, 3 private key, 4 secret key; 0xFFFFFFFF
 * means "not given". */
#define VORLIN_CLASS_NOT_GIVEN 0xFFFFFFFFu

/* What a template is for (template_operation). */
enum vorlin_template_operation {
  TEMPLATE_OP_CREATE = 0x02,
  TEMPLATE_OP_GENERATE = 0x04,
  TEMPLATE_OP_SET_ATTRIBUTE = 0x08,
  TEMPLATE_OP_DERIVE = 0x10,
  TEMPLATE_OP_UNWRAP = 0x20,
  TEMPLATE_OP_FIND = 0x40,
};

/* Size of a template buffer; no record may end beyond it. */
#define VORLIN_TEMPLATE_BUFFER_SIZE 4096u
/* Size of a record header and of the Object header. */
#define VORLIN_RECORD_HEADER_SIZE 8u
#define VORLIN_OBJECT_HEADER_SIZE 12u

/* Header of an Object-headed list (big-endian on the wire; only attr_count is read here). */
typedef struct Object {
  uint32_t reserved;
  uint32_t attr_count;
  uint32_t obj_size;
} Object;

/* The description CreateTemplate turns into a template. Pointers are borrowed; a pointer whose
 * length is 0 is ignored. 0xFF in a u8 field and 0xFFFFFFFF in class/key_type mean "not given"
 * (derive: 2 and above). */
typedef struct template_params {
  uint8_t operation; /* TEMPLATE_OP_* */
  uint32_t kcv_len;
  uint32_t ekcv_len;
  const uint8_t* kcv;
  const uint8_t* ekcv;
  const uint32_t* sessions; /* session handles of a session object */
  const uint16_t* users;    /* ids of the users the key is shared with */
  const uint8_t* id;
  const uint8_t* label;
  const uint8_t* modulus;
  const uint8_t* prime;
  const uint8_t* base;
  uint32_t key_class;
  uint32_t key_type;
  uint32_t m_value;
  uint32_t id_len;
  uint32_t label_len;
  uint32_t value_len;
  uint32_t modulus_bits; /* also the length of modulus, in bits */
  uint32_t crt_len;
  uint32_t public_exponent;
  uint32_t curve;
  uint32_t prime_bits; /* also the length of prime, in bits */
  uint32_t base_len;
  uint64_t usage_explicit; /* 0xFF not set; else bit 0 makes the usage bits explicit */
  uint8_t token;
  uint8_t session_count;
  uint8_t user_count;
  uint8_t extractable;
  uint8_t usage; /* 0x01 wrap, 0x02 unwrap, 0x04 encrypt, 0x08 decrypt, 0x10 sign, 0x20 verify */
  uint8_t derive;
  uint8_t splittable;
  uint8_t is_split;
  uint8_t use_key_m_value;
  const uint8_t* wrap_template;
  const uint8_t* unwrap_template;
  uint32_t wrap_template_len;
  uint32_t unwrap_template_len;
  uint32_t key_gen_mech;
  uint8_t no_ext; /* 1: EKCV, mechanism, derive, sub-templates and secure-machine-only are not written */
  uint8_t secure_machine_only;
  uint8_t always_authenticate;
} template_params;

/* Optional extended inputs of the positional builders. */
typedef struct template_ext_params {
  const uint8_t* wrap_template;
  const uint8_t* unwrap_template;
  uint32_t wrap_template_len;
  uint32_t unwrap_template_len;
  uint8_t derive;
  uint32_t ekcv_len;
  const uint8_t* ekcv;
  uint8_t sign;   /* bit 0 used */
  uint8_t verify; /* bit 0 used */
  uint32_t key_gen_mech;
  uint8_t secure_machine_only;
} template_ext_params;

/* The parsed form of an Object-headed key-attribute list. value points into the caller's list.
 * An entry whose type is VORLIN_KEY_ATTR_TAKEN has been taken. */
typedef struct key_attr_entry {
  uint32_t type;
  uint32_t size;
  const uint8_t* value;
} key_attr_entry;

typedef struct key_attr_array {
  uint32_t count;
  key_attr_entry* entries; /* allocated by init_keyattr_array; release with free() */
} key_attr_array;

#define VORLIN_KEY_ATTR_TAKEN 0xFFFFFFFFu

/* Builders. Each returns a VORLIN_TEMPLATE_BUFFER_SIZE-byte heap buffer (free() it) and reports
 * the template's byte length and record count, or returns NULL on any failure (the calling
 * request reports ERR_SET_TEMPLATE). */
uint8_t* CreateTemplate(const template_params* params, uint32_t* out_len, uint32_t* out_count);

uint8_t* SetTemplate4(uint32_t ignored, uint8_t operation, uint32_t key_class, uint32_t key_type,
                      uint8_t token, const uint32_t* sessions, uint8_t session_count,
                      const uint16_t* users, uint8_t user_count, uint32_t m_value,
                      uint8_t use_key_m_value, const uint8_t* id, uint32_t id_len,
                      const uint8_t* label, uint32_t label_len, const uint8_t* kcv,
                      uint32_t kcv_len, uint32_t value_len, uint32_t modulus_bits,
                      const uint8_t* modulus, uint32_t crt_len, uint32_t public_exponent,
                      uint32_t curve, uint32_t prime_bits, const uint8_t* prime, uint32_t base_len,
                      const uint8_t* base, uint8_t extractable, const template_ext_params* ext,
                      uint32_t* out_len, uint32_t* out_count);

/* SetTemplate4 with one M value serving as both M values. */
uint8_t* SetTemplate3(uint32_t ignored, uint8_t operation, uint32_t key_class, uint32_t key_type,
                      uint8_t token, const uint32_t* sessions, uint8_t session_count,
                      const uint16_t* users, uint8_t user_count, uint32_t m_value,
                      const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                      const uint8_t* kcv, uint32_t kcv_len, uint32_t value_len,
                      uint32_t modulus_bits, const uint8_t* modulus, uint32_t crt_len,
                      uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                      const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                      uint8_t extractable, const template_ext_params* ext, uint32_t* out_len,
                      uint32_t* out_count);

/* SetTemplate3 without key check value and extended inputs. */
uint8_t* SetTemplate2(uint32_t ignored, uint8_t operation, uint32_t key_class, uint32_t key_type,
                      uint8_t token, const uint32_t* sessions, uint8_t session_count,
                      const uint16_t* users, uint8_t user_count, uint32_t m_value,
                      const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                      uint32_t value_len, uint32_t modulus_bits, const uint8_t* modulus,
                      uint32_t crt_len, uint32_t public_exponent, uint32_t curve,
                      uint32_t prime_bits, const uint8_t* prime, uint32_t base_len,
                      const uint8_t* base, uint8_t extractable, uint32_t* out_len,
                      uint32_t* out_count);

/* The basic positional builder (its own rules; no extractable value, no extended inputs). A
 * user_count of 0xFF gives no owner records. */
uint8_t* SetTemplate(uint32_t ignored, uint8_t operation, uint32_t key_class, uint32_t key_type,
                     uint8_t token, const uint32_t* sessions, uint8_t session_count,
                     const uint16_t* users, uint8_t user_count, uint32_t m_value,
                     const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
                     const uint8_t* kcv, uint32_t kcv_len, uint32_t value_len,
                     uint32_t modulus_bits, const uint8_t* modulus, uint32_t crt_len,
                     uint32_t public_exponent, uint32_t curve, uint32_t prime_bits,
                     const uint8_t* prime, uint32_t base_len, const uint8_t* base,
                     uint32_t* out_len, uint32_t* out_count);

/* The positional arguments give the template's structure, the key-attribute list its boolean
 * attributes (one-byte values). key_attributes_len points to the byte length of the list; it
 * bounds every read of the list (a list given without it is refused). Result 0 with the buffer
 * in *out_template, else ERR_SET_TEMPLATE or ERR_ATTRIBUTE_TYPE_INVALID (the list overruns its
 * length, or holds an attribute the template did not take) with *out_template NULL. */
uint32_t SetTemplate3WithKeyAttributes(
    uint32_t ignored, uint8_t operation, uint32_t key_class, uint32_t key_type, uint8_t token,
    const uint32_t* sessions, uint8_t session_count, const uint16_t* users, uint8_t user_count,
    uint32_t m_value, const uint8_t* id, uint32_t id_len, const uint8_t* label, uint32_t label_len,
    const uint8_t* kcv, uint32_t kcv_len, uint32_t value_len, uint32_t modulus_bits,
    const uint8_t* modulus, uint32_t crt_len, uint32_t public_exponent, uint32_t curve,
    uint32_t prime_bits, const uint8_t* prime, uint32_t base_len, const uint8_t* base,
    const template_ext_params* ext, uint32_t* out_len, uint32_t* out_count,
    const uint8_t* key_attributes, const uint32_t* key_attributes_len, uint8_t** out_template);

/* Key-attribute lists. init_keyattr_array parses the Object-headed list of list_len bytes into
 * *array: 0 (an absent list or array gives an empty array), ERR_ATTRIBUTE_TYPE_INVALID when the
 * announced records do not lie inside list_len, ERR_MEMORY_ALLOC_FAILURE. The entry array holds
 * at most as many entries as list_len can carry records. */
uint32_t init_keyattr_array(const uint8_t* list, uint32_t list_len, key_attr_array* array);
/* Takes the first entry of that type: true with its size and value, false when none. */
bool find_key_attribute(key_attr_array* array, uint32_t type, uint32_t* out_size,
                        const uint8_t** out_value);
/* Writes a boolean record at `at` (10 bytes), adds 1 to *count and 10 to *pos. */
void set_key_attribute_uint8(uint32_t type, uint8_t* at, uint32_t* count, uint32_t* pos,
                             uint8_t value);
/* When type is in the array with a one-byte value: takes it and writes it as a boolean record
 * (nonzero is true), as set_key_attribute_uint8. Returns whether it wrote. The caller makes sure
 * 10 bytes are free at `at`. */
bool set_bool_attribute_if_exists(uint32_t type, uint8_t* at, uint32_t* count, uint32_t* pos,
                                  key_attr_array* array);
uint8_t read_uint8_from_key_attr_buf(const uint8_t* value);
uint32_t read_uint32_from_key_attr_buf(const uint8_t* value);

/* Overwrites the start of the value of the first record of `type`. ERR_INVALID_INPUT (absent
 * template or value, length below 8), ERR_DATA_LEN_RANGE (no such record inside template_len, or
 * a record overruns it), ERR_INVALID_MEMCPY_OP (the record's value is shorter than value_len). */
uint32_t UpdateAttribute(uint8_t* tmpl, uint32_t template_len, uint32_t type, const uint8_t* value,
                         uint32_t value_len);

/* Name tables: VORLIN_UNKNOWN_ATTRIBUTE for an unknown name, "INVALID_ATTRIBUTE" for an unknown
 * number. */
uint32_t attr_name_to_type(const char* name);
const char* attr_type_to_name(uint32_t type);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_TEMPLATE_H */
