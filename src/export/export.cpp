#include "export/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>

#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "runtime/race.hpp"

namespace tessary::exports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "Export exceeds the 16 MiB limit.";
constexpr std::string_view kBadName = "Export filename is invalid.";
constexpr std::string_view kUnsupported = "Only CSV and JSON result exports are supported.";
constexpr std::string_view kBusy = "Another export is awaiting completion.";
constexpr std::string_view kSaveInterrupted = "Export task was interrupted.";
constexpr std::string_view kSelectLocal = "Select a local file destination.";
constexpr std::string_view kCannotOpen = "The destination could not be opened. Nothing was saved.";
constexpr std::string_view kCannotWrite =
    "Export could not be written. The previous file was preserved.";
constexpr std::string_view kCannotReplace =
    "Export could not replace the destination. The previous file was preserved.";
constexpr std::string_view kClipboardInterrupted = "Clipboard task was interrupted.";
constexpr std::string_view kClipboardUnavailable = "The native clipboard is unavailable.";

std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }

// A control character in UTF-8: below U+0020, U+007F, or U+0080 to U+009F (C2 80 to C2 9F).
bool has_control(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (int i = 0; i < 6; ++i) s.push_back(kChars[pick(rng)]);
  return s;
}

// The mode the written file gets: that of the file it replaces (a private file stays private),
// else the usual mode under the umask.
mode_t destination_mode(const fs::path& path) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    return existing.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

platform::FileDialog save_dialog(std::string_view name, std::string_view extension) {
  platform::FileDialog d;
  d.save = true;
  d.title = "Save returned result";
  d.suggested_name = std::string(name);
  d.filters.push_back(
      platform::FileFilter{extension == "yaml" ? "Knowledge bundle" : "Result export", {std::string(extension)}});
  return d;
}

// Runs `fn` (which answers a Result) on the blocking pool; a task that throws or never runs gives
// `interrupted`.
template <class Fn, class R = std::invoke_result_t<Fn&>>
R run_blocking_task(std::string_view interrupted, Fn fn) {
  auto r = runtime::race(std::move(fn), nullptr, runtime::SteadyTime::max());
  if (r.threw || !r.value) return error(interrupted);
  return std::move(*r.value);
}

}  // namespace

Result<std::string> check_result_export_request(std::string_view name) {
  if (name.empty() || name.size() > 120 || name.find_first_of("/\\") != std::string_view::npos ||
      has_control(name)) {
    return error(kBadName);
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return error(kUnsupported);
  const std::string_view extension = name.substr(dot + 1);
  // The knowledge page saves its bundles through the same dialog and file rules, under its own
  // names only; every other name keeps to the result formats.
  const bool knowledge_bundle =
      extension == "yaml" && (name == "tessary-knowledge.yaml" || name.starts_with("tessary-knowledge-"));
  if (extension != "csv" && extension != "json" && !knowledge_bundle) return error(kUnsupported);
  return std::string(extension);
}

Result<void> write_result_export_file(const fs::path& path, std::string_view text) {
  if (text.size() > kMaxResultExportBytes) return error(kTooLarge);
  const fs::path parent = path.parent_path();
  if (parent.empty()) return error(kSelectLocal);
  int fd = -1;
  fs::path temp;
  for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
    temp = parent / (".tmp" + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return error(kCannotOpen);
  auto discard = [&](std::string_view sentence) {
    ::close(fd);
    ::unlink(temp.c_str());
    return error(sentence);
  };
  if (::fchmod(fd, destination_mode(path)) != 0 || !platform::write_all(fd, text))
    return discard(kCannotWrite);
  if (::fsync(fd) != 0) return discard(kCannotWrite);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(kCannotReplace);
  ::close(fd);
  return {};
}

Result<bool> result_export_save(platform::Shell& shell, runtime::Semaphore& permits,
                                std::string_view name, std::string_view content) {
  // The size is judged before the name: a text that is too large is refused whatever it is called.
  if (content.size() > kMaxResultExportBytes) return error(kTooLarge);
  auto extension = check_result_export_request(name);
  if (!extension) return std::unexpected(std::move(extension.error()));
  auto permit = permits.try_acquire();
  if (!permit) return error(kBusy);
  // The task holds the permit until the dialog and the write have ended, also when nobody waits
  // for it any more.
  return run_blocking_task(
      kSaveInterrupted,
      [&shell, name = std::string(name), extension = std::move(*extension),
       text = std::string(content),
       permit = std::make_shared<runtime::SemaphorePermit>(std::move(*permit))]() -> Result<bool> {
        struct Release {
          std::shared_ptr<runtime::SemaphorePermit> permit;
          ~Release() { permit->release(); }
        } release{permit};
        auto chosen = shell.file_dialog(save_dialog(name, extension));
        if (!chosen) return false;
        if (!chosen->is_absolute()) return error(kSelectLocal);
        if (auto written = write_result_export_file(*chosen, text); !written) {
          return std::unexpected(std::move(written.error()));
        }
        return true;
      });
}

Result<void> copy_text_to_clipboard(platform::Shell& shell, const std::string& text) {
  if (!shell.write_clipboard(text)) return error(kClipboardUnavailable);
  return {};
}

Result<void> result_copy_text(platform::Shell& shell, std::string_view content) {
  if (content.size() > kMaxResultExportBytes) return error(kTooLarge);
  return run_blocking_task(kClipboardInterrupted, [&shell, text = std::string(content)] {
    return copy_text_to_clipboard(shell, text);
  });
}

}  // namespace tessary::exports
