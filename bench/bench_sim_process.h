// hsm_sim started for a benchmark, its control requests and the Java provider's configuration file
// for it, compiled once (bench_sim_process.cpp) rather than in every benchmark that starts one:
// writing and reading JSON instantiate most of nlohmann/json.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "process_support.h"

namespace orv_bench {

// hsm_sim in `dir` with `settings` over the test configuration (process_support.h).
std::unique_ptr<hsm_sim::test::SimProcess> start_sim_process(const hsm_sim::test::TempDir& dir,
                                                             const nlohmann::json& settings);

// One request to the simulator's control socket and its reply.
nlohmann::json sim_control(const hsm_sim::test::SimProcess& sim, const nlohmann::json& request);

// Writes the Java provider's configuration file `name` in `dir`: one cluster at the node on `port`
// with the test PKI and `options` over a 120 s execution time-out, the log on the terminal at error
// level. Returns the file's path.
std::string write_jce_config(const hsm_sim::test::TempDir& dir, const std::string& name, int port,
                             const nlohmann::json& options);

}  // namespace orv_bench
