// qtbench: interactive throughput benchmark of HSM operations through the client daemon.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace qtbench {

enum pkp_test_type : int {
  TEST_AES = 0,
  TEST_AES_GCM = 1,
  TEST_3DES = 2,
  TEST_RC4 = 3,
  TEST_RANDOM = 4,
  TEST_RSA_PUB_ENC = 5,
  TEST_RSA_PUB_DEC = 6,
  TEST_RSA_CRT_PUB_ENC = 7,
  TEST_RSA_CRT_PUB_DEC = 8,
  TEST_RSA_PRI_ENC = 9,
  TEST_RSA_PRI_DEC = 10,
  TEST_RSA_CRT_PRI_ENC = 11,
  TEST_RSA_CRT_PRI_DEC = 12,
  TEST_RSA_SERVER_FULL = 13,
  TEST_ECDH_SERVER_FULL = 14,
  TEST_ENC_RECORD = 15,
  TEST_FIPS_RANDOM = 16,
  TEST_RSA_PSS_SIGN = 17,
  TEST_RSA_PSS_VERIFY = 18,
  TEST_RSA_V15_ENC_NCRT = 19,
  TEST_RSA_V15_DEC_NCRT = 20,
  TEST_RSA_V15_DEC = 21,
  TEST_DSA_SIGN = 22,
  TEST_DSA_VERIFY = 23,
  TEST_ECDSA_SIGN = 24,
  TEST_ECDSA_VERIFY = 25,
  TEST_RSA_OAEP_ENC = 26,
  TEST_RSA_OAEP_DEC = 27,
  TEST_MODEXP = 28,
  TEST_DIGEST = 29,
  TEST_HMAC = 30,
  TEST_EC_POINT_MUL = 31,
  TEST_EXIT = -1,
};

enum CipherMode : int { CBC = 0, ECB = 2 };

struct apiThreadData_t {
  struct {
    pthread_t tid;
  } attributes;
  struct {
    volatile int shutdown;
  } control;
  struct {
    std::atomic<uint64_t> loop;  // written by its worker, summed by the main thread
  } stat;
  std::atomic<int> terminated;
  uint32_t msglen;
  uint32_t keylen;
  uint32_t modlen;
  uint64_t hPublic, hPrivate, hSymKey;
  uint32_t cipher;
  uint32_t curve_id;
  int cipher_mode;
  int idx;
  void* testspec;
  uint32_t op_type;
  int test_type;
};

struct func_t {
  int (*test_init_func)(apiThreadData_t*);
  uint32_t (*test_func)(apiThreadData_t*, uint32_t req_type, uint32_t* req_id);
  void (*test_finalize_func)(apiThreadData_t*);
};

// Process-wide state.
extern int dev_id;
extern uint32_t session_handle;
extern int8_t fipsState;
extern std::atomic<int> global_shutdown;
extern uint8_t Msg[80];
extern uint64_t Public, Private, SymKey;

// The end of standard input: the program closes as after eXit.
struct InputEnded {};

// Dialogue input (throw InputEnded at the end of input).
int read_menu_char();                // first letter or digit, then one more character dropped
bool read_unsigned(unsigned& value);  // false (rest of line dropped) when not a number
char read_yes_no(const char* question);

// Catalogue.
void get_test_func(int test_type, func_t* out);
int select_test(bool non_blocking);
// The set-up of a run: fills the defaults of the thread records' template; false ends the run
// before workers start (keys already made are deleted by delete_run_keys).
struct RunSetup {
  uint32_t msglen = 128, keylen = 192, modlen = 1024, cipher = 14, curve_id = 2;
  int cipher_mode = CBC;
  bool start = false;
};
RunSetup setup_test(int test_type);
void delete_run_keys(int test_type);

}  // namespace qtbench
