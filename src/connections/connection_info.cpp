#include "connections/connection_info.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "connections/registry.hpp"
#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_batch.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/capabilities/schema_change_engine.hpp"
#include "sources/connector.hpp"
#include "wire/writer.hpp"
#include "runtime/digest.hpp"

namespace tessary::connections {

using wire::Source;

std::string actual_plans_unavailable_sentence() {
  const std::string listed = wire::listed_display_names_where(
      [](Source kind) { return sources::connector_for(kind)->analyze_plans; });
  if (listed.empty()) return "Actual execution plans are not available.";
  return "Actual execution plans currently support " + listed + " only.";
}

ConnectionCapabilities capabilities_for(Source s, bool read_only) {
  ConnectionCapabilities c;
  const std::string name(wire::source_display_name(s));
  if (read_only) {
    c.write = false;
    c.write_reason =
        "This connection is read-only. Turn off Read-only in its connection settings before making "
        "changes.";
  } else if (wire::is_always_read_only(s)) {
    c.write = false;
    c.write_reason = name + " connections are read-only.";
  }
  const sources::ConnectorHandle connector = sources::connector_for(s);
  if (connector->plan == sources::PlanRoute::kNone) {
    c.plan = false;
    c.plan_reason = "Query plans are not yet supported for " + name + ".";
  }
  if (!connector->analyze_plans) {
    c.analyze = false;
    c.analyze_reason = actual_plans_unavailable_sentence();
  }
  c.import_target = connector->import_target && connector->import_target->writable();
  c.edits = connector->edits != nullptr;
  if (connector->schema_change) {
    c.schema_changes = true;
    for (std::string_view label : connector->schema_change->type_labels()) {
      if (label.empty()) c.schema_types.emplace_back(std::nullopt);
      else c.schema_types.emplace_back(std::string(label));
    }
    c.schema_compare = connector->schema_change->runs_added_column_drafts();
  }
  c.activity = static_cast<bool>(connector->activity);
  if (connector->exporter && connector->exporter->native()) {
    for (wire::TransferExportFormat f : connector->exporter->formats()) {
      c.export_formats.emplace_back(wire::enum_name(f));
    }
    if (auto query = connector->exporter->all_keys_query()) c.all_keys_export = std::string(*query);
  }
  if (connector->import_batch && !read_only) {
    c.batch_import = ConnectionCapabilities::BatchImport{std::string(connector->import_batch->command_family()),
                                                         std::string(connector->import_batch->words().items),
                                                         connector->import_batch->takes_collection()};
  }
  return c;
}

std::string write_capabilities_json(const ConnectionCapabilities& c) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("read");
  w.boolean(c.read);
  w.key("write");
  w.boolean(c.write);
  if (c.write_reason) {
    w.key("writeReason");
    w.string(*c.write_reason);
  }
  w.key("plan");
  w.boolean(c.plan);
  if (c.plan_reason) {
    w.key("planReason");
    w.string(*c.plan_reason);
  }
  w.key("analyze");
  w.boolean(c.analyze);
  if (c.analyze_reason) {
    w.key("analyzeReason");
    w.string(*c.analyze_reason);
  }
  w.key("importTarget");
  w.boolean(c.import_target);
  w.key("edits");
  w.boolean(c.edits);
  w.key("schemaChanges");
  w.boolean(c.schema_changes);
  if (c.schema_changes) {
    w.key("schemaTypes");
    w.begin_array();
    for (const auto& label : c.schema_types) {
      if (label) w.string(*label);
      else w.null();
    }
    w.end_array();
  }
  w.key("schemaCompare");
  w.boolean(c.schema_compare);
  w.key("activity");
  w.boolean(c.activity);
  if (!c.export_formats.empty()) {
    w.key("exportFormats");
    w.begin_array();
    for (const auto& f : c.export_formats) w.string(f);
    w.end_array();
  }
  if (c.all_keys_export) {
    w.key("allKeysExport");
    w.string(*c.all_keys_export);
  }
  if (c.batch_import) {
    w.key("batchImport");
    w.begin_object();
    w.key("family");
    w.string(c.batch_import->family);
    w.key("items");
    w.string(c.batch_import->items);
    w.key("collection");
    w.boolean(c.batch_import->collection);
    w.end_object();
  }
  w.end_object();
  return out;
}

Result<ConnectionCapabilities> connection_capabilities_for(const ConnectionRegistry& registry,
                                                           std::string_view connection_id) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  return capabilities_for((*live)->input.source, (*live)->input.read_only);
}

namespace {

bool is_ipv6(std::string_view host) {
  in6_addr addr{};
  std::string h(host);
  return inet_pton(AF_INET6, h.c_str(), &addr) == 1;
}

bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string describe_connection_error(Source source, std::string_view host, uint16_t port,
                                      sources::ConnectionFailureKind failure,
                                      ConnectionCheckFailure how) {
  const sources::ConnectorHandle connector = sources::connector_for(source);
  if (connector->local_file) {
    return "Tessary could not read the local database. Check that the file is still available.";
  }
  std::string endpoint;
  if (is_ipv6(host)) endpoint = fmt::format(" at [{}]:{}", host, port);
  else if (plain_host(host) && port != 0) endpoint = fmt::format(" at {}:{}", host, port);
  std::string guidance =
      "Check that the service or tunnel is reachable and review the connection settings in Tessary.";
  if (how == ConnectionCheckFailure::kTimedOut) {
    guidance = "Connection check timed out. Check the host, port, and tunnel if applicable.";
  } else if (connector->connection_error_guidance) {
    if (auto own = connector->connection_error_guidance(failure)) guidance = std::move(*own);
  }
  return fmt::format("{} connection{}. {}", wire::source_display_name(source), endpoint, guidance);
}

std::string connection_key(const wire::ConnectionInput& in) {
  std::string key = fmt::format("{}:{}/{}/{}", in.host, in.port, in.database, in.user);
  // Keys of the default kind keep the form they had before there were other kinds.
  if (!wire::is_assumed_source(in.source)) {
    key = fmt::format("{}:{}", wire::source_display_name(in.source), key);
  }
  if (!in.ssh && !in.client_identity) return key;
  std::string text;
  wire::Writer w(text);
  w.begin_object();
  w.key("ssh");
  if (in.ssh) {
    wire::Codec<wire::SshConfig>::write(w, *in.ssh);
  } else {
    w.null();
  }
  w.key("clientIdentityPath");
  if (in.client_identity) w.string(in.client_identity->path);
  else w.null();
  w.key("tls");
  w.boolean(in.tls);
  w.key("caCertificate");
  if (in.ca_certificate) w.string(*in.ca_certificate);
  else w.null();
  w.end_object();
  return key + ":transport:" + runtime::sha256_hex(text);
}

}  // namespace tessary::connections
