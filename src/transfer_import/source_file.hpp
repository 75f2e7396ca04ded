// The source file of a transfer import: the open dialog that chooses it, the frozen copy that the
// preview and the later job read (so both see the same bytes, whatever happens to the chosen
// file), and the header checks and sample of the preview.
//
// The chosen file is opened without following a symbolic link and without blocking (a FIFO is
// refused at once), judged by the open descriptor itself, copied in 64 KiB chunks into a private
// file of the temporary folder and never locked. The copy goes when its last holder lets it go,
// and on every failure before that. Blocking file work: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"
#include "runtime/result.hpp"

namespace tessary::transfer_import {

inline constexpr std::uint64_t kMaxImportFileBytes = 33554432;
inline constexpr std::size_t kCopyChunkBytes = 65536;
inline constexpr std::uint64_t kMaxDataRecords = 10000;
inline constexpr std::size_t kMaxSampleRows = 20;
inline constexpr std::uint64_t kMaxSampleBytes = 65536;

inline constexpr std::string_view kSelectLocalFile = "Select a local CSV or TSV file.";

// The retained copy: deleted from disk when the last reference goes (a failure is ignored).
class FrozenImportFile {
 public:
  FrozenImportFile(std::filesystem::path path, bool holds_nul)
      : path_(std::move(path)), holds_nul_(holds_nul) {}
  ~FrozenImportFile();
  FrozenImportFile(const FrozenImportFile&) = delete;
  FrozenImportFile& operator=(const FrozenImportFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Whether some byte of the copy is NUL.
  bool holds_nul() const { return holds_nul_; }

 private:
  std::filesystem::path path_;
  bool holds_nul_;
};
using FrozenFileHandle = std::shared_ptr<const FrozenImportFile>;

struct SourcePreview {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> sample;
  std::uint64_t row_count = 0;
  bool sample_truncated = false;
};

// The dialog service of the window shell: the chosen path, or nothing when cancelled.
using FileDialogFunction = std::function<std::optional<std::filesystem::path>(const platform::FileDialog&)>;

// pick_import_file: "Import into table" with the one filter "Delimited text" (tsv or csv). The
// chosen path; nothing when cancelled; "Select a local CSV or TSV file." for anything that is not
// an absolute local path.
Result<std::optional<std::filesystem::path>> pick_import_file(const FileDialogFunction& dialog, bool tsv);

// freeze_import_file: the copy and its preview, or one sentence (no copy is left then).
Result<std::pair<FrozenFileHandle, SourcePreview>> freeze_import_file(const std::filesystem::path& chosen,
                                                                      bool tsv);

// check_source_headers: reads a frozen copy once from start to end.
Result<SourcePreview> check_source_headers(const std::filesystem::path& copy, bool tsv);

inline char import_delimiter(bool tsv) { return tsv ? '\t' : ','; }

// "Row <n> has <w> fields; expected <h>."
std::string row_width_message(std::uint64_t record, std::size_t width, std::size_t expected);

}  // namespace tessary::transfer_import
