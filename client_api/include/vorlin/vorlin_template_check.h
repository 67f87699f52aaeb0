/* Host-side checks of attribute templates, run before a template goes to the HSM so that
 * combinations the HSM does not support are refused with a clear code and nothing is sent.
 *
 * Values are read as decimal numbers within their own bytes (leading blanks and a sign allowed,
 * anything after the digits ignored, no digits reads as 0). Every record must lie inside the
 * stated length; a template that overruns it is refused with ERR_INVALID_INPUT.
 * Messages go to standard output. */
#ifndef VORLIN_TEMPLATE_CHECK_H
#define VORLIN_TEMPLATE_CHECK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The whole-template check: duplicates, class range, wrap/unwrap consistency, then one check per
 * record for the operation (TEMPLATE_OP_*). *out_count receives the number of records.
 * 0, RET_INVALID_INPUT (a repeated attribute, a refused sub-template) or ERR_INVALID_INPUT. */
uint32_t validate_template_from_user_ext(uint32_t template_len, const uint8_t* tmpl,
                                         uint32_t* out_count, uint8_t operation);
uint32_t validateTemplateFromUser2(uint32_t template_len, const uint8_t* tmpl, uint32_t* out_count,
                                   uint8_t operation);
uint32_t validateTemplateFromUser(uint32_t template_len, const uint8_t* tmpl, uint32_t ignored,
                                  uint32_t* out_count, uint8_t operation);

/* One record (record_len bytes from `record`; the record must lie inside them) of a template of
 * the given class and key type. 0 or ERR_INVALID_INPUT; a sub-template's own refusals are
 * RET_INVALID_INPUT. */
uint32_t template_validate_attribute(const uint8_t* record, uint32_t record_len, uint32_t key_class,
                                     uint32_t key_type, uint8_t operation);
/* The rule every class shares for one record. 0 or ERR_INVALID_INPUT. */
uint32_t validate_common_attribute(const uint8_t* record, uint32_t record_len, uint8_t operation);
/* 0 when value is 0 or 1, else ERR_INVALID_INPUT after a message. */
uint32_t is_valid_bool_attr_value(uint32_t type, int32_t value, uint8_t operation);
/* A wrap or unwrap sub-template (an Object-headed list of len bytes). 0 or RET_INVALID_INPUT
 * (ERR_INVALID_INPUT when its records overrun len). */
uint32_t validate_wrap_unwrap_template(uint32_t type, const uint8_t* sub_template, uint32_t len);

/* 1 for classes 2, 3, 4 and 0xFFFFFFFF, else 0. */
int validate_key_class_arg(uint32_t key_class);
/* 1 for key types 0, 1, 3, 0x10, 0x12, 0x13, 0x15, 0x1F and 0xFFFFFFFF, else 0. */
int validate_key_type_arg(uint32_t key_type);
/* 0 when both are 0 or use_key_m_value is 1..8; else RET_ERROR after a message. */
uint32_t validate_usekey_mvalue(uint8_t use_key_m_value, uint8_t m_value, uint32_t ignored);

/* The key pre-generation cache template: records whose type is a curve NID, each curve once.
 * *out_count receives the number of curve records. 0 or ERR_INVALID_INPUT. */
uint32_t validate_config_pregen_cache_template(const uint8_t* tmpl, uint32_t template_len,
                                               uint32_t* out_count);

#ifdef __cplusplus
}
#endif

#endif /* VORLIN_TEMPLATE_CHECK_H */
