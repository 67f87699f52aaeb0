// Mode commands, the server overview and the information commands.
#include "mgmt/mgmt_commands.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_e2e.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_main.h"
#include "mgmt/mgmt_quorum.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_node_id.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::field_text;
using mgmt::detail::printable_text;
using mgmt::detail::server_name;

// Column titles for print_server_row. The tabs here are matched by hand to the widths in that
// function's formats, so the two have to change together.
const char* const server_info_head = "Id\tName\t\t\tHostname\t Port\tState\t        Partition\t LoginState\n";

namespace {

constexpr const char* kNodeIdCaution =
    "*************************CAUTION********************************\nThis is a CRITICAL operation, should NOT be "
    "done when server(s) \nis in a cluster.\nQyv Server will exit if Node ID is changed. Qyv Server will have\nto be "
    "restarted after correcting conf file\n****************************************************************\n";

// Texts of the information records' values.
constexpr const char* kFipsState[] = {"zeroized", "non-FIPS mode with single factor authentication",
                                      "non-FIPS mode with two factor authentication",
                                      "FIPS mode with single factor authentication",
                                      "FIPS mode with two factor authentication"};
// Indexed by the low two bits of a partition's status_bits. The value 3 has no text and is handled
// where the table is used.
constexpr const char* kAuditStatus[] = {"Not Finalized", "Finalized", "Retrieved"};


// The table starts at state -1, hence the shift by one: -1 gives "-1 [zeroized]" and 2 reads entry
// 3. A value outside -1 to 3 still shows its number, followed by "[unknown]".
std::string fips_text(int32_t state) {
  if (state >= -1 && state <= 3) return std::to_string(state) + " [" + kFipsState[state + 1] + "]";
  return std::to_string(state) + " [unknown]";
}

}  // namespace

const char* fips_state_text(int32_t state) { return state >= -1 && state <= 3 ? kFipsState[state + 1] : "unknown"; }

namespace {

// Accepts null, so loops over qyv_servers can pass empty slots directly.
bool connected(const mgmt_server* s) { return s != nullptr && s->connected.load() != 0; }
bool e2e_done(const mgmt_server* s) { return s != nullptr && s->e2e != nullptr && s->e2e->handshake_done != 0; }

// The longest possible text, "server-2147483648>", takes 18 characters and the terminator, so 32
// bytes hold any int.
void set_prompt_for(int id) {
  char prompt[32];
  std::snprintf(prompt, sizeof prompt, "server%d>", id);
  libcommand_set_prompt(prompt);
}

// One row of the overview.
void print_server_row(const mgmt_server* s) {
  const server_config* cfg = s->config;
  // Servers without a configured name are listed under their hostname, which then appears in both
  // columns.
  const char* name = cfg->name[0] != '\0' ? cfg->name : cfg->hostname;
  std::printf("%-5d\t%-20s\t%-15s %5d\t%-12s", s->index, name, cfg->hostname, cfg->port,
              connected(s) ? "Connected" : "Disconnected");
  std::printf("\t%-15s", field_text(s->partition_name).c_str());
  if (s->logged_in.load() != 0) {
    std::printf("\t Logged in as '%s(%s)'\n", field_text(s->user_name).c_str(), field_text(s->user_type).c_str());
  } else {
    std::printf("\t Not logged in\n");
  }
}

void refresh_status(mgmt_server* s) {
  // The result is ignored on purpose of display: print_server_row reads the connection flag
  // afterwards and prints whatever state it finds.
  if (connected(s)) getServerStatus(s);
}

// Asks a server for the cluster information and prints it: 0 or the failing result.
int32_t cluster_info_of(mgmt_server* s, bool intro) {
  uint8_t record[kClusterInfoSize] = {};
  // The record is printed only after a successful call. On failure nothing is printed here, not
  // even the introduction, and the code goes back to the caller.
  const int32_t rc = getClusterInfo(s, record);
  if (rc != 0) return rc;
  // The introduction tells the tables apart when several servers are asked in a row.
  if (intro) std::printf("\nCluster info from server %d(%s):\n", s->index, server_name(s));
  print_cluster_info(s, record);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Modes.

int32_t server_cmd_end_func(libcommand_args* values) {
  uint32_t id = 0;
  // The id is used only if the argument parses and is below the table size, so the cast to int
  // cannot go negative. Every other case ends as a null server and one error message.
  mgmt_server* s = libcommand_uint32val(values, 1, &id) == 0 && id < static_cast<uint32_t>(kMgmtMaxServers)
                       ? get_server_by_id(static_cast<int>(id))
                       : nullptr;
  if (s == nullptr) {
    shell_error("Server id is invalid\n");
    note_result(-1);
    return 0;
  }
  // Zeroed, so fields not set below start at 0. It comes from calloc because exit_cmd_fun releases
  // it with free.
  auto* rec = static_cast<libcommand_state*>(std::calloc(1, sizeof(libcommand_state)));
  if (rec == nullptr) {
    shell_error("Cannot move to server mode, mem alloc failed\n");
    note_result(-1);
    return 0;
  }
  // A disconnected server can still be entered. A connected one must be either unencrypted or past
  // its end-to-end handshake; a session in between is refused.
  if (connected(s)) {
    if (s->unencrypted != 0) {
      std::printf("Server is in 'Unencrypted mode...\n");
    } else if (e2e_done(s)) {
      std::printf("Server is in 'E2E' mode...\n");
    } else {
      shell_error("Error: Server session in invalid state.\nplease relaunch mgmt-util\n");
      note_result(-1);
      // The record is not installed as the current state yet, so it has to be released here.
      std::free(rec);
      return 0;
    }
  } else {
    std::printf("Server is in disconnected state\n");
  }
  rec->mode = kServerMode;
  rec->server = s;
  // The state current until now is saved as the parent before the next line replaces it;
  // exit_cmd_fun follows this pointer back.
  rec->parent = libcommand_get_state();
  libcommand_set_state(rec);
  set_prompt_for(s->index);
  libcommand_set_mode(kServerMode);
  return 0;
}

int32_t exit_cmd_fun(libcommand_args* /*values*/) {
  libcommand_state* cur = libcommand_get_state();
  // The outermost state has no parent and is kept, so leaving from global mode frees nothing and
  // merely sets mode and prompt again.
  if (cur != nullptr && cur->parent != nullptr) {
    // The parent is installed before the record is freed, so the current state never points at
    // released memory. The server it refers to is left alone.
    libcommand_set_state(cur->parent);
    std::free(cur);
  }
  libcommand_set_mode(kGlobalMode);
  libcommand_set_prompt(kGlobalPromptText);
  return 0;
}

int32_t server_reconnect_cmd_end_func(libcommand_args* /*values*/) {
  mgmt_server* s = current_server();
  if (s == nullptr) return 0;
  // With a session handle present, a live connection is probed first and kept if it answers. If
  // the probe fails, or the connection flag is already down, the code falls through to a full
  // reconnect.
  if (s->session_handle.load() != 0) {
    if (connected(s)) {
      if (getServerStatus(s) == 0) {
        std::printf("Already connected to server\n");
        return 0;
      }
    } else {
      std::printf("Connection terminated for server %s on port %d\n", s->conn.hostname, static_cast<int>(s->conn.port));
    }
  }
  disconnect_server(s);  // also forgets the end-to-end channel
  // The old session is cleared completely before connecting, so that connect_server does not start
  // from leftover state.
  set_server_state_disconnected(s);
  // Both steps must succeed: the connection alone is not reported as a success until its
  // encryption state has been set as well.
  if (connect_server(s) == 0 && set_encrypted_state(s) == 0) std::printf("reconnect success\n");
  return 0;
}

int32_t quit_cmd_fun(libcommand_args* /*values*/) {
  // The commands are removed first and the command loop is told to stop afterwards.
  delete_all_commands();
  cli_stop();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Server overview.

void print_servers_info() {
  // All servers are refreshed before the header is printed, so anything the status calls print
  // does not land between the rows. Empty slots pass through harmlessly.
  for (int i = 0; i < kMgmtMaxServers; ++i) refresh_status(qyv_servers[i]);
  std::printf("%s", server_info_head);
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    if (qyv_servers[i] != nullptr) print_server_row(qyv_servers[i]);
  }
}

void print_server_info(int id) {
  mgmt_server* s = get_server_by_id(id);
  if (s == nullptr) {
    shell_error("No server with the given id %d\n", id);
    return;
  }
  refresh_status(s);
  std::printf("%s", server_info_head);
  print_server_row(s);
}

int32_t info_server_cmd_end_func(libcommand_args* values) {
  uint32_t id = 0;
  // A missing or unparsable id selects the full list instead of an error.
  if (libcommand_uint32val(values, 1, &id) == 0) {
    print_server_info(static_cast<int>(id));
  } else {
    print_servers_info();
  }
  return 0;
}

void print_cluster_info(const mgmt_server* server, const uint8_t (&record)[kClusterInfoSize]) {
  std::printf("Node Id\t\tHostname\t\tPort\n");
  // The queried server comes first, from its own node_id and configuration and not from the
  // record, so node_id has to be filled in beforehand for this row to be right.
  std::printf("%d\t\t%s\t\t%d\n", static_cast<int>(server->node_id), server->config->hostname, server->config->port);
  uint64_t count = 0;
  // The count follows the entries: 32 entries of 136 bytes end at 4352. memcpy avoids any
  // assumption about the alignment of the byte array.
  std::memcpy(&count, record + 4352, sizeof count);
  // The record has room for 32 entries whatever count it claims.
  if (count > 32) count = 32;
  for (uint64_t i = 0; i < count; ++i) {
    // Entry i starts at i * 136, so entry 2 starts at 272, with its host text there, its node
    // number at 402 and its port at 404.
    const uint8_t* e = record + i * 136;
    const char* host = reinterpret_cast<const char*>(e);
    uint16_t node = 0, port = 0;  // host byte order, as the server stores them
    std::memcpy(&node, e + 130, sizeof node);
    std::memcpy(&port, e + 132, sizeof port);
    // The host text is limited to the 128 bytes given here, so a field without a terminator is not
    // read into the numbers behind it.
    std::printf("%d\t\t%s\t\t%d\n", node, printable_text(host, 128).c_str(), port);
  }
}

int32_t global_getclusterinfo_end_func(libcommand_args* values) {
  uint32_t id = 0;
  // With an id just that server is asked; without one, every configured server is.
  if (libcommand_uint32val(values, 1, &id) == 0) {
    mgmt_server* s = id < static_cast<uint32_t>(kMgmtMaxServers) ? get_server_by_id(static_cast<int>(id)) : nullptr;
    if (s == nullptr) {
      shell_error("No server with the given server id %d\n", static_cast<int>(id));
    } else if (!connected(s)) {
      shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
      note_result(-1);
    } else {
      cluster_info_of(s, false);
    }
    return 0;
  }
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    if (!connected(s)) {
      shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
      note_result(-1);
      // An unreachable server is noted as a failure, but the remaining ones are still asked.
      continue;
    }
    cluster_info_of(s, true);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Information.

void print_hsm_info(const HSMInfo& info) {
  // The record's integers are big-endian: the bytes 00 00 01 00 come out as 256 on any host.
  // Fields that are single bytes or text must not go through this.
  const auto u32 = [](uint32_t be) { return static_cast<int>(be32toh(be)); };
  std::printf("\n");
  std::printf("\tLabel                :%s\n", field_text(info.label).c_str());
  std::printf("\tModel                :%s\n", field_text(info.model).c_str());
  std::printf("\tSerial Number        :%s\n", field_text(info.serialNumber).c_str());
  std::printf("\tHSM Flags            :%d\n", u32(info.uiFlags));
  // The state is signed after conversion, so the bytes ff ff ff ff become -1 and print as
  // zeroized.
  std::printf("\tFIPS state           :%s\n", fips_text(u32(static_cast<uint32_t>(info.uiFipsState))).c_str());
  std::printf("\n");
  std::printf("\tManufacturer ID      : \n");
  std::printf("\tDevice ID            :%02X\n", u32(info.manufacturerID[0]));
  std::printf("\tClass Code           :%02X\n", u32(info.manufacturerID[1]));
  std::printf("\tSystem vendor ID     :%02X\n", u32(info.manufacturerID[2]));
  std::printf("\tSubSystem ID         :%02X\n", u32(info.manufacturerID[3]));
  std::printf("\n");
  std::printf("\n");
  std::printf("\tTotalPublicMemory    :%d\n", u32(info.uiTotalRAM));
  std::printf("\tFreePublicMemory     :%d\n", u32(info.uiFreeRAM));
  std::printf("\tTotalPrivateMemory   :%d\n", u32(info.uiTotalFlash));
  std::printf("\tFreePrivateMemory    :%d\n", u32(info.uiFreeFlash));
  std::printf("\n");
  // The hardware version is printed as characters and the firmware version below as numbers, so a
  // hardware byte of 0x31 shows as 1.
  std::printf("\tHardware Major       :%c\n", info.hardwareVersion.major);
  std::printf("\tHardware Minor       :%c\n", info.hardwareVersion.minor);
  std::printf("\n");
  std::printf("\tFirmware Major       :%d\n", info.firmwareVersion.major);
  std::printf("\tFirmware Minor       :%02d\n", info.firmwareVersion.minor);
  std::printf("\n");
  // Only the low byte counts, read as signed: 0x19 gives 25 and 0xFB gives -5.
  const auto temperature = static_cast<int8_t>(be32toh(static_cast<uint32_t>(info.uiTemperature)) & 0xFFu);
  std::printf("\tTemperature          :%d C\n", temperature);
  std::printf("\n");
  std::printf("\tBuild Number         :%s\n", field_text(info.buildNum).c_str());
  std::printf("\n");
  // The firmware id starts at the string's tenth character.
  const std::string firmware = field_text(info.firmwareString);
  // The size test keeps the offset inside the string. Twelve characters print the last three; nine
  // or fewer print an empty field.
  std::printf("\tFirmware ID          :%s\n", firmware.size() > 9 ? firmware.c_str() + 9 : "");
  std::printf("\n");
}

int32_t gethsm_info_node(mgmt_server* server) {
  HSMInfo info{};
  // On failure the function returns before the copy, so the server keeps the information from its
  // last successful query.
  if (const int32_t rc = getHSMInfoCommand(server, &info)) return rc;
  // Cached exactly as received, still big-endian; print_hsm_info converts while printing, and any
  // other reader has to convert as well.
  server->hsm_info = info;
  print_hsm_info(info);
  return 0;
}

// Hands one query to run_on_all_nodes as callbacks: run prints a heading and asks the node, and
// failure prints the message for a node that did not succeed. With no servers it returns 0 without
// printing.
int32_t gethsminfo_on_all_nodes() {
  if (num_servers <= 0) return 0;
  std::printf("Getting HSM Info on %d nodes\n", num_servers);
  fanout_spec spec;
  spec.run = [](mgmt_server* s) {
    std::printf("\t\t*** Server %d HSM Info ***\n", s->index);
    return gethsm_info_node(s);
  };
  spec.failure = [](const mgmt_server* s) {
    shell_error("Getting HSM Info on node %d(%s) failed\n", s->index, server_name(s));
  };
  spec.recheck_on_retry = true;
  return run_on_all_nodes(spec);
}

void print_partition_info(const PartitionInfo& p) {
  // Multi-byte counters are big-endian and need the converter of their own width; the fields
  // printed without one are used as they are.
  const auto u32 = [](uint32_t be) { return static_cast<int>(be32toh(be)); };
  const auto u16 = [](uint16_t be) { return static_cast<int>(be16toh(be)); };
  const auto enabled = [](bool on) { return on ? "Enabled" : "Disabled"; };
  std::printf("\n");
  std::printf("\tname                        :%s  \n", field_text(p.name).c_str());
  std::printf("\tstatus                      :%s  \n", p.status == 0 ? "free" : "occupied");
  std::printf("\tFIPS state                  :%s\n", fips_text(p.FipsState).c_str());
  std::printf("\tMaxUsers                    :%5d \n", u16(p.MaxUsers));
  std::printf("\tAvailableUsers              :%5d \n", u16(p.AvailableUsers));
  std::printf("\tMaxKeys                     :%5d \n", u32(p.MaxKeys));
  std::printf("\tOccupiedTokenKeys           :%5d \n", u32(p.OccupiedTokenKeys));
  std::printf("\tOccupiedSessionKeys         :%5d \n", u32(p.OccupiedSessionKeys));
  std::printf("\tTotalSSLCtxs                :%5d \n", u32(p.MaxSSLContexts));
  std::printf("\tOccupiedSSLCtxs             :%5d \n", u32(p.OccupiedSSLContexts));
  std::printf("\tMaxAcclrDevCount            :%5d \n", p.MaxAcclrDevs);
  std::printf("\tSessionCount                :%5d \n", u32(p.SessionCount));
  std::printf("\tMaxPswdLen                  :%5d \n", u32(p.MaxPinLen));
  std::printf("\tMinPswdLen                  :%5d \n", u32(p.MinPinLen));
  std::printf("\tCloningMethod               :%5d \n", p.CloningMethod);
  std::printf("\tKekMethod                   :%5d \n", p.KekMethod);
  std::printf("\tCertAuth                    :%5d \n", p.certAuth);
  // Two switches share the flags field, bit 1 here and bit 0 in the next line. A value of 2 prints
  // 1 for this line and 0 for BackupByMCO.
  std::printf("\tBlockDeleteUserWithKeys     :%5d \n", (p.flags >> 1) & 1);
  std::printf("\tBackupByMCO                 :%5d \n", p.flags & 1);
  std::printf("\tNvalue                      :%5d \n", u16(p.NValue));
  std::printf("\tKeyImport                   : %s \n", enabled(p.KeyImport != 0));
  std::printf("\tKeyExport                   : %s \n", enabled(p.KeyExport != 0));
  std::printf("\tNode ID                     :%5d \n", u32(p.node_id));
  std::printf("\tGroup ID                    :%s \n", field_text(p.g_id).c_str());
  // Entry 0 is skipped; the same index selects the service name and its M value, so the two arrays
  // must stay aligned.
  for (int service = 1; service <= 4; ++service) {
    std::printf("\tMValue[%12s]        :%5d \n", services[service], p.MValue[service]);
  }
  // Converted once, then split into two groups of four bits. A non-zero group counts as enabled:
  // 0x10 shows user-key export as disabled and backup/restore as enabled.
  const uint32_t policy = be32toh(p.partn_policy_bits);
  std::printf("\tExport with user keys\n\t (Other than KEK)           : %s \n", enabled((policy & 0x0Fu) != 0));
  std::printf("\tMCO backup/restore          : %s \n", enabled((policy & 0xF0u) != 0));
  // The mask limits the value to 0 through 3, and the table covers 0 to 2, so only 3 reaches the
  // unknown branch.
  const unsigned audit = p.status_bits & 3u;
  if (audit < std::size(kAuditStatus)) {
    std::printf("\tAudit Log Status            : %s \n", kAuditStatus[audit]);
  } else {
    std::printf("\tAudit Log Status            : %u [unknown] \n", audit);
  }
  std::printf("\tPCO fixed key fingerprint   : 0x");
  for (uint8_t b : p.PCO_key_fingerprint) std::printf("%02x", b);
  std::printf("\n");
}

int32_t get_part_info_node(mgmt_server* server) {
  PartitionInfo info{};
  // Asks for the partition by the name stored in the server record. As with the HSM information,
  // the stored copy changes only after a successful call.
  if (const int32_t rc = getPartitionInfo(server, server->partition_name, &info)) return rc;
  server->partition_info = info;
  print_partition_info(info);
  return 0;
}

int32_t gethsminfo_cmd_end_func(libcommand_args* /*values*/) {
  // In server mode this concerns the entered server alone; otherwise there is no current server
  // and all nodes are asked.
  if (mgmt_server* s = current_server()) {
    note_result(gethsm_info_node(s));
  } else {
    gethsminfo_on_all_nodes();
  }
  return 0;
}

int32_t getpartinfo_end_cmd_func(libcommand_args* /*values*/) {
  if (mgmt_server* s = current_server()) note_result(get_part_info_node(s));
  return 0;
}

int32_t server_getclusterinfo_end_func(libcommand_args* /*values*/) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("Not in SERVER_MODE, something went wrong???\n");
    return 0;
  }
  PartitionInfo info{};
  // Queried first for the node id alone. If it fails the command stops, because the first row of
  // the table would show an outdated id.
  if (getPartitionInfo(s, s->partition_name, &info) != 0) {
    shell_error("getClusterInfo failed: unable to get partition info\n");
    note_result(-1);
    return 0;
  }
  // Converted to host order when stored, and set before cluster_info_of, because
  // print_cluster_info takes its first row from this field.
  s->node_id = be32toh(info.node_id);
  cluster_info_of(s, false);
  return 0;
}

// Does no login or mode check of its own; set_node_id_end_cmd_func makes them before calling. The
// code is returned after a failure has been printed.
int32_t set_node_id(mgmt_server* server, uint32_t node_id) {
  set_cmd_ctx(server);
  const auto rc = static_cast<int32_t>(Vqx2SetNodeId(server->api_session, node_id));
  if (rc != 0) shell_error("setnodeID failed: %s\n", result_to_string(rc));
  return rc;
}

int32_t set_node_id_end_cmd_func(libcommand_args* values) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("not in SERVER MODE, something went wrong???\n");
    return 0;
  }
  // Changing the id makes the server exit, so the user has to confirm first. Declining is not
  // recorded as a failure.
  if (print_message_and_read_confirmation(kNodeIdCaution) != 0) {
    std::printf("Operation cancelled.\n");
    return 0;
  }
  uint32_t node_id = 0;
  libcommand_uint32val(values, 2, &node_id);
  // The type must begin with "CO" and the login flag must be set, the same test that cloning
  // applies to both of its servers.
  if (s->logged_in.load() == 0 || std::strncmp(s->user_type, "CO", 2) != 0) {
    shell_error("setnodeID failed: 'CO' user is not logged in\n");
    note_result(-1);
    return 0;
  }
  if (note_result(set_node_id(s, node_id)) == 0) std::printf("setnodeID success\n");
  return 0;
}

int32_t closesess_end_cmd_func(libcommand_args* /*values*/) {
  mgmt_server* s = current_server();
  if (s == nullptr) {
    shell_error("Invalid mode, something gone wrong???\n");
    note_result(-1);
    return 0;
  }
  if (closeSessionCommand(s) == 0) std::printf("closeSession success");
  return 0;
}

int32_t enable_e2e_cmd_end_func(libcommand_args* /*values*/) {
  // In server mode only the current server is handled. In global mode the loop below goes through
  // all of them and carries on after a failure.
  if (mgmt_server* s = current_server()) {
    if (openEncryptedSession(s) == 0) {
      std::printf("E2E enabled on server %d(%s)\n", s->index, server_name(s));
    } else {
      shell_error("enable_e2e failed on server %d(%s)\n", s->index, server_name(s));
      note_result(-1);
    }
    return 0;
  }
  for (int i = 0; i < kMgmtMaxServers; ++i) {
    mgmt_server* s = qyv_servers[i];
    if (s == nullptr) continue;
    // An unconnected server is reported and counted as a failure without attempting a handshake on
    // it.
    if (!connected(s)) {
      shell_error("Server %d(%s) is not connected\n", s->index, server_name(s));
      note_result(-1);
    } else if (openEncryptedSession(s) == 0) {
      std::printf("E2E enabled on server %d(%s)\n", s->index, server_name(s));
    } else {
      shell_error("enabled_e2e failed on server %d(%s)\n", s->index, server_name(s));
      note_result(-1);
    }
  }
  return 0;
}

// Measures by seeking to the end, so the stream must be seekable. Whatever position it had is
// lost: the caller finds it at the start of the file. A null stream or a failed seek gives -1.
int64_t get_file_size(FILE* f) {
  if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(f);
  std::fseek(f, 0, SEEK_SET);
  return static_cast<int64_t>(size);
}

// Opens an existing file for reading and returns a stream that the caller must close, or null with
// errno set. The descriptor is read-only, so mode has to be a reading mode such as "r" or "rb".
// quiet suppresses just the message about the file type.
FILE* open_regular_file(const char* path, const char* mode, bool quiet) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Non-blocking, so that opening a FIFO does not wait for a writer; a regular file reads the same.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The check is made on the open descriptor and not on the path, so it describes the very file
  // that will be read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (!quiet) shell_error("'%s' is not a regular file\n", path);
    // Set last, because closing the descriptor and printing the message may both change errno.
    errno = EINVAL;
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // The flag was needed only for the open. It is cleared while the other flags are kept, and if
  // they cannot be read the descriptor stays as it is.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, mode);
  // fdopen takes over the descriptor only when it succeeds, so after a failure it has to be closed
  // here; on success closing the stream closes it.
  if (f == nullptr) ::close(fd);
  return f;
}
