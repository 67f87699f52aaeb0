/*
 * Reads from a cluster's configuration which provider it asks for, and renders provider types and
 * JSON values as text. The type must be a string and is matched without regard to ASCII case. A
 * missing, non-string or unknown type each returns its own error kind.
 */
#include "orvelant/factory/factory.h"

#include <fmt/format.h>

namespace orvelant::factory {

std::string_view debug(ProviderType t) {
  switch (t) {
    case ProviderType::Zeph1:
      return "Zeph1";
  }
  return "Zeph1";
}

std::string supported_provider_types() { return "zeph1"; }

std::string json_debug(const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8; the default one would throw.
  const std::string compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("Bool({})", compact);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return fmt::format("Number({})", compact);
    // The compact text keeps its quotes, so the string a gives String("a").
    case nlohmann::json::value_t::string:
      return fmt::format("String({})", compact);
    case nlohmann::json::value_t::array:
      return fmt::format("Array {}", compact);
    case nlohmann::json::value_t::object:
      return fmt::format("Object {}", compact);
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return compact;
}

std::expected<ProviderType, ProviderInitializationError> get_cluster_provider_type(
    const nlohmann::json& cluster) {
  using K = ProviderInitializationError::Kind;
  // On a value that is not an object, find returns end(), so that case is also reported as a
  // missing type.
  const auto it = cluster.find("type");
  if (it == cluster.end()) {
    ORV_ERROR(kFactoryTarget, "Cluster config missing type field");
    return std::unexpected(ProviderInitializationError(K::MissingClusterType,
                                                       {"type", core::Arg::name("null")}));
  }
  if (!it->is_string()) {
    ORV_ERROR(kFactoryTarget, "Cluster configuration type field must be a string!");
    return std::unexpected(ProviderInitializationError(
        K::ClusterTypeNotString,
        {"type", core::Arg::name(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))}));
  }
  std::string word = it->get<std::string>();
  // Only A to Z are changed, whatever the locale: "ZEPH1" becomes "zeph1", other bytes stay.
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "zeph1") return ProviderType::Zeph1;
  // The error shows the lowercased word, not the original spelling.
  return std::unexpected(
      ProviderInitializationError(K::UnknownClusterType, {word, supported_provider_types()}));
}

}  // namespace orvelant::factory
