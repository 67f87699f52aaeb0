// The certificate commands (getCertReq, getCert, storeCert) with their per-server reads and
// writes, which cloning and certificate authentication use too, and generateKEK: the key-
// encryption key agreed between the host and the partition (RSA or ECDH) and kept in the key
// directory.
#pragma once

#include <cstdint>
#include <string>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_server.h"

// Certificate buffers of the commands.
constexpr uint32_t kMgmtCertBuffer = 4096;

// Per-server requests: cmd_ctx is set to the server first; a failure is printed ("getCertReq
// failed: ...", "getCert failed: ...", "storeCert failed: ...") and returned. *len is the
// capacity of out on entry and the certificate's length on success.
int32_t getCertReqCommand(mgmt_server* server, uint32_t subject, uint8_t* out, uint32_t* len);
int32_t getCertCommand(mgmt_server* server, uint32_t type, uint8_t* out, uint32_t* len);
int32_t storeCertCommand(mgmt_server* server, uint32_t type, const uint8_t* data, uint32_t len);

// Whether the text names one of the certificate types 1, 2, 4, 8, 16, 32 and 64 (read as a decimal
// number the way the commands read it); the type in *type.
bool parse_cert_type(const char* text, uint32_t* type);

// The KEK exchange with the server's partition: 0, or the failing result (already printed). The
// host key pair and the partition's public key file are removed on every path; "kek.key" (0600,
// in a 0700 directory) holds the 32-byte KEK.
int32_t generatekekCommand(mgmt_server* server);

// Actions (registered in no mode except generateKEK, in server mode).
int32_t getcertreq_end_cmd_func(libcommand_args* values);
int32_t getcert_end_cmd_func(libcommand_args* values);
int32_t storecert_end_cmd_func(libcommand_args* values);
int32_t generatekek_cmd_end_func(libcommand_args* values);

// Key-directory helpers shared with the PEK work: the directory of the handle's device
// ("<key dir>/kzbe<dev>"), created with mode 0700 when missing; and a
// secret file written whole with mode 0600 (replaced, never followed through a link). 0 or -1
// (errno kept).
int make_key_dir(uint32_t handle, std::string* dir_out);
int write_secret_file(const char* path, const uint8_t* data, uint32_t len);
