// Partition backup and restore: the actions, the flows and the files of the backup directory.
#include "mgmt/mgmt_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mgmt/mgmt_certs.h"
#include "mgmt/mgmt_clone.h"
#include "mgmt/mgmt_cli.h"
#include "mgmt/mgmt_hsm.h"
#include "mgmt/mgmt_init.h"
#include "mgmt/mgmt_openssl.h"
#include "mgmt/mgmt_request.h"
#include "mgmt/mgmt_scard.h"
#include "mgmt_internal.h"
#include "orv/bytes.h"
#include "vorlin/vorlin_backup.h"
#include "vorlin/vorlin_files.h"
#include "vorlin/vorlin_objects.h"
#include "vorlin/vorlin_opcodes.h"
#include "mgmt/mgmt_report.h"

using mgmt::detail::server_name;

namespace {

// These codes select the user type in the HSM's user requests and, through user_file_name, the
// file names of the backup directory. Backup and restore must use the same codes, or the files of
// a type are not found again.
constexpr uint32_t kUserCo = 2, kUserCu = 1, kUserAu = 5;
// backupUsers hands this back without a message; backupPartition accepts it for Crypto_user and
// Appliance_user, but not for Crypto_officer.
constexpr uint32_t kNoUsers = 220;        // RET_NO_USERS_TO_BACKUP
constexpr uint32_t kResultMore = 183;     // RET_RESULT_SIZE: more than this reply carries
// Tolerated only for the handles in kFixedKeys; for a listed key it counts as a failed backup.
constexpr uint32_t kNoSuchKey = 169;      // RET_INVALID_OBJECT
// Handles that are requested directly, before the key listing, and that a partition may lack.
constexpr uint64_t kFixedKeys[] = {3, 4};
constexpr size_t kDeletePathMax = 512;
// Names of this length or more are skipped on restore. The longest name SaveKeyInfo can form is 45
// characters: "key_", two numbers of up to 20 digits and the underscore between them.
constexpr size_t kKeyNameMax = 51;
constexpr uint32_t kPekSize = 32;
// The last field restore_begin writes starts at offset 24 and takes four bytes, so the command
// ends at exactly 28.
constexpr uint32_t kBeginCommand = 28;
constexpr uint32_t kBeginReply = 180;
constexpr uint8_t kAnyToken = 0xFF;

uint32_t handle_of(const mgmt_server* s) { return s->api_session; }

// The file name of a user type's files ("<dir>/<name>_<k>").
const char* user_file_name(uint32_t type) {
  // A type without a file name gives null, which both SaveUserInfo and ReadUserInfo turn into -1
  // before touching any file.
  switch (type) {
    case kUserCo: return "Crypto_officer";
    case kUserCu: return "Crypto_user";
    case kUserAu: return "Appliance_user";
    default: return nullptr;
  }
}

// "<dir>/<name>" when it is shorter than limit.
bool join(const char* dir, const char* name, size_t limit, std::string& out) {
  char buf[1024];
  const int n = std::snprintf(buf, sizeof buf, "%s/%s", dir, name);
  // snprintf returns the length the full path would need, so a cut-off path is noticed here. With
  // a limit of 512, a path of 511 characters passes and one of 512 is refused, which leaves room
  // for the terminator. On failure out keeps its old value.
  if (n < 0 || static_cast<size_t>(n) >= limit || static_cast<size_t>(n) >= sizeof buf) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target is
// gone. Any lstat error counts as not existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Empties the directory of its regular files after one confirmation; other entries stay.
int32_t empty_directory(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) {
    shell_error("Backup failed: unable to access backup directory '%s'\n", dir);
    return -1;
  }
  // The names are collected before the first unlink, so the directory is not changed while readdir
  // walks it. Sorting then makes the order of deletion independent of the file system.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  bool asked = false;
  for (const std::string& name : names) {
    std::string path;
    // The length is tested before the type, so an overlong name ends the backup even when it
    // belongs to an entry that would have stayed.
    if (!join(dir, name.c_str(), kDeletePathMax, path)) {
      shell_error("backupPartition failed: Invalid file length\n");
      return -1;
    }
    struct stat st {};
    // With lstat a symbolic link is not a regular file, so links are left in place along with
    // subdirectories. An entry that has vanished since the listing is skipped too.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The question waits for the first regular file. A directory that is empty, or holds only
    // other kinds of entries, is accepted without asking.
    if (!asked) {
      std::printf("\n'%s' is not empty, all files will be deleted.", dir);
      if (print_message_and_read_confirmation(nullptr) != 0) {
        shell_error("Backup failed: operation cancelled.\n");
        return -1;
      }
      asked = true;
    }
    if (::unlink(path.c_str()) != 0) {
      shell_error("Backup failed: unable to empty backup directory\n");
      return -1;
    }
  }
  return 0;
}

// The overwrite question of SaveConfig: true for y/Y, false for n/N or the end of input.
bool overwrite_confirmed() {
  for (;;) {
    std::printf("\nOverwrite the existing files(y/n)?:");
    // The prompt has no newline, so without the flush it could stay in the buffer while the
    // program waits for input.
    std::fflush(stdout);
    std::string line;
    if (!mgmt_read_line(line)) return false;
    // An empty line repeats the question without the "Invalid Option" message.
    if (line.empty()) continue;
    if (line == "y" || line == "Y") return true;
    if (line == "n" || line == "N") return false;
    std::printf("Invalid Option\n");
  }
}

// The fixed keys and every listed key, each into its own file with the next seq. Keys whose
// backup fails are reported and skipped; the step then fails with the last such failure.
int32_t backup_keys(mgmt_server* server, const char* dir, uint8_t* key_buf) {
  const uint32_t h = handle_of(server);
  uint64_t seq = 0;
  uint32_t key_failure = 0;
  // Backs up one key. A nonzero return stops the whole step and is kept for a file that could not
  // be stored; a refusal by the HSM goes into key_failure and returns 0, so that the remaining
  // keys still get their files.
  const auto one = [&](uint64_t handle, bool fixed) -> int32_t {
    // The buffer is shared by all keys, so it is cleared to keep the bytes of the previous key out
    // of this one.
    std::memset(key_buf, 0, kBackupKeyMax);
    // Carries the capacity into the call and the size of the key data out of it, so it has to be
    // set again for each key.
    uint32_t len = kBackupKeyMax;
    set_cmd_ctx(server);
    const uint32_t rc = Vqx2BackupKey(h, 0, handle, key_buf, &len);
    if (rc == kNoSuchKey && fixed) return 0;
    if (rc != 0) {
      shell_error("backupPartition: BackupKey failure: %s\n", result_to_string(static_cast<int32_t>(rc)));
      key_failure = rc;
      return 0;
    }
    // seq rises only after the HSM has delivered a key, so the files are numbered without gaps. If
    // handle 3 is missing, handle 4 becomes "key_4_1" and a first listed handle 70 becomes
    // "key_70_2".
    if (SaveKeyInfo(dir, key_buf, len, handle, ++seq) != 0) {
      shell_error("Backup failed: unable to store keys data\n");
      return -1;
    }
    return 0;
  };
  for (uint64_t fixed : kFixedKeys) {
    if (const int32_t rc = one(fixed, true)) return rc;
  }
  uint32_t total = 0;
  set_cmd_ctx(server);
  // This first call passes no handle array and is made only for the total. The "more" result is
  // therefore as good as success here.
  uint32_t rc = Vqx2FindKeyFromIndexAsCount(h, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, kAnyToken, nullptr, 0, nullptr, 0,
                                            nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &total);
  if (rc != 0 && rc != kResultMore) {
    shell_error("Backup failed: unable to fetch keys: %s\n", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  rc = 0;
  if (total != 0) {
    std::vector<uint64_t> handles(kBackupKeyBatch);
    uint32_t fetched = 0;
    // Bounded: every pass fetches at least one handle, and no partition holds more than 2^32 keys.
    while (fetched < total) {
      // On input the room in handles, on output the number delivered. The start index is what has
      // been fetched so far: with a total of 10 and replies of 6 and 4 handles, the passes start
      // at 0 and 6.
      uint32_t count = kBackupKeyBatch;
      set_cmd_ctx(server);
      rc = Vqx2FindKeyFromIndexAsCount(h, 0, fetched, 0xFFFFFFFFu, 0xFFFFFFFFu, kAnyToken, nullptr, 0, nullptr, 0,
                                       nullptr, 0, nullptr, 0, nullptr, 0, handles.data(), &count);
      // An empty reply ends the loop even when the total has not been reached, since fetched would
      // no longer grow and the loop would never finish.
      if ((rc != 0 && rc != kResultMore) || count == 0) break;
      rc = 0;
      // Keeps the reads below inside the array, whatever count the reply names.
      count = std::min(count, kBackupKeyBatch);
      for (uint32_t i = 0; i < count; ++i) {
        if (const int32_t failed = one(handles[i], false)) return failed;
      }
      fetched += count;
    }
    // The "more" result can survive the loop only together with an empty reply, and that is taken
    // as the end of the list.
    if (rc == kResultMore) rc = 0;
  }
  // A failed listing takes precedence over failed keys. A single key that could not be backed up
  // still fails the step, though the files of the others have been written.
  if (rc == 0 && key_failure != 0) rc = key_failure;
  if (rc != 0) {
    shell_error("Backup failed: unable to backup keys: %s\n", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  return 0;
}

// Restores the key files of the directory in seq order.
int32_t restore_keys(mgmt_server* server, const char* dir, uint8_t* key_buf) {
  std::vector<std::string> paths;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      // The directory also holds the configuration, user and PEK files; only names with this
      // prefix are keys.
      if (std::strncmp(e->d_name, "key_", 4) != 0) continue;
      std::string path;
      if (std::strlen(e->d_name) >= kKeyNameMax || !join(dir, e->d_name, kBackupPathMax, path)) {
        shell_error("Key file name is too long\n");
        std::printf("Skipping file: %s\n", e->d_name);
        continue;
      }
      paths.push_back(std::move(path));
    }
    ::closedir(d);
  }
  // Names of equal sequence fall back to their bytes, so the order never depends on the directory's.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    const int c = cmpstringp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
  });
  for (const std::string& path : paths) {
    // A file that has disappeared since the listing is reported and passed over, while one that is
    // present but unreadable or empty ends the restore.
    if (!exists(path)) {
      shell_error("Restore: Key file %s does not exist\n", path.c_str());
      continue;
    }
    uint32_t len = 0;
    if (read_private_file(path.c_str(), key_buf, kBackupKeyMax, &len) != 0 || len == 0) {
      shell_error("Restore failed: unable to read key from backup\n");
      return -1;
    }
    uint64_t restored = 0;
    set_cmd_ctx(server);
    const uint32_t rc = Vqx2RestoreKey(handle_of(server), 0, 1, key_buf, len, &restored);
    // The first key the HSM refuses stops the loop, so the keys with higher sequence numbers are
    // not sent.
    if (rc != 0) {
      shell_error("Restore failed: RestoreKey failure: %s\n", result_to_string(static_cast<int32_t>(rc)));
      return static_cast<int32_t>(rc);
    }
  }
  return 0;
}

int32_t restore_users(mgmt_server* server, const char* dir, uint8_t* buf) {
  static constexpr struct {
    uint32_t type;
    const char* read_failure;
    const char* short_name;
  } kTypes[] = {
      {kUserCo, "Restore failed: unable to read Crypto Officers data from backup", "CO"},
      {kUserCu, "Restore failed: unable to read Crypto Users data from backup", "CU"},
      {kUserAu, "Restore failed: unable to read Appliance Users data from backup", "AU"},
  };
  // The types go in the order the backup saved them. For each, ReadUserInfo packs files into one
  // batch and returns in next where the following batch begins, until it returns 0.
  for (const auto& t : kTypes) {
    uint32_t next = 0;
    for (int pass = 0; pass <= kBackupUserFiles; ++pass) {
      std::memset(buf, 0, kBackupUserBatch);
      uint32_t count = 0, record = 0;
      if (ReadUserInfo(t.type, &count, kBackupUserBatch, buf, &next, &record, dir) != 0) {
        shell_error("%s\n", t.read_failure);
        return -1;
      }
      // No files for this type. That is normal for Crypto_user and Appliance_user, as the backup
      // writes nothing when the partition has no such users.
      if (count == 0) break;
      uint32_t added = 0;
      set_cmd_ctx(server);
      // record is the size of one record and count the number of records packed one after another
      // in buf, so the files of one batch have to be of equal size.
      const uint32_t rc = Vqx2RestoreUsersFromIndex(handle_of(server), 0, buf, record, &added, count, t.type);
      if (rc != 0) {
        shell_error("Restore failed: RestoreUsers for %s failure: %s\n", t.short_name,
                    result_to_string(static_cast<int32_t>(rc)));
        return static_cast<int32_t>(rc);
      }
      if (next == 0) break;
    }
  }
  return 0;
}

// Called once a restore has failed after the data transfer began, or when the HSM rejected its
// end. The flag outlives the restore, whereas the messages only inform the user.
void mark_unknown(mgmt_server* server) {
  shell_error("\nTarget partition state is UNKNOWN due to restore fail\n");
  shell_error("\nplease relaunch the util.\n");
  server->needs_relaunch = 1;
}

// Results the HSM reported (as opposed to a reply that was lost or could not be decrypted).
bool hsm_status(uint32_t rc) { return rc != 0 && rc < 0x10000u; }

// The new session after a restore: reconnect, then the end-to-end or plain session. `tail` gets
// the end of the restore's line (", successfully established ..." or ", but unable ...").
int32_t reconnect_after_restore(mgmt_server* server, bool e2e, std::string& tail) {
  // Cleared before the disconnect, so disconnect_server already sees a server without a session
  // handle.
  server->session_handle = 0;
  disconnect_server(server);
  set_server_state_disconnected(server);
  // This code becomes the result of restorePartition, which can thus report failure although the
  // restore itself has ended.
  if (const int32_t rc = connect_server(server)) {
    tail = ", but unable to reconnect to server. Please \t\t\t                             relaunch the util.\n";
    return rc;
  }
  if (e2e) {
    const int32_t rc = openEncryptedSession(server);
    if (note_result(rc) == 0) {
      tail = ", successfully established the e2e session. Please re-login.\n";
    } else {
      tail = ", but unable to establish e2e session to server " + std::to_string(server->index) + "(" +
             server_name(server) + "). Please relaunch the util.\n";
    }
    return rc;
  }
  const int32_t rc = unencryptSessionCommand(server);
  tail = rc == 0 ? ", successfully established the non-e2e session. Please re-login.\n"
                 : ", but unable to restore the session. Please relaunch the util.\n";
  return rc;
}

// Step 9 of the restore: the backup's PEK into the key directory and to the server. A failed
// hand-over to the server is noted in `note` (the start of the restore's last line).
int32_t restore_pek(mgmt_server* server, const char* dir, std::string& note) {
  std::string path;
  if (!join(dir, "pek", kBackupPathMax, path)) {
    shell_error("restorePartition failed: Invalid pek backup path\n");
    return -1;
  }
  // One byte more than a PEK, so that a file of 33 bytes is read with its real length and refused
  // rather than passing as 32.
  uint8_t pek[kPekSize + 1] = {};
  uint32_t len = 0;
  const uint32_t rc = read_private_file(path.c_str(), pek, sizeof pek, &len);
  // A file above the buffer's capacity is left to the next test, which reports it as an invalid
  // PEK like any other wrong length. Sizes of 31 and 33 fail there on len, and 34 on the code from
  // read_private_file.
  if (rc != 0 && rc != ERR_INVALID_INPUT) {
    shell_error("Unable to read PEK from file '%s': %s\n", path.c_str(), Vqx2ResultAsString(rc));
    return static_cast<int32_t>(rc);
  }
  if (rc != 0 || len != kPekSize) {
    // OPENSSL_cleanse is used because the compiler may drop a plain memset of a buffer that is not
    // read again.
    OPENSSL_cleanse(pek, sizeof pek);
    shell_error("Invalid PEK in file: '%s'\n", path.c_str());
    return -1;
  }
  std::string key_path;
  // The file the shell's password encryption and the PEK hand-over read ("pek.key_master" for
  // partition 0).
  if (!key_file_path(handle_of(server), "pek.key", true, kDeletePathMax, key_path)) {
    OPENSSL_cleanse(pek, sizeof pek);
    shell_error("restorePartition failed: Invalid pek file length\n");
    return -1;
  }
  // The key directory is made when missing (mode 0700); a failure shows in the write.
  (void)make_key_dir(handle_of(server), nullptr);
  // The key file is written before server->pek is replaced, so when the write fails the PEK in
  // memory stays as it was.
  if (write_secret_file(key_path.c_str(), pek, kPekSize) != 0) {
    OPENSSL_cleanse(pek, sizeof pek);
    shell_error(", unable to write the PEK to file '%s': %s\n", key_path.c_str(),
                Vqx2ResultAsString(ERR_WRITE_OUTPUT_FILE));
    return -1;
  }
  std::memcpy(server->pek, pek, kPekSize);
  OPENSSL_cleanse(pek, sizeof pek);
  // The server learns the restored PEK too; a failed hand-over is reported and the restore goes on.
  if (send_pek_to_server(server) != 0) note = ", unable to send PEK to server ";
  return 0;
}

}  // namespace

// Reads a whole regular file of at most capacity bytes. *len is 0 on every failure; an empty file
// succeeds with *len 0, so callers that need data test for it. The distinct error codes let
// callers tell a failed open from a bad type or size.
uint32_t read_private_file(const char* path, uint8_t* buf, uint32_t capacity, uint32_t* len) {
  *len = 0;
  // Non-blocking: a FIFO is refused below instead of waited on.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ERR_OPEN_FILE;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read and not
  // one put under the same name later. O_NOFOLLOW has already refused a symbolic link as the last
  // part of the path.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ERR_READ_INPUT_FILE;
  }
  if (static_cast<uint64_t>(st.st_size) > capacity) {
    ::close(fd);
    return ERR_INVALID_INPUT;
  }
  uint32_t total = 0;
  // read may return less than asked, so it is repeated until the end of the file or a full buffer.
  // A file that grows meanwhile cannot overrun buf, because the request shrinks with total.
  while (total < capacity) {
    const ssize_t n = ::read(fd, buf + total, capacity - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ERR_READ_INPUT_FILE;
    }
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  ::close(fd);
  *len = total;
  return 0;
}

int SaveConfig(const uint8_t* data, uint32_t len, const char* dir) {
  std::string path;
  if (!join(dir, "enc_config", kBackupPathMax, path)) {
    shell_error("SaveConfig failed. Invalid file length\n");
    return -1;
  }
  // During a backup the regular files are gone by now, so the question comes up only for an entry
  // empty_directory left, such as a symbolic link, or for a file created since.
  if (exists(path)) {
    if (!overwrite_confirmed()) return -1;
    ::unlink(path.c_str());
  }
  if (write_secret_file(path.c_str(), data, len) != 0) {
    // errno must be read before any other call can change it; it separates a full or failing disk
    // from a file that could not be created.
    if (errno == ENOSPC || errno == EIO || errno == EDQUOT) {
      shell_error("SaveConfig: failed to save the config data\n");
    } else {
      shell_error("SaveConfig: failed to open the file or directory '%s'\n", path.c_str());
    }
    return -1;
  }
  return 0;
}

// buffer must hold kBackupConfigMax bytes, since that is the capacity used for the read. *len is
// output only.
int ReadConfig(const char* dir, uint8_t* buffer, uint32_t* len) {
  std::string path;
  if (!join(dir, "enc_config", kBackupPathMax, path)) {
    shell_error("ReadConfig failed. Invalid file length\n");
    return -1;
  }
  struct stat st {};
  // stat follows symbolic links while read_private_file does not, so a linked enc_config gets
  // through this check and is then refused as a failed open.
  if (::stat(path.c_str(), &st) != 0) {
    shell_error(errno == ENOENT ? "ReadConfig: failed to open the config file '%s'\n"
                                : "ReadConfig: failed to get size of config file '%s'\n",
                path.c_str());
    return -1;
  }
  // Nothing larger than a backup writes is read.
  if (static_cast<uint64_t>(st.st_size) > kBackupConfigMax) {
    shell_error("ReadConfig: config file '%s' is larger than %u bytes\n", path.c_str(), kBackupConfigMax);
    return -1;
  }
  const uint32_t rc = read_private_file(path.c_str(), buffer, kBackupConfigMax, len);
  if (rc == ERR_OPEN_FILE) {
    shell_error("ReadConfig: failed to open the config file '%s'\n", path.c_str());
    return -1;
  }
  // Comparing with the size from stat rejects a file that was shortened or extended between the
  // two steps.
  if (rc != 0 || *len != static_cast<uint64_t>(st.st_size)) {
    shell_error("ReadConfig: failed to read config file '%s'\n", path.c_str());
    return -1;
  }
  return 0;
}

// Splits a batch of count equal records into one file each. first is the index of the batch's
// first user and keeps the numbering going across batches: first 0 with count 3 gives "_1" to
// "_3", and the next batch with first 3 starts at "_4".
int SaveUserInfo(const uint8_t* data, uint32_t record_size, uint32_t count, uint32_t first, uint32_t user_type,
                 const char* dir) {
  if (std::strlen(dir) >= kBackupPathMax) {
    shell_error("SaveUserInfo failed. Invalid path length\n");
    return -1;
  }
  const char* name = user_file_name(user_type);
  if (name == nullptr) {
    shell_error("Invalid User type %s:%d \n", "SaveUserInfo", 482);
    return -1;
  }
  for (uint32_t i = first; i < first + count; ++i) {
    char path[kBackupPathMax];
    const int n = std::snprintf(path, sizeof path, "%s/%s_%d", dir, name, static_cast<int>(i + 1));
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
      shell_error("SaveUserInfo failed. Invalid file length\n");
      return -1;
    }
    if (write_secret_file(path, data, record_size) != 0) {
      if (errno == ENOSPC || errno == EIO || errno == EDQUOT) {
        shell_error("SaveUserInfo: failed to write user data file '%s'\n", path);
      } else {
        shell_error("Failed to open the file: %s \n", path);
      }
    }
    data += record_size;
  }
  return 0;
}

// Fills buffer with as many user files as fit, starting at index *next. Afterwards *next is the
// index to continue from, or 0 when all indexes have been tried, so the caller must start with 0
// and stop at 0.
int ReadUserInfo(uint32_t user_type, uint32_t* count, uint32_t size, uint8_t* buffer, uint32_t* next,
                 uint32_t* record_size, const char* dir) {
  *count = 0;
  if (std::strlen(dir) >= kBackupPathMax) {
    shell_error("ReadUserInfo failed. Invalid path length\n");
    return -1;
  }
  const char* name = user_file_name(user_type);
  if (name == nullptr) return -1;
  uint32_t used = 0;
  // With size 1000 and files of 400 bytes, the first two are read and used is 800. The third
  // exceeds the 200 bytes left, so *next becomes 2 and the following call begins with file "_3".
  for (uint32_t i = *next; i < static_cast<uint32_t>(kBackupUserFiles); ++i) {
    char path[kBackupPathMax];
    const int n = std::snprintf(path, sizeof path, "%s/%s_%d", dir, name, static_cast<int>(i + 1));
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
      shell_error("ReadUserInfo failed. Invalid file length\n");
      return -1;
    }
    struct stat st {};
    // A missing, empty or non-regular file is passed over, so gaps in the numbering do not hide
    // the files behind them.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    // One restore request carries at most kRestoreUsersPerRequest records.
    if (static_cast<uint64_t>(st.st_size) > size - used || *count == kRestoreUsersPerRequest) {
      *next = i;
      return 0;
    }
    uint32_t len = 0;
    if (read_private_file(path, buffer + used, size - used, &len) != 0 || len == 0) {
      shell_error("Failed to read data\n");
      continue;
    }
    used += len;
    *record_size = len;
    ++*count;
  }
  *next = 0;
  return 0;
}

// The sequence number fixes the order of the restore, and cmpstringp parses it back out of the
// name. Changing the format here means changing it there, along with the "key_" prefix and the
// name limit in restore_keys.
int SaveKeyInfo(const char* dir, const uint8_t* data, uint32_t len, uint64_t handle, uint64_t seq) {
  char path[kBackupPathMax];
  const int n = std::snprintf(path, sizeof path, "%s/key_%" PRIu64 "_%" PRIu64, dir, handle, seq);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    shell_error("SaveKeyInfo failed. Invalid fName length\n");
    return -1;
  }
  return write_secret_file(path, data, len);
}

// Orders key files by the number after the second underscore; the handle plays no part. The return
// value is -1, 0 or 1, and 0 for equal sequence numbers even if the names differ.
int cmpstringp(const char* a, const char* b) {
  const auto seq_of = [](const char* path, unsigned long long* seq) {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    unsigned long long handle = 0;
    char tail = 0;
    // The trailing %c detects extra characters: "key_4_2" converts two values and is accepted,
    // "key_4_2x" converts three and is not.
    return std::sscanf(name, "key_%llu_%llu%c", &handle, seq, &tail) == 2;
  };
  unsigned long long sa = 0, sb = 0;
  const bool pa = seq_of(a, &sa), pb = seq_of(b, &sb);
  if (pa != pb) return pa ? -1 : 1;  // names that do not parse sort last
  if (!pa) return std::strcmp(a, b) < 0 ? -1 : (std::strcmp(a, b) > 0 ? 1 : 0);
  // The numbers are compared as numbers, so "key_3_10" comes after "key_9_2", which a byte
  // comparison would reverse. They are not subtracted, because a 64-bit difference may not fit an
  // int.
  return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

// Fetches the wrapped KBK from the HSM into the caller's buffer. *kbk_len is the buffer's capacity
// on entry and the KBK's size on success; on failure neither is changed.
int32_t import_kbk_to_host(mgmt_server* server, uint32_t mechanism, uint8_t* kbk, uint32_t* kbk_len) {
  WipedBytes buf(kKbkBufferSize);
  uint32_t len = kKbkBufferSize;
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2ExportKBK(handle_of(server), buf.data(), &len, nullptr, nullptr, 0, mechanism);
  if (rc != 0) {
    shell_error("\n\tVqx2ExportKBK Failure: 0x%02x : %s\n", rc, Vqx2ResultAsString(rc));
    return static_cast<int32_t>(rc);
  }
  std::printf("Wrapped KBK size %d \n", static_cast<int>(len));
  // The local buffer's size is not the only limit: a wrapped KBK above kWrappedKbkMax is refused
  // before the caller's capacity is considered.
  if (len > kWrappedKbkMax) {
    shell_error("\n\tKey copy failed\n");
    return -1;
  }
  if (kbk == nullptr || kbk_len == nullptr || len > *kbk_len) {
    shell_error("Failed to copy kbk\n");
    return -1;
  }
  std::memcpy(kbk, buf.data(), len);
  *kbk_len = len;
  return 0;
}

// The opposite direction to import_kbk_to_host: hands a KBK held by the host to the HSM.
// restorePartition calls it after restore_begin and before any data is sent.
int32_t export_kbk_from_host(mgmt_server* server, const uint8_t* kbk, uint32_t kbk_len, uint32_t mechanism) {
  if (kbk == nullptr || kbk_len == 0) {
    shell_error("Null KBK received !! \n");
    return kScardFailed;
  }
  set_cmd_ctx(server);
  const uint32_t rc = Vqx2ImportKBK(handle_of(server), kbk, nullptr, nullptr, kbk_len, 0, 0, 0, mechanism);
  if (rc != 0) {
    shell_error("\tVqx2ImportKBK failed with error 0x%02x\n", rc);
    return static_cast<int32_t>(rc);
  }
  return 0;
}

int32_t restore_begin(mgmt_server* server, bool pre_shared) {
  const uint32_t h = handle_of(server);
  uint8_t cmd[kBeginCommand] = {};
  // All fields are big-endian, and the bytes not set here stay zero.
  orv::put_be32(cmd + 8, pre_shared ? 1u : 0u);
  orv::put_be32(cmd + 12, h);
  // The low six bits of the handle's top byte. For a handle of 0xC5000012 the top byte is 0xC5,
  // and masking with 0x3F leaves 5.
  orv::put_be32(cmd + 24, (h >> 24) & 0x3Fu);
  set_cmd_ctx(server);
  WipedBytes reply;
  const int32_t rc = mgmt::detail::session_request(server, QD_RESTORE_BEGIN, h, cmd, kBeginReply, &reply,
                                                   cmd_ctx.use_e2e != 0);
  // There are two layers of result: rc tells whether the exchange worked, and the first four bytes
  // of the reply hold the HSM's own status, which is returned below. A reply too short to hold it
  // is an error.
  if (rc != 0) return rc;
  if (reply.size() < 4) return MGMT_ERR_INVALID;
  return static_cast<int32_t>(orv::get_be32(reply.data()));
}

// Tries to get all users of a type in one reply. If they do not fit, that reply is dropped and the
// users are fetched again from index 0 in batches.
int32_t backupUsers(mgmt_server* server, const char* dir, uint32_t user_type) {
  WipedBytes buf(kBackupUserBatch);
  const uint32_t h = handle_of(server);
  uint32_t len = kBackupUserBatch, count = 0;
  set_cmd_ctx(server);
  uint32_t rc = Vqx2BackupUsers(h, 0, buf.data(), &len, &count, user_type);
  if (rc == kNoUsers) return kNoUsers;
  if (rc == 0) {
    // len returns as the size of one record, not of the whole batch; SaveUserInfo multiplies it
    // out by stepping through count records.
    if (SaveUserInfo(buf.data(), len, count, 0, user_type, dir) != 0) {
      shell_error("Backup failed: unable to save  data\n");
      return -1;
    }
  } else if (rc == kResultMore) {
    uint32_t index = 0;
    // Bounded by the number of user files a backup holds.
    for (int pass = 0; pass < kBackupUserFiles; ++pass) {
      std::memset(buf.data(), 0, buf.size());
      // The call moves index on, so the start of this batch is kept for numbering its files and
      // for noticing an index that did not advance.
      const uint32_t first = index;
      len = kBackupUserBatch;
      count = 0;
      set_cmd_ctx(server);
      rc = Vqx2BackupUsersFromIndex(h, 0, &index, buf.data(), &len, &count, user_type);
      if (rc != 0 && rc != kResultMore) break;
      if (SaveUserInfo(buf.data(), len, count, first, user_type, dir) != 0) {
        shell_error("Backup failed: unable to save data\n");
        return -1;
      }
      // The last pass: the HSM gave everything (or nothing more), or named no further index.
      if (rc == 0 || count == 0 || index == 0 || index == first) {
        rc = 0;
        break;
      }
    }
  }
  // When the permitted passes run out while the HSM still has more, rc is still kResultMore and
  // the backup is reported as failed rather than cut short in silence.
  if (rc != 0 && rc != kNoUsers) {
    shell_error("Backup failed: unable to backup data: %s\n", result_to_string(static_cast<int32_t>(rc)));
  }
  return static_cast<int32_t>(rc);
}

// Saves the configuration first, then the three user types, the keys and the PEK, and ends the
// backup at the HSM last. With kKbkCertAuth the wrapped KBK is returned through kbk and kbk_len
// for the caller to keep, as the restore will need it.
int32_t backupPartition(mgmt_server* server, const char* dir, uint32_t mechanism, uint8_t* kbk, uint32_t* kbk_len) {
  if (std::strlen(dir) >= kBackupDirMax) {
    shell_error("Backup failed: backup directory name length exceeded\n");
    return -1;
  }
  set_cmd_ctx(server);
  // Done before BackupBegin, so a user who declines leaves the HSM without a started backup.
  if (const int32_t rc = empty_directory(dir)) return rc;
  PartitionInfo info{};
  if (const int32_t rc = getPartitionInfo(server, server->partition_name, &info)) {
    shell_error("Backup failed: unable to get partition info\n");
    return rc;
  }
  const uint32_t h = handle_of(server);
  set_cmd_ctx(server);
  if (const uint32_t rc = Vqx2BackupBegin(h, 0, 0, 0, 0, mechanism == kKbkPreShared ? 1 : 0)) {
    shell_error("Backup failed: BackupBegin failure: %s\n", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  if (mechanism == kKbkCertAuth) {
    if (const int32_t rc = import_kbk_to_host(server, mechanism, kbk, kbk_len)) {
      shell_error("Importing KBK to host failed: %s\n", result_to_string(rc));
      return rc;
    }
  }
  std::printf("Backing up, it may take time, please wait...\n");
  WipedBytes config(kBackupConfigMax), key_buf(kBackupKeyMax);
  int32_t result = 0;
  uint32_t config_len = kBackupConfigMax;
  set_cmd_ctx(server);
  if (const uint32_t rc = Vqx2BackupConfig(h, 0, config.data(), &config_len)) {
    shell_error("Backup failed: BackupConfig failure: %s\n", result_to_string(static_cast<int32_t>(rc)));
    result = static_cast<int32_t>(rc);
  } else if (SaveConfig(config.data(), config_len, dir) != 0) {
    shell_error("Backup failed: unable to save config data\n");
    result = -1;
  }
  // From here each step runs only while result is 0, so the first failure skips the rest and
  // reaches the common end below.
  if (result == 0) {
    // Unlike the two types that follow, kNoUsers is not turned into 0 here: a partition without
    // any Crypto_officer fails the backup.
    result = backupUsers(server, dir, kUserCo);
    if (result != 0) shell_error("BackupUsers failed for Partition Crypto Officers.\n");
  }
  if (result == 0) {
    result = backupUsers(server, dir, kUserCu);
    if (result == static_cast<int32_t>(kNoUsers)) {
      result = 0;
    } else if (result != 0) {
      shell_error("BackupUsers failed for Partition Crypto Users.\n");
    }
  }
  if (result == 0) {
    result = backupUsers(server, dir, kUserAu);
    if (result == static_cast<int32_t>(kNoUsers)) {
      result = 0;
    } else if (result != 0) {
      shell_error("BackupUsers failed for Partition Appliance user.\n");
    }
  }
  if (result == 0) result = backup_keys(server, dir, key_buf.data());
  if (result != 0) {
    // The HSM is told to end the backup here too. Its answer is ignored so that the caller gets
    // the failure that caused this.
    set_cmd_ctx(server);
    (void)Vqx2BackupEnd(h, 0, 0);
    return result;
  }
  std::string pek_path;
  if (!join(dir, "pek", kBackupPathMax, pek_path)) {
    shell_error("backupPartition failed: Invalid pek backup path\n");
    return -1;
  }
  // This is the copy of the PEK held in memory. restore_pek looks for the same name and accepts
  // only 32 bytes.
  if (write_secret_file(pek_path.c_str(), server->pek, sizeof server->pek) != 0) {
    shell_error("Unable to write the PEK to file '%s': %s\n", pek_path.c_str(), Vqx2ResultAsString(ERR_WRITE_OUTPUT_FILE));
    return static_cast<int32_t>(ERR_WRITE_OUTPUT_FILE);
  }
  set_cmd_ctx(server);
  if (const uint32_t rc = Vqx2BackupEnd(h, 0, 0)) {
    shell_error("Backup failed: BackupEnd failure: %s\n", result_to_string(static_cast<int32_t>(rc)));
    return static_cast<int32_t>(rc);
  }
  std::printf("Backup success\n");
  return 0;
}

// Mirrors the backup: begin, KBK when the mechanism needs it, configuration, users, keys, PEK,
// end. The session does not outlive the restore, so it then reconnects and the user has to log in
// again. The result after that is the result of the reconnect.
int32_t restorePartition(mgmt_server* server, const char* dir, uint32_t mechanism, const uint8_t* kbk,
                         uint32_t kbk_len) {
  if (server == nullptr || dir == nullptr) {
    shell_error("Restore failed: invalid inputs\n");
    return -1;
  }
  if (std::strlen(dir) >= kBackupDirMax) {
    shell_error("Restore failed: backup directory name length exceeded\n");
    return -1;
  }
  set_cmd_ctx(server);
  // Noted before the restore starts, as it decides later how a failed RestoreEnd is judged and
  // which kind of session is set up again.
  const bool e2e = cmd_ctx.use_e2e != 0;
  const uint32_t h = handle_of(server);
  if (const int32_t rc = restore_begin(server, mechanism == kKbkPreShared)) {
    shell_error("Restore failed: RestoreBegin failure: %s\n", result_to_string(rc));
    return rc;
  }
  if (mechanism == kKbkCertAuth) {
    if (const int32_t rc = export_kbk_from_host(server, kbk, kbk_len, mechanism)) {
      shell_error("\tExporting KBK from host failed: %s\n", result_to_string(rc));
      return rc;
    }
  }
  std::printf("Restoring, it may take time, please wait...\n");
  WipedBytes config(kBackupConfigMax), users(kBackupUserBatch), key_buf(kBackupKeyMax);
  int32_t result = 0;
  uint32_t config_len = 0;
  if (ReadConfig(dir, config.data(), &config_len) != 0) {
    shell_error("Restore failed: unable to read the config data\n");
    result = -1;
  } else {
    set_cmd_ctx(server);
    if (const uint32_t rc = Vqx2RestoreConfig(h, 0, config.data(), config_len)) {
      shell_error("Restore failed: RestoreConfig failure: %s\n", result_to_string(static_cast<int32_t>(rc)));
      result = static_cast<int32_t>(rc);
    }
  }
  if (result == 0) result = restore_users(server, dir, users.data());
  if (result == 0) result = restore_keys(server, dir, key_buf.data());
  if (result != 0) {
    // Data may already have reached the partition, so the restore is ended and the server marked
    // for a relaunch; the original failure is returned, not the result of RestoreEnd.
    set_cmd_ctx(server);
    (void)Vqx2RestoreEnd(h, 0, 0);
    mark_unknown(server);
    return result;
  }
  std::string line;  // the restore's last line, printed whole once the session is back
  // Has to come before the reconnect, since it hands the PEK to the server over the current
  // session.
  if (const int32_t rc = restore_pek(server, dir, line)) return rc;
  set_cmd_ctx(server);
  const uint32_t end = Vqx2RestoreEnd(h, 0, 0);
  // In a plain session any nonzero value is a failure. End to end, 169 is a status from the HSM
  // and fails, while 0x10000 or above leaves the outcome open and goes on to the reconnect.
  if (end != 0 && (!e2e || hsm_status(end))) {
    // A status from the HSM is a failed restore, end to end or not.
    shell_error("Restore failed: RestoreEnd failure: %s\n", result_to_string(static_cast<int32_t>(end)));
    mark_unknown(server);
    return static_cast<int32_t>(end);
  }
  // A reply that was lost or could not be decrypted: the restore may or may not have ended.
  line += end != 0 ? std::string("Restore status is unknown (RestoreEnd: ") + result_to_string(static_cast<int32_t>(end)) + ")"
                   : std::string("Restore success");
  std::string tail;
  const int32_t rc = reconnect_after_restore(server, e2e, tail);
  line += tail;
  // Anything short of a restore that ended and a session that is back is a failure report.
  if (end == 0 && rc == 0 && line.rfind("Restore success", 0) == 0) {
    std::printf("%s", line.c_str());
  } else {
    shell_error("%s", line.c_str());
  }
  return rc;
}

namespace {

// The flows inside one smart-card batch; mechanism 3 authenticates the partition with the card
// first (the restore also takes the KBK from the card), and the backup hands its KBK to the card.
int32_t partition_flow(mgmt_server* server, const char* dir, uint32_t mechanism, bool backup) {
  // Checked before the card batch starts, so this early return has nothing to close.
  if (server == nullptr || dir == nullptr) {
    shell_error("%s: Invalid arguments\n", backup ? "backup_partition" : "restore_partition");
    return -1;
  }
  WipedBytes kbk(kKbkBufferSize);
  // The capacity of kbk at first; a call that delivers a KBK replaces it with the actual size.
  uint32_t kbk_len = kKbkBufferSize;
  // From here on errors are carried in rc instead of returned, so that the batch is ended and the
  // card shut down on every path.
  scard_first_command();
  int32_t rc = 0;
  if (mechanism == kKbkCertAuth) {
    rc = do_certauth_with_smartcard(server, kbk.data(), &kbk_len, !backup);
    if (rc != 0 && backup) shell_error("Cert auth with smart card failed\n");
  }
  if (rc == 0 && backup) {
    rc = backupPartition(server, dir, mechanism, kbk.data(), &kbk_len);
    if (rc != 0) {
      shell_error("backupPartition failed\n");
    } else if (mechanism == kKbkCertAuth) {
      // The card gets the KBK only after the whole backup has succeeded. If the card refuses it,
      // the command fails although the files are complete.
      rc = send_kbk_to_smartcard(kbk.data(), kbk_len);
      if (rc != 0) shell_error("Sending kbk to smart card failed\n");
    }
  } else if (rc == 0) {
    // With a pre-shared KBK the length is 0, and restorePartition does not look at the buffer.
    rc = restorePartition(server, dir, mechanism, kbk.data(), mechanism == kKbkCertAuth ? kbk_len : 0);
  }
  scard_end_commands();
  scard_shutdown();
  return rc;
}

}  // namespace

int32_t backup_partition(mgmt_server* server, const char* dir, uint32_t mechanism) {
  return partition_flow(server, dir, mechanism, true);
}

int32_t restore_partition(mgmt_server* server, const char* dir, uint32_t mechanism) {
  return partition_flow(server, dir, mechanism, false);
}

namespace {

// Shared body of the two shell commands: argument 1 is the directory and argument 2 the mechanism.
// It returns 0 on every path, so a failure shows only in the printed messages.
int32_t partition_action(libcommand_args* values, bool backup) {
  mgmt_server* server = current_server();
  if (server == nullptr) {
    shell_error("Not in SERVER MODE, something went wrong???\n");
    return 0;
  }
  uint32_t mechanism = 0;
  libcommand_uint32val(values, 2, &mechanism);
  // Only these two mechanisms go further, so the flows can treat anything other than kKbkCertAuth
  // as pre-shared.
  if (mechanism != kKbkPreShared && mechanism != kKbkCertAuth) {
    shell_error("Invalid KBK Wrap Mechanism specified\n");
    return 0;
  }
  const char* dir = libcommand_string(values, 1);
  const int32_t rc = backup ? backup_partition(server, dir, mechanism) : restore_partition(server, dir, mechanism);
  if (rc != 0) shell_error(backup ? "Backup failed\n" : "Restore failed\n");
  return 0;
}

}  // namespace

int32_t backup_partition_end_cmd_func(libcommand_args* values) { return partition_action(values, true); }
int32_t restore_partition_end_cmd_func(libcommand_args* values) { return partition_action(values, false); }
