// Starts the library in a fresh process (not in unit-test mode) and reports one fact on standard
// output, for the start-up tests:
//   atexit      an at-exit handler registered before q8z_init runs after the library's clean-up
//               and prints whether the memory module is still initialised
//   stacktrace  prints whether a failure after q8z_init captured a stack trace
//   mlock       prints the size the allocator gave a 100-byte request after q8z_init (the locking
//               allocator hands out whole pages) and how many kB that locked ("na" under
//               AddressSanitizer, which turns mlock into a no-op; "mlock-failed" when the system
//               refused to lock)
//   twice       runs q8z_init twice and exits (the sanitizers report anything left behind)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "q8z/config.h"
#include "q8z/error.h"
#include "q8z/init.h"
#include "q8z/mem.h"

namespace {

void report_memory_module() { std::printf("mem_is_init=%d\n", q8z_mem_is_init() ? 1 : 0); }

long locked_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s atexit|stacktrace|mlock|twice\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "atexit") {
        std::atexit(report_memory_module);
    }
    if (q8z_init() != 0) {
        std::printf("init-failed %s\n", q8z_strerror_name(q8z_errno));
        return 1;
    }
    if (mode == "stacktrace") {
        (void)q8z_config_set_alert_behavior(nullptr, Q8Z_ALERT_FAIL_ON_WARNINGS);
        q8z_stacktrace trace{};
        (void)q8z_get_stacktrace(&trace);
        std::printf("enabled=%d captured=%d\n", q8z_stack_traces_enabled() ? 1 : 0, trace.trace_size > 0 ? 1 : 0);
        q8z_free_stacktrace();
    } else if (mode == "mlock") {
        const long before = locked_kb();
        q8z_blob blob{};
        if (q8z_alloc(&blob, 100) != 0) {
            std::printf("%s\n", q8z_errno == Q8Z_ERR_MLOCK ? "mlock-failed" : q8z_strerror_name(q8z_errno));
            return 0;
        }
#if defined(ORV_ASAN)
        std::printf("allocated=%u locked_kb=na\n", blob.allocated);
        (void)before;
#else
        std::printf("allocated=%u locked_kb=%ld\n", blob.allocated, locked_kb() - before);
#endif
        q8z_free(&blob);
    } else if (mode == "twice") {
        if (q8z_init() != 0) {
            std::printf("second-init-failed %s\n", q8z_strerror_name(q8z_errno));
            return 1;
        }
        std::printf("ok\n");
    }
    return 0;
}
