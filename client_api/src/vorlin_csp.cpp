// Access to a locally attached HSM device node.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vorlin/vorlin_result.h"
#include "diag.h"

namespace {

// Opens, closes and issues one ioctl on up to four local device nodes. An atomic slot per device
// holds its descriptor, with -1 for closed. CspInitialize must fill the slot before CspDebug can
// use it, and returns at once if it is already filled; CspShutdown empties it.
constexpr int kDevices = 4;
constexpr unsigned long kDebugRequest = 0xC010C007ul;
std::atomic<int> gt7fips_devhdlr[kDevices] = {-1, -1, -1, -1};

bool valid_index(int32_t dev) { return dev >= 0 && dev < kDevices; }

}  // namespace

extern "C" uint32_t CspInitialize(int32_t dev) {
  if (!valid_index(dev)) return 0xFFFFFFFFu;
  if (gt7fips_devhdlr[dev].load() >= 0) return 0;
  char name[32];
  if (dev == 0)
    std::snprintf(name, sizeof name, "%s", "/dev/t7fips");
  else
    std::snprintf(name, sizeof name, "%s%d", "/dev/t7fips", dev);
  const int fd = ::open(name, O_RDWR | O_CLOEXEC);
  gt7fips_devhdlr[dev].store(fd);
  if (fd < 0) {
    const int err = errno;
    vorlin::diag("Couldn't open file\n: %s\n", std::strerror(err));
    return 1;
  }
  return 0;
}

extern "C" uint32_t CspShutdown(int32_t dev) {
  if (!valid_index(dev)) return 0;
  // The exchange takes the descriptor and marks the slot closed in one step, so two concurrent
  // shutdowns cannot both close it.
  const int fd = gt7fips_devhdlr[dev].exchange(-1);
  if (fd >= 0) ::close(fd);
  return 0;
}

extern "C" uint32_t CspDebug(void* block, int32_t dev) {
  if (!block) return ERR_INVALID_INPUT;
  if (!valid_index(dev)) return 0xFFFFFFFFu;
  const int fd = gt7fips_devhdlr[dev].load();
  if (fd < 0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(::ioctl(fd, kDebugRequest, block));
}
