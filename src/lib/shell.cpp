/*
 * Builds the unknown-command error as a JSON string, with quotes in names escaped.
 */
#include "lib/shell.hpp"

#include <nlohmann/json.hpp>

namespace tessary::lib {

std::string command_not_found_error(std::string_view name) {
  return nlohmann::json("command " + std::string(name) + " not found").dump();
}

}  // namespace tessary::lib
