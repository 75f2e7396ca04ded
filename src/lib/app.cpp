#include "lib/app.hpp"

#include "lib/app_config.hpp"

namespace tessary::lib {

std::unique_ptr<AppCore> make_app_core() {
  auto core = std::make_unique<AppCore>(updater_configured(kBuiltInPluginConfig));
  return core;
}

}  // namespace tessary::lib
