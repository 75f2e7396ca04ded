// The run lock and slot, staging directories, the staged copy and the UTF-8 check.
#include "file_import/run_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/digest.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace tessary::file_import {

namespace {

// 1 MiB, for both the copy and the UTF-8 check. Cancellation and the deadline are looked at once
// per chunk, so a larger value makes a run slower to stop.
constexpr std::size_t kChunk = 1048576;

// Held for the whole of a run, so runs go one at a time. The bool carries no meaning; only holding
// the guard counts.
runtime::PoisonableMutex<bool>& run_lock() {
  static auto* m = new runtime::PoisonableMutex<bool>(false);  // never destroyed
  return *m;
}

// An empty pointer means that no run is registered. The slot has its own mutex, locked only
// briefly, so that a cancel can reach the control while the run still holds the run lock.
runtime::PoisonableMutex<std::shared_ptr<FileImportControl>>& active_slot() {
  static auto* m = new runtime::PoisonableMutex<std::shared_ptr<FileImportControl>>();
  return *m;
}

// Cancellation is tested first, so a run that is both cancelled and late reports the cancellation.
// A deadline equal to the present moment counts as passed.
Result<void> check_staging(const std::atomic<bool>& cancelled, runtime::SteadyTime deadline) {
  if (cancelled.load()) return fail(std::string(sources::kFileImportCancelled));
  if (runtime::steady_now() >= deadline) return fail(std::string(kStagingTimedOut));
  return {};
}

// Reads up to `n` bytes, retrying interrupted calls; -1 on error.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// A write may take fewer bytes than offered, so the loop goes on from where it stopped. A result
// of 0 counts as failure, since retrying it could loop for ever.
bool write_all(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, buf, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Length of a UTF-8 sequence led by `c`, or 0 for a byte that cannot lead one.
std::size_t lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could lead only overlong forms, and bytes above 0xF4 only values beyond
  // U+10FFFF, so these fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Only the byte right after the lead has narrower ranges: they shut out overlong forms (0xE0,
// 0xF0), surrogates (0xED) and values beyond U+10FFFF (0xF4). ED A0 80, for one, would be the
// surrogate U+D800 and is refused.
bool valid_continuation(unsigned char lead, std::size_t index, unsigned char b) {
  if ((b & 0xC0) != 0x80) return false;
  if (index != 1) return true;
  if (lead == 0xE0) return b >= 0xA0;
  if (lead == 0xED) return b < 0xA0;
  if (lead == 0xF0) return b >= 0x90;
  if (lead == 0xF4) return b < 0x90;
  return true;
}

enum class Utf8 { kValid, kInvalid, kIncomplete };

// Checks `s`; on kIncomplete, `tail` is where the cut-off final sequence starts.
Utf8 check_utf8(std::string_view s, std::size_t& tail) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Most CSV text is ASCII: 32 bytes at a time while none has its high bit set.
    while (i + 32 <= s.size()) {
      // Copied with memcpy because the text may start at any alignment. A block with a high bit
      // set is left to the single steps below, and the outer loop tries whole blocks again after
      // each character.
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, sizeof w);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      i += 32;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = lead_length(c);
    if (len == 0) return Utf8::kInvalid;
    for (std::size_t k = 1; k < len; ++k) {
      // The bytes present are checked before the end is reached: a final E2 82 is incomplete,
      // while E2 41 is invalid at once. The tail is therefore never longer than 3 bytes.
      if (i + k >= s.size()) {
        tail = i;
        return Utf8::kIncomplete;
      }
      if (!valid_continuation(c, k, static_cast<unsigned char>(s[i + k]))) return Utf8::kInvalid;
    }
    i += len;
  }
  return Utf8::kValid;
}

std::string origin_name_of(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  // Bytes that are not UTF-8 become U+FFFD.
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t len = lead_length(c);
    bool ok = len > 0 && i + len <= name.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = valid_continuation(c, k, static_cast<unsigned char>(name[i + k]));
    if (ok) {
      out.append(name, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so that a good character after a bad one survives: E2 followed
      // by "(" gives U+FFFD and then "(".
      ++i;
    }
  }
  // The name is empty when the path ends in a slash.
  return out.empty() ? "imported-file" : out;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, which its destructor skips, so each descriptor has one owner and
    // is closed once.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileDescriptor> open_regular_file(const std::string& path) {
  // An embedded NUL is refused because c_str() would end there and a different, shorter path would
  // be opened.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return fail(std::string(kChooseFile));
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(std::string(kChooseFile));
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the answer holds for the very file
  // that will be read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kChooseFile));
  return fd;
}

Result<std::unique_ptr<StagingDirectory>> StagingDirectory::create(const std::filesystem::path& parent,
                                                                   std::string_view prefix) {
  constexpr std::string_view kCannotCreate = "Could not create an import staging directory.";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // As mkdtemp(3) does, but the name is chosen first, so that its record exists before it does.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    // The subtraction leaves out the array's closing NUL, so 62 characters can be drawn.
    for (int i = 0; i < 6; ++i) name += kAlphabet[random() % (sizeof kAlphabet - 1)];
    std::filesystem::path path = parent / name;
    auto record = TemporaryRecord::begin(TemporaryRecord::Kind::kDirectory, path);
    if (!record) return fail(std::string(kCannotCreate));
    // mkdir fails on a name that exists, so a directory that gets past this line was made by this
    // call. A clash draws a new name, up to 100 times; any other error ends the search.
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(std::string(kCannotCreate));
    }
    auto dir = std::unique_ptr<StagingDirectory>(new StagingDirectory(path, std::move(*record)));
    // On failure here dir is dropped, and its destructor removes the directory just made.
    if (dir->record_ && !dir->record_->identify(path)) return fail(std::string(kCannotCreate));
    return dir;
  }
  return fail(std::string(kCannotCreate));
}

// The body runs before the members are destroyed, so the record still exists while the contents
// are being removed.
StagingDirectory::~StagingDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // a failure to remove is ignored
}

// Defined here so that the header can hold the lock through a pointer without naming the mutex
// type.
struct FileImportRun::LockHold {
  std::optional<runtime::PoisonableMutex<bool>::Guard> guard;
};

FileImportRun::FileImportRun(std::unique_ptr<LockHold> lock, std::shared_ptr<FileImportControl> control)
    : lock_(std::move(lock)), control_(std::move(control)) {}

// The run lock is taken before the slot, and the slot's guard is dropped on return while the run
// lock moves into the run. On an early return, hold releases the run lock.
Result<std::unique_ptr<FileImportRun>> FileImportRun::begin() {
  auto hold = std::make_unique<LockHold>();
  auto g = run_lock().lock();
  if (!g) return fail("Another file import is already running.");
  hold->guard.emplace(std::move(*g));
  auto slot = active_slot().lock();
  if (!slot) return fail("File import state is unavailable.");
  if (**slot) return fail("Another file import is already running.");
  // Shared by the slot, through which a cancel sets the flag, and the run, whose steps read it.
  auto control = std::make_shared<FileImportControl>();
  **slot = control;
  return std::unique_ptr<FileImportRun>(new FileImportRun(std::move(hold), std::move(control)));
}

FileImportRun::~FileImportRun() {
  // Must come before the run lock is released: otherwise the next run could find the slot still
  // filled and fail, or have its own control wiped by this reset.
  if (auto slot = active_slot().lock()) (*slot)->reset();
  lock_.reset();
}

// Only raises a flag; the run stops when it next checks it. With no run registered nothing
// happens, and the request is not remembered for a later run.
void cancel_active_file_import() {
  if (auto slot = active_slot().lock()) {
    if (**slot) (**slot)->cancelled.store(true);
  }
}

// Digest and copy are fed from the same buffer, so the fingerprint describes the copied bytes even
// if the original changes during or after the read. On failure the partial copy stays in the
// staging directory, whose owner removes it.
Result<StagedSourceFile> stage_selected_file(const wire::FileImportRequest& request,
                                             const std::filesystem::path& staging_directory,
                                             runtime::SteadyTime deadline, const std::atomic<bool>& cancelled) {
  auto in = open_regular_file(request.path);
  if (!in) return fail("The selected file could not be opened. Check permissions and try again.");
  // Reads block again from here on: the file is a regular one.
  const int flags = ::fcntl(in->get(), F_GETFL);
  if (flags >= 0) ::fcntl(in->get(), F_SETFL, flags & ~O_NONBLOCK);
  StagedSourceFile out;
  out.origin_name = origin_name_of(request.path);
  std::string templ = (staging_directory / "tessary-file-XXXXXX").string();
  // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  FileDescriptor copy(::mkostemp(name.data(), O_CLOEXEC));
  if (copy.get() < 0) return fail("Tessary could not create an app-owned staging file.");
  out.source.path = std::filesystem::path(name.data());
  runtime::Sha256 digest;
  std::vector<char> buf(kChunk);
  std::uint64_t count = 0;
  while (true) {
    if (auto c = check_staging(cancelled, deadline); !c) return fail(c.error());
    const ssize_t got = read_some(in->get(), buf.data(), buf.size());
    if (got < 0) return fail("The selected file could not be read completely.");
    if (got == 0) break;
    count += static_cast<std::uint64_t>(got);
    // Tested on the bytes actually read and before they are written, so a file that grows during
    // the copy is still bounded. Exactly 536870912 bytes pass.
    if (count > kMaxSourceBytes) return fail("Files larger than 512 MiB cannot be imported in this version.");
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    if (!write_all(copy.get(), buf.data(), static_cast<std::size_t>(got)))
      return fail("Tessary could not stage the selected file.");
    // The chunk starts on its way to the disk while the next one is read and digested, so the
    // flush below waits for little more than the last chunk. Its failure is the flush's to tell.
    (void)::sync_file_range(copy.get(), static_cast<off_t>(count) - got, got, SYNC_FILE_RANGE_WRITE);
  }
  if (::fsync(copy.get()) != 0) return fail("Tessary could not finish staging the selected file.");
  out.source.sha256 = digest.hex();
  out.source.source_bytes = count;
  if (request.expected_sha256) {
    const auto& e = *request.expected_sha256;
    // A different length settles the matter before the loop, which could otherwise index past the
    // digest.
    bool same = e.size() == out.source.sha256.size();
    for (std::size_t i = 0; same && i < e.size(); ++i) {
      const char a = (e[i] >= 'A' && e[i] <= 'Z') ? static_cast<char>(e[i] + 32) : e[i];
      same = a == out.source.sha256[i];
    }
    if (!same) return fail("The file changed after preview; preview it again before importing.");
  }
  return out;
}

// Reads the private copy, so it must run after stage_selected_file. An empty file passes.
Result<void> check_staged_csv_utf8(const StagedSourceFile& staged, std::string_view format,
                                   runtime::SteadyTime deadline, const std::atomic<bool>& cancelled) {
  if (format != "csv") return {};
  FileDescriptor fd(::open(staged.source.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("The staged CSV could not be reopened.");
  constexpr std::string_view kNotUtf8 =
      "CSV imports currently require UTF-8 text. Convert the file to UTF-8 and preview it again.";
  // Holds the start of a character cut by a chunk boundary. If "€" (E2 82 AC) is split after two
  // bytes, E2 82 waits here and is checked again together with the next chunk, which begins with
  // AC.
  std::string pending;
  std::vector<char> buf(kChunk);
  while (true) {
    if (auto c = check_staging(cancelled, deadline); !c) return fail(c.error());
    const ssize_t got = read_some(fd.get(), buf.data(), buf.size());
    if (got < 0) return fail("The staged CSV could not be read for encoding validation.");
    if (got == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
    std::size_t tail = 0;
    Utf8 state;
    if (pending.empty()) {
      state = check_utf8(chunk, tail);
      if (state == Utf8::kIncomplete) pending.assign(chunk.substr(tail));
    } else {
      pending.append(chunk);
      state = check_utf8(pending, tail);
      // Drops what has been checked and keeps only the newly cut character, so pending does not
      // grow from chunk to chunk.
      if (state == Utf8::kIncomplete) pending.erase(0, tail);
      else pending.clear();
    }
    if (state == Utf8::kInvalid) return fail(std::string(kNotUtf8));
    if (state == Utf8::kValid) pending.clear();
  }
  // Bytes still waiting at the end mean that the file stops in the middle of a character.
  if (!pending.empty()) return fail(std::string(kNotUtf8));
  return {};
}

}  // namespace tessary::file_import
