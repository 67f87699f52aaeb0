// Partition backup and restore (backupPartition, restorePartition) and cloning with the
// certificate authentication that precedes it (clone).
//
// A backup copies a partition into a directory of files the HSM encrypted: "enc_config", one file
// per user ("Crypto_officer_<k>", "Crypto_user_<k>", "Appliance_user_<k>", k from 1), one per key
// ("key_<handle>_<seq>", seq from 1 in backup order) and "pek", the server's password-encryption
// key. Every file is created with mode 0600 (write_secret_file of mgmt_certs.h). The key-backup key (KBK) is either the one the HSMs
// share (mechanism 2) or a random one that travels wrapped under the key a certificate
// authentication with the smart card agrees (mechanism 3); the card keeps it between the backup
// and the restore.
//
// Cloning: the two partitions authenticate each other through their certificate chains and agree
// a key, then the source hands its contents to the target in four stages. The blobs between them
// pass through files of a private directory (mode 0700) made for the command and removed at its
// end.
//
// Functions take the server first and return 0, a negative shell code (result_to_string) or an HSM
// or library code, after printing why; each sets cmd_ctx to its server before its library call.
#pragma once

#include <cstdint>

#include "mgmt/libcommand.h"
#include "mgmt/mgmt_server.h"

constexpr uint32_t kKbkPreShared = 2;   // KBK_USING_PRE_SHARED_KEYS
constexpr uint32_t kKbkCertAuth = 3;    // KBK_WRAP_CERT_AUTH_DERIVED_KEY
constexpr uint32_t kKbkBufferSize = 4096;
constexpr uint32_t kWrappedKbkMax = 40;
constexpr size_t kBackupDirMax = 256;   // directory names are shorter
constexpr size_t kBackupPathMax = 306;  // file paths are shorter
constexpr uint32_t kBackupConfigMax = 8000;
constexpr uint32_t kBackupUserBatch = 8000;
constexpr uint32_t kBackupKeyMax = 8192;
constexpr uint32_t kBackupKeyBatch = 1100;
constexpr uint32_t kRestoreUsersPerRequest = 30;
constexpr int kBackupUserFiles = 1024;

// Actions of backupPartition and restorePartition: directory (string slot 1), mechanism (u32 slot 2).
int32_t backup_partition_end_cmd_func(libcommand_args* values);
int32_t restore_partition_end_cmd_func(libcommand_args* values);
// The flows inside a smart-card batch.
int32_t backup_partition(mgmt_server* server, const char* dir, uint32_t mechanism);
int32_t restore_partition(mgmt_server* server, const char* dir, uint32_t mechanism);
// The flows. The backup hands the wrapped KBK (mechanism 3) out through kbk / *kbk_len (capacity in).
int32_t backupPartition(mgmt_server* server, const char* dir, uint32_t mechanism, uint8_t* kbk, uint32_t* kbk_len);
int32_t restorePartition(mgmt_server* server, const char* dir, uint32_t mechanism, const uint8_t* kbk,
                         uint32_t kbk_len);
// 0, 220 (no users of the type) or a failure.
int32_t backupUsers(mgmt_server* server, const char* dir, uint32_t user_type);

// Files of the backup directory.
int SaveConfig(const uint8_t* data, uint32_t len, const char* dir);
int ReadConfig(const char* dir, uint8_t* buffer, uint32_t* len);  // buffer of kBackupConfigMax bytes
int SaveUserInfo(const uint8_t* data, uint32_t record_size, uint32_t count, uint32_t first, uint32_t user_type,
                 const char* dir);
// A batch of user files from *next on (at most kRestoreUsersPerRequest records and `size` bytes);
// *next becomes the index to go on from, or 0 after the last file.
int ReadUserInfo(uint32_t user_type, uint32_t* count, uint32_t size, uint8_t* buffer, uint32_t* next,
                 uint32_t* record_size, const char* dir);
int SaveKeyInfo(const char* dir, const uint8_t* data, uint32_t len, uint64_t handle, uint64_t seq);
// Sort order of key files: by the seq of "key_<handle>_<seq>" (names that do not parse last).
int cmpstringp(const char* a, const char* b);
// Reads a regular file of at most `capacity` bytes whole (links not followed): 0, or
// ERR_OPEN_FILE, ERR_READ_INPUT_FILE, ERR_INVALID_INPUT (larger than capacity).
uint32_t read_private_file(const char* path, uint8_t* buf, uint32_t capacity, uint32_t* len);

// The KBK moves of mechanism 3.
int32_t import_kbk_to_host(mgmt_server* server, uint32_t mechanism, uint8_t* kbk, uint32_t* kbk_len);
int32_t export_kbk_from_host(mgmt_server* server, const uint8_t* kbk, uint32_t kbk_len, uint32_t mechanism);
// The restore-begin request (opcode 176): the pre-shared flag in the header's flags word.
int32_t restore_begin(mgmt_server* server, bool pre_shared);
