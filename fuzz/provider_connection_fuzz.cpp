// What a server or a configuration file hands the provider's connection layer: received packets
// through the HSM strategy (payload length, matching, out-of-band), cluster-information messages
// and their records, address-translation texts and a cluster's configuration block.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orvelant/cluster/config.h"
#include "orvelant/connection/hsm_strategy.h"
#include "orvelant/util/log.h"

using namespace orvelant;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    util::log::set_level(util::log::Level::Off);
    return true;
  }();
  (void)quiet;
  const std::span<const uint8_t> in(data, size);
  const uint8_t selector = size ? data[0] : 0;
  const auto rest = size ? in.subspan(1) : in;

  auto [tx, rx] = connection::out_of_band_queue();
  connection::VorlinDispatcherStrategy strategy(std::move(tx));
  // A keep-alive in flight, so that a type-3 reply takes the tracker's path.
  zeph1::qyv_msg_fixed h;
  h.msg_type = static_cast<uint8_t>(selector & 1 ? 3 : 67);
  (void)strategy.prepare_packet_to_dispatch(zeph1::HsmRequest::from_header_and_payload(h, util::ByteBuf()));
  if (auto len = strategy.get_payload_length(rest); len && rest.size() >= 56 && rest.size() - 56 == *len) {
    if (auto r = strategy.process_packet_received(rest); r && !r->unique_id) {
      (void)strategy.handle_non_application_response(std::move(r->response));
    }
  } else {
    (void)strategy.process_packet_received(rest);
  }

  const cluster::HsmInfo sender("10.0.0.1", 2225, std::nullopt, std::nullopt, true);
  (void)cluster::ClusterInfo::from_payload(rest, sender);
  if (rest.size() >= cluster::HsmInfo::kRecordSize) (void)cluster::HsmInfo::try_from(rest.first(cluster::HsmInfo::kRecordSize));

  const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
  (void)cluster::NetworkAddress::from_string(text);
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded() && json.is_object()) {
    (void)cluster::config_utils::get_hsm_info_list(json);
    (void)cluster::config_utils::get_network_data(json);
    const nlohmann::json* options = json.contains("options") ? &json["options"] : nullptr;
    (void)cluster::config_utils::get_configuration_option_u64(options, "client_execution_timeout_in_seconds");
  }
  return 0;
}
