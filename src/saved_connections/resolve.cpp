/*
 * Builds the complete connection input, secrets included, either for testing an edited saved
 * connection or for opening a saved one as stored. The test path starts from the user's input and
 * takes blank secrets from the vault only after the target has been compared with the stored
 * record. The load path starts from the stored row and takes everything from there. Both check the
 * bundle against the record and finish with validation, so callers get a validated input or one
 * sentence.
 */
#include "connection_transport/connection_transport.hpp"
#include "saved_connections/rows.hpp"

namespace tessary::saved_connections {

using namespace detail;

namespace {

using wire::Source;

bool blank(const std::optional<std::string>& s) {
  return !s || s->find_first_not_of(" \t\r\n") == std::string::npos;
}

// A missing certificate and one of only white space count as the same. Otherwise the texts must
// match exactly, so a trailing newline makes a difference.
bool ca_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (blank(a) && blank(b)) return true;
  return a && b && *a == *b;
}

bool ssh_equal(const std::optional<wire::SshConfig>& a, const std::optional<wire::SshConfig>& b) {
  if (!a || !b) return !a && !b;
  return ssh_config_equals(*a, *b);
}

// The target comparison of the kinds that compare the whole target (saved_test_whole_target).
bool same_document_target(const SavedConnection& s, const ConnectionInput& in) {
  // Here the passphrase matters as well: one must be typed exactly when the record has one. With
  // has_password true and the field left blank, the targets differ.
  bool identity = (!s.client_identity && !in.client_identity) ||
                  (s.client_identity && in.client_identity &&
                   s.client_identity->path == in.client_identity->path &&
                   !in.client_identity->password.empty() == s.client_identity->has_password);
  // The source is not compared here; the caller refuses a changed kind before it calls this.
  return in.host == s.host && in.port == s.port && in.database == s.database && in.user == s.user &&
         in.tls == s.tls && ca_equal(in.ca_certificate, s.ca_certificate) && ssh_equal(in.ssh, s.ssh) &&
         identity && in.managed_profile == s.managed_profile;
}

// The target a saved secret belongs to: it is sent only back to that target. The passphrase of
// a client identity is a secret, not part of the target; the identity's file is.
bool same_target(const SavedConnection& s, const ConnectionInput& in) {
  bool identity = (!s.client_identity && !in.client_identity) ||
                  (s.client_identity && in.client_identity &&
                   s.client_identity->path == in.client_identity->path);
  // The database is left out, so the saved password may be reused for another database on the same
  // server with the same user. Host, port, TLS, certificate, SSH or identity path changes all
  // count as a new target.
  return in.source == s.source && in.host == s.host && in.port == s.port && in.user == s.user &&
         in.tls == s.tls && ca_equal(in.ca_certificate, s.ca_certificate) && ssh_equal(in.ssh, s.ssh) &&
         identity && in.managed_profile == s.managed_profile;
}

// True for kinds whose input may be incomplete until the saved secrets are filled in, so their
// early validation is skipped.
bool fills_from_saved(Source s) {
  return connection_transport::kind_settings(s).saved_test_fills_first;
}

Result<void> validate(const ConnectionInput& input) {
  return connection_transport::validate_connection_input(input);
}

}  // namespace

// Refuses in a fixed order: unknown id, unavailable vault, unsupported or changed kind, changed
// target, and then bundle errors. The vault secret is read only after the target checks.
Result<ConnectionInput> resolve_test_connection_input(WorkspaceStore& store, std::string_view saved_id,
                                                      const ConnectionInput& input) {
  auto list = list_saved_connection_configs(store);
  if (!list) return std::unexpected(list.error());
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& r) { return r.id == saved_id; });
  if (it == list->end()) return error(kNotFound);
  // Refers into list, which has to stay alive and unchanged until the end.
  const SavedConnection& stored = *it;
  auto vault_ptr = vault_of(store);
  if (!vault_ptr) return std::unexpected(vault_ptr.error());
  CredentialVault& vault = **vault_ptr;
  const Source kind = input.source;
  const connection_transport::KindSettingsRules traits = connection_transport::kind_settings(kind);

  if (traits.auth_mode_credentials) {
    auto mode = read_auth_mode(input.database);
    bool uses_saved = input.password.empty() && (mode == "basic" || mode == "apiKey");
    // When the kind itself changed this check is passed over, and resolve_search_credential_input
    // answers with the more fitting sentence about the type.
    if (uses_saved && kind == stored.source && !same_target(stored, input)) {
      return error(kEnterPasswordAgain);
    }
    return resolve_search_credential_input(vault, stored, input);
  }

  const bool document_kind = traits.saved_test_whole_target;
  if (!fills_from_saved(kind)) {
    // Kinds that do not fill first can be tested when they compare the whole target or when either
    // side has a managed profile.
    if (!document_kind && !input.managed_profile && !stored.managed_profile) {
      return error("Saved connection testing is unavailable for this connection type.");
    }
    // Validates the input as typed, before any saved secret is added to it.
    if (auto v = validate(input); !v) return std::unexpected(v.error());
  }
  if (kind != stored.source) return error("Connection type cannot be changed. Add a new connection instead.");
  if (document_kind && input.password.empty() && !same_document_target(stored, input)) {
    return error(kEnterPasswordAgain);
  }

  ConnectionInput copy = input;
  // A blank passphrase is taken from the vault only for the same identity file. Choosing another
  // file leaves it blank rather than pairing it with the old passphrase.
  const bool reuse_passphrase = copy.client_identity && copy.client_identity->password.empty() &&
                                stored.client_identity &&
                                stored.client_identity->path == copy.client_identity->path;
  // Entered for a typed password too when the passphrase is to be reused; in that case only the
  // passphrase is filled below.
  if (copy.password.empty() || reuse_passphrase) {
    // This check comes before the vault read: a changed host with a blank password ends here, so
    // the saved password cannot go to the new host.
    if (!same_target(stored, copy)) return error(kEnterPasswordAgain);
    auto saved = read_credential_bundle(vault, stored);
    if (!saved) return std::unexpected(saved.error());
    // Judges the bundle against the stored record, not the edited input, because the two were
    // saved together.
    if (auto m = check_credential_match(stored.client_identity.has_value(),
                                        stored.client_identity && stored.client_identity->has_password,
                                        saved->client_identity_password.has_value());
        !m) {
      return std::unexpected(m.error());
    }
    if (copy.password.empty()) copy.password = std::move(saved->db_password);
    // An identity saved without a passphrase stays blank.
    if (reuse_passphrase) copy.client_identity->password = saved->client_identity_password.value_or("");
  }
  // Repeated on the filled copy, since for kinds that fill first this is the only validation.
  if (auto v = validate(copy); !v) return std::unexpected(v.error());
  return copy;
}

// Works in two stages: the row and the snapshot question are settled inside with_connection, then
// the secrets are read outside it. The vault is opened first for every kind, so a vault that
// cannot be opened also stops a file connection.
Result<ConnectionInput> load_saved_connection_input(WorkspaceStore& store, std::string_view saved_id) {
  auto vault_ptr = vault_of(store);
  if (!vault_ptr) return std::unexpected(vault_ptr.error());
  CredentialVault& vault = **vault_ptr;
  // Carries the results out of the callback, so nothing after it needs the database.
  struct Read {
    SavedConnection stored;
    bool snapshot = false;
  };
  auto read = workspace::with_connection(
      store, workspace::kStorageUnavailable, [&](sqlite::Database& db) -> Result<Read> {
        auto stored = read_row(db, saved_id);
        if (!stored) return std::unexpected(stored.error());
        Read out{std::move(*stored), false};
        if (is_file_kind(out.stored.source)) {
          if (out.stored.ssh || out.stored.client_identity) {
            return error("Imported file connections cannot use SSH or a client identity.");
          }
          const bool snapshots =
              connection_transport::kind_settings(out.stored.source).file_snapshots;
          // The lookup is made only when its answer can matter: a read-only or imported record
          // ends up read-only anyway.
          if (snapshots && !out.stored.read_only && !out.stored.file_import) {
            auto canonical = workspace::snapshot_path_text(out.stored.database);
            if (!canonical) return std::unexpected(canonical.error());
            auto snapshot = is_snapshot(db, *canonical);
            if (!snapshot) return std::unexpected(snapshot.error());
            out.snapshot = *snapshot;
          } else if (snapshots) {
            // The path is still checked, as every open of such a file does.
            if (auto c = workspace::snapshot_path_text(out.stored.database); !c) {
              return std::unexpected(c.error());
            }
          }
        }
        return out;
      });
  if (!read) return std::unexpected(read.error());
  const SavedConnection& stored = read->stored;

  // The secrets are read after the connection lock is let go: a keyring that waits must not
  // hold up the history and every other store operation.
  SavedSecrets secrets;
  // File kinds have no bundle to read, and their password stays empty.
  if (!is_file_kind(stored.source)) {
    auto saved = read_credential_bundle(vault, stored);
    if (!saved) return std::unexpected(saved.error());
    if (auto m = check_credential_match(stored.client_identity.has_value(),
                                        stored.client_identity && stored.client_identity->has_password,
                                        saved->client_identity_password.has_value());
        !m) {
      return std::unexpected(m.error());
    }
    secrets = std::move(*saved);
  }
  // One reason is enough. A record saved as writable still opens read-only if its kind demands it,
  // it was imported, or its path is a known snapshot.
  bool read_only = stored.read_only || is_read_only_kind(stored.source) || stored.file_import ||
                   read->snapshot;
  ConnectionInput in;
  in.source = stored.source;
  in.host = stored.host;
  in.port = stored.port;
  in.database = stored.database;
  in.user = stored.user;
  in.password = std::move(secrets.db_password);
  in.tls = stored.tls;
  in.ca_certificate = stored.ca_certificate;
  in.ssh = stored.ssh;
  // The record holds the path and the bundle the passphrase; they are joined here, with an empty
  // text when there is none.
  if (stored.client_identity) {
    in.client_identity = wire::ClientIdentityInput{
        stored.client_identity->path, secrets.client_identity_password.value_or("")};
  }
  in.read_only = read_only;
  in.managed_profile = stored.managed_profile;
  if (auto v = validate(in); !v) return std::unexpected(v.error());
  return in;
}

}  // namespace tessary::saved_connections
