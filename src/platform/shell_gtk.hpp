// The desktop window shell on GTK 3 and WebKitGTK 4.1: one window "main" whose webview loads the
// embedded frontend from the `tessary://` protocol, a command bridge over WebKit script messages,
// and the event loop that drives the application core through lib::ShellEvents.
//
// The bridge accepts commands only from the main window's own tessary:// pages; the webview
// refuses every other navigation. Replies, events and channel messages reach the page through
// `window.__TESSARY__` (installed by a user script at document start). Everything GTK runs on the
// thread that called run_gtk_shell; calls from other threads are queued to it, and dialogs and the
// clipboard wait there for their answer. Developer tools exist only in debug builds.
//
// Above the webview sits the application menu: File (Close Window, Quit), Edit (Undo, Redo, Cut,
// Copy, Paste, Delete, Select All), Window (Minimize, Maximize, Close Window) and Help (About).
// The shell serves every item itself: closing and quitting are the ordinary close and exit
// requests, so the application may hold them back; the editing items run WebKit's editing
// commands in the page.
#pragma once

#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/app_config.hpp"
#include "lib/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tessary::lib {
struct AssetTable;
}

namespace tessary::platform {

struct GtkShellOptions {
  // The assets served on tessary://; null means the executable's embedded frontend.
  const lib::AssetTable* assets = nullptr;
  // The address the window opens.
  std::string start_url = "tessary://localhost/";
  // What the About dialog shows: the application's name and version.
  std::string product_title = std::string(lib::config::kMainWindowTitle);
  std::string version = std::string(lib::config::kVersion);
  // Where WebKit keeps the pages' storage and caches (the application's data folder); empty keeps
  // nothing on disk.
  std::filesystem::path website_data_dir;
  // Builds with tests only: let a WebDriver session drive the window when the driver started the
  // program (WEBKIT_INSPECTOR_SERVER set); the session reports `automation_name` as browser name.
  bool automation = false;
  std::string automation_name = "tessary";
};

// How the event loop ended.
struct ShellExit {
  int code = 0;
  bool restart = false;  // the application asked to be started again (restart_executable)
};

// Creates the window "main", runs ShellEvents::on_ready once the loop is ready (an error text
// ends the run with code 1 before the page loads), then serves events until the loop ends, and
// reports ShellEvents::on_final_exit last. By then the window is gone: calls from other threads
// are answered at once (false, nullopt), so the final exit may wait for those threads. A missing
// display ends the run with code 1.
ShellExit run_gtk_shell(lib::ShellEvents& events, const GtkShellOptions& options = {});

// Replaces the process with a new run of the same executable and arguments. Returns only when
// that fails (the reason is written to standard error).
void restart_executable(const std::filesystem::path& executable,
                        const std::vector<std::string>& argv);

class GtkShell final : public lib::Shell {
 public:
  struct State;
  explicit GtkShell(std::shared_ptr<State> state);
  ~GtkShell() override;

  bool emit(std::string_view event, std::string payload_json,
            std::optional<std::string> target = std::nullopt) override;
  bool send_channel(uint64_t channel, std::string message_json) override;
  std::optional<std::filesystem::path> file_dialog(const lib::FileDialog& dialog) override;
  bool write_clipboard(const std::string& text) override;
  bool open_url(const std::string& url) override;
  void close_window(std::string_view label) override;
  void request_exit(int code) override;
  void request_restart() override;

  // The main window, its webview and its menu bar while they exist (main thread only), for tests
  // and tools.
  GtkWidget* window() const;
  WebKitWebView* web_view() const;
  GtkWidget* menu_bar() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessary::platform
