// The window shell as the application core sees it: the one seam between the backend and the
// platform. Two implementations exist: the GTK/WebKit desktop shell (build/bin/tessary) and the
// headless JSON-lines shell of tessary-bridge (tests). The core answers the shell's event loop
// through ShellEvents; its commands receive the Shell as their `app` argument.
//
// Threads: reply, emit, send_channel and the exit/restart requests may be called from any thread.
// Dialogs and the clipboard are marshalled to the shell's main thread by the implementation and
// block the calling thread until answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

// One frontend command call as the shell delivers it.
struct CommandCall {
  std::string name;       // the command name, unnormalised
  std::string args_json;  // the JSON text of the arguments object (may be any JSON text)
  // Sends the one reply of this call: ok with a JSON value text, or an error with a JSON value
  // text (a sentence as a JSON string, or a record). Called exactly once.
  std::function<void(bool ok, std::string json)> reply;
};

struct FileFilter {
  std::string name;                     // "SQL files"
  std::vector<std::string> extensions;  // {"sql"}
};

struct FileDialog {
  bool save = false;
  std::string title;
  std::string suggested_name;  // save dialogs
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event with a JSON payload to every window, or to the window `target` only.
  // Returns false when it could not be delivered.
  virtual bool emit(std::string_view event, std::string payload_json,
                    std::optional<std::string> target = std::nullopt) = 0;

  // Sends one message over a channel that the frontend opened for a call.
  virtual bool send_channel(uint64_t channel, std::string message_json) = 0;

  // Native file dialog: the chosen absolute path, or nullopt when cancelled.
  virtual std::optional<std::filesystem::path> file_dialog(const FileDialog& dialog) = 0;

  // Clipboard text.
  virtual bool write_clipboard(const std::string& text) = 0;

  // Opens a web address in the user's default browser.
  virtual bool open_url(const std::string& url) = 0;

  // Asks the event loop to close the window with this label (the close protocol applies).
  virtual void close_window(std::string_view label) = 0;

  // Asks the event loop to exit with `code` (the close protocol applies), or to restart the
  // executable.
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
};

// What the application core answers to the shell's event loop. Called on the shell's main thread.
class ShellEvents {
 public:
  virtual ~ShellEvents() = default;

  // The event loop is ready: runs the setup hook once. An error text ends the process.
  virtual std::optional<std::string> on_ready(Shell& shell) = 0;

  // A frontend command. Returns false for an unknown name: the shell then replies its own
  // command-not-found error (command_not_found_error) through call.reply.
  virtual bool invoke(Shell& shell, CommandCall call) = 0;

  // An exit request (any code, a restart included): true holds it back.
  virtual bool on_exit_requested(Shell& shell) = 0;

  // A close request of the window `label`: true holds it back.
  virtual bool on_window_close_requested(Shell& shell, std::string_view label) = 0;

  // A menu item with this identifier was chosen.
  virtual void on_menu_event(Shell& shell, std::string_view id) = 0;

  // The final exit event, after which the loop ends.
  virtual void on_final_exit(Shell& shell) = 0;
};

// The shell's own reply to an unknown command name (a JSON string text).
std::string command_not_found_error(std::string_view name);

}  // namespace tessary::platform
