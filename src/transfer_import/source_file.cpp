/*
 * Lets the user choose a file, copies it into a private temporary file and checks that copy, so
 * that later reads do not depend on the original. freeze_import_file does the copying, then hands
 * the copy to a FrozenImportFile, whose destruction deletes it, and calls check_source_headers on
 * it. That check reads every record, not only the header, and returns the headers, the row count
 * and a bounded sample for the preview. A failure at any step leaves the caller with an error and
 * no handle.
 */
#include "transfer_import/source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "knowledge/knowledge.hpp"
#include "runtime/uuid.hpp"
#include "transfer_import/csv_reader.hpp"

namespace tessary::transfer_import {

namespace {

constexpr std::string_view kNotRead = "The selected file could not be read.";
constexpr std::string_view kTooLarge = "The import file exceeds the 32 MiB limit.";
constexpr std::string_view kCannotStage = "Tessary could not stage the import file.";
constexpr std::string_view kNotReadCompletely = "The selected file could not be read completely.";
constexpr std::string_view kCannotFinish = "Tessary could not finish staging the import file.";
constexpr std::string_view kNoHeader = "The CSV/TSV file does not contain a header row.";
constexpr std::string_view kHeaderLength = "Source headers must be non-empty and at most 256 characters.";
constexpr std::string_view kHeaderNul = "Source headers cannot contain NUL characters.";
constexpr std::string_view kHeaderUnique = "Source headers must be unique, ignoring case.";

// Closes a descriptor when it goes out of scope.
struct Fd {
  // A negative value means nothing to close, which is also how an early close is marked.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A new private file ".tmp" + 6 random characters in the temporary folder, created exclusively.
Result<std::pair<std::filesystem::path, int>> create_staging_file() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(std::string(kCannotStage));
  // Only a name already taken is worth another try; any other error, such as a folder without
  // write permission, would just repeat, so it ends the loop.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = ".tmp";
    for (char c : runtime::new_uuid_v4()) {
      // The name starts with the 4 characters of ".tmp" and grows to 10, which takes the first 6
      // hexadecimal digits of the identifier and skips its dashes.
      if (c != '-' && name.size() < 10) name.push_back(c);
    }
    std::filesystem::path path = dir / name;
    // O_EXCL makes the call fail on an existing name, link included, instead of reusing it, and
    // mode 0600 keeps the imported data from other users.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{std::move(path), fd};
    if (errno != EEXIST) break;
  }
  return fail(std::string(kCannotStage));
}

// A write may take fewer bytes than asked: if 5000 of 8192 are taken, the loop goes on with the
// remaining 3192. An interrupted call is repeated.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure too, since repeating it might never make progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// The error code overload keeps a failed removal from throwing out of a destructor; a copy that is
// already gone is no problem.
FrozenImportFile::~FrozenImportFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// For example, record 5 with 3 fields under a header of 4 gives "Row 5 has 3 fields; expected 4.".
// The preview check and the job's row source share this wording.
std::string row_width_message(std::uint64_t record, std::size_t width, std::size_t expected) {
  return "Row " + std::to_string(record) + " has " + std::to_string(width) + " fields; expected " +
         std::to_string(expected) + ".";
}

Result<std::optional<std::filesystem::path>> pick_import_file(const FileDialogFunction& dialog, bool tsv) {
  platform::FileDialog d;
  d.title = "Import into table";
  d.filters.push_back({"Delimited text", {tsv ? "tsv" : "csv"}});
  std::optional<std::filesystem::path> chosen = dialog(d);
  // A dialog that returns no path is a success holding no path, so the caller can tell it from an
  // error.
  if (!chosen) return std::optional<std::filesystem::path>();
  if (chosen->empty() || !chosen->is_absolute()) return fail(std::string(kSelectLocalFile));
  return chosen;
}

Result<std::pair<FrozenFileHandle, SourcePreview>> freeze_import_file(const std::filesystem::path& chosen,
                                                                      bool tsv) {
  // The name itself, not what a link points to: a link, a folder or a FIFO is refused at once.
  struct stat named {};
  if (::lstat(chosen.c_str(), &named) != 0) return fail(std::string(kNotRead));
  if (!S_ISREG(named.st_mode)) return fail(std::string(kSelectLocalFile));
  if (static_cast<std::uint64_t>(named.st_size) > kMaxImportFileBytes) return fail(std::string(kTooLarge));
  // Opened without following a link and without blocking, then judged by the open file itself,
  // so a name swapped after the look above cannot slip a FIFO or a device in.
  Fd source{::open(chosen.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (source.fd < 0) {
    // With O_NOFOLLOW, ELOOP is what open reports when the name itself is a link, so that case
    // gets the same sentence as the other non-regular files.
    return fail(std::string(errno == ELOOP ? kSelectLocalFile : kNotRead));
  }
  struct stat opened {};
  if (::fstat(source.fd, &opened) != 0) return fail(std::string(kNotRead));
  if (!S_ISREG(opened.st_mode)) return fail(std::string(kSelectLocalFile));
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxImportFileBytes) return fail(std::string(kTooLarge));

  auto staged = create_staging_file();
  if (!staged) return fail(staged.error());
  auto [path, raw] = std::move(*staged);
  Fd copy{raw};
  // Until the copy is kept, every failure removes it again.
  struct Cleanup {
    const std::filesystem::path& path;
    // Stays false on every early return below, so the destructor unlinks the partial copy.
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{path};

  std::unique_ptr<char[]> chunk(new char[kCopyChunkBytes]());
  std::uint64_t total = 0;
  bool holds_nul = false;
  while (true) {
    const ssize_t n = ::read(source.fd, chunk.get(), kCopyChunkBytes);
    if (n < 0 && errno == EINTR) continue;
    // A read error must not be taken for the end of the file, or a shortened copy would pass as
    // complete.
    if (n < 0) return fail(std::string(kNotReadCompletely));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file may grow while it is copied: the bytes copied count, not the size seen first.
    if (total > kMaxImportFileBytes) return fail(std::string(kTooLarge));
    // Once a NUL byte is found the flag stays set and later chunks are not searched. It covers the
    // raw bytes of the whole file, header row included.
    holds_nul = holds_nul || std::memchr(chunk.get(), 0, static_cast<std::size_t>(n)) != nullptr;
    if (!write_all(copy.fd, chunk.get(), static_cast<std::size_t>(n))) return fail(std::string(kCannotStage));
  }
  if (::fsync(copy.fd) != 0) return fail(std::string(kCannotFinish));
  ::close(copy.fd);
  // Marks the descriptor as closed. Without this the destructor would close the same number again,
  // which another thread may have been given for a different file by then.
  copy.fd = -1;
  ::close(source.fd);
  source.fd = -1;

  // From here the FrozenImportFile made on the next line owns the deletion; leaving the cleanup
  // active would unlink the copy under it on return.
  cleanup.keep = true;
  auto frozen = std::make_shared<const FrozenImportFile>(path, holds_nul);
  // The check opens the copy by its path, so it sees the same bytes the job will read later.
  auto preview = check_source_headers(frozen->path(), tsv);
  if (!preview) return fail(preview.error());  // releasing `frozen` deletes the copy
  return std::pair{std::move(frozen), std::move(*preview)};
}

// The header must be the first record, and every later record is measured against its width.
// Reading to the end means that a malformed record or a wrong width anywhere is reported before an
// import can start.
Result<SourcePreview> check_source_headers(const std::filesystem::path& copy, bool tsv) {
  auto reader = CsvRecordReader::open(copy, import_delimiter(tsv));
  if (!reader) return fail(reader.error());
  auto first = reader->next();
  if (!first) return fail(format_record_error(first.error()));
  if (!*first) return fail(std::string(kNoHeader));

  SourcePreview out;
  std::unordered_set<std::string> seen;
  for (const std::string& h : reader->fields()) {
    const std::size_t length = scalar_count(h);
    if (length == 0 || length > 256) return fail(std::string(kHeaderLength));
    if (h.find('\0') != std::string::npos) return fail(std::string(kHeaderNul));
    // Uniqueness is judged on the lower-cased name, so "Id" and "ID" clash, while the headers
    // returned keep their own spelling.
    if (!seen.insert(knowledge::lower_case(h)).second) return fail(std::string(kHeaderUnique));
    out.headers.push_back(h);
  }

  std::uint64_t sample_bytes = 0;
  // Set at the first row that does not fit. Later rows are then skipped even if they are small
  // enough, so the sample is always the first rows of the file without a gap.
  bool left_out = false;
  while (true) {
    auto got = reader->next();
    if (!got) return fail(format_record_error(got.error()));
    if (!*got) break;
    const auto fields = reader->fields();
    const std::uint64_t record = reader->record_number();
    if (fields.size() != out.headers.size()) {
      return fail(row_width_message(record, fields.size(), out.headers.size()));
    }
    // Tested before the count grows, so exactly kMaxDataRecords rows pass and the next is refused.
    // The number in the message counts the header as row 1, so it is one higher than the data
    // row's own position.
    if (out.row_count == kMaxDataRecords) {
      return fail("The import contains more than 10000 data rows (row " + std::to_string(record) + ").");
    }
    ++out.row_count;
    if (out.sample.size() < kMaxSampleRows && !left_out) {
      std::uint64_t size = 0;
      // Each field costs its bytes plus 4, so empty fields use up the budget as well: "ab" and "c"
      // cost 6 + 5 = 11.
      for (const auto& f : fields) size += f.size() + 4;
      if (sample_bytes + size > kMaxSampleBytes) {
        left_out = true;
      } else {
        sample_bytes += size;
        out.sample.emplace_back(fields.begin(), fields.end());
      }
    }
  }
  // Rows beyond the sample are still counted and checked; the flag tells the preview that it shows
  // fewer rows than the file has.
  out.sample_truncated = out.row_count > out.sample.size() || left_out;
  return out;
}

}  // namespace tessary::transfer_import
