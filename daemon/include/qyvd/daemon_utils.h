// Small operations every part of the daemon uses: bounded text and memory operations, the
// intrusive list, names, the monotonic clock, directories and host-side password encryption.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "orv/text.h"  // t7fips_const_time_strncmp

struct timeval;

// Bounded operations: nothing is written on failure.
uint32_t t7fips_strncpy(char* dest, const char* src, size_t dest_size, size_t src_len);
uint32_t t7fips_strncat(char* dest, const char* src, size_t dest_size, size_t src_len);
uint32_t t7fips_str_to_uint8(uint8_t* dest, const char* text);
uint32_t t7fips_memcpy(void* dest, const void* src, size_t dest_size, size_t src_size);
void* t7fips_calloc(size_t size);

// Holds a pthread mutex for its scope (the daemon's one lock guard).
class PthreadLock {
 public:
  explicit PthreadLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~PthreadLock() { pthread_mutex_unlock(m_); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Intrusive circular doubly linked list.
struct vorlin_list_head {
  vorlin_list_head* prev;
  vorlin_list_head* next;
};
void vorlin_list_init(vorlin_list_head* head);
vorlin_list_head* vorlin_list_first(vorlin_list_head* head);
vorlin_list_head* list_next(vorlin_list_head* link);
void list_add(vorlin_list_head* link, vorlin_list_head* head);
void list_add_tail(vorlin_list_head* link, vorlin_list_head* head);
void list_del(vorlin_list_head* link);
bool list_empty(const vorlin_list_head* head);

bool compare_ip(const char* a, const char* b);
const char* optype_to_str(uint16_t opcode);
const char* get_component_name(uint32_t type);

// 0 with the monotonic time, 1 on failure ("Failed to get monotonic time").
int get_monotonic_time(struct timespec* out);
// The monotonic time as a timeval (every timeval of the daemon's timers and checks is on it).
void monotonic_timeval(struct timeval* out);
// Whole seconds elapsed on the monotonic clock since `since`.
long monotonic_seconds_since(const struct timespec* since);

// True when the path is a directory the process may write to.
bool is_accessable_directory(const char* path);
// Creates a directory and its parents (mode 0755 less the umask for new ones); an existing directory is fine.
// 0, or -1 with errno set when a component cannot be made or is not a directory.
int make_dirs(const char* path);

// Whether a password of this length can be sent at all (7 to 32 characters); otherwise the rule
// is logged ("min pswd len 7 and max pswd len 32").
bool pswd_length_allowed(uint32_t pswd_len);

// Host-side password encryption for a login on one server (AES-256-CBC under the server's PEK).
// `len` carries in the server's 4-byte login nonce and out the output length (16 + padded length);
// `out` must hold 64 bytes (the output for a 32-character password).
uint32_t encrypt_pswd2(uint32_t session_handle, const char* pswd, uint32_t pswd_len, uint8_t* out,
                       uint32_t* len, const uint8_t* pek, uint32_t pek_len);
uint32_t encrypt_pswd(uint32_t session_handle, const char* pswd, uint32_t pswd_len, uint8_t* out,
                      uint32_t* len);
