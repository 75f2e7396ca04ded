/*
 * Tells whether a plugin configuration text holds an update key; malformed text or a wrong shape
 * counts as no key.
 */
#include "lib/app_config.hpp"

#include <nlohmann/json.hpp>

namespace tessary::lib {

bool updater_configured(std::string_view plugin_config_json) {
  // With exceptions off, bad JSON yields a discarded value.
  auto config = nlohmann::json::parse(plugin_config_json, nullptr, false);
  if (config.is_discarded() || !config.is_object() || config.empty()) return false;
  auto updater = config.find("updater");
  if (updater == config.end() || !updater->is_object()) return false;
  auto key = updater->find("pubkey");
  return key != updater->end() && key->is_string() && !key->get<std::string>().empty();
}

}  // namespace tessary::lib
