// SQL scripts between the editor and the disk: the open and save commands with their native
// dialogs, and the rules every SQL file follows (a local file named *.sql, at most 64 KiB of UTF-8
// text without NUL).
//
// Owns: nothing between calls. One dialog at a time, through the caller's one-permit semaphore
// (taken without waiting, held by the blocking task until it ends).
// Never: reads more than 65,537 bytes of a file; leaves a half-written destination or a temporary
// file behind (the text goes to a temporary file created exclusively beside the destination,
// flushed, then renamed over it); changes the text (no byte-order mark added, line ends kept).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/semaphore.hpp"
#include "wire/command_records.hpp"

namespace tessary::platform {
class Shell;
}

namespace tessary::sql_files {

inline constexpr std::size_t kMaxSqlFileBytes = 65536;

// The opened file: its name without its folder, and its text.
using OpenedSqlFile = wire::SqlFileContent;

Result<void> validate_sql_file_text(std::string_view text);
Result<void> validate_sql_file_name(std::string_view name);
Result<void> validate_sql_file_path(const std::filesystem::path& path);
// The name preset in the save dialog: "query.sql" for "", the text itself when it holds a ".",
// else the text with ".sql".
Result<std::string> suggested_sql_file_name(std::string_view suggested);
Result<OpenedSqlFile> read_sql_file(const std::filesystem::path& path);
Result<void> save_text_atomically(const std::filesystem::path& path, std::string_view text);

// The command bodies: none when the user cancelled the dialog. The dialog and the file work run
// on the blocking pool; `permits` is the one-permit semaphore of the SQL file dialogs.
Result<std::optional<OpenedSqlFile>> sql_file_open(platform::Shell& shell, runtime::Semaphore& permits);
// The written path as text.
Result<std::optional<std::string>> sql_file_save(platform::Shell& shell, runtime::Semaphore& permits,
                                                 std::string_view sql, std::string_view suggested_name);

}  // namespace tessary::sql_files
