// qtbench: helpers the benchmark keeps beside its catalogue, which its menu does not reach: hex
// conversions, a millisecond clock, the reader of the key-encryption key file and the worker
// bodies of the generic sign and verify commands.
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "qtbench.h"
#include "vorlin/vorlin_result.h"
#include "vorlin/vorlin_sign.h"

namespace qtbench {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of `len` hex digits (an even number) into out; -1 when a digit is not hex or out has
// no room.
int hex_to_bytes(const char* hex, size_t len, uint8_t* out, size_t out_size) {
  if (len % 2 != 0 || len / 2 > out_size) return -1;
  for (size_t i = 0; i < len; i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return static_cast<int>(len / 2);
}

const uint8_t kMessage[] = {'a', 'b', 'c', 'd', 'e'};

using SignFn = uint32_t (*)(uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint64_t);
using VerifyFn = uint32_t (*)(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, uint64_t);

bool stopping(const apiThreadData_t* t) { return global_shutdown.load(std::memory_order_relaxed) || t->control.shutdown; }

// A failed call ends the worker and the run.
void* worker_failed(apiThreadData_t* t, const char* call, uint32_t rc) {
  std::fprintf(stderr, "%s()=%x %s\n", call, rc, Vqx2ResultAsString(rc));
  t->terminated.store(1);
  global_shutdown.store(1);
  return nullptr;
}

void* sign_loop(void* arg, SignFn sign, const char* call) {
  auto* t = static_cast<apiThreadData_t*>(arg);
  uint8_t sig[512];
  while (!stopping(t)) {
    uint32_t len = sizeof sig;
    if (const uint32_t rc = sign(session_handle, kMessage, sizeof kMessage, sig, &len, t->hPrivate))
      return worker_failed(t, call, rc);
    t->stat.loop.fetch_add(1, std::memory_order_relaxed);
  }
  t->terminated.store(1);
  return nullptr;
}

// Signs once with the private key, then verifies that signature with the public key until told to
// stop.
void* verify_loop(void* arg, SignFn sign, const char* sign_call, VerifyFn verify, const char* call) {
  auto* t = static_cast<apiThreadData_t*>(arg);
  uint8_t sig[512];
  uint32_t len = sizeof sig;
  if (const uint32_t rc = sign(session_handle, kMessage, sizeof kMessage, sig, &len, t->hPrivate))
    return worker_failed(t, sign_call, rc);
  while (!stopping(t)) {
    if (const uint32_t rc = verify(session_handle, kMessage, sizeof kMessage, sig, len, t->hPublic))
      return worker_failed(t, call, rc);
    t->stat.loop.fetch_add(1, std::memory_order_relaxed);
  }
  t->terminated.store(1);
  return nullptr;
}

}  // namespace

void pt(const uint8_t* data, size_t len, char* hex) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    hex[2 * i] = kDigits[data[i] >> 4];
    hex[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  hex[2 * len] = '\0';
}

int tostr(const char* hex, uint8_t* out, size_t out_size) {
  if (hex == nullptr) return -1;
  return hex_to_bytes(hex, std::strlen(hex), out, out_size);
}

int GetData(const char* line, char separator, uint8_t* out, size_t out_size) {
  const char* at = line != nullptr ? std::strchr(line, separator) : nullptr;
  if (at == nullptr) return -1;
  ++at;
  while (*at == ' ' || *at == '\t') ++at;
  const size_t len = std::strcspn(at, " \t\r\n");
  if (len == 0) return -1;
  return hex_to_bytes(at, len, out, out_size);
}

uint64_t apiTimeMS() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int get_enc_key_from_file(uint8_t key[32]) {
  static constexpr const char* kFile = "kek.key";
  FILE* f = std::fopen(kFile, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "Unable to open file %s. Returning..\n", kFile);
    return -1;
  }
  const size_t n = std::fread(key, 1, 32, f);
  std::fclose(f);
  if (n != 32) {
    OPENSSL_cleanse(key, 32);
    std::fprintf(stderr, "Failed to read from file: %s\n", kFile);
    return -1;
  }
  return 0;
}

void* TestRsaSign(void* arg) { return sign_loop(arg, Vqx2RsaSign, "Vqx2RsaSign"); }
void* TestRsaVerify(void* arg) { return verify_loop(arg, Vqx2RsaSign, "Vqx2RsaSign", Vqx2RsaVerify, "Vqx2RsaVerify"); }
void* TestDsaSign(void* arg) { return sign_loop(arg, Vqx2DsaSign, "Vqx2DsaSign"); }
void* TestDsaVerify(void* arg) { return verify_loop(arg, Vqx2DsaSign, "Vqx2DsaSign", Vqx2DsaVerify, "Vqx2DsaVerify"); }
void* TestEcdsaSign(void* arg) { return sign_loop(arg, Vqx2EcdsaSign, "Vqx2EcdsaSign"); }
void* TestEcdsaVerify(void* arg) {
  return verify_loop(arg, Vqx2EcdsaSign, "Vqx2EcdsaSign", Vqx2EcdsaVerify, "Vqx2EcdsaVerify");
}

}  // namespace qtbench
