// The frontend of this executable as an asset table, generated at build time from the frontend
// build folder (tools/embed_assets); the desktop executable hands it to the window shell.
#pragma once

#include "platform/assets.hpp"

namespace tessary::lib {

const platform::AssetTable& embedded_assets();

}  // namespace tessary::lib
