#include "connections/connection_label.hpp"

#include <utility>

#include <fmt/format.h>

#include "sources/connector.hpp"
#include "workspace/workspace.hpp"

namespace tessary::connections {

namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

}  // namespace

Result<std::string> build_connection_label(workspace::WorkspaceStore& store,
                                           const wire::ConnectionInput& input) {
  const sources::ConnectorHandle connector = sources::connector_for(input.source);
  if (connector->file_snapshots) {
    auto meta = workspace::load_file_snapshot_metadata(store, input.database);
    if (!meta) return fail(meta.error());
    if (*meta) {
      return fmt::format("{} · {} · v{}", (*meta)->origin_name, upper_ascii((*meta)->format),
                         (*meta)->version);
    }
  }
  std::string base = connector->label_base ? connector->label_base(input.database) : input.database;
  if (!input.host.empty()) return base + "@" + input.host;
  size_t sep = base.find_last_of("/\\");
  if (sep == std::string::npos) return base;
  std::string tail = base.substr(sep + 1);
  return tail.empty() ? base : tail;
}

}  // namespace tessary::connections
