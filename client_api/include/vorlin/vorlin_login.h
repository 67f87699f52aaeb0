/* Login, logout and user management requests of the client library. Passwords, signatures and
 * keys are sent exactly as the caller passes them (callers encrypt passwords before calling). */
#ifndef VORLIN_LOGIN_H
#define VORLIN_LOGIN_H

#include <stdint.h>

#include "vorlin/vorlin_session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* User types. */
enum {
  /* The values start at 1, so the user_type of a zero-filled argument record matches none of these
     types and has to be set explicitly. The user_type fields and parameters are plain uint32_t, so
     the compiler does not check that a value comes from this list. */
  QD_CRYPTO_USER = 1,
  QD_CRYPTO_OFFICER = 2,
  QD_CRYPTO_PCO = 3,
  QD_2FA_CRYPTO_USER = 4,
  QD_APPLIANCE_USER = 5,
  QD_CRYPTO_PRE_OFFICER = 6,
};

/* Sizes of the fixed records of this family. */
#define VORLIN_LOGIN_COMMAND_SIZE 64u
/* The area is shared, so a longer signature leaves less room for the password: with a full
   VORLIN_SIGNATURE_BLOCK of 256 bytes, 484 - 256 = 228 bytes remain for password and fill. */
#define VORLIN_LOGIN_DATA_AREA 484u   /* password, signature and zero fill of a login */
#define VORLIN_SIGNATURE_BLOCK 256u
#define VORLIN_PUBKEY_BLOCK 512u
#define VORLIN_SECOND_NAME_RECORD 84u
/* User id 4, user type 4, name 32 and status word 4 bytes make 44, which is also the total of info
   (40) and info_word (4) in user_info_args. */
#define VORLIN_USER_INFO_SIZE 44u
#define VORLIN_AUTH_KEY_ENTRY 24u

/* Argument record shared by VqxLoginHSM and VqxAuthorizeUser. It is passed by non-const pointer
   because results come back through it, so it needs checking over before it is used for a second
   call. */
typedef struct user_auth_args {
  uint32_t session_handle;
  uint32_t name_len;
  const char* name;
  const uint8_t* password;
  const uint8_t* second_block; /* the signature for a login */
  const uint8_t* third_block;
  uint32_t password_len;
  uint32_t second_len;
  uint32_t third_len;
  uint64_t first_value;
  uint64_t second_value;
  /* Set this before each call, because the output replaces the capacity. With a 32-byte buffer and
     a 16-byte nonce returned, an unchanged record would offer only 16 bytes the next time. */
  uint16_t nonce_len; /* in: capacity of nonce; out: length of the fresh nonce */
  uint8_t* nonce;
  packet_info* info;
  uint32_t* req_id_out;
  uint32_t user_type;
  uint8_t flag;
  uint8_t option1;
  uint8_t option2;
  uint8_t option3;
} user_auth_args;

/* Carries the parameters of Vqx2CreateUserCommon except attr_count, which has no field here: a
   caller of the record form gives the template and its length but no number of attributes. */
typedef struct create_user_args {
  uint32_t session_handle;
  uint32_t user_type;
  const char* name;
  uint32_t name_len;
  const uint8_t* password;
  uint32_t password_len;
  /* No length goes with this pointer or the next one, so the stated sizes are the contract and the
     caller must supply buffers of the full size, whatever the length of the real contents. */
  const uint8_t* pubkey_block;    /* 512 bytes */
  const uint8_t* signature_block; /* 256 bytes */
  const uint8_t* attr_template;
  uint32_t template_len;
  const char* second_name;
  uint32_t second_name_len;
  packet_info* info;
} create_user_args;

/* Both name lengths are 8 bits wide here, while the create, password and unlock records use 32
   bits. A wider length is cut without an error when stored, so 260 becomes 4; check that it is at
   most 255 before assigning it. */
typedef struct delete_user_args {
  uint32_t session_handle;
  uint32_t user_type;
  const char* name;
  uint8_t name_len;
  const char* second_name;
  uint8_t second_name_len;
} delete_user_args;

/* Holds the same values as the parameters of Vqx2ChangeUserPswdCommon but in another order.
   signature_block comes before pubkey_block here and after it there, and both have the same
   pointer type, so a positional initializer copied from a call would swap them unnoticed. Assign
   the fields by name. */
typedef struct change_pswd_args {
  uint32_t session_handle;
  uint32_t name_len;
  const char* name;
  const uint8_t* password;
  const uint8_t* signature_block; /* 256 bytes */
  uint32_t password_len;
  const uint8_t* pubkey_block;    /* 512 bytes */
  packet_info* info;
  uint32_t user_type;
  uint32_t second_name_len;
  const char* second_name;
} change_pswd_args;

typedef struct unlock_user_args {
  uint32_t session_handle;
  const char* name;
  uint32_t name_len;
  const char* second_name;
  uint32_t second_name_len;
  uint32_t user_type;
} unlock_user_args;

typedef struct rename_pco_args {
  uint32_t session_handle;
  uint32_t name_len;
  const char* name;
} rename_pco_args;

typedef struct user_attr_args {
  uint32_t session_handle;
  const char* name;
  uint32_t name_len;
  const uint8_t* attr_template;
  uint32_t template_len;
} user_attr_args;

/* The fixed part of the answer is stored inside the record, while extra points to a buffer of the
   caller. extra_len is overwritten by the call, so restore the capacity before using the record
   again. */
typedef struct user_info_args {
  uint32_t session_handle;
  const char* name;
  uint32_t name_len;
  uint8_t info[40];   /* out */
  uint32_t info_word; /* out */
  uint8_t* extra;
  uint32_t extra_len; /* in: capacity; out: as reported */
} user_info_args;

/* Since the call masks session_handle in the caller's own record, code that later needs the
   unmasked handle must keep a separate copy. */
typedef struct auth_pub_key_args {
  uint32_t session_handle; /* masked in place */
  const uint8_t* key_data;
  uint32_t key_data_len;
  const char* name;
  uint32_t name_len;
  uint16_t first_len;
  uint16_t second_len;
  /* Key index 5 is encoded as (5 << 1) | 1 = 11. Explicit index 0 gives 1, which keeps it distinct
     from 0, where no index is chosen; the largest valid word is (7 << 1) | 1 = 15. */
  uint32_t index_word; /* bit 0: explicit index; bits 1-16: key index 0-7 */
} auth_pub_key_args;

/* value is filled in place, but req_id_out is a pointer that the caller sets up before the call. */
typedef struct auth_pub_key_result {
  uint32_t value;
  uint32_t* req_id_out;
} auth_pub_key_result;

/* name and password come with lengths, the signature does not, so its size has to be agreed
   beforehand. The ignored parameters still take up positions in the argument list. */
uint32_t Vqx2LoginHSMCommon(uint32_t session_handle, uint32_t user_type, const char* name,
                            uint32_t name_len, const uint8_t* password, uint32_t password_len,
                            const uint8_t* signature, uint8_t flag, void* ignored1, void* ignored2,
                            uint16_t* nonce_len, void* ignored3, packet_info* info);
uint32_t Vqx2LoginHSM(uint32_t session_handle, uint32_t user_type, const char* name,
                      uint32_t name_len, const uint8_t* password, uint32_t password_len);
uint32_t Vqx2LoginHSM2(uint32_t session_handle, uint32_t user_type, const char* name,
                       uint32_t name_len, const uint8_t* password, uint32_t password_len,
                       const uint8_t* signature);
uint32_t Vqx2LoginHSMNew(uint32_t session_handle, uint32_t user_type, const char* name,
                         uint32_t name_len, const uint8_t* password, uint32_t password_len,
                         const uint8_t* signature);
uint32_t Vqx2LoginHSM3(uint32_t session_handle, uint32_t user_type, const char* name,
                       uint32_t name_len, const uint8_t* password, uint32_t password_len,
                       const uint8_t* signature);
/* The last parameter is not a signature as in the three forms above. A uint8_t pointer converts to
   void* without complaint, so the compiler does not catch a mix-up between these functions. */
uint32_t Vqx2LoginHSM4(uint32_t session_handle, uint32_t user_type, const char* name,
                       uint32_t name_len, const uint8_t* password, uint32_t password_len,
                       void* ignored);
/* Of the login forms here, this one takes a nonce buffer together with its capacity;
   Vqx2LoginHSMCommon has only the length pointer. */
uint32_t VqxLoginHSM(user_auth_args* args);
uint32_t VqxAuthorizeUser(user_auth_args* args);

uint32_t Vqx2LogoutHSMCommon(uint32_t session_handle, uint32_t ignored1, void* ignored2,
                             packet_info* info);
/* The logout request for a session, built and handed back (never sent): in the daemon's build `inf`
 * is a qyv_inf whose RET_PTR form receives the packed request, which the caller frees; elsewhere
 * it is a packet_info. A null `inf` gives ERR_INVALID_INPUT. */
uint32_t Vqx2LogoutHSMNew(uint32_t session_handle, void* inf);
uint32_t Vqx2LogoutHSM2(uint32_t session_handle);
uint32_t Vqx2LogoutHSM3(uint32_t session_handle, void* ignored);
uint32_t Vqx2LogoutHSM(uint32_t session_handle, uint32_t user_type);

uint32_t Vqx2GetLoginStatus(uint32_t session_handle, uint32_t* state);
/* The account is selected by user type and name together, separately from the session handle. */
uint32_t Vqx2GetLoginFailureCount(uint32_t session_handle, uint32_t user_type, const char* name,
                                  uint32_t name_len, uint32_t* count);

/* template_len and attr_count describe the same template, one as its size and the other as its
   number of attributes, so they must be changed together. */
uint32_t Vqx2CreateUserCommon(uint32_t session_handle, uint32_t user_type, const char* name,
                              uint32_t name_len, const uint8_t* password, uint32_t password_len,
                              const uint8_t* pubkey_block, const uint8_t* signature_block,
                              const uint8_t* attr_template, uint32_t template_len,
                              uint32_t attr_count, const char* second_name,
                              uint32_t second_name_len, packet_info* info);
uint32_t Vqx2CreateUser(uint32_t session_handle, uint32_t user_type, const char* name,
                        uint32_t name_len, const uint8_t* password, uint32_t password_len);
uint32_t Vqx2CreateUserNew(uint32_t session_handle, uint32_t user_type, const char* name,
                           uint32_t name_len, const uint8_t* password, uint32_t password_len,
                           const uint8_t* pubkey_block, const uint8_t* signature_block);
uint32_t Vqx2CreateUser2(uint32_t session_handle, uint32_t user_type, const char* name,
                         uint32_t name_len, const uint8_t* password, uint32_t password_len,
                         const uint8_t* pubkey_block, const uint8_t* signature_block,
                         packet_info* info);
uint32_t Vqx2CreateUserNew2(uint32_t session_handle, uint32_t user_type, const char* name,
                            uint32_t name_len, const uint8_t* password, uint32_t password_len,
                            const uint8_t* pubkey_block, const uint8_t* signature_block,
                            packet_info* info);
/* There is no user_type parameter; choosing between this function and Vqx2CreateCUPIN takes its
   place. */
uint32_t Vqx2CreateCOPIN(uint32_t session_handle, const char* name, uint32_t name_len,
                         const uint8_t* password, uint32_t password_len);
uint32_t Vqx2CreateCUPIN(uint32_t session_handle, const char* name, uint32_t name_len,
                         const uint8_t* password, uint32_t password_len);
uint32_t Vqx2CreateUserWithArgs(create_user_args* args);

uint32_t Vqx2DeleteUserCommon(uint32_t session_handle, uint32_t user_type, const char* name,
                              uint8_t name_len, const char* second_name, uint8_t second_name_len,
                              packet_info* info);
uint32_t Vqx2DeleteUser(uint32_t session_handle, uint32_t user_type, const char* name,
                        uint8_t name_len);
uint32_t Vqx2DeleteUserWithArgs(delete_user_args* args);
uint32_t Vqx2UnlockUser(unlock_user_args* args);

/* records is a bare byte pointer, so the caller steps through it by record size: with
   VORLIN_USER_INFO_SIZE, the record at index 3 starts at byte 132. */
uint32_t Vqx2ListUsersCommon(uint32_t session_handle, uint32_t start, uint8_t* records,
                             uint32_t* count, uint32_t* next_out, uint32_t* req_id_out,
                             packet_info* info);
uint32_t Vqx2ListUsers(uint32_t session_handle, uint32_t start, uint8_t* records, uint32_t* count,
                       uint32_t* next_out);
uint32_t Vqx2ListUsers2(uint32_t session_handle, uint32_t start, uint8_t* records,
                        uint32_t* count, uint32_t* next_out, uint32_t* req_id_out);

/* The second name's length comes before its pointer here, the reverse of Vqx2CreateUserCommon and
   Vqx2DeleteUserCommon. */
uint32_t Vqx2ChangeUserPswdCommon(uint32_t session_handle, uint32_t user_type, const char* name,
                                  uint32_t name_len, const uint8_t* password,
                                  uint32_t password_len, const uint8_t* pubkey_block,
                                  const uint8_t* signature_block, uint32_t second_name_len,
                                  const char* second_name, packet_info* info);
uint32_t Vqx2ChangeUserPswd(uint32_t session_handle, uint32_t user_type, const char* name,
                            uint32_t name_len, const uint8_t* password, uint32_t password_len,
                            const uint8_t* pubkey_block, const uint8_t* signature_block);
uint32_t Vqx2ChangeUserPswd2(uint32_t session_handle, uint32_t user_type, const char* name,
                             uint32_t name_len, const uint8_t* password, uint32_t password_len,
                             const uint8_t* pubkey_block, const uint8_t* signature_block,
                             packet_info* info);
/* Like Vqx2ChangeUserPswdCommon, the record form can carry a second name; the two shorter
   positional forms cannot. */
uint32_t VqxChangeUserPswd(change_pswd_args* args);
uint32_t VqxRenamePCO(rename_pco_args* args);

uint32_t Vqx2SetUserAttributes(user_attr_args* args);
uint32_t Vqx2GetUserInfo(user_info_args* args);

uint32_t Vqx2RegisterAuthPubKey(auth_pub_key_args* args, auth_pub_key_result* result);
/* The key index is a separate argument here, not the packed index_word of auth_pub_key_args, so no
   shift or flag bit is applied by the caller. */
uint32_t Vqx2SetAuthPubKey(uint32_t session_handle, uint16_t key_index, const char* name,
                           uint32_t name_len, uint32_t* result, uint32_t* req_id_out);
uint32_t Vqx2ReSetAuthPubKey(uint32_t session_handle, uint16_t key_index, uint32_t* result,
                             uint32_t* req_id_out, uint8_t mode);
uint32_t Vqx2DeRegisterAuthPubKey(uint32_t session_handle, uint16_t key_index,
                                  uint32_t* req_id_out, uint8_t mode);
/* The user is chosen by numeric id, not by name as in Vqx2SetAuthPubKey. */
uint32_t Vqx2ListUserAuthPubKeys(uint32_t session_handle, uint32_t* count, uint8_t* entries,
                                 uint32_t user_id, uint32_t* req_id_out);

/* None of the three buffers has a length parameter, so their sizes must be settled before the
   call. request is not const here or in VqxUnlockCO, so pass writable memory. */
uint32_t VqxGetChallengeCO(uint32_t session_handle, uint8_t* request, uint8_t* reply,
                           uint8_t* variable);
uint32_t VqxUnlockCO(uint32_t session_handle, uint8_t* request, const uint8_t* data);

#ifdef __cplusplus
}
#endif

#endif
