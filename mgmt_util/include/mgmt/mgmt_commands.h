// The shell's mode commands (server, exit, reconnect, quit, info server, the global
// getClusterInfo) and its information commands (getHSMInfo, getPartitionInfo, the server-mode
// getClusterInfo, setnodeID, closeSession, enable_e2e). Every action takes the parser's values
// record, prints its outcome and returns 0.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_server.h"
#include "vorlin/vorlin_hsm_info.h"

// The overview header of info server.
extern const char* const server_info_head;

int32_t server_cmd_end_func(libcommand_args* values);
int32_t exit_cmd_fun(libcommand_args* values);
int32_t server_reconnect_cmd_end_func(libcommand_args* values);
int32_t quit_cmd_fun(libcommand_args* values);
int32_t info_server_cmd_end_func(libcommand_args* values);
void print_servers_info();
void print_server_info(int id);
int32_t global_getclusterinfo_end_func(libcommand_args* values);

int32_t gethsminfo_cmd_end_func(libcommand_args* values);
int32_t getpartinfo_end_cmd_func(libcommand_args* values);
int32_t server_getclusterinfo_end_func(libcommand_args* values);
int32_t set_node_id_end_cmd_func(libcommand_args* values);
int32_t closesess_end_cmd_func(libcommand_args* values);
int32_t enable_e2e_cmd_end_func(libcommand_args* values);

// Per-server bodies: 0, or the failing result (already reported).
int32_t gethsm_info_node(mgmt_server* server);
int32_t gethsminfo_on_all_nodes();
int32_t get_part_info_node(mgmt_server* server);
int32_t set_node_id(mgmt_server* server, uint32_t node_id);

// The printouts of the records as the HSM sent them (numbers big-endian; text fields bounded by
// their fields).
void print_hsm_info(const HSMInfo& info);
void print_partition_info(const PartitionInfo& info);
// The rows of a cluster-information record after the asking server's own row (at most 32).
void print_cluster_info(const mgmt_server* server, const uint8_t (&record)[kClusterInfoSize]);

// The text of a FIPS state (-1 "zeroized" to 3), "unknown" for others.
const char* fips_state_text(int32_t state);

// Size of an open file in bytes (64 bits: files past 2 GiB are sized right); -1 for no file.
int64_t get_file_size(FILE* f);
// Opens a file named on a command line for reading (`mode` "r" or "rb"). Only a regular file is
// opened: a FIFO, directory or device is refused at once, never waited on (a FIFO without a writer
// would hold the shell), after the message "'<path>' is not a regular file" unless `quiet`; errno
// is then EINVAL. Null with errno as open left it when the file cannot be opened.
FILE* open_regular_file(const char* path, const char* mode, bool quiet = false);
