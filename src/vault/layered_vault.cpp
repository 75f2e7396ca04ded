/*
 * Stacks the vaults into one: a session cache in front of either the file vault alone or the OS
 * store with the older files behind it. A read falls from the cache to the native store and then
 * to the files, and a secret found there moves up on the way. The cache holds its lock across the
 * inner call, so a read cannot put back a value that a concurrent write or delete has just
 * replaced.
 */
#include "vault/vault.hpp"

namespace tessary::vault {

Result<std::string> OsVaultWithLegacyFiles::read_secret(std::string_view credential_id) {
  auto native = native_->read_secret(credential_id);
  if (native) return native;
  // The file's own failure is dropped: the native store's answer is the one the user sees.
  auto legacy = legacy_->read_secret(credential_id);
  if (!legacy) return native;
  // The file goes only once the native store has taken the secret. A refused write, say 2000 ASCII
  // characters against the OS vault's limit of 1280, leaves the file for the next read to try
  // again.
  if (native_->write_secret(credential_id, *legacy)) {
    (void)legacy_->delete_secret(credential_id);
  }
  return legacy;
}

Result<void> OsVaultWithLegacyFiles::write_secret(std::string_view credential_id,
                                                  std::string_view secret) {
  auto written = native_->write_secret(credential_id, secret);
  // A failed native write returns before the legacy file is touched.
  if (!written) return written;
  (void)legacy_->delete_secret(credential_id);
  return {};
}

Result<void> OsVaultWithLegacyFiles::delete_secret(std::string_view credential_id) {
  auto deleted = native_->delete_secret(credential_id);
  (void)legacy_->delete_secret(credential_id);
  return deleted;
}

CredentialStorageStatus OsVaultWithLegacyFiles::storage_status() {
  CredentialStorageStatus status = native_->storage_status();
  uint64_t n = count_credential_files(legacy_->folder());
  if (n > 0) {
    status.detail += fmt::format(
        " {} legacy local credential{} in ~/.tessary/credentials will migrate automatically when "
        "next accessed.",
        n, n == 1 ? "" : "s");
  }
  status.legacy_file_count = n;
  return status;
}

Result<std::string> SessionCredentialCache::read_secret(std::string_view credential_id) {
  auto guard = map_.lock();
  if (!guard) return fail(std::string(kSessionUnavailable));
  if (auto it = (*guard)->find(credential_id); it != (*guard)->end()) return it->second;
  auto secret = inner_->read_secret(credential_id);
  // Only successes are kept, so a failed read asks the backend again next time.
  if (secret) (*guard)->insert_or_assign(std::string(credential_id), *secret);
  return secret;
}

Result<void> SessionCredentialCache::write_secret(std::string_view credential_id,
                                                  std::string_view secret) {
  auto guard = map_.lock();
  if (!guard) return fail(std::string(kSessionUnavailable));
  // Dropped before the backend is tried: whether the write succeeds or fails, the next read
  // fetches what the backend holds.
  if (auto it = (*guard)->find(credential_id); it != (*guard)->end()) (*guard)->erase(it);
  return inner_->write_secret(credential_id, secret);
}

Result<void> SessionCredentialCache::delete_secret(std::string_view credential_id) {
  auto guard = map_.lock();
  if (!guard) return fail(std::string(kSessionUnavailable));
  if (auto it = (*guard)->find(credential_id); it != (*guard)->end()) (*guard)->erase(it);
  return inner_->delete_secret(credential_id);
}

CredentialStorageStatus SessionCredentialCache::storage_status() { return inner_->storage_status(); }

std::shared_ptr<CredentialVault> build_credential_vault(bool file_vault,
                                                        const std::filesystem::path& credentials_dir,
                                                        std::string service_name) {
  auto files = std::make_shared<FileVault>(credentials_dir);
  // Runs before the vault is handed out, in both modes.
  files->remove_abandoned_temporary_files();
  std::shared_ptr<CredentialVault> backend;
  if (file_vault) {
    backend = files;
  } else {
    backend = std::make_shared<OsVaultWithLegacyFiles>(
        std::make_shared<OsVault>(std::move(service_name)), files);
  }
  return std::make_shared<SessionCredentialCache>(std::move(backend));
}

}  // namespace tessary::vault
