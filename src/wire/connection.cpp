/*
 * Maps connection settings to and from JSON through constexpr tables that tie a struct member to
 * its wire key and say what happens when the value is missing. The macros after the tables turn
 * them into codecs, and the functions at the end are thin entry points over the generic `read`,
 * `read_json` and `write_json`. Incoming settings arrive as an already parsed `Value`, while
 * stored documents arrive as text and are parsed here with `kStoredDocument`. The string map codec
 * at the top serves `columnTypes`, the one field here that is a map.
 */
#include "wire/connection.hpp"

#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace tessary::wire {

// The type check comes before `out` is touched, so a non-object leaves the caller's map as it was.
// A failure further on does not: entries read before the bad one stay in `out`, so its content
// counts only on success.
Status Codec<std::map<std::string, std::string>>::read(const Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  // Without this, columns from an earlier read into the same map would survive beside the new
  // ones.
  out.clear();
  for (const Member& m : v.members()) {
    std::string text;
    // A value that is not a string ends the read with the string codec's own error.
    if (auto s = Codec<std::string>::read(m.value, text); !s) return s;
    // Assignment makes the later of two equal keys win, where `emplace` would keep the first:
    // members a=int, b=text, a=date end as a=date, b=text. Such repeats get this far only when the
    // parser lets them through, as `kStoredDocument` does.
    out[m.key] = std::move(text);
  }
  return {};
}

// Order comes from `std::map`, which compares names as unsigned bytes, so equal maps give equal
// text. Columns b, B and a are written as B, a, b, whatever order they were inserted in. An empty
// map gives an empty object.
void Codec<std::map<std::string, std::string>>::write(Writer& w, const std::map<std::string, std::string>& in) {
  w.begin_object();
  for (const auto& [name, type] : in) {
    w.key(name);
    w.string(type);
  }
  w.end_object();
}

namespace {

constexpr FieldDesc kManagedProfileFields[] = {
    field<&ManagedProfile::provider>("provider"),
    field<&ManagedProfile::endpoint_mode>("endpointMode"),
};
// The one table in this group that refuses unknown keys; the others skip them. A new profile field
// must be added to the table before any sender uses it, or the profile is rejected.
constexpr RecordDesc kManagedProfile{"ManagedProfile", kManagedProfileFields, UnknownKeys::kRefuse,
                                     Forms::kObjectOnly};

// `kNull` keeps both path keys in the output when the paths are not set, while `kOptional` lets
// input omit them.
constexpr FieldDesc kSshConfigFields[] = {
    field<&SshConfig::host>("host"),
    field<&SshConfig::port>("port"),
    field<&SshConfig::user>("user"),
    field<&SshConfig::private_key_path>("privateKeyPath", Presence::kOptional, WhenAbsent::kNull),
    field<&SshConfig::known_hosts_path>("knownHostsPath", Presence::kOptional, WhenAbsent::kNull),
};
constexpr RecordDesc kSshConfig{"SshConfig", kSshConfigFields, UnknownKeys::kSkip, Forms::kObjectOnly};

// A missing `password` reads as the empty string, which stands for a file without a passphrase.
constexpr FieldDesc kClientIdentityFields[] = {
    field<&ClientIdentityInput::path>("path"),
    field<&ClientIdentityInput::password>("password", Presence::kDefaulted),
};
constexpr RecordDesc kClientIdentity{"ClientIdentityInput", kClientIdentityFields, UnknownKeys::kSkip,
                                     Forms::kObjectOnly};

// `source` and `readOnly` may be left out and then keep their struct defaults, postgres and false.
// The connection password has no such default, unlike the one in the client identity.
constexpr FieldDesc kConnectionInputFields[] = {
    field<&ConnectionInput::source>("source", Presence::kDefaulted),
    field<&ConnectionInput::host>("host"),
    field<&ConnectionInput::port>("port"),
    field<&ConnectionInput::database>("database"),
    field<&ConnectionInput::user>("user"),
    field<&ConnectionInput::password>("password"),
    field<&ConnectionInput::tls>("tls"),
    field<&ConnectionInput::ca_certificate>("caCertificate", Presence::kNullable),
    field<&ConnectionInput::ssh>("ssh"),
    field<&ConnectionInput::client_identity>("clientIdentity"),
    field<&ConnectionInput::read_only>("readOnly", Presence::kDefaulted),
    field<&ConnectionInput::managed_profile>("managedProfile"),
};
constexpr RecordDesc kConnectionInput{"ConnectionInput", kConnectionInputFields, UnknownKeys::kSkip,
                                      Forms::kObjectOnly};

// Carries `hasPassword` where the incoming form carries `password`, so the passphrase has no key
// through which it could reach a stored document.
constexpr FieldDesc kSavedClientIdentityFields[] = {
    field<&SavedClientIdentity::path>("path"),
    field<&SavedClientIdentity::has_password>("hasPassword"),
};
constexpr RecordDesc kSavedClientIdentity{"SavedClientIdentity", kSavedClientIdentityFields,
                                          UnknownKeys::kSkip, Forms::kObjectOnly};

// `columnTypes` goes through the map codec at the top of the file, which settles its order and its
// repeated columns.
constexpr FieldDesc kFileImportFields[] = {
    field<&FileImportMetadata::format>("format"),
    field<&FileImportMetadata::origin_name>("originName"),
    field<&FileImportMetadata::source_sha256>("sourceSha256"),
    field<&FileImportMetadata::snapshot_id>("snapshotId"),
    field<&FileImportMetadata::version>("version"),
    field<&FileImportMetadata::imported_at>("importedAt"),
    field<&FileImportMetadata::row_count>("rowCount"),
    field<&FileImportMetadata::source_bytes>("sourceBytes"),
    field<&FileImportMetadata::delimiter>("delimiter"),
    field<&FileImportMetadata::header>("header"),
    field<&FileImportMetadata::infer_types>("inferTypes"),
    field<&FileImportMetadata::null_token>("nullToken"),
    field<&FileImportMetadata::column_types>("columnTypes"),
    field<&FileImportMetadata::sheet>("sheet"),
    field<&FileImportMetadata::table>("table"),
};
constexpr RecordDesc kFileImport{"FileImportMetadata", kFileImportFields, UnknownKeys::kSkip,
                                 Forms::kObjectOnly};

// Wire keys are spelled out here, so renaming a C++ member leaves stored documents readable, while
// changing a string does not. An absent certificate is written as null, but an empty
// `retiredCredentialIds` is left out, and its `kDefaulted` reads the missing key back as an empty
// list, so the value survives a round trip.
constexpr FieldDesc kSavedConnectionFields[] = {
    field<&SavedConnection::source>("source", Presence::kDefaulted),
    field<&SavedConnection::id>("id"),
    field<&SavedConnection::name>("name"),
    field<&SavedConnection::host>("host"),
    field<&SavedConnection::port>("port"),
    field<&SavedConnection::database>("database"),
    field<&SavedConnection::user>("user"),
    field<&SavedConnection::tls>("tls"),
    field<&SavedConnection::read_only>("readOnly", Presence::kDefaulted),
    field<&SavedConnection::managed_profile>("managedProfile"),
    field<&SavedConnection::ca_certificate>("caCertificate", Presence::kOptional,
                                            WhenAbsent::kNull),
    field<&SavedConnection::ssh>("ssh"),
    field<&SavedConnection::client_identity>("clientIdentity"),
    field<&SavedConnection::created_at>("createdAt"),
    field<&SavedConnection::favorite>("favorite", Presence::kDefaulted),
    field<&SavedConnection::group>("group"),
    field<&SavedConnection::environment>("environment"),
    field<&SavedConnection::restore_on_startup>("restoreOnStartup", Presence::kDefaulted),
    field<&SavedConnection::credential_id>("credentialId"),
    field<&SavedConnection::credential_format>("credentialFormat"),
    field<&SavedConnection::retired_credential_ids>("retiredCredentialIds", Presence::kDefaulted,
                                                    WhenAbsent::kOmitEmpty),
    field<&SavedConnection::file_import>("fileImport"),
};
// Unknown keys are skipped on reading and have no place in the struct, so reading a document and
// writing it again drops them.
constexpr RecordDesc kSavedConnection{"SavedConnection", kSavedConnectionFields, UnknownKeys::kSkip,
                                      Forms::kObjectOnly};

// Stored documents resolve repeated keys themselves: the record refuses its own repeated keys,
// while a repeated column inside `columnTypes` keeps the later type.
constexpr ParseOptions kStoredDocument{.refuse_duplicate_keys = false};

}  // namespace

// `ClientIdentityInput` and `ConnectionInput` use the reader macro on purpose: they hold a
// password, and with no writer they cannot be serialized by mistake. Switching them to the record
// macro would remove that barrier.
TESSARY_WIRE_DEFINE_RECORD(ManagedProfile, kManagedProfile)
TESSARY_WIRE_DEFINE_RECORD(SshConfig, kSshConfig)
TESSARY_WIRE_DEFINE_READER(ClientIdentityInput, kClientIdentity)
TESSARY_WIRE_DEFINE_READER(ConnectionInput, kConnectionInput)
TESSARY_WIRE_DEFINE_RECORD(SavedClientIdentity, kSavedClientIdentity)
TESSARY_WIRE_DEFINE_RECORD(FileImportMetadata, kFileImport)
TESSARY_WIRE_DEFINE_RECORD(SavedConnection, kSavedConnection)

Result<ConnectionInput> read_connection_input(const Value& v) { return read<ConnectionInput>(v); }
Result<SshConfig> read_ssh_config(const Value& v) { return read<SshConfig>(v); }
Result<ClientIdentityInput> read_client_identity_input(const Value& v) {
  return read<ClientIdentityInput>(v);
}
Result<ManagedProfile> read_managed_profile(const Value& v) { return read<ManagedProfile>(v); }

// The caller must have an object open and must not have written the key itself. The key is written
// in both cases, so a consumer sees null for an absent profile, not a missing member.
void write_managed_profile(Writer& w, std::string_view key, const std::optional<ManagedProfile>& profile) {
  w.key(key);
  if (profile) {
    Codec<ManagedProfile>::write(w, *profile);
  } else {
    w.null();
  }
}

// The stored-document options matter here: with duplicates refused by the parser, a repeated
// column in `columnTypes` would fail the whole read before the map codec could keep the later
// type.
Result<FileImportMetadata> read_file_import_metadata(std::string_view text) {
  return read_json<FileImportMetadata>(text, kStoredDocument);
}

std::string write_file_import_metadata(const FileImportMetadata& m) { return write_json(m); }

// Uses the same options because `fileImport` nests the same column map. A repeated key of the
// connection itself, such as two `id` members, is still refused, by the record reader.
Result<SavedConnection> read_saved_connection(std::string_view text) {
  return read_json<SavedConnection>(text, kStoredDocument);
}

std::string write_saved_connection(const SavedConnection& c) { return write_json(c); }

}  // namespace tessary::wire
