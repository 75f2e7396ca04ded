/*
 * Carries out changes to saved connections under a settings permit, and answers questions about
 * open connections from what the registry holds. The two exclusive changes share one template:
 * permit, idle check, store write, then the Read-only flag pushed to the linked live connections.
 * Saving an open connection takes the shared permit instead and ends by linking the live id to the
 * new record. The policy snapshot and the lookup that turns one of its entries back into a live id
 * are a pair, and must agree on the session prefix, the policy links and the field comparison.
 */
#include "connections/settings_changes.hpp"

#include "connections/schema_discovery.hpp"
#include "connections/table_metadata_support.hpp"
#include "saved_connections/saved_connections.hpp"
#include "sources/connector.hpp"
#include "workspace/workspace.hpp"

namespace tessary::connections {

namespace {

constexpr std::string_view kPolicyState = "Connection policy state unavailable.";
constexpr std::string_view kConnectionChanged =
    "The connection changed while loading table metadata. Refresh and retry.";
constexpr std::string_view kSchemaChanged =
    "The schema changed while loading table metadata. Refresh and retry.";
constexpr std::string_view kStorageUnavailable =
    "Knowledge/evidence storage is unavailable; existing data was preserved.";

// The shared sequence of the two changes under the exclusive permit; `store_step` writes the
// saved connection.
template <class StoreStep>
Result<wire::SavedConnection> gated_change(ConnectionRegistry& registry, std::string_view saved_id,
                                           std::string_view refused, StoreStep store_step) {
  // The permit stays in scope until the function returns, so it covers the idle check, the write
  // and the push to live connections. A refusal is answered with the caller's own sentence, before
  // anything is read or written.
  auto permit = registry.try_change_connection_settings();
  if (!permit) return fail(std::string(refused));
  // Collected once and used twice: the connections checked for idleness are exactly those the flag
  // is later applied to.
  auto ids = registry.live_ids_for_saved_connection(saved_id);
  if (!ids) return fail(ids.error());
  // Must come before the store step: a busy session then ends the change with the saved record
  // untouched.
  if (auto idle = registry.ensure_connection_sessions_idle(*ids); !idle) return fail(idle.error());
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  // The record returned here, not the request, supplies the Read-only flag applied below, which
  // lets both kinds of change share that step.
  auto saved = store_step(**store);
  if (!saved) return saved;
  // The saved change is already written when the live connections cannot be reached.
  if (auto applied = registry.apply_read_only_to_live_connections(*ids, saved->read_only);
      !applied) {
    return fail(applied.error());
  }
  return saved;
}

// Two empty optionals are equal and an empty one differs from a set one; `eq` runs only when both
// hold a value, so it may dereference freely.
template <class T>
bool optional_equal(const std::optional<T>& a, const std::optional<T>& b, auto eq) {
  if (!a || !b) return !a && !b;
  return eq(*a, *b);
}

// The connection fields compared between an open connection and a saved entry (secrets and
// the Read-only flag excluded).
bool same_connection_fields(const wire::SavedConnection& s, const wire::ConnectionInput& in) {
  if (s.source != in.source || s.host != in.host || s.port != in.port ||
      s.database != in.database || s.user != in.user || s.tls != in.tls) {
    return false;
  }
  auto eq = [](const auto& a, const auto& b) { return a == b; };
  if (!optional_equal(s.managed_profile, in.managed_profile, eq)) return false;
  if (!optional_equal(s.ca_certificate, in.ca_certificate, eq)) return false;
  // SSH settings are compared by the saved-connections helper, not by the plain == used for the
  // other optional fields.
  if (!optional_equal(s.ssh, in.ssh, [](const wire::SshConfig& a, const wire::SshConfig& b) {
        return saved_connections::ssh_config_equals(a, b);
      })) {
    return false;
  }
  // The saved form keeps only whether a password is set, so identities are matched by presence and
  // path. Two inputs with the same path and different passwords count as the same connection.
  if (bool(s.client_identity) != bool(in.client_identity)) return false;
  return !s.client_identity || s.client_identity->path == in.client_identity->path;
}

// Both the builder of session entries and the reverse lookup use this prefix: live id "ab12"
// becomes entry id "session:ab12", and is found again by rebuilding that text.
constexpr std::string_view kSessionPrefix = "session:";

// Describes an open connection in the shape of a saved one, so that callers can treat both alike.
// The entry is only returned, not inserted among the saved connections.
wire::SavedConnection session_entry(workspace::WorkspaceStore& store, const std::string& id,
                                    const wire::ConnectionInput& in) {
  wire::SavedConnection e;
  e.id = std::string(kSessionPrefix) + id;
  // U+00B7 between two blanks.
  e.name = std::string(wire::source_display_name(in.source)) + " \u00b7 session " + id.substr(0, 8);
  e.source = in.source;
  e.host = in.host;
  e.port = in.port;
  e.database = in.database;
  e.user = in.user;
  e.tls = in.tls;
  e.read_only = in.read_only;
  e.managed_profile = in.managed_profile;
  e.ca_certificate = in.ca_certificate;
  // The input belongs to the live handle and is const here, so the SSH part is cloned, not moved.
  if (in.ssh) e.ssh = wire::clone_ssh_config(*in.ssh);
  if (in.client_identity) {
    // Only the fact that a password exists goes into the entry, not the password itself.
    e.client_identity = wire::SavedClientIdentity{in.client_identity->path,
                                                  !in.client_identity->password.empty()};
  }
  // For kinds with file snapshots the database field is the key to the import metadata. That
  // metadata is an extra: if loading fails or finds nothing, `file_import` stays unset and the
  // entry is still returned.
  if (sources::connector_for(in.source)->file_snapshots && !in.database.empty()) {
    auto meta = workspace::load_file_snapshot_metadata(store, in.database);
    if (meta && *meta) e.file_import = std::move(**meta);
  }
  return e;
}

}  // namespace

// ---- Settings changes ---------------------------------------------------------------------------

Result<wire::SavedConnection> save_live_connection(ConnectionRegistry& registry,
                                                   std::string_view name,
                                                   std::string_view connection_id) {
  // Held across the insert and the link, so an exclusive settings change cannot run between the
  // two.
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  // Looked up before the store is used, so an id without an open connection fails with nothing
  // written.
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto saved = saved_connections::insert_saved_connection(**store, name, (*live)->input);
  if (!saved) return saved;
  // An unusable policy member leaves the saved connection in place without a link.
  if (auto linked = registry.set_connection_policy(std::string(connection_id), saved->id); !linked) {
    return fail(std::string(kPolicyState));
  }
  return saved;
}

Result<wire::SavedConnection> set_read_only_gated(ConnectionRegistry& registry,
                                                  std::string_view saved_id, bool read_only) {
  // The lambda may capture by reference because `gated_change` calls it before returning and does
  // not keep it.
  return gated_change(registry, saved_id, kWaitBeforeReadOnly,
                      [&](workspace::WorkspaceStore& store) {
                        return saved_connections::set_saved_connection_read_only_record(
                            store, saved_id, read_only);
                      });
}

Result<wire::SavedConnection> update_saved_connection_gated(ConnectionRegistry& registry,
                                                            std::string_view saved_id,
                                                            std::string_view name,
                                                            const wire::ConnectionInput& input) {
  return gated_change(registry, saved_id, kWaitBeforeUpdate, [&](workspace::WorkspaceStore& store) {
    return saved_connections::update_saved_connection(store, saved_id, name, input);
  });
}

// ---- Lookups ------------------------------------------------------------------------------------

Result<CapturedSchema> require_captured_schema_record(const ConnectionRegistry& registry,
                                                      std::string_view connection_id) {
  // Checked first so that a connection that is not open gives the registry's own error, not advice
  // to discover its schema.
  if (auto live = registry.get_live_connection(connection_id); !live) return fail(live.error());
  auto schema = registry.captured_schema(connection_id);
  if (!schema) return fail(schema.error());
  // Two layers: a failed outer result is a registry error, while an empty inner optional means
  // that nothing has been captured yet.
  if (!*schema) return fail("Discover schema before asking.");
  return std::move(**schema);
}

Result<wire::QueryResult> require_captured_schema(const ConnectionRegistry& registry,
                                                  std::string_view connection_id) {
  auto record = require_captured_schema_record(registry, connection_id);
  if (!record) return fail(std::move(record.error()));
  return std::move(record->result);
}

// A table absent from the captured schema is not an error here: the check succeeds and the caller
// must read `lists_table`.
Result<CapturedTableCheck> require_captured_table(const ConnectionRegistry& registry,
                                                  std::string_view connection_id,
                                                  std::string_view schema, std::string_view table) {
  if (auto live = registry.get_live_connection(connection_id); !live) return fail(live.error());
  auto check = registry.check_captured_table(connection_id, schema, table);
  if (!check) return fail(check.error());
  if (!*check) return fail("Discover schema before asking.");
  return std::move(**check);
}

// A registry failure and an absence of captured relationships both give an empty list, so use this
// only where the two need not be told apart.
std::vector<SchemaRelationship> captured_relationships_or_empty(const ConnectionRegistry& registry,
                                                                std::string_view connection_id) {
  auto rels = registry.captured_relationships(connection_id);
  if (!rels || !*rels) return {};
  return std::move(**rels);
}

Result<void> ensure_table_metadata_current(const ConnectionRegistry& registry,
                                           std::string_view connection_id,
                                           const LiveConnectionHandle& handle,
                                           std::string_view schema, std::string_view table,
                                           std::string_view fingerprint) {
  auto live = registry.get_live_connection(connection_id);
  // Compares the handle, not just the id. A Read-only change replaces handles, so the id can still
  // resolve while the metadata was read through the earlier handle; that counts as changed.
  if (!live || *live != handle) return fail(std::string(kConnectionChanged));
  // The fingerprint stored at capture is the one the read began with: a schema captured again
  // with other rows has another one.
  auto now = require_captured_table(registry, connection_id, schema, table);
  // `!now` must stay first, since the other tests dereference it. A failed lookup, another
  // fingerprint and an unlisted table all give the same sentence: a load begun with "a1" is
  // refused if the capture now holds "b2".
  if (!now || now->fingerprint != fingerprint || !now->lists_table) {
    return fail(std::string(kSchemaChanged));
  }
  return {};
}

Result<RetainedQueryResult> lookup_result_for_evidence(const ConnectionRegistry& registry,
                                                       std::string_view query_id) {
  auto r = registry.retained_result(query_id);
  if (!r) return fail(r.error());
  // The lookup itself worked but holds nothing under this id, so the user is told to run the query
  // again.
  if (!*r) {
    return fail(
        "That query result is no longer available. Execute it again before saving evidence.");
  }
  return std::move(**r);
}

Result<std::vector<wire::SavedConnection>> connection_policy_snapshot(
    const ConnectionRegistry& registry) {
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto saved = saved_connections::list_saved_connection_configs(**store);
  if (!saved) return fail(saved.error());
  // Maps live connection ids to saved ids, as written when an open connection is saved.
  auto policies = registry.connection_policies();
  if (!policies) return fail(policies.error());
  // Kept apart during the walk because the saved list is still being searched; appended
  // afterwards, which puts session entries last.
  std::vector<wire::SavedConnection> sessions;
  auto walked = registry.with_live_connections([&](const auto& live) {
    for (const auto& [id, handle] : live) {
      const auto& in = handle->input;
      bool represented = false;
      // A link alone is not enough. If the saved port was changed from 5432 to 5433 while the
      // connection is still open on 5432, the fields differ and the connection gets its own
      // session entry beside the saved one. A link to an id not in the list ends the same way.
      if (auto p = policies->find(id); p != policies->end()) {
        for (const auto& s : *saved) {
          if (s.id == p->second) {
            // The Read-only flag plays no part in this comparison, though the reverse lookup does
            // require it to match.
            represented = same_connection_fields(s, in);
            break;
          }
        }
      }
      if (!represented) sessions.push_back(session_entry(**store, id, in));
    }
  });
  if (!walked) return fail(walked.error());
  auto out = std::move(*saved);
  for (auto& s : sessions) out.push_back(std::move(s));
  return out;
}

// None is returned both when the registry cannot be read and when nothing matches.
std::optional<std::string> live_connection_for_policy_entry(const ConnectionRegistry& registry,
                                                            const wire::SavedConnection& entry) {
  auto policies = registry.connection_policies();
  if (!policies) return std::nullopt;
  std::optional<std::string> found;
  auto walked = registry.with_live_connections([&](const auto& live) {
    for (const auto& [id, handle] : live) {
      // A session entry is recognised by its rebuilt id; any other entry needs a policy link from
      // the live connection.
      bool candidate = entry.id == std::string(kSessionPrefix) + id;
      if (!candidate) {
        auto p = policies->find(id);
        candidate = p != policies->end() && p->second == entry.id;
      }
      // The entry is the caller's copy and may be older than the connection. One taken with
      // Read-only on does not match a connection where it is now off.
      if (candidate && same_connection_fields(entry, handle->input) &&
          entry.read_only == handle->input.read_only) {
        found = id;
        // Leaves the callback at the first match, so if several open connections fit one saved
        // entry, iteration order decides.
        return;
      }
    }
  });
  if (!walked) return std::nullopt;
  return found;
}

}  // namespace tessary::connections
