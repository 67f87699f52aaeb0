// The smart-card link: the shell listens for the smart-card utility (plain TCP or TLS 1.2 with a
// client certificate), runs the 10-byte version handshake and exchanges 8213-byte requests and
// replies with it. A command that uses the card opens a batch; the first card operation brings
// the link up, later ones reuse it, and the batch's last shutdown sends the end message (100) and
// closes both sockets.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "mgmt/mgmt_conf.h"

constexpr size_t kScardMsgSize = 8213;
constexpr size_t kScardHandshakeSize = 10;
constexpr int32_t kScardFailed = 128;
constexpr uint32_t kScardCertMax = 8192;
constexpr uint32_t kScardDataMax = 4096;

enum scard_command : int32_t {
  SCARD_SIGN = 2,
  SCARD_SEND_CERT = 10,
  SCARD_GET_CERT = 11,
  SCARD_SEND_RANDOM = 12,
  SCARD_GET_RANDOM = 13,
  SCARD_SEND_KEK = 14,
  SCARD_GET_KEK = 15,
  SCARD_SEND_KBK = 16,
  SCARD_GET_KBK = 17,
  SCARD_END = 100,
};

// How long scard_init waits for the utility to connect (30 s unless a test shortens it).
void scard_set_accept_timeout(int seconds);

int scard_setup(const scard_config& cfg);
void scard_first_command();
void scard_end_commands();
int scard_init();
void scard_shutdown();
void scard_destroy();

int scard_send_cert(const uint8_t* cert, uint32_t len, uint32_t type);
int scard_get_cert(uint8_t* out, uint32_t* len, uint32_t type);
int scard_send_data(int32_t command, const uint8_t* data, uint32_t len);
int scard_get_data(int32_t command, uint8_t* out, uint32_t* len);
int scard_send_random(const uint8_t* data, uint32_t len);
int scard_get_random(uint8_t* out, uint32_t* len);
int scard_send_kek(const uint8_t* data, uint32_t len);
int scard_get_kek(uint8_t* out, uint32_t* len);
int scard_send_kbk(const uint8_t* data, uint32_t len);
int scard_get_kbk(uint8_t* out, uint32_t* len);
int scard_send_end(bool force);
// One request (8213 bytes) and, when resp is given, its reply. 0 or 128.
int transfer_scard_data_over_network(const uint8_t* req, uint8_t* resp);
// The card's 256-byte signature over SHA-256(data) (caller frees with delete[]), or null.
uint8_t* scard_get_signature(const uint8_t* data, uint32_t len);
