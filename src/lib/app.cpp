#include "lib/app.hpp"

#include "lib/app_config.hpp"
#include "lib/app_readers.hpp"
#include "lib/commands.hpp"

namespace tessary::lib {

std::unique_ptr<AppCore> make_app_core() {
  auto core = std::make_unique<AppCore>(updater_configured(kBuiltInPluginConfig));
  add_record_readers(core->dispatcher());
  return core;
}

}  // namespace tessary::lib
