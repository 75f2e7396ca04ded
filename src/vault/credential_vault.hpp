// The credential vault's interface: what the workspace store holds and the services call, without
// any backend. The backends (file, Secret Service, session cache) are declared in vault.hpp.
// Never: a secret in a failure sentence; a listing of the entries held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::vault {

// Which credential backend is active, as the frontend shows it.
struct CredentialStorageStatus {
  std::string backend;  // "keychain" or "file"
  std::string label;
  bool encrypted_at_rest = false;
  std::string detail;
  uint64_t legacy_file_count = 0;
  friend bool operator==(const CredentialStorageStatus&, const CredentialStorageStatus&) = default;
};

// The one credential vault of the process: secrets kept out of the database under caller-chosen
// identifiers. Shared between threads; every operation may block on I/O, so callers run it on a
// blocking thread.
class CredentialVault {
 public:
  virtual ~CredentialVault();
  virtual Result<void> write_secret(std::string_view credential_id, std::string_view secret) = 0;
  virtual Result<std::string> read_secret(std::string_view credential_id) = 0;
  // Success also when nothing was stored.
  virtual Result<void> delete_secret(std::string_view credential_id) = 0;
  virtual CredentialStorageStatus storage_status() = 0;
};

}  // namespace tessary::vault
