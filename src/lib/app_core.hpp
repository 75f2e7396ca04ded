// The application core that the desktop executable hands to its window shell.
#pragma once

#include <memory>

#include "lib/shell.hpp"

namespace tessary::lib {

// Builds the application core: the answers to the shell's event loop.
std::unique_ptr<ShellEvents> make_app_core();

}  // namespace tessary::lib
