/* Command numbers carried in the 16-bit opcode field of the request header, shared by the client
 * library and the daemon. Only the commands that either of them builds or inspects are listed. */
#ifndef VORLIN_OPCODES_H
#define VORLIN_OPCODES_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QD_ALLOC_SSL_CTX = 1, /* HSM operation contexts (command_type 2) */
  QD_FREE_SSL_CTX = 2,
  QD_CREATE_USER = 3,
  QD_CHANGE_PSWD = 9,
  QD_ENCRYPT_SESSION = 12,
  QD_LOGIN = 13,
  QD_LOGOUT = 14,
  QD_DESTROY_OBJECT = 17,
  QD_OPEN_SESSION = 36,
  QD_CLOSE_ALL_SESSIONS = 37,
  QD_CLOSE_SESSION = 38,
  QD_GET_SESSION_INFO = 39,
  QD_CLOSE_PARTITION_SESSIONS = 43,
  QD_SIGN = 49,
  QD_VERIFY = 50,
  QD_UNLOCK_CO = 76,
  QD_GET_CHALLENGE_CO = 77,
  QD_APP_INITIALIZE = 146,
  QD_APP_FINALIZE = 147,
  QD_TOKEN_INFO = 148,
  QD_GET_VERSION = 152,
  QD_DELETE_USER = 161,
  QD_PARTITION_INFO = 162,
  QD_SEND_VERSION = 170, /* client component-version report */
  QD_GET_TOKEN = 218,
  QD_APPROVE_TOKEN = 219,
  QD_LIST_TOKENS = 220,
  QD_AUTHORIZE_SESSION = 221,
  QD_DELETE_TOKEN = 222,
  QD_TOKEN_TIMEOUT = 224,
  QD_LIST_USERS = 253,
  QD_GET_LOGIN_FAILURE_CNT = 254,
  QD_SET_USER_ATTR = 259,
  QD_OPEN_SESSION_V2 = 261,
  QD_GET_SERVER_PARAMS = 262,
  QD_ENCRYPT_SESSION_V2 = 263,
  QD_GET_USER_INFO = 264,
  QD_UNLOCK_USER = 265,
  QD_ALWAYS_AUTHORIZE_USER = 266,
  QD_REGISTER_AUTH_PUB_KEY = 272,
  QD_LIST_AUTH_PUB_KEYS = 273,
  QD_SET_AUTH_PUB_KEY = 274
};

#ifdef __cplusplus
}
#endif

#endif
