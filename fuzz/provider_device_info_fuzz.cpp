// Fuzzes the HSM information record an HSM returns (the device description: serial number, model
// and label texts, numbers) and the cluster-information document built from announced host names.
// The first 728 bytes are the record, the rest the label; accepted records keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvelant/cluster/cluster_info_file.h"
#include "orvelant/cluster/device_info.h"
#include "orvelant/util/log.h"
#include "orvelant/util/slice.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelant;
  static const bool quiet = [] {
    util::log::set_level(util::log::Level::Off);
    return true;
  }();
  (void)quiet;
  zeph1::HSMInfo record;
  const size_t n = size < record.bytes.size() ? size : record.bytes.size();
  std::copy_n(data, n, record.bytes.begin());
  std::optional<std::string> label;
  if (size > n) label = std::string(reinterpret_cast<const char*>(data + n), size - n);
  auto info = cluster::populate_device_info_from_response(record, label);
  if (info) {
    const auto as_bytes = [](const std::string& s) {
      return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    check(util::is_valid_utf8(as_bytes(info->deviceModel)));
    check(util::is_valid_utf8(as_bytes(info->deviceLabel)));
    check(info->deviceModel.size() <= cluster::kModelSize);
    check(info->deviceModel.find('\0') == std::string::npos);
    check(info->isHardware);
  }
  const std::string serial(reinterpret_cast<const char*>(data), n < 32 ? n : 32);
  (void)cluster::parse_serial_number_version(serial, nullptr);

  // The announced host name goes into the file as a JSON string, escaped or refused.
  const cluster::ClusterInfoServer server{serial, 1, 1, 1, true};
  auto doc = cluster::cluster_info_document(1, std::span(&server, 1));
  check(doc.has_value());
  auto text = cluster::render_cluster_info(*doc);
  if (text) check(nlohmann::json::parse(*text)["servers"]["zones"][0]["server_list"][0]["hostname"] == serial);
  return 0;
}
