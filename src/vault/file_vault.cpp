#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/uuid.hpp"
#include "platform/process.hpp"
#include "vault/vault.hpp"

namespace tessary::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalUnavailable = "Local credential storage unavailable.";
constexpr std::string_view kFileReadFailed =
    "Saved password is unavailable in ~/.tessary. Enter the password once and save this "
    "connection again.";
constexpr std::string_view kFolderFailed = "Could not create ~/.tessary credential storage.";
constexpr std::string_view kWriteFailed =
    "Could not save local credentials. Check ~/.tessary permissions.";
constexpr std::string_view kRemoveFailed =
    "Could not remove local credential. Check ~/.tessary permissions.";

std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }

// The file name spends two hexadecimal digits on each byte and a Linux file name holds at most
// 255 bytes, so 127 bytes is the longest identifier a file can stand for. A longer one would pass
// the character rule only to fail every operation on the file system, even deleting nothing.
constexpr size_t kMaxIdentifierBytes = 127;

// The largest entry written or read. Secrets are passwords, passphrases and API keys; the
// largest, a credential bundle of two 4 KiB secrets, is far below it. An entry beyond it is not
// one of ours and is never read into memory.
constexpr size_t kMaxSecretBytes = 65536;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t c = len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xc0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifierBytes) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> credential_file_path(const fs::path& folder, std::string_view id) {
  if (!valid_identifier(id)) return error(kInvalidCredentialId);
  return folder / credential_file_name(id);
}

// Creates the folder and its missing parents, each new one private to the user.
bool create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !create_private_folders(parent)) return false;
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  return errno == EEXIST && fs::is_directory(folder, ec);
}


// Runs `fn` under the vault's lock; a broken lock fails before anything is touched.
template <class Fn>
auto locked(runtime::PoisonableMutex<std::monostate>& lock, Fn&& fn) -> decltype(fn()) {
  auto guard = lock.lock();
  if (!guard) return error(kLocalUnavailable);
  return fn();
}

}  // namespace

std::string credential_file_name(std::string_view credential_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(credential_id.size() * 2);
  for (unsigned char c : credential_id) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

uint64_t count_credential_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (st.type() == fs::file_type::regular) ++count;
  }
  return count;
}

Result<std::string> FileVault::read_secret(std::string_view credential_id) {
  return locked(lock_, [&]() -> Result<std::string> {
    auto path = credential_file_path(folder_, credential_id);
    if (!path) return std::unexpected(path.error());
    // Without waiting, not through a link, and only a regular file: a FIFO in an entry's place
    // would otherwise block every vault operation behind this lock.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return error(kFileReadFailed);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxSecretBytes) {
      ::close(fd);
      return error(kFileReadFailed);
    }
    // One byte past the limit tells an entry that grew since its size was read.
    std::string out(kMaxSecretBytes + 1, '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return error(kFileReadFailed);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > kMaxSecretBytes) return error(kFileReadFailed);
    out.resize(got);
    if (!valid_utf8(out)) return error(kFileReadFailed);
    return out;
  });
}

Result<void> FileVault::write_secret(std::string_view credential_id, std::string_view secret) {
  return locked(lock_, [&]() -> Result<void> {
    auto path = credential_file_path(folder_, credential_id);
    if (!path) return std::unexpected(path.error());
    if (secret.size() > kMaxSecretBytes) return error(kWriteFailed);
    if (!create_private_folders(folder_)) return error(kFolderFailed);
    fs::path temp = folder_ / ("." + runtime::new_uuid_v4() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return error(kWriteFailed);
    // Held until the file is renamed or removed: a temporary file whose lock is free belongs to
    // a writer that died, and remove_abandoned_temporary_files may take it away.
    ::flock(fd, LOCK_EX);
    bool ok = platform::write_all(fd, secret) && ::fsync(fd) == 0 &&
              ::rename(temp.c_str(), path->c_str()) == 0;
    ::close(fd);
    if (!ok) {
      ::unlink(temp.c_str());
      return error(kWriteFailed);
    }
    return {};
  });
}

Result<void> FileVault::delete_secret(std::string_view credential_id) {
  return locked(lock_, [&]() -> Result<void> {
    auto path = credential_file_path(folder_, credential_id);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
    return error(kRemoveFailed);
  });
}

bool is_vault_temporary_name(std::string_view name) {
  return name.size() > 5 && name.starts_with('.') && name.ends_with(".tmp");
}

size_t FileVault::remove_abandoned_temporary_files() {
  auto guard = lock_.lock();
  if (!guard) return 0;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return 0;
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!is_vault_temporary_name(path.filename().string())) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st;
    // A live writer (this process or another data folder's) holds the lock on its file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

CredentialStorageStatus FileVault::storage_status() {
  return CredentialStorageStatus{
      "file", "Local file (~/.tessary/credentials)", false,
      "Owner-only file permissions (0600). Native OS credential vault is unavailable or disabled "
      "for this environment.",
      count_credential_files(folder_)};
}

}  // namespace tessary::vault
