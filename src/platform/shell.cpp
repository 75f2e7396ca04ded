#include "platform/shell.hpp"

#include <fmt/format.h>

#include "wire/writer.hpp"

namespace tessary::platform {

std::string command_not_found_error(std::string_view name) {
  std::string out;
  wire::append_json_string(out, fmt::format("Command {} not found", name));
  return out;
}

}  // namespace tessary::platform
