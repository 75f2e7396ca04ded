/*
 * Carries the application from start-up to exit on behalf of the shell. The constructor fills the
 * state registry and binds the close and restart commands; on_ready then resolves the paths,
 * creates the data folder and runs the setup steps that were added before it. The shell's close
 * requests and those commands share one CloseState, which decides whether a quit or window close
 * goes ahead or becomes an event for the frontend. The final exit runs its step lists in a fixed
 * order under one deadline.
 */
#include "lib/app_core.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>

#include "lib/app_config.hpp"
#include "lib/commands.hpp"
#include "lib/states.hpp"
#include "runtime/thread_pool.hpp"

namespace tessary::lib {

namespace fs = std::filesystem;

Result<AppPaths> resolve_app_paths() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("The home folder is unknown: HOME is not set.");
  AppPaths p;
  p.home_dir = home;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored: "/srv/d" gives /srv/d/app.tessary.desktop, while "d"
  // falls back to .local/share under the home folder.
  fs::path data_root = (xdg && *xdg && fs::path(xdg).is_absolute())
                           ? fs::path(xdg)
                           : p.home_dir / ".local" / "share";
  p.data_dir = data_root / std::string(kAppIdentifier);
  // Taken from the home folder, so XDG_DATA_HOME moves the workspace but not the credentials.
  p.credentials_dir = p.home_dir / ".tessary" / "credentials";
  p.workspace_path = p.data_dir / "workspace.sqlite";
  return p;
}

bool file_vault_selected() {
  const char* v = std::getenv("TESSARY_VAULT");
  return v && std::string_view(v) == "file";
}

namespace {

// Creates `dir` and its missing parents; the folder itself is private to the user.
Result<void> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is no error. New folders get their permissions from the umask, and the
  // chmod below narrows only the last one, not its parents.
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Could not create the data folder {}: {}", dir.string(), ec.message()));
  if (!fs::is_directory(dir)) return fail(fmt::format("The data folder {} is not a folder.", dir.string()));
  // The folder holds the workspace and its history: it must be private, not merely asked to be.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("Could not make the data folder {} private: {}", dir.string(),
                            std::strerror(errno)));
  }
  return {};
}

}  // namespace

struct AppCore::Impl {
  // Declared before the dispatcher, whose initialiser reads this pointer: members are initialised
  // in declaration order.
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  CommandDispatcher dispatcher{states};
  std::shared_ptr<CloseState> close = std::make_shared<CloseState>();
  // Empty until on_ready has created the data folder, so code that can run earlier must check it.
  std::optional<AppPaths> paths;
  bool ready = false;
  std::vector<SetupStep> setup_steps;
  std::vector<std::function<void()>> close_steps;
  std::vector<std::function<void()>> final_steps;
  std::vector<std::function<void()>> stop_work_steps;
  std::vector<std::function<void(std::chrono::steady_clock::time_point)>> drain_steps;
  bool workers_left = false;
};

AppCore::AppCore(std::shared_ptr<void> updates) : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_->states;
  // The start-up state objects, in their fixed order.
  s.manage("Updates", std::move(updates));
  // The same object stays in impl_, so a watch armed by a command is seen by the exit and window
  // handlers.
  s.manage("CloseState", impl_->close);
  s.manage("ExportState", std::make_shared<ExportState>());
  s.manage("MongoImportState", batch_import::new_review_store());
  s.manage("RedisImportState", batch_import::new_review_store());
  s.manage("TransferImportState", transfer_import::new_transfer_import_state());
  s.manage("TransferExportState", transfer_export::new_transfer_export_state());
  s.manage("SqlFileState", std::make_shared<SqlFileState>());

  auto& d = impl_->dispatcher;
  d.bind("app_info", [](const CommandArgs&) {
    return CommandReply::value(
        fmt::format(R"({{"version":"{}","databaseAccess":true,"platform":"linux"}})", kVersion));
  });
  d.bind("workspace_watch_close", [](const CommandArgs& a) {
    a.state<CloseState>("state")->watching.exchange(true, std::memory_order_seq_cst);
    return CommandReply::null();
  });
  // Does not restart by itself: it emits the close request with the JSON string "restart" as
  // payload, and leaves the restart to workspace_close called with `restart` true.
  d.bind("workspace_request_restart", [](const CommandArgs& a) {
    if (!a.state<CloseState>("state")->watching.load()) {
      return CommandReply::error(
          "The workspace is not ready to restart. Try again once it has loaded.");
    }
    if (!a.app().emit("workspace-close-requested", R"("restart")")) {
      return CommandReply::error(
          "Could not request a restart. Quit and reopen Tessary to finish updating.");
    }
    return CommandReply::null();
  });
  d.bind("workspace_close", [this](const CommandArgs& a) {
    // Services are closed before the shell is asked to exit; a missing `restart` means a plain
    // exit with code 0.
    close_services();
    if (a.opt_bool("restart").value_or(false)) a.app().request_restart();
    else a.app().request_exit(0);
    return CommandReply::null();
  });
}

AppCore::~AppCore() = default;

StateRegistry& AppCore::states() { return *impl_->states; }
CommandDispatcher& AppCore::dispatcher() { return impl_->dispatcher; }
const std::optional<AppPaths>& AppCore::paths() const { return impl_->paths; }

std::optional<std::string> AppCore::on_ready(Shell& shell) {
  if (impl_->ready) return std::nullopt;
  auto paths = resolve_app_paths();
  if (!paths) return paths.error();
  if (auto made = create_private_dir(paths->data_dir); !made) return made.error();
  // Set before the steps run, because they read paths(). The first step to return an error ends
  // start-up with `ready` still false.
  impl_->paths = *paths;
  for (auto& step : impl_->setup_steps) {
    if (auto err = step(*this, shell)) return err;
  }
  impl_->ready = true;
  return std::nullopt;
}

void AppCore::add_setup_step(SetupStep step) { impl_->setup_steps.push_back(std::move(step)); }
void AppCore::add_close_step(std::function<void()> step) {
  impl_->close_steps.push_back(std::move(step));
}
void AppCore::add_final_exit_step(std::function<void()> step) {
  impl_->final_steps.push_back(std::move(step));
}

bool AppCore::invoke(Shell& shell, CommandCall call) {
  return impl_->dispatcher.invoke(shell, std::move(call));
}

bool AppCore::on_exit_requested(Shell& shell) {
  if (!impl_->close->held_back()) return false;
  shell.emit("workspace-close-requested", R"("quit")");
  return true;
}

bool AppCore::on_window_close_requested(Shell& shell, std::string_view label) {
  // Windows other than the main one are not held back, even while the watch is armed.
  if (!impl_->close->held_back() || label != kMainWindow) return false;
  shell.emit("workspace-close-requested", R"("window")");
  return true;
}

void AppCore::on_menu_event(Shell& shell, std::string_view id) {
  if (id == "tessary.close-window") {
    shell.close_window(kMainWindow);
  } else if (id == "tessary.close-tab") {
    shell.emit("workspace-tab-close-requested", "null", std::string(kMainWindow));
  }
}

void AppCore::add_stop_work_step(std::function<void()> step) {
  impl_->stop_work_steps.push_back(std::move(step));
}

void AppCore::add_drain_step(std::function<void(std::chrono::steady_clock::time_point)> step) {
  impl_->drain_steps.push_back(std::move(step));
}

bool AppCore::workers_left() const { return impl_->workers_left; }

void AppCore::on_final_exit(Shell&) {
  // One deadline covers stopping, draining and the pools together: if the steps before
  // shutdown_pools take 400 ms, it has 1,100 ms left.
  const auto give_up = std::chrono::steady_clock::now() + kExitWorkLimit;
  // Running work is told to stop first; bodies then end on their own (a cancelled read sends
  // the server its cancel request and gives up its session), their replies going nowhere.
  for (auto& step : impl_->stop_work_steps) step();
  impl_->dispatcher.close();
  for (auto& step : impl_->drain_steps) step(give_up);
  // The final steps below run even when threads are left.
  impl_->workers_left = !runtime::shutdown_pools(give_up);
  for (auto& step : impl_->final_steps) step();
}

[[noreturn]] void end_process_now(int code) {
  // _Exit need not flush open streams, so buffered output could be lost without this.
  std::fflush(nullptr);
  std::_Exit(code);
}

void AppCore::close_services() {
  for (auto& step : impl_->close_steps) step();
  // Set last, so that `closing` means every close step has returned.
  impl_->close->closing.exchange(true, std::memory_order_seq_cst);
}

}  // namespace tessary::lib
