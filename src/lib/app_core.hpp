// The application core: what runs between the shell's event loop and the services. It builds
// the state objects in their start-up order, runs the setup hook once the loop is ready (data
// folder, credential vault, workspace, main command state), dispatches every frontend command
// through the command table, and holds back quit and close requests while the frontend's close
// watch is armed.
//
// The same core runs behind the desktop window (build/bin/tessary) and the headless test harness
// (build/bin/tessary-bridge).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/shell.hpp"
#include "runtime/result.hpp"

namespace tessary::lib {

class CommandDispatcher;
class StateRegistry;

// Where the application keeps its files, resolved from the environment.
struct AppPaths {
  std::filesystem::path data_dir;         // $XDG_DATA_HOME (or ~/.local/share) / identifier
  std::filesystem::path home_dir;         // $HOME
  std::filesystem::path credentials_dir;  // home / .tessary / credentials
  std::filesystem::path workspace_path;   // data_dir / workspace.sqlite
};

// Resolves the folders; an error sentence when HOME is unknown.
Result<AppPaths> resolve_app_paths();

// True exactly when TESSARY_VAULT is the four characters "file".
bool file_vault_selected();

// How long the final exit waits for running command bodies to end once their work was
// cancelled; quitting must end the process within about two seconds whatever runs.
inline constexpr std::chrono::milliseconds kExitWorkLimit{1500};

// Ends the process at once with `code`, after flushing the standard streams: no destructor and
// no exit handler runs, so threads still inside a body never meet a destroyed object.
[[noreturn]] void end_process_now(int code);

class AppCore final : public ShellEvents {
 public:
  // Registers the start-up state objects in their order; `updates` is the Updates state (whether
  // an update key is configured, and the updater's settings).
  explicit AppCore(std::shared_ptr<void> updates);
  ~AppCore() override;

  std::optional<std::string> on_ready(Shell& shell) override;
  bool invoke(Shell& shell, CommandCall call) override;
  bool on_exit_requested(Shell& shell) override;
  bool on_window_close_requested(Shell& shell, std::string_view label) override;
  void on_menu_event(Shell& shell, std::string_view id) override;
  // The final exit: stops running work (the stop-work steps), refuses new commands and drops
  // the replies of those still running, stops the pools (waiting at most kExitWorkLimit for
  // their threads), then runs the final exit steps (every SSH tunnel stopped).
  void on_final_exit(Shell& shell) override;

  // The steps of workspace_close before the exit request: stop the MCP server, reset its policy,
  // wait for running MCP requests (at most 40 checks 25 ms apart), stop every SSH tunnel, set
  // `closing`.
  void close_services();

  // Steps the services add to start-up, run in order by the setup hook after the data folder
  // exists; an error text ends start-up.
  using SetupStep = std::function<std::optional<std::string>(AppCore&, Shell&)>;
  void add_setup_step(SetupStep step);
  // Steps of the close path, run in order by close_services before `closing` is set, and steps
  // of the final exit event.
  void add_close_step(std::function<void()> step);
  void add_final_exit_step(std::function<void()> step);
  // Steps that stop running work at the final exit (fire every tracked query's signal, end the
  // query sessions), run before the pools are stopped.
  void add_stop_work_step(std::function<void()> step);
  // Steps that wait, until the given instant of the quit bound, for work already told to stop to
  // end where it runs (statements on a server); run once commands are refused and late replies
  // dropped, before the pools are stopped.
  void add_drain_step(std::function<void(std::chrono::steady_clock::time_point)> step);

  // After on_final_exit: true when a pool thread was still running a body when the exit gave up
  // waiting. The core (and what the bodies use) must then outlive the process: the caller ends
  // the process without destroying it (end_process_now).
  bool workers_left() const;

  StateRegistry& states();
  CommandDispatcher& dispatcher();
  const std::optional<AppPaths>& paths() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::lib
