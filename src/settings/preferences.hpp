// The user's preferences: the shared wire record, kept as the settings store stores it.
#pragma once

#include "wire/requests.hpp"

namespace tessary::settings {

using Preferences = wire::Preferences;

}  // namespace tessary::settings
