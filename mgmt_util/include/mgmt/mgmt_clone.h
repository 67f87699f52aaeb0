// Certificate authentication (partition with partition, partition with the smart card), cloning
// and the hand-over of the key-backup key to the card. See mgmt_backup.h.
#pragma once

#include <cstdint>
#include <string>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_server.h"

constexpr uint32_t kCertChainMax = 24576;
constexpr uint32_t kCertMax = 8192;
constexpr uint32_t kRandomSize = 64;
constexpr uint32_t kKeyExchangeMax = 4096;
constexpr uint32_t kCloneStageMax = 2048;

// The exchange files of one clone command: a private directory (mode 0700) made for it, files
// created exclusively with mode 0600 without following links, everything removed at the end.
class ExchangeDir {
 public:
  ExchangeDir();
  ~ExchangeDir();
  ExchangeDir(const ExchangeDir&) = delete;
  ExchangeDir& operator=(const ExchangeDir&) = delete;
  bool ok() const { return !dir_.empty(); }
  const std::string& path() const { return dir_; }
  std::string file(const char* name) const { return dir_ + "/" + name; }
  // 0 or -1.
  int write(const char* name, const uint8_t* data, uint32_t len) const;
  // 0 (len set), -1 when missing or larger than capacity.
  int read(const char* name, uint8_t* buf, uint32_t capacity, uint32_t* len) const;

 private:
  std::string dir_;
};

// The action of clone (target server id, u32 slot 2).
int32_t clone_end_cmd_func(libcommand_args* values);
int32_t cloneCmd(mgmt_server* source, uint32_t target_id);
// Steps, with the exchange files of `x`.
int32_t do_certauth(const ExchangeDir& x, mgmt_server* source, mgmt_server* target);
int32_t do_get_source_rnd(const ExchangeDir& x, mgmt_server* server);
int32_t do_validate_cert_on_tgt(const ExchangeDir& x, mgmt_server* target);
int32_t do_validate_cert_on_src(const ExchangeDir& x, mgmt_server* source);
int32_t do_target_key_exchange(const ExchangeDir& x, mgmt_server* target);
int32_t do_clone(const ExchangeDir& x, mgmt_server* source, mgmt_server* target);

// A partition's chain: the certificates of the types 2, 8 and 16 concatenated (buffer of
// kCertChainMax bytes). 0 or the failing read's result.
int32_t read_cert_chain(mgmt_server* server, uint8_t* chain, uint32_t* len);

// Smart-card form, within a smart-card batch: 0 or 128. With want_kbk the card's KBK (wrapped
// under the key just agreed) lands in kbk / *kbk_len (capacity in).
int32_t do_certauth_with_smartcard(mgmt_server* server, uint8_t* kbk, uint32_t* kbk_len, bool want_kbk);
int32_t send_kbk_to_smartcard(const uint8_t* kbk, uint32_t kbk_len);
