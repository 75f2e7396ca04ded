// Result export: the text of a result that the window built itself (CSV or JSON) written into a
// file chosen in the native save dialog, or placed on the clipboard. The bytes that arrive are
// the bytes written or copied; nothing is parsed or re-encoded.
//
// Owns: nothing between calls. One save at a time through the caller's one-permit semaphore,
// taken without waiting and held by the blocking task (dialog and file work) until it ends; a
// copy never takes it.
// Never: touches the destination before the complete text is on disk (it goes to a temporary
// file created exclusively beside the destination, is flushed, and is renamed over it); leaves
// the temporary file behind after a failure; runs the dialog, the file work or the clipboard on
// the calling thread (they run on the blocking pool).
// (The namespace is `exports`: `export` is a keyword.)
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/semaphore.hpp"

namespace tessary::platform {
class Shell;
}

namespace tessary::exports {

// The largest text either command takes: 16 MiB exactly passes, one byte more does not.
inline constexpr std::size_t kMaxResultExportBytes = 16777216;

// The extension of a valid file name ("csv" or "json"), or the sentence of the broken rule.
Result<std::string> check_result_export_request(std::string_view name);

// Writes `text` to `path` through a temporary file beside it, replacing the destination at the
// end; the previous file stays as it was on every failure.
Result<void> write_result_export_file(const std::filesystem::path& path, std::string_view text);

// result_export_save: true when the file was written, false when the dialog was closed without
// a choice. `permits` is the one-permit semaphore of result exports.
Result<bool> result_export_save(platform::Shell& shell, runtime::Semaphore& permits,
                                std::string_view name, std::string_view content);

// The text on the system clipboard as plain text, on the calling thread (a blocking task).
Result<void> copy_text_to_clipboard(platform::Shell& shell, const std::string& text);

// result_copy_text: the copy above run on the blocking pool.
Result<void> result_copy_text(platform::Shell& shell, std::string_view content);

}  // namespace tessary::exports
