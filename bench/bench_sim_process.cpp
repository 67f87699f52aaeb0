/*
 * Passes simulator start-up and control requests on to the test support class, and builds the
 * provider's JSON configuration from the shared test cluster block.
 */
#include "bench_sim_process.h"

#include <fstream>

#include "provider_cluster_block.h"

namespace orv_bench {

std::unique_ptr<hsm_sim::test::SimProcess> start_sim_process(const hsm_sim::test::TempDir& dir,
                                                             const nlohmann::json& settings) {
  return std::make_unique<hsm_sim::test::SimProcess>(dir, settings);
}

nlohmann::json sim_control(const hsm_sim::test::SimProcess& sim, const nlohmann::json& request) {
  return sim.control(request);
}

std::string write_jce_config(const hsm_sim::test::TempDir& dir, const std::string& name, int port,
                             const nlohmann::json& options) {
  using nlohmann::json;
  json block = qyvtest::provider_cluster_block(ORV_TEST_PKI_DIR, port);
  block["options"] = {{"client_execution_timeout_in_seconds", 120}};
  // Keys in the caller's options win: a time-out of 30 there replaces the 120. The argument must
  // be a JSON object, since update throws on other types, null included.
  block["options"].update(options);
  const json config = {{"clusters", json::array({{{"type", "zeph1"}, {"cluster", block}}})},
                       {"logging", {{"log_type", "term"}, {"log_level", "error"}}}};
  const std::string path = dir.file(name);
  // The temporary stream closes at the end of this statement, so its buffer is flushed before the
  // path is returned.
  std::ofstream(path) << config.dump();
  return path;
}

}  // namespace orv_bench
