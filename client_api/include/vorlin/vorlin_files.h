/* Host-side helpers of the client library: whole-file access, terminal input without echo,
 * attribute, curve and user-attribute files, partition hash files and small text parsers.
 * None of them keeps state between calls. Messages go to standard output. */
#ifndef VORLIN_FILES_H
#define VORLIN_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the terminal prompts. */
enum {
  HIDE_STRING_READ_RET_SUCCESS = 0,
  HIDE_STRING_READ_RET_FAILURE = 1,
  HIDE_STRING_READ_RET_INVALID_INPUT = 2,
  HIDE_STRING_READ_RET_MAX_LEN_ERR = 3,
  HIDE_STRING_READ_RET_STR_MISMATCH = 4,
};

/* Size of an attribute list buffer built from a file. */
#define VORLIN_ATTR_LIST_SIZE 4096u
/* Size of the password buffer of read_and_verify_hidden_passwd (32 characters and a NUL). */
#define VORLIN_HIDDEN_PASSWD_BUF 33u

/* User attribute numbers (types of a user-attribute list). */
enum {
  USER_ATTR_SIGN = 1,
  USER_ATTR_WRAP = 2,
  USER_ATTR_UNWRAP = 3,
  USER_ATTR_MODIFIABLE = 4,
  USER_ATTR_DERIVE = 5,
  USER_ATTR_KEYGEN = 6,
  USER_ATTR_MANAGE_BY_CO = 7,
};

/* Whole files. */
uint32_t read_file(const char* path, uint8_t* buffer, uint32_t capacity, uint32_t* out_len);
uint32_t write_file(const char* path, const void* data, uint32_t len);
uint32_t append_file(const char* path, const void* data, uint32_t len);
uint32_t clear_file(const char* path);
int is_valid_file_name(const char* name);
int is_accessible_file(const char* path);

/* Reads from a connected socket until len bytes arrived or the peer closed; 0xFFFFFFFF on error. */
uint32_t read_conn_data(int socket, void* buffer, uint32_t len);

/* Terminal. read_string_from_stdin returns the byte count of the line as read (newline included)
 * or -1 at end of input; the newline is removed from *line and *size becomes the line's length.
 * End of input is not sticky: stdin's end-of-file mark is cleared, so a terminal's next line can
 * still be read. Line buffers are wiped before they are released or grown.
 *
 * The hidden prompts read the terminal itself (standard input's descriptor, not its stdio
 * buffer). A prompt waiting for input ends once the descriptor given to
 * vorlin_set_prompt_interrupt_fd is readable (-1: none): it then fails with
 * HIDE_STRING_READ_RET_FAILURE, hands out nothing and restores the terminal. */
ssize_t read_string_from_stdin(char** line, size_t* size);
void vorlin_set_prompt_interrupt_fd(int fd);
int readhiddenstring(char** out, size_t max_len);
int read_and_verify_hidden_passwd(char* buffer, uint32_t* out_len, const char* prompt,
                                  const char* confirm_prompt);
/* read_and_verify_hidden_passwd over another source of lines: `read_line` shows the prompt and
 * reads one line into `buffer` (`capacity` bytes, NUL-terminated), without showing it; it
 * answers a prompt result (HIDE_STRING_READ_RET_MAX_LEN_ERR for a line of `capacity` characters
 * or more, whose bytes it has consumed all the same). */
typedef int (*vorlin_password_line_fn)(void* ctx, char* buffer, size_t capacity, const char* prompt);
int read_and_verify_passwd_with(vorlin_password_line_fn read_line, void* ctx, char* buffer, uint32_t* out_len,
                                const char* prompt, const char* confirm_prompt);
int read_and_verify_hidden_string(char** out, uint32_t* out_len, const char* what,
                                  const char* prompt, const char* confirm_prompt);

/* Attribute, curve and user-attribute files. *out_list receives a 4096-byte buffer that the
 * caller frees; on failure it is none. Results 0 or 1. */
int read_attr_file(const char* path, uint8_t** out_list, uint32_t* out_len, uint32_t* out_count,
                   int exponent_form);
int read_ec_curve_config(const char* path, uint8_t** out_list, uint32_t* out_len);
int read_user_attribute_file(const char* path, uint8_t** out_list, uint32_t* out_len,
                             uint32_t* out_count);

/* Value copiers: read the next line of file and write it as the value of the record that starts
 * at list + *pos (its type is written by the caller); *pos advances past the record. 0 or 1. */
int copy_int_value(FILE* file, uint8_t* list, uint32_t* pos);
int copy_str_value(FILE* file, uint8_t* list, uint32_t* pos);
int copy_byte_value(FILE* file, uint8_t* list, uint32_t* pos);
int copy_pub_exp_value(FILE* file, uint8_t* list, uint32_t* pos, int exponent_form);
int copy_ext_attr1_value(FILE* file, uint8_t* list, uint32_t* pos);

uint32_t fill_disable_user_access_attribute_file(uint8_t** out_list, uint32_t* out_len);
uint32_t validate_user_attr_template(const uint8_t* list, uint32_t len, uint32_t* out_count);
uint32_t user_attr_name_to_type(const char* name);
const char* user_attr_type_to_ext_name(uint32_t type);
const char* user_attr_type_to_name(uint32_t type);

/* Partition hash files. */
uint32_t ReadHash(const char* directory, uint8_t* buffer, uint32_t* capacity_in_out,
                  uint32_t partition, int per_partition);
uint32_t SaveHash(const uint8_t* data, uint32_t len, uint32_t per_partition,
                  const char* directory, uint32_t partition);

/* Other parsers. */
uint32_t read_mvalues_from_string(char* text, uint8_t out[2]);
int cmpstring_nodeid(const void* a, const void* b);
uint32_t t7fips_str_to_uint32(uint32_t* out, const char* text);

#ifdef __cplusplus
}
#endif

#endif
