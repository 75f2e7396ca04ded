/*
 * Turns a connection's secrets into the JSON text kept in the credential vault and back, and
 * checks that they fit the connection record. Writing goes from the bundle text through a vault
 * write that is read back before it counts as done. Reading picks the format from the record, then
 * parses strictly, so an unexpected member fails the whole bundle. The search-credential resolver
 * builds on the reading side to fill in a password the user left blank.
 */
#include "connection_transport/connection_transport.hpp"
#include "saved_connections/saved_connections.hpp"
#include "wire/source.hpp"
#include "wire/value.hpp"
#include "wire/writer.hpp"

namespace tessary::saved_connections {

namespace {

constexpr std::string_view kUnsupportedFormat =
    "Saved credential format is unsupported. Edit this connection and save its credentials again.";
constexpr std::string_view kInvalidData =
    "Saved credential data is invalid. Edit this connection and save its credentials again.";
// Ends in a space because verify_vault_write appends the detail directly to it.
constexpr std::string_view kVerifyFailed =
    "Password verification failed; connection changes were not saved. ";
constexpr std::string_view kVerifyCleanupFailed =
    "Password verification failed; connection changes were not saved. A new vault entry could "
    "not be cleaned up. ";
constexpr std::string_view kReadBackMismatch = "Credential read-back did not match.";

std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }

}  // namespace

bool is_file_kind(wire::Source s) { return connection_transport::kind_settings(s).local_file; }

bool is_read_only_kind(wire::Source s) { return wire::is_always_read_only(s); }

std::string credential_id_of(const SavedConnection& record) {
  // A record without its own credential id keeps its secret under the connection id.
  return record.credential_id.value_or(record.id);
}

// Accepts one object with a version, one database password and an optional passphrase. Duplicates,
// unknown members and wrong types are refused. For example, {"version":1,"password":"x"} gives the
// password x and no passphrase.
Result<SavedSecrets> parse_credential_bundle(std::string_view text) {
  auto parsed = wire::parse_json(text);
  if (!parsed || !parsed->is_object()) return error(kInvalidData);
  std::optional<uint8_t> version;
  std::optional<std::string> db_password;
  std::optional<std::string> passphrase;
  // Needed beside passphrase because a null member leaves that empty, and a second member after it
  // must still be refused as a duplicate.
  bool passphrase_seen = false;
  for (const auto& m : parsed->members()) {
    const wire::Value& v = m.value;
    if (m.key == "version") {
      if (version) return error(kInvalidData);
      uint8_t n = 0;
      if (!wire::Codec<uint8_t>::read(v, n)) return error(kInvalidData);
      version = n;
    } else if (m.key == "dbPassword" || m.key == "password") {
      // Either name, but only once between them.
      if (db_password || !v.is_string()) return error(kInvalidData);
      db_password = v.as_string();
    } else if (m.key == "clientIdentityPassword" || m.key == "identityPassword") {
      if (passphrase_seen) return error(kInvalidData);
      passphrase_seen = true;
      if (v.is_string()) passphrase = v.as_string();
      else if (!v.is_null()) return error(kInvalidData);
    } else {
      return error(kInvalidData);
    }
  }
  // An empty password string passes, since it is the member's presence that is tested.
  if (!version || !db_password) return error(kInvalidData);
  // Compared after the loop, so a bundle of another version gets the unsupported-format sentence
  // only if its members are otherwise the ones known here.
  if (*version != 1) return error(kUnsupportedFormat);
  return SavedSecrets{std::move(*db_password), std::move(passphrase)};
}

Result<SavedSecrets> read_credential_bundle(CredentialVault& vault, const SavedConnection& record) {
  auto text = vault.read_secret(credential_id_of(record));
  if (!text) return std::unexpected(text.error());
  // Without a format mark the whole vault text is the database password itself, not JSON, and
  // there is no passphrase to return.
  if (!record.credential_format) return SavedSecrets{std::move(*text), std::nullopt};
  if (*record.credential_format != kBundleFormat) return error(kUnsupportedFormat);
  return parse_credential_bundle(*text);
}

Result<std::string> write_credential_bundle(std::string_view db_password,
                                            const std::optional<std::string>& passphrase) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("version");
  w.u64(1);
  w.key("dbPassword");
  w.string(db_password);
  // The member is left out when there is no passphrase; an empty one is still written and reads
  // back as present, which matters to check_credential_match.
  if (passphrase) {
    w.key("clientIdentityPassword");
    w.string(*passphrase);
  }
  w.end_object();
  return out;
}

// Succeeds only when the vault returns exactly the bytes written. A failed or different read-back
// deletes the entry, so credential_id should not name a secret that is still needed: the write has
// replaced it by then.
Result<void> verify_vault_write(CredentialVault& vault, std::string_view credential_id,
                                std::string_view secret) {
  // A refused write returns the vault's own error, with no read-back and no cleanup.
  if (auto w = vault.write_secret(credential_id, secret); !w) return w;
  auto back = vault.read_secret(credential_id);
  if (back && *back == secret) return {};
  // Tells a read that worked but returned other text from a read that failed.
  std::string detail = back ? std::string(kReadBackMismatch) : back.error();
  if (vault.delete_secret(credential_id)) return fail(std::string(kVerifyFailed) + detail);
  return fail(std::string(kVerifyCleanupFailed) + detail);
}

Result<void> write_verified_credential_bundle(CredentialVault& vault, std::string_view credential_id,
                                              std::string_view db_password,
                                              const std::optional<std::string>& passphrase) {
  auto text = write_credential_bundle(db_password, passphrase);
  if (!text) return std::unexpected(text.error());
  return verify_vault_write(vault, credential_id, *text);
}

// Compares what the record says about a client identity with what the bundle held. A passphrase
// without an identity is refused, and so is an identity marked as having a password when no
// passphrase was read. An identity not so marked passes either way.
Result<void> check_credential_match(bool has_identity, bool identity_has_password,
                                    bool passphrase_read) {
  if (passphrase_read && !has_identity) {
    return error(
        "Saved credential data does not match this connection. Edit this connection and save "
        "its credentials again.");
  }
  if (has_identity && identity_has_password && !passphrase_read) {
    return error("Saved certificate passphrase is missing. Edit this connection and enter it again.");
  }
  return {};
}

// Malformed JSON, a missing auth member and an unknown mode all give nullopt, so callers can't
// tell them apart.
std::optional<std::string> read_auth_mode(std::string_view settings) {
  auto parsed = wire::parse_json(settings);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const wire::Value* auth = parsed->find("auth");
  if (!auth || !auth->is_string()) return std::nullopt;
  const std::string& mode = auth->as_string();
  if (mode == "basic" || mode == "none" || mode == "apiKey") return mode;
  return std::nullopt;
}

bool ssh_config_equals(const wire::SshConfig& a, const wire::SshConfig& b) {
  return a.host == b.host && a.port == b.port && a.user == b.user &&
         a.private_key_path == b.private_key_path && a.known_hosts_path == b.known_hosts_path;
}

// Returns the input ready to use, with the saved password filled in when the mode needs one and
// the field is blank. Only mode and user are compared here; the rest of the target is for the
// caller to compare, as resolve_test_connection_input does with same_target.
Result<ConnectionInput> resolve_search_credential_input(CredentialVault& vault,
                                                        const SavedConnection& stored,
                                                        const ConnectionInput& input) {
  bool search = connection_transport::kind_settings(input.source).auth_mode_credentials;
  if (!search || input.source != stored.source) {
    return error("Connection type cannot be changed. Add a new connection instead.");
  }
  ConnectionInput copy = input;
  // A very long settings text goes through validation first, so that a refusal comes before
  // read_auth_mode parses it.
  if (input.database.size() > 4096) {
    if (auto v = connection_transport::validate_connection_input(copy); !v) {
      return std::unexpected(v.error());
    }
  }
  auto mode = read_auth_mode(input.database);
  // With mode "none" or an unreadable mode a blank password stays blank and the vault is not
  // touched.
  if (input.password.empty() && (mode == "basic" || mode == "apiKey")) {
    // A saved API key must not be sent as a basic password, nor one user's password under another
    // name.
    if (read_auth_mode(stored.database) != mode || stored.user != input.user) {
      return error("Enter the credential for the new authentication method or username.");
    }
    auto saved = read_credential_bundle(vault, stored);
    // The vault's own error is replaced by a sentence that tells the user what to do.
    if (!saved) {
      return error(
          "The saved search credential is unavailable. Enter it again before testing or saving.");
    }
    copy.password = std::move(saved->db_password);
  }
  // Runs on the copy, so the filled-in password is validated too.
  if (auto v = connection_transport::validate_connection_input(copy); !v) {
    return std::unexpected(v.error());
  }
  return copy;
}

}  // namespace tessary::saved_connections
