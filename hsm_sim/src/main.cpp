// hsm_sim: runs a simulated HSM cluster on loopback.
//
//   hsm_sim --config FILE      (or: hsm_sim FILE)
//   hsm_sim --version | --help
//
// Prints one JSON line {"event":"ready", ...} with every node's address and port when all nodes
// listen, and runs until SIGINT, SIGTERM or a control "shutdown".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "hsm_sim/config.h"
#include "hsm_sim/sim.h"

namespace {
// The client release whose servers it stands in for.
constexpr const char* kSimVersion = "2.03-15.12.03";
}  // namespace

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--config" || a == "-c") && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: hsm_sim --config FILE\n");
      return 0;
    } else if (a == "--version") {
      std::printf("hsm_sim %s\n", kSimVersion);
      return 0;
    } else if (path.empty() && !a.empty() && a[0] != '-') {
      path = a;
    } else {
      std::fprintf(stderr, "hsm_sim: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: hsm_sim --config FILE\n");
    return 2;
  }
  auto cfg = hsm_sim::load_config(path);
  if (!cfg) {
    std::fprintf(stderr, "hsm_sim: %s: %s\n", path.c_str(), cfg.error().c_str());
    return 2;
  }
  // Signals are taken synchronously by this thread; every other thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  hsm_sim::Simulator sim(std::move(*cfg));
  if (auto err = sim.start()) {
    std::fprintf(stderr, "hsm_sim: %s\n", err->c_str());
    return 1;
  }
  std::printf("%s\n", sim.ready_json().c_str());
  std::fflush(stdout);
  while (!sim.shutdown_requested()) {
    timespec ts{0, 200 * 1000 * 1000};
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  sim.stop();
  std::fprintf(stderr, "hsm_sim: stopped\n");
  return 0;
}
