/*
 * Loads the process-wide JSON configuration and hands out copies of its top-level blocks.
 * initialize_from_file settles the path, reads and parses the text, and passes the value to
 * initialize_with_jsonvalue, which swaps it into a single store behind a reader-writer lock.
 * get_config_block reads that store, and SdkConfig::initialize gets its `clusters` block through
 * it, so a configuration has to be loaded first. A failed load returns before the swap and leaves
 * the previous configuration in place.
 */
#include "orvelant/sdk/config.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "orvelant/cluster/config.h"
#include "orvelant/core/authentication.h"
#include "orvelant/util/async/sync_rwlock.h"
#include "orvelant/util/log.h"
#include "orvelant/util/slice.h"

namespace orvelant::sdk {

namespace {

using ReadError = InitializeConfigurationFromFileError;

// `value` is touched only with `lock` held, shared to read and exclusive to replace; it is empty
// until the first load.
struct ConfigStore {
  util::async::WriterPreferringRwLock lock;
  std::optional<nlohmann::json> value;
};
// CONFIG: never destroyed, so a reader on a thread that outlives main finds it intact.
ConfigStore& CONFIG() {
  static auto* store = new ConfigStore();
  return *store;
}

bool is_utf8(std::string_view s) {
  return util::is_valid_utf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Failures of fstat and read are mapped here too, so a directory, whose read fails with EISDIR,
// ends up as Io.
ReadError open_error(int err, const std::string& path) {
  switch (err) {
    case ENOENT:
      return ReadError(ReadError::Kind::NotFound, {path});
    case EACCES:
    case EPERM:
      return ReadError(ReadError::Kind::PermissionDenied, {path});
    default:
      return ReadError(ReadError::Kind::Io,
                       {path, core::os_error_arg(std::error_code(err, std::generic_category()))});
  }
}

// The whole file as UTF-8 text.
std::expected<std::string, ReadError> read_text(const std::string& path) {
  // Opened without waiting: a FIFO named here would hold the start-up in its open. Only a regular
  // file is read (a directory keeps the read's own error).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(open_error(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(open_error(err, path));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError(ReadError::Kind::Io, {path, core::Arg::name("not a regular file")}));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(open_error(err, path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character can straddle two 16384-byte reads.
  if (!is_utf8(text)) {
    return std::unexpected(
        ReadError(ReadError::Kind::Io, {path, core::Arg::name("stream did not contain valid UTF-8")}));
  }
  return text;
}

}  // namespace

namespace config {

std::expected<void, InitializeConfigurationFromFileError> initialize_from_file(std::string path) {
  // A non-empty variable wins over the `path` argument; an empty one counts as unset.
  if (const char* env = std::getenv(kConfigFileVariable); env != nullptr && *env != '\0') {
    if (!is_utf8(env)) return std::unexpected(ReadError(ReadError::Kind::VariableNotUnicode));
    ORV_DEBUG(kConfigTarget, "ORVELANT_CONFIG_FILENAME is set. Looking for configuration file from {}",
              env);
    path = env;
  }
  ORV_DEBUG(kConfigTarget, "Reading configuration from {}", path);
  auto text = read_text(path);
  if (!text) {
    ORV_ERROR(kConfigTarget, "{}", text.error().display());
    return std::unexpected(std::move(text).error());
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    // The reader's message names the line and column: logged, and carried to the caller, which
    // would otherwise only learn that a block is missing.
    ReadError error(ReadError::Kind::Json, {path, std::string(e.what())});
    ORV_ERROR(kConfigTarget, "{}", error.display());
    return std::unexpected(std::move(error));
  }
  initialize_with_jsonvalue(std::move(value));
  return {};
}

void initialize_with_jsonvalue(nlohmann::json value) {
  ORV_DEBUG(kConfigTarget, "Initializing the config with json value Some({})",
            cluster::config_utils::loggable_text(value));
  std::optional<nlohmann::json> old;  // released after the lock
  auto& store = CONFIG();
  // Must stay declared after `old`: locals are destroyed in reverse order, so the lock is released
  // before the old tree is freed.
  std::unique_lock w(store.lock);
  old = std::exchange(store.value, std::move(value));
}

std::optional<nlohmann::json> get_config_block(std::string_view name) {
  auto& store = CONFIG();
  std::shared_lock r(store.lock);
  // A document whose top level is an array or a number is treated like no configuration at all.
  if (!store.value || !store.value->is_object()) return std::nullopt;
  auto it = store.value->find(name);
  if (it == store.value->end()) return std::nullopt;
  // Copied while the shared lock is held; a reference would dangle once another load replaced the
  // value.
  return *it;
}

}  // namespace config

std::expected<SdkConfig, SdkConfigInitializationError> SdkConfig::initialize() {
  ORV_DEBUG(kSdkConfigTarget, "Initializing SdkConfig");
  // This is a snapshot, so a configuration loaded later does not change an SdkConfig already
  // built.
  auto clusters = config::get_config_block("clusters");
  if (!clusters) {
    ORV_ERROR(kSdkConfigTarget, "Configuration block `clusters` not found");
    return std::unexpected(
        SdkConfigInitializationError(SdkConfigInitializationError::Kind::RetrievalFailed));
  }
  return SdkConfig(std::move(*clusters));
}

}  // namespace orvelant::sdk
