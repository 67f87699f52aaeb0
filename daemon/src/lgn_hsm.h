// The daemon's cached cluster login: the one crypto-user identity it logs in with on every
// server on behalf of all local applications, the progress of cluster login and logout, and the
// list of application logins waiting for the outcome of a cluster login.
//
// Locks: login_pending_lock before lgn_lock and global_app_lock; lgn_lock before clust_srv_lock.
// The record is read and written only under lgn_lock; the list only under login_pending_lock.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "app_conn.h"
#include "vorlin/wire_types.h"

struct ovlt_op_context;
struct app_err_ctx;

enum clinet_login_state {
  CLIENT_LOGIN_LOGOUT_OP_COMPLETE = 0,
  CLIENT_IN_LOGIN = 1,
  CLIENT_IN_LOGOUT = 2,
  CLIENT_IN_LOGOUT_RETRY = 3,
};

// The record lives in a page of its own that is locked into memory where the system allows it
// (it holds the password); the identity is cleansed whenever it is reset.
struct glogin_info {
  char user_name[32];
  char password[33];
  char user_type[3];
  int app_lgn_count;
  uint32_t ulFlags;  // the login command's flags in host order (0x40000000: dual factor)
  clinet_login_state state;
  bool login_retry;
  bool logout_waiting;
};
extern glogin_info glgn_info;
extern pthread_mutex_t lgn_lock;

// Set from the start of a cluster logout until a reconnected server is ready again; while set,
// application logins wait in the pending list.
struct logout_reconnect {
  bool reconnect;
  pthread_mutex_t lock;
};
extern logout_reconnect g_logout_reconn;
bool logout_reconnect_pending();
void set_logout_reconnect(bool on);

// Locks the record's page into memory (best effort); called once at start.
void lgn_hsm_init();

// The dual-factor flag of the login command.
inline constexpr uint32_t kDualFactorLoginFlag = 0x40000000u;

// Copies of the cached identity (NUL-terminated); the caller cleanses them.
void get_user_details(char user_name[32], char pass[33], char user_type[3], uint32_t* flags);
void set_user_details(const char* user_name, const char* pass, uint32_t pass_len, const char* user_type,
                      uint32_t flags);
void set_user_details_no_lock(const char* user_name, const char* pass, uint32_t pass_len, const char* user_type,
                              uint32_t flags);
void reset_user_details_no_lock();
// A cluster login ended: the record goes idle, or a logout that became due meanwhile is made due.
void set_login_state();
// A login refused before any server was tried.
void set_login_complete();
// The application `app_id` (of connection `conn`) is logged in now.
void update_app_login(connid conn, uint32_t app_id);
void set_logout_pending();
// Forgets every approved token and makes a cluster logout due.
void cleanup_and_logout();

// ---------------------------------------------------------------------------------------------
// Pending logins

struct login_pending_connids {
  connid conn;
  qyv_msg_fixed header;
  struct timeval requested_time;  // on the engine's clock
  uint32_t appid;                 // from the request's session handle
  // The connection's application and error context when the request was read.
  uint32_t conn_app_id;
  app_err_ctx* err_ctx;
};
extern pthread_mutex_t login_pending_lock;

// Appends an entry (caller holds login_pending_lock); 1, or 0 when it could not be added.
int add_app_to_pending_login_list_no_lock(connid conn, const qyv_msg_fixed& header, uint32_t conn_app_id,
                                          app_err_ctx* err_ctx);
// Removes the first entry of a connection (takes login_pending_lock).
void remove_conn_from_pending_login_reqs(connid conn);
// Drops every pending login (daemon shutdown).
void clear_login_pending_list();
// Whether no login waits (caller holds login_pending_lock).
bool login_pending_list_empty_no_lock();
size_t login_pending_count();
// The queue time of the oldest entry; false when none waits.
bool get_first_request_time_from_login_pending(struct timeval* out);
// Checks an application's login request (the whole message) and parks it: 0, or the code to
// answer (0x4000004C malformed, 129 unknown application, 219 user type, 0x40000053 busy or another
// user's login in progress).
uint32_t validate_and_add_login_to_pending_list(connid conn, app_data* ad, const uint8_t* msg, size_t len);
// Answers every pending login with the outcome of cluster login `ctx` and empties the list
// (caller holds login_pending_lock and the context's lock). `valid_conns` counts the
// applications still connected.
void send_resps_to_pending_login_reqs(ovlt_op_context* ctx, bool success, int* valid_conns);
// Periodic: while no login runs and nobody is logged in, entries queued 60 s or more ago are
// answered with 0x40000040 and dropped; when the list has emptied the cached identity goes.
void send_pending_timedout_login_resps();
