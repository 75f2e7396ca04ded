// The whole application: the core with every service's commands bound and its start-up steps
// added. Both the desktop executable and tessary-bridge start from here.
#pragma once

#include <memory>

#include "lib/app_core.hpp"

namespace tessary::lib {

std::unique_ptr<AppCore> make_app_core();

}  // namespace tessary::lib
