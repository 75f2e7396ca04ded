// The desktop executable: the application core inside the GTK window shell.
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/app_core.hpp"
#include "lib/embedded_assets.hpp"
#include "lib/updates.hpp"
#include "platform/shell_gtk.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GTK, fontconfig and WebKit keep allocations until the process ends; in sanitizer builds their
// leak reports would hide everything else and turn every clean exit into a failure.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto core = tessary::lib::make_app_core();
  tessary::platform::GtkShellOptions options;
  options.assets = &tessary::lib::embedded_assets();
  if (auto paths = tessary::lib::resolve_app_paths()) options.website_data_dir = paths->data_dir / "webkit";
  for (const auto& arg : args) options.automation = options.automation || arg == "--automation";
  const tessary::platform::ShellExit end = tessary::platform::run_gtk_shell(*core, options);
  // A command body that did not end within the exit's limit still uses the core: the process
  // ends (or restarts) without destroying anything under it.
  const bool workers_left = core->workers_left();
  if (!workers_left) core.reset();
  if (end.restart) {
    // After an installed update /proc/self/exe names the replaced (deleted) file: start the
    // executable found at its path instead.
    tessary::platform::restart_executable(tessary::updates::running_executable_path(), args);
    if (workers_left) tessary::lib::end_process_now(1);
    return 1;
  }
  if (workers_left) tessary::lib::end_process_now(end.code);
  return end.code;
}
