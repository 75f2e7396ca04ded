// Saved connections: the `connections` table of the workspace (one SavedConnection JSON record
// per row, newest first by rowid) and the vault entries that hold their secrets.
//
// Owns: the credential bundle of a saved connection (its database password and client identity
// passphrase in one vault entry, checked by reading it back after every write), insert, update
// with credential rotation, the read-only and restore switches, the organisation fields, delete,
// and the completion of a ConnectionInput for a test or reconnect from a saved record.
// Locks: the store's connection lock is held for each group of statements and never across a
// vault call (a keyring may wait for a prompt, or never answer): insert counts and marks the
// entry pending, writes the vault entry, then counts again, inserts and clears the mark; update
// reads the row, reads and writes the vault, and writes the row only if it is unchanged
// (otherwise works the update out again, up to 3 times); delete marks the row's entries pending
// and deletes the row, deletes the vault entries, then clears the marks. Vault calls block:
// callers run these on the blocking pool.
// Never: writes a secret into a record, the database, a log or a sentence; reuses a saved secret
// for a test against a target (kind, host, port, user, TLS, CA, SSH, client identity, managed
// profile) other than the saved one; returns a partial list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/connection.hpp"
#include "wire/requests.hpp"
#include "workspace/workspace.hpp"

namespace tessary::saved_connections {

using wire::ConnectionInput;
using wire::SavedConnection;
using vault::CredentialVault;
using workspace::WorkspaceStore;

inline constexpr std::string_view kNotFound = "Saved connection not found.";
inline constexpr std::string_view kMetadataInvalid = "Saved connection metadata is invalid.";
inline constexpr std::string_view kMetadataInvalidPreserved =
    "Saved connection metadata is invalid; data was preserved.";
inline constexpr std::string_view kEnterPasswordAgain =
    "Enter the password again after changing the connection target or security settings.";
inline constexpr std::string_view kBundleFormat = "bundle-v1";

// ---- Kind groups ------------------------------------------------------------------------------

// The kinds whose settings name a local database file (the descriptor's local_file): no SSH, no
// client identity, no vault entry.
bool is_file_kind(wire::Source s);
// The kinds that are only ever read.
bool is_read_only_kind(wire::Source s);

// ---- Credentials of one saved connection -------------------------------------------------------

// What a vault entry of a saved connection holds.
struct SavedSecrets {
  std::string db_password;
  std::optional<std::string> client_identity_password;
};

// `credentialId`, or the connection `id` when it has none.
std::string credential_id_of(const SavedConnection& record);

// Reads and decodes the entry of the record by its `credentialFormat`.
Result<SavedSecrets> read_credential_bundle(CredentialVault& vault, const SavedConnection& record);
// The bundle's JSON text: {"version":1,"dbPassword":…[,"clientIdentityPassword":…]}.
Result<std::string> write_credential_bundle(std::string_view db_password,
                                            const std::optional<std::string>& passphrase);
// Decodes a bundle text (the reader behind read_credential_bundle).
Result<SavedSecrets> parse_credential_bundle(std::string_view text);
// Writes the bundle and reads it back; a mismatch deletes the new entry.
Result<void> write_verified_credential_bundle(CredentialVault& vault, std::string_view credential_id,
                                              std::string_view db_password,
                                              const std::optional<std::string>& passphrase);
Result<void> verify_vault_write(CredentialVault& vault, std::string_view credential_id,
                                std::string_view secret);
Result<void> check_credential_match(bool has_identity, bool identity_has_password,
                                    bool passphrase_read);
// Elasticsearch and OpenSearch: the input with the saved credential filled in where the user
// left it empty and the authentication method and user are unchanged.
Result<ConnectionInput> resolve_search_credential_input(CredentialVault& vault,
                                                        const SavedConnection& stored,
                                                        const ConnectionInput& input);
// "basic", "none" or "apiKey" from a search connection's settings text, else none.
std::optional<std::string> read_auth_mode(std::string_view settings);
bool ssh_config_equals(const wire::SshConfig& a, const wire::SshConfig& b);

// ---- The store -------------------------------------------------------------------------------

// Every record, newest first; the kinds that are always read-only and imported files list with
// `readOnly` true.
Result<std::vector<SavedConnection>> list_saved_connection_configs(WorkspaceStore& store);
// One record by id ("Saved connection not found.", "Saved connection metadata is invalid.").
Result<SavedConnection> find_saved_connection(WorkspaceStore& store, std::string_view id);

// Saves the settings of an open connection (its input, secrets included) under `name`.
Result<SavedConnection> insert_saved_connection(WorkspaceStore& store, std::string_view name,
                                                const ConnectionInput& input);
Result<SavedConnection> set_saved_connection_read_only_record(WorkspaceStore& store,
                                                              std::string_view id, bool read_only);
Result<SavedConnection> update_saved_connection_field(WorkspaceStore& store, std::string_view id,
                                                      bool restore_on_startup);
// Deletes the retired and current vault entries, then the row.
Result<void> delete_saved_connection(WorkspaceStore& store, std::string_view id);

// Rewrites a saved connection from a new input; an empty password keeps the saved one. A new
// secret moves to a new vault entry; the old one is deleted after the commit.
Result<SavedConnection> update_saved_connection(WorkspaceStore& store, std::string_view id,
                                                std::string_view name, const ConnectionInput& input);

// Favourite, group and environment.
Result<SavedConnection> update_connection_organization_record(
    WorkspaceStore& store, std::string_view id, const wire::ConnectionOrganization& organization);

// ---- Opening from a saved connection ------------------------------------------------------------

// test_connection with a savedId: the edited input, its empty password or passphrase filled from
// the vault only where that is allowed and the target is the saved one.
Result<ConnectionInput> resolve_test_connection_input(WorkspaceStore& store, std::string_view saved_id,
                                                      const ConnectionInput& input);
// reconnect_postgres: the saved settings with their secrets, validated.
Result<ConnectionInput> load_saved_connection_input(WorkspaceStore& store, std::string_view saved_id);

}  // namespace tessary::saved_connections
