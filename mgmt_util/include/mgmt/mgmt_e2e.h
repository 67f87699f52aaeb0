// The shell's end-to-end channel to the HSM firmware of one server: a TLS 1.2 client session
// over memory buffers (the shared record layer, orv::E2eChannel) whose handshake flights and
// records travel inside HSM messages. One request packet becomes one record; one reply record
// is opened at a time, under the sequence number the firmware sent beside it.
//
// The context trusts only the partition owner certificate of the server's configuration,
// negotiates TLS 1.2 with AES128-GCM-SHA256 only, no tickets, and requires and verifies the
// firmware's certificate (an expired one that chains to the owner is accepted).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <span>

#include "mgmt/mgmt_types.h"
#include "orv/e2e.h"

struct mgmt_server;

struct e2e_encryption {
  orv::SslCtxPtr ssl_ctx;
  std::optional<orv::E2eChannel> ssl;  // client side; handshake state until established
  int32_t handshake_done = 0;
  int32_t hs_init_done = 0;
  uint64_t write_seq_no = 0;  // write sequence number of the last encrypted record
  uint64_t read_seq_no = 0;   // read sequence number when it was encrypted
  uint32_t session_handle = 0;
};

// The channel of `server` (fd only names the connection; the channel touches no socket), or
// null after printing why.
e2e_encryption* setup_e2e_encryption(mgmt_server* server, int fd);
int32_t create_new_ssl_ctx(mgmt_server* server, e2e_encryption* record, int server_mode);
int e2e_ssl_cert_verify_cb(int ok, X509_STORE_CTX* store);

// One handshake step: feeds `in` (empty for the first call) and puts the bytes for the firmware
// in `out` (at most out_cap). 0, or a negative code after printing why.
int32_t client_handshake(e2e_encryption* record, std::span<const uint8_t> in, WipedBytes* out, size_t out_cap);
// Feeds the firmware's change-cipher-spec (6 bytes) and Finished (45 bytes) records.
int32_t e2e_server_finish_msg(e2e_encryption* record, std::span<const uint8_t> data);
int32_t is_bio_handshake_done(const e2e_encryption* record);

// One request packet -> the end-to-end request payload (28-byte prefix with the sequence
// numbers and both expected reply fragment sizes, then the record body).
int32_t e2e_encrypt_record_from_buffer(e2e_encryption* record, std::span<const uint8_t> plain, WipedBytes* rec,
                                       uint32_t reply0_len, uint32_t reply1_len);
// One reply payload (record body and the firmware's 8-byte sequence number) -> the plaintext.
// Before the handshake is done: 0 and no plaintext.
int32_t e2e_decrypt_record_from_buffer(e2e_encryption* record, std::span<const uint8_t> payload, WipedBytes* plain);

void e2e_encryption_cleanup_resources(e2e_encryption* record);
