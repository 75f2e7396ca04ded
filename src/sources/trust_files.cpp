#include "sources/trust_files.hpp"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "runtime/digest.hpp"

namespace tessary::sources {

namespace {

// Where private folders go: the user's runtime folder (memory-backed on most systems), else TMPDIR.
std::string private_base() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    struct stat st;
    if (v && *v && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode) && ::access(v, W_OK) == 0) return v;
  }
  return "/tmp";
}

// A folder of this user's alone: a directory (not a link) that the user owns, closed to others.
bool owned_private_folder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// The shared files lie in one folder of the user's, shared by the user's processes: a file of a
// given name is the one this process would write. A folder that is not the user's alone (made by
// someone else under a shared TMPDIR) is never used; this process then writes into a folder of
// its own.
class TrustFiles {
 public:
  // Never destroyed: a pool thread may still open a session while the process ends.
  static TrustFiles& instance() {
    static auto* files = new TrustFiles;
    return *files;
  }

  std::optional<std::string> get(const std::string& key, const std::function<std::string()>& make) {
    std::lock_guard lock(mu_);
    std::string folder = private_base() + "/tessary-tls-" + std::to_string(::getuid());
    if (!owned_private_folder(folder)) {
      ::mkdir(folder.c_str(), 0700);
      if (!owned_private_folder(folder)) {
        if (own_folder_.empty() || !owned_private_folder(own_folder_)) own_folder_ = make_private_folder("tessary-tls");
        if (own_folder_.empty()) return std::nullopt;
        folder = own_folder_;
      }
    }
    std::string path = folder + "/" + key + ".crt";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    const std::string content = make();
    std::string temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++writes_);
    if (!write_private_file(temporary, content) || ::rename(temporary.c_str(), path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return std::nullopt;
    }
    return path;
  }

 private:
  std::mutex mu_;
  std::string own_folder_;
  uint64_t writes_ = 0;
};

}  // namespace

std::string system_roots_path() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) return env;
  return X509_get_default_cert_file();
}

std::string read_system_roots() {
  std::ifstream in(system_roots_path(), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string system_roots_identity() {
  std::string path = system_roots_path();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return path + "\n-";
  return path + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

std::string make_private_folder(std::string_view stem) {
  std::string tmpl = private_base() + "/" + std::string(stem) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;  // mkdtemp creates it with mode 0700
}

bool write_private_file(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::optional<std::string> shared_trust_file(const std::string& key, const std::function<std::string()>& make) {
  return TrustFiles::instance().get(key, make);
}

std::optional<std::string> private_ca_trust_file(std::string_view ca) {
  return shared_trust_file("bundle-" + runtime::sha256_hex(ca), [&] { return std::string(ca); });
}

std::optional<std::string> combined_trust_file(std::string_view ca) {
  return shared_trust_file("combined-" + runtime::sha256_hex(system_roots_identity() + "\n" + std::string(ca)), [&] {
    std::string pem = read_system_roots();
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    return pem + std::string(ca);
  });
}

}  // namespace tessary::sources
