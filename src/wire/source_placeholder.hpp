// The one answer of a kind whose connector is not part of this build.
#pragma once

#include <string>

#include "wire/source.hpp"

namespace tessary::wire {

// "<display name> connections are not available yet."
std::string not_available_yet_sentence(Source s);

}  // namespace tessary::wire
