/*
 * Saves a list of servers as a JSON file grouped by zone, replacing the target in one step so that
 * a reader of the path finds the old contents or the new, not a half-written mix. The document is
 * built and rendered in memory first, and the first failure ends the save, so a missing id leaves
 * the disk untouched. Concurrent calls share one atomic counter, which keeps their temporary names
 * apart.
 */
#include "orvelant/cluster/cluster_info_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace orvelant::cluster {

namespace {

using K = ClusterInfoSaveToFileError::Kind;

ClusterInfoSaveToFileError write_failed(const std::string& path, int err) {
  return ClusterInfoSaveToFileError(K::FileWriteFailed, {path, std::string(std::strerror(err))});
}

// write may take fewer bytes than asked: if 4 of 10 are taken, the next round sends the other 6.
// On failure errno is left for the caller to read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<nlohmann::json, ClusterInfoSaveToFileError> cluster_info_document(
    uint32_t version, std::span<const ClusterInfoServer> servers) {
  // Sorted by id: servers in zones 2, 1, 2 give zone 1 with one entry, then zone 2 with two in
  // input order.
  std::map<uint32_t, nlohmann::json> zones;
  for (const auto& s : servers) {
    if (!s.zone_id) return std::unexpected(ClusterInfoSaveToFileError(K::ZoneIdNotSet));
    if (!s.node_id) return std::unexpected(ClusterInfoSaveToFileError(K::NodeIdNotSet));
    auto& zone = zones[*s.zone_id];
    if (zone.is_null()) zone = nlohmann::json::array();
    zone.push_back({{"enabled", s.enabled ? "yes" : "no"},
                    {"hostname", s.hostname},
                    {"nodeid", *s.node_id},
                    {"port", s.port}});
  }
  nlohmann::json zone_list = nlohmann::json::array();
  for (auto& [id, list] : zones) {
    zone_list.push_back({{"Zoneid", id}, {"server_list", std::move(list)}});
  }
  nlohmann::json doc;
  doc["servers"] = {{"zones", std::move(zone_list)}};
  doc["version"] = version;
  return doc;
}

std::expected<std::string, ClusterInfoSaveToFileError> render_cluster_info(
    const nlohmann::json& document) {
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // dump throws on a string that is not valid UTF-8, such as a hostname with a stray byte.
    return std::unexpected(ClusterInfoSaveToFileError(K::JsonSerializationFailed, {e.what()}));
  }
}

std::expected<void, ClusterInfoSaveToFileError> replace_file_contents(const std::string& path,
                                                                      std::string_view bytes) {
  static std::atomic<uint64_t> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Beside the target, because rename cannot cross file systems.
    temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(write_failed(path, errno));
  }
  if (fd < 0) return std::unexpected(write_failed(path, EEXIST));
  int err = 0;
  // Data is flushed before the rename exposes it, and err keeps the earliest failure even if close
  // fails too.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(write_failed(path, err));
  }
  return {};
}

std::expected<void, ClusterInfoSaveToFileError> save_cluster_info_to_file(
    const std::string& path, uint32_t version, std::span<const ClusterInfoServer> servers) {
  auto doc = cluster_info_document(version, servers);
  if (!doc) return std::unexpected(std::move(doc).error());
  auto text = render_cluster_info(*doc);
  if (!text) return std::unexpected(std::move(text).error());
  return replace_file_contents(path, *text);
}

}  // namespace orvelant::cluster
