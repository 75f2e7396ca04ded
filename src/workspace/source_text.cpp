/*
 * Turns a connection kind into its stored JSON text and back: an absent kind stays absent, and
 * text refused by the JSON parser or by the Source reader gives none.
 */
#include "workspace/workspace.hpp"

#include "wire/value.hpp"

namespace tessary::workspace {

std::string source_json_text(wire::Source source) { return wire::write_json(source); }

std::optional<std::string> source_json_text(const std::optional<wire::Source>& source) {
  if (!source) return std::nullopt;
  return source_json_text(*source);
}

std::optional<wire::Source> source_from_json_text(std::string_view text) {
  auto parsed = wire::parse_json(text);
  if (!parsed) return std::nullopt;
  auto source = wire::read_source(*parsed);
  if (!source) return std::nullopt;
  return *source;
}

}  // namespace tessary::workspace
