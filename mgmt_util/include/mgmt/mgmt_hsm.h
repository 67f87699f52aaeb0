// Start-up exchange of a server (version, component version, server handshake), the shell's
// application and session on each HSM, HSM and partition information, certificate look-ups, and
// the encrypted session: opening the end-to-end channel and authorising its session through it.
#pragma once

#include <cstdint>

#include "mgmt/mgmt_server.h"
#include "vorlin/vorlin_hsm_info.h"

// Versions: the shell speaks protocol 2.2 and accepts servers of 2.3; its own version is 2.3;
// its component report says 3.4.4.
constexpr uint8_t kMgmtShellMajor = 2;
constexpr uint8_t kMgmtShellMinor = 3;
constexpr uint32_t kZxoMagic = 0x0F00D1E0u;
constexpr uint32_t kZxoComponentMgmt = 2;
constexpr size_t kZxoVersionSize = 148;
constexpr size_t kHandshakeMsgSize = 48;
// The server-handshake reply up to and including the PEK.
constexpr size_t kHandshakeReplyMin = 56;

int32_t serverHandShakeCommand(mgmt_server* server);
int32_t do_version_sharing(mgmt_server* server);
int32_t send_zxo_version_to_server(mgmt_server* server);
int32_t do_server_handshake(mgmt_server* server);

int32_t appInitCommand(mgmt_server* server);
int32_t openSessionCommand(mgmt_server* server);
int32_t closeSessionCommand(mgmt_server* server);
int32_t appShutdownCommand(mgmt_server* server);
int32_t login_hsm(mgmt_server* server);
void logout_hsm(mgmt_server* server);
int32_t getHSMInfoCommand(mgmt_server* server, HSMInfo* info);

int32_t getPartitionInfo(mgmt_server* server, const char* partition_name, PartitionInfo* out);
int32_t qyvMgmtFindCert(mgmt_server* server, uint32_t type);

int32_t set_servers_encrypted_state();
int32_t set_encrypted_state(mgmt_server* server);
int32_t openEncryptedSession(mgmt_server* server);
int32_t encryptSessionCommand(mgmt_server* server);
int32_t do_e2e_encryption_handshake(mgmt_server* server);
int32_t AuthorizeSession(mgmt_server* server, uint32_t handle, bool use_e2e);
int32_t authorize_session_handle(mgmt_server* server);
int32_t unencryptSessionCommand(mgmt_server* server);
