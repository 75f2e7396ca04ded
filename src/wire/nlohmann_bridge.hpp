// Conversions between our value tree and nlohmann::ordered_json, for code that holds documents
// in nlohmann's form. Include only where needed: it pulls in <nlohmann/json.hpp>.
// Going to nlohmann, an integer beyond 64 bits becomes a double (nlohmann keeps no digits).
#pragma once

#include <nlohmann/json.hpp>

#include "wire/value.hpp"

namespace tessary::wire {

nlohmann::ordered_json to_nlohmann(const Value& v);
Value from_nlohmann(const nlohmann::ordered_json& j);

}  // namespace tessary::wire
