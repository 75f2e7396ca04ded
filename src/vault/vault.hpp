// The credential vault: secrets (database passwords, credential bundles, provider API keys) kept
// out of the workspace database under identifiers that their owners record.
//
// Owns: the file vault (one file per identifier under ~/.tessary/credentials; the folder created
// 0700, each file written to a fresh temporary name created exclusively with mode 0600, flushed,
// then renamed over the old one), the OS vault (the Secret Service through libsecret, one item
// per identifier under the service name "<application identifier>.postgres"), the OS vault with
// the one-way takeover of legacy files, and the session cache in front of whichever backend runs.
// Locks: the cache lock is held across its backend call; the file vault's own lock sits inside
// it. storage_status takes neither. Both locks break for good when a holder ends by an exception.
// Never: logs, shows or stores a secret anywhere but its vault entry; puts a secret into a
// failure sentence; lists the entries it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/poisonable_mutex.hpp"
#include "runtime/result.hpp"
#include "vault/credential_vault.hpp"

namespace tessary::vault {

inline constexpr std::string_view kInvalidCredentialId = "Invalid credential identifier.";
inline constexpr std::string_view kSessionUnavailable = "Session credentials unavailable.";

// The file name of an identifier: its UTF-8 bytes in lower-case hexadecimal ("ai:1" → 61693a31).
std::string credential_file_name(std::string_view credential_id);

// Regular files (not links, not folders) in `folder` whose names do not begin with "."; 0 when
// the folder cannot be listed.
uint64_t count_credential_files(const std::filesystem::path& folder);

// One plain file per credential in `folder`. Identifiers are 1 to 127 bytes of A-Z, a-z, 0-9,
// "-", ":" and "_"; any other is refused with "Invalid credential identifier.".
class FileVault final : public CredentialVault {
 public:
  explicit FileVault(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Result<void> write_secret(std::string_view credential_id, std::string_view secret) override;
  Result<std::string> read_secret(std::string_view credential_id) override;
  Result<void> delete_secret(std::string_view credential_id) override;
  CredentialStorageStatus storage_status() override;
  const std::filesystem::path& folder() const { return folder_; }

  // Removes the temporary files (".<uuid>.tmp") that a writer killed before its rename left
  // behind, each holding a secret in the clear. A writer holds a lock on its temporary file until
  // the rename, so a live writer's file (of this or another process) is left alone. Returns the
  // number removed.
  size_t remove_abandoned_temporary_files();

 private:
  std::filesystem::path folder_;
  runtime::PoisonableMutex<std::monostate> lock_;
};

// The Secret Service. `collection` is the alias of the collection new items go to (none: the
// default collection).
class OsVault final : public CredentialVault {
 public:
  explicit OsVault(std::string service_name, std::optional<std::string> collection = std::nullopt)
      : service_(std::move(service_name)), collection_(std::move(collection)) {}
  Result<void> write_secret(std::string_view credential_id, std::string_view secret) override;
  Result<std::string> read_secret(std::string_view credential_id) override;
  Result<void> delete_secret(std::string_view credential_id) override;
  CredentialStorageStatus storage_status() override;

 private:
  std::string service_;
  std::optional<std::string> collection_;
};

// The OS vault, plus the takeover of secrets still lying in the credential files of earlier
// runs: read from a file when the native store has nothing, moved into the native store, the
// file removed once the native write succeeded. Files are never written here.
class OsVaultWithLegacyFiles final : public CredentialVault {
 public:
  OsVaultWithLegacyFiles(std::shared_ptr<CredentialVault> native, std::shared_ptr<FileVault> legacy)
      : native_(std::move(native)), legacy_(std::move(legacy)) {}
  Result<void> write_secret(std::string_view credential_id, std::string_view secret) override;
  Result<std::string> read_secret(std::string_view credential_id) override;
  Result<void> delete_secret(std::string_view credential_id) override;
  CredentialStorageStatus storage_status() override;

 private:
  std::shared_ptr<CredentialVault> native_;
  std::shared_ptr<FileVault> legacy_;
};

// Remembers the secrets read during this run. A write or delete forgets the identifier first;
// a written secret is read again from the backend.
class SessionCredentialCache final : public CredentialVault {
 public:
  explicit SessionCredentialCache(std::shared_ptr<CredentialVault> inner) : inner_(std::move(inner)) {}
  Result<void> write_secret(std::string_view credential_id, std::string_view secret) override;
  Result<std::string> read_secret(std::string_view credential_id) override;
  Result<void> delete_secret(std::string_view credential_id) override;
  CredentialStorageStatus storage_status() override;

 private:
  std::shared_ptr<CredentialVault> inner_;
  runtime::PoisonableMutex<std::map<std::string, std::string, std::less<>>> map_;
};

// True for the name of a file vault's temporary file.
bool is_vault_temporary_name(std::string_view name);

// The process's vault: a fresh session cache over the file vault when `file_vault` is true
// (TESSARY_VAULT exactly "file"), else over the OS vault with legacy files; both use
// `credentials_dir`, which is not created here. Called once at start-up: the file vault's
// abandoned temporary files are removed then.
std::shared_ptr<CredentialVault> build_credential_vault(bool file_vault,
                                                        const std::filesystem::path& credentials_dir,
                                                        std::string service_name);

}  // namespace tessary::vault
