// provider_probe: connects the provider to the clusters of a provider configuration file and
// prints every HSM connection with its state, and the device information of each cluster.
//
//   provider_probe <configuration.json>
//
// The file holds the provider's `clusters` block (and optionally its `logging` block). Exit
// status 0 when every cluster connected and answered the device questions, 1 otherwise, 2 on a
// usage or file error.
#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "orvelant/factory/provider_factory.h"
#include "orvelant/sdk/event_loop.h"
#include "orvelant/sdk/logging.h"

namespace {

using namespace orvelant;

std::string version_text(const core::Version& v) { return fmt::format("{}.{}", v.major, v.minor); }

asio::awaitable<int> describe(std::vector<factory::ProviderConnectionResult>& results,
                              std::string& out) {
  int status = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    if (!r) {
      out += fmt::format("cluster {}: failed: {}\n", i, r.error().display());
      status = 1;
      continue;
    }
    auto& conn = *r;
    out += fmt::format("cluster {}: connected\n", i);
    for (const auto& hsm : co_await conn->get_all_hsm_connections()) {
      const auto state = co_await hsm->state();
      const auto node = co_await hsm->get_node_id();
      out += fmt::format("  hsm {} {} node {}\n", hsm->display(), connection::to_string(state),
                         node ? std::to_string(*node) : std::string("unknown"));
    }
    const bool present = co_await conn->is_device_present();
    out += fmt::format("  device present: {}\n", present ? "yes" : "no");
    auto info = co_await conn->get_device_info();
    if (!info) {
      out += fmt::format("  device information: failed: {}\n", info.error().display());
      status = 1;
      continue;
    }
    out += fmt::format("  label: {}\n  manufacturer: {}\n  model: {}\n", info->deviceLabel,
                       info->deviceManufacturerID, info->deviceModel);
    out += fmt::format("  hardware version: {}\n  firmware version: {}\n",
                       version_text(info->hardwareVersion), version_text(info->firmwareVersion));
    out += fmt::format("  PIN length: {} to {}\n", info->minPinLen, info->maxPinLen);
    auto ops = co_await conn->get_supported_operation_configs();
    if (ops) {
      out += fmt::format("  supported operations: {}\n", ops->size());
    } else {
      out += fmt::format("  supported operations: failed: {}\n", ops.error().display());
      status = 1;
    }
  }
  co_return status;
}

asio::awaitable<int> probe(nlohmann::json clusters, std::string& out) {
  core::SdkVersion sdk{1, 0, 0, core::SdkType::Jce, "linux", "provider_probe"};
  auto results = co_await factory::create_provider_connections_from_json(clusters, sdk);
  if (!results) {
    out += fmt::format("error: {}\n", results.error().display());
    co_return 1;
  }
  int status = co_await describe(*results, out);
  // Every connection is closed, and its tasks have ended, before the runtime is left behind.
  for (auto& r : *results) {
    if (r) co_await (*r)->close();
  }
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <provider configuration file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "provider_probe: cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object() || !config.contains("clusters")) {
    std::fprintf(stderr, "provider_probe: %s is not a provider configuration with \"clusters\"\n",
                 argv[1]);
    return 2;
  }
  sdk::logging::bootstrap();
  if (!sdk::initialize_runtime()) {
    std::fprintf(stderr, "provider_probe: the runtime could not be started\n");
    return 1;
  }
  const auto logging = config.find("logging");
  sdk::logging::initialize_logging(logging == config.end() ? nullptr : &*logging);
  std::string out;
  auto status = sdk::block_on(probe(config["clusters"], out));
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  if (!status) {
    std::fprintf(stderr, "provider_probe: %s\n", status.error().display().c_str());
    return 1;
  }
  return *status;
}
