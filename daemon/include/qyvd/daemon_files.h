// The daemon's cluster file and critical-error files, and the critical-alert script.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "qyvd/daemon_conf.h"
#include "vorlin/vorlin_api.h"  // op_error_state {node (0xFFFFFFFF: entry holds nothing), rc}

// Record filled by the cluster-file reader.
extern client_config c_config;

struct error_info_msg {
  uint16_t opcode;
  uint64_t key_handle[2];
  op_error_state op_err[32];
};

struct min_srv_cleanup_t {
  uint16_t opcode;
  uint64_t khandle;
  op_error_state khandle_gen_op_err[32];
  op_error_state khandle_ts_op_err[32];
  uint64_t khandle2;
  op_error_state khandle2_gen_op_err[32];
  op_error_state khandle2_ts_op_err[32];
};

struct key_cmd_error_info {
  uint16_t opcode;
  uint32_t cmd_status;
  min_srv_cleanup_t key_cluster_status;
};

// Writes the cluster block of `config` as the cluster file: a temporary file in the same
// directory is written, flushed to disk and renamed over `path`. 0, or -1 (logged).
int dump_clust_info_to_file(const client_config* config, const char* path);
// Reads a cluster file into `c_config` (version and cluster block). 0 or -1.
int get_cluster_conf(const char* path);
// Dotted IPv4 text with exactly four decimal fields of 0..255.
bool validate_ip(const char* ip);

// Critical-error documents; 0, or -1 when the file cannot be written.
int dump_err_info_to_file(const char* file, const error_info_msg* info, uint32_t status);
int dump_key_err_info_to_file(const char* file, const key_cmd_error_info* info);
const char* get_opcode_string(uint16_t opcode);
// Appends {"key_handle": handle, "opcode_status": per-node results} to a JSON array.
void create_and_add_error_info_object(const op_error_state* op_err, json_object* array, uint64_t key_handle);

// Forms "%scritical_err_info_%lu_%d" (log directory prefix when usable, creation time in
// microseconds, daemon id) into `out`. 0, or -1 when it does not fit.
int form_crit_err_file_name(char* out, size_t size, const char* logfiles_location, uint64_t created_us,
                            int daemon_id);

// Runs the configured alert script in the background with the error file's name as its only
// argument (no shell command line is formed). 0 when started (its pid in *pid when given), -1 otherwise.
int run_crit_alert_script(const char* script, const char* err_file, pid_t* pid);
