// qtbench: interactive throughput benchmark of HSM operations through the client daemon.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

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
int read_char();                      // the next character
int read_menu_char();                 // first letter or digit, then one more character dropped
bool read_unsigned(unsigned& value);  // false (rest of line dropped) when not a number
char read_yes_no(const char* question);
std::string read_word();              // the next word, at most 31 characters; empty when none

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

// Helpers the benchmark keeps beside its catalogue (the menu does not reach them).
// The bytes as lowercase hex digits and a terminating zero (2 * len + 1 characters).
void pt(const uint8_t* data, size_t len, char* hex);
// The bytes of a text of hex digit pairs: their number, or -1 for an odd length, a character that
// is no hex digit, or more bytes than out_size.
int tostr(const char* hex, uint8_t* out, size_t out_size);
// The hex data that follows the first `separator` of a line (blanks after the separator skipped,
// the data ending at a blank or the line's end): its byte count, or -1 as tostr or without a
// separator or data.
int GetData(const char* line, char separator, uint8_t* out, size_t out_size);
// A clock in milliseconds (monotonic).
uint64_t apiTimeMS();
// The 32-byte key of the file "kek.key" in the working directory: 0, or -1 after printing why
// (the key left zeroed).
int get_enc_key_from_file(uint8_t key[32]);
// Worker bodies (pthread start routines over an apiThreadData_t): the generic sign commands over
// "abcde" with the worker's private key, or one signature and then its verification with the
// public key, counted in `loop` until the worker or the run is told to stop; a failure prints the
// call and its result, marks the worker terminated and stops the run.
void* TestRsaSign(void* arg);
void* TestRsaVerify(void* arg);
void* TestDsaSign(void* arg);
void* TestDsaVerify(void* arg);
void* TestEcdsaSign(void* arg);
void* TestEcdsaVerify(void* arg);

}  // namespace qtbench
