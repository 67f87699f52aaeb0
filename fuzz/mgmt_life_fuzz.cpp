// Hostile input to the shell's life-cycle code: the first byte picks the reader. 0: the reply to
// the PEK exchange (nothing read past the reply, nothing written past the 512-byte answer
// buffer); 1: an initialisation configuration file (nothing written past the 212-byte request).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mgmt/mgmt_init.h"

namespace {
std::string g_file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  char tmpl[] = "/tmp/mgmt_life_fuzz.XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  g_file = tmpl;
  std::atexit([] { std::remove(g_file.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  if (data[0] % 2 == 0) {
    std::vector<uint8_t> out(512);
    uint32_t len = static_cast<uint32_t>(out.size());
    if (read_pek_answer(rest, out.data(), &len) == 0 && len > out.size()) std::abort();
  } else {
    FILE* f = std::fopen(g_file.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);
    std::vector<uint8_t> payload(kInitRequestSize, 0);
    uint32_t max_len = 0;
    readInitHSMConfiguration(g_file.c_str(), payload.data(), &max_len);
  }
  std::fflush(stdout);
  return 0;
}
