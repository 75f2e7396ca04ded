// Connection settings on the wire: ConnectionInput (what the frontend sends to connect or test;
// it carries secrets and is never stored or written), its nested SshConfig, ClientIdentityInput
// and ManagedProfile, and the stored forms SavedConnection and FileImportMetadata (which never
// hold a secret).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.hpp"
#include "wire/source.hpp"

namespace tessary::wire {

enum class ManagedProvider : std::uint8_t { kNeon, kSupabase, kRds, kAurora, kCloudSql };
template <>
struct EnumNames<ManagedProvider> {
  static constexpr std::string_view kNames[] = {"neon", "supabase", "rds", "aurora", "cloudSql"};
};

enum class EndpointMode : std::uint8_t { kDirect, kSession, kTransaction, kProxy };
template <>
struct EnumNames<EndpointMode> {
  static constexpr std::string_view kNames[] = {"direct", "session", "transaction", "proxy"};
};

struct ManagedProfile {
  ManagedProvider provider{};
  EndpointMode endpoint_mode{};
  friend bool operator==(const ManagedProfile&, const ManagedProfile&) = default;
};
TESSARY_WIRE_RECORD(ManagedProfile);

struct SshConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> private_key_path;
  std::optional<std::string> known_hosts_path;
  friend bool operator==(const SshConfig&, const SshConfig&) = default;
};
// Written with all five keys, absent paths as null.
TESSARY_WIRE_RECORD(SshConfig);
// SshConfig and ManagedProfile, like ConnectionInput, are read from objects only.

struct ClientIdentityInput {
  std::string path;
  std::string password;  // empty when the file has no passphrase
  friend bool operator==(const ClientIdentityInput&, const ClientIdentityInput&) = default;
};
// Read only: it carries a passphrase.
TESSARY_WIRE_READER(ClientIdentityInput);

struct ConnectionInput {
  Source source{};  // absent: the kind assumed, postgres
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  bool tls = false;
  std::optional<std::string> ca_certificate;
  std::optional<SshConfig> ssh;
  std::optional<ClientIdentityInput> client_identity;
  bool read_only = false;
  std::optional<ManagedProfile> managed_profile;
  friend bool operator==(const ConnectionInput&, const ConnectionInput&) = default;
};
// Object form only; unknown keys skipped. Read only: it carries the password.
TESSARY_WIRE_READER(ConnectionInput);

Result<ConnectionInput> read_connection_input(const Value& v);
Result<SshConfig> read_ssh_config(const Value& v);
Result<ClientIdentityInput> read_client_identity_input(const Value& v);
Result<ManagedProfile> read_managed_profile(const Value& v);

// Writes the member `key` into an open object: null for an absent profile, otherwise
// {"provider":…,"endpointMode":…}.
void write_managed_profile(Writer& w, std::string_view key, const std::optional<ManagedProfile>& profile);

inline SshConfig clone_ssh_config(const SshConfig& c) { return c; }
inline ConnectionInput clone_connection_input(const ConnectionInput& c) { return c; }

// The stored client identity: the passphrase is replaced by whether one is in the vault.
struct SavedClientIdentity {
  std::string path;
  bool has_password = false;
  friend bool operator==(const SavedClientIdentity&, const SavedClientIdentity&) = default;
};
TESSARY_WIRE_RECORD(SavedClientIdentity);

// Metadata of an imported file snapshot.
struct FileImportMetadata {
  std::string format;
  std::string origin_name;
  std::string source_sha256;
  std::string snapshot_id;
  std::uint64_t version = 0;
  std::int64_t imported_at = 0;
  std::string row_count;  // decimal digits, carried as text
  std::uint64_t source_bytes = 0;
  std::optional<std::string> delimiter;
  std::optional<bool> header;
  std::optional<bool> infer_types;
  std::optional<std::string> null_token;
  // Column name to type; written in ascending byte order of the names.
  std::optional<std::map<std::string, std::string>> column_types;
  std::optional<std::string> sheet;
  std::optional<std::string> table;
  friend bool operator==(const FileImportMetadata&, const FileImportMetadata&) = default;
};
TESSARY_WIRE_RECORD(FileImportMetadata);

// A repeated column in `columnTypes` keeps its later value; a repeated key of the record itself
// refuses it.
Result<FileImportMetadata> read_file_import_metadata(std::string_view text);
std::string write_file_import_metadata(const FileImportMetadata& m);

// A saved connection, as stored and as listed to the frontend. Holds no secret.
struct SavedConnection {
  Source source{};  // absent: the kind assumed, postgres
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  bool tls = false;
  bool read_only = false;
  std::optional<ManagedProfile> managed_profile;
  std::optional<std::string> ca_certificate;  // written as null when absent
  std::optional<SshConfig> ssh;
  std::optional<SavedClientIdentity> client_identity;
  std::int64_t created_at = 0;
  bool favorite = false;
  std::optional<std::string> group;
  std::optional<std::string> environment;
  bool restore_on_startup = false;
  std::optional<std::string> credential_id;
  std::optional<std::string> credential_format;
  std::vector<std::string> retired_credential_ids;  // left out when empty
  std::optional<FileImportMetadata> file_import;
  friend bool operator==(const SavedConnection&, const SavedConnection&) = default;
};
TESSARY_WIRE_RECORD(SavedConnection);

// One whole document: exactly one value, white space around it allowed.
Result<SavedConnection> read_saved_connection(std::string_view text);
std::string write_saved_connection(const SavedConnection& c);

}  // namespace tessary::wire
