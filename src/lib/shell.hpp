// The window shell as the application core names it. The interface belongs to the platform layer
// (platform/shell.hpp), so that the shells depend on nothing of the core; the core's code says
// Shell, ShellEvents, CommandCall and FileDialog through these declarations.
#pragma once

#include "platform/shell.hpp"

namespace tessary::lib {

using platform::command_not_found_error;
using platform::CommandCall;
using platform::FileDialog;
using platform::FileFilter;
using platform::Shell;
using platform::ShellEvents;

}  // namespace tessary::lib
