// The limits of one XLSX operation and the archive walk that every workbook passes first: sizes,
// entry count, declared and actual uncompressed sizes, macro projects and external links, and the
// two parts that make an OOXML workbook. Each entry is decompressed completely (which also checks
// its CRC) into one reused 64 KiB buffer, so a bomb stops within one piece of its bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <vector>

#include "file_import/excel/xlsx.hpp"
#include "file_import/excel/xlsx_workbook_internal.hpp"

namespace tessary::file_import::excel {

namespace {

std::string lower_slashes(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '\\') c = '/';
  }
  return out;
}

bool timed_out(const XlsxLimits& limits) { return limits.deadline && runtime::steady_now() >= *limits.deadline; }

}  // namespace

XlsxLimits standard_xlsx_limits(runtime::SteadyTime deadline) {
  return XlsxLimits{536870912, 1073741824, 134217728, 10000, 5000001, 1000, 8388608, deadline};
}

std::optional<std::string> check_xlsx_limits(const XlsxLimits& l) {
  if (l.max_source_bytes == 0 || l.max_uncompressed_bytes == 0 || l.max_entry_bytes == 0)
    return "XLSX byte limits must be greater than zero.";
  if (l.max_entries == 0 || l.max_rows == 0 || l.max_columns == 0 || l.max_cell_bytes == 0)
    return "XLSX row, column, entry, and cell limits must be greater than zero.";
  return std::nullopt;
}

std::optional<std::string> check_xlsx_interrupt(const std::optional<runtime::SteadyTime>& deadline,
                                                const XlsxInterruptCheck& check) {
  if (deadline && runtime::steady_now() >= *deadline) return "XLSX import timed out.";
  return check ? check() : std::nullopt;
}

Result<std::pair<std::uint64_t, std::uint64_t>> open_xlsx_workbook(const std::string& path, const XlsxLimits& limits,
                                                                   const XlsxInterruptCheck& check) {
  std::uint64_t file_size = 0;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("The selected XLSX file could not be inspected.");
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return fail("The selected XLSX file could not be inspected.");
    file_size = static_cast<std::uint64_t>(st.st_size);
  }
  if (file_size > limits.max_source_bytes)
    return fail("The XLSX file exceeds the " + std::to_string(limits.max_source_bytes) + " byte source limit.");

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("The selected XLSX file could not be opened.");
  int code = 0;
  // zip_fdopen takes the descriptor over once it succeeds; after a failure it is still ours.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(fd, 0, &code));
  if (!archive) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string message = "The XLSX ZIP directory is invalid: " + std::string(zip_error_strerror(&e));
    zip_error_fini(&e);
    return fail(std::move(message));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
    return fail("The XLSX archive exceeds the " + std::to_string(limits.max_entries) + " entry limit.");

  std::vector<char> buffer(kPiece);
  std::uint64_t declared_total = 0, actual_total = 0;
  bool workbook_seen = false, content_types_seen = false;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    if (i % 64 == 0) {
      if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
      return fail("The XLSX ZIP entry is invalid: " + std::string(zip_strerror(archive.get())));
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) return fail("The XLSX ZIP entry is invalid: " + std::string(zip_strerror(archive.get())));
    const std::string name = st.name;
    const std::uint64_t declared = st.size;
    if (declared > limits.max_entry_bytes)
      return fail("The XLSX archive entry '" + name + "' exceeds the " + std::to_string(limits.max_entry_bytes) +
                  " byte uncompressed entry limit.");
    if (declared_total + declared < declared_total) return fail("The XLSX archive uncompressed size overflowed.");
    declared_total += declared;
    if (declared_total > limits.max_uncompressed_bytes)
      return fail("The XLSX archive exceeds the " + std::to_string(limits.max_uncompressed_bytes) +
                  " byte uncompressed limit.");
    const std::string normalized = lower_slashes(name);
    if (normalized == "xl/workbook.xml") workbook_seen = true;
    if (normalized == "[content_types].xml") content_types_seen = true;
    if (normalized.starts_with("xl/vbaproject") && normalized.ends_with(".bin"))
      return fail("Macro-enabled XLSX content is not supported.");
    if (normalized.starts_with("xl/externallinks/")) return fail("XLSX external links are not supported.");

    std::uint64_t entry_bytes = 0;
    while (true) {
      if (timed_out(limits)) return fail("XLSX import timed out.");
      if (check) {
        if (auto e = check()) return fail(std::move(*e));
      }
      const zip_int64_t got = zip_fread(entry.get(), buffer.data(), kPiece);
      if (got < 0)
        return fail("The XLSX ZIP entry '" + name + "' could not be read: " + std::string(zip_file_strerror(entry.get())));
      if (got == 0) break;
      const auto n = static_cast<std::uint64_t>(got);
      if (entry_bytes + n < entry_bytes) return fail("The XLSX archive entry size overflowed.");
      entry_bytes += n;
      if (actual_total + n < actual_total) return fail("The XLSX archive uncompressed size overflowed.");
      actual_total += n;
      if (entry_bytes > declared || actual_total > limits.max_uncompressed_bytes)
        return fail("The XLSX archive produced more data than its declared bounds.");
    }
    if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
    if (entry_bytes < declared) return fail("The XLSX ZIP entry '" + name + "' ended before its declared size.");
  }
  if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
  if (!workbook_seen || !content_types_seen) return fail("Only .xlsx OOXML workbooks are supported in this release.");
  return std::pair{file_size, actual_total};
}

}  // namespace tessary::file_import::excel
