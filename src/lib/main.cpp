// The desktop executable: the application core inside the GTK window shell.
#include <string>
#include <vector>

#include "lib/app_core.hpp"
#include "platform/shell_gtk.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  tessary::platform::ShellExit end;
  {
    auto core = tessary::lib::make_app_core();
    end = tessary::platform::run_gtk_shell(*core);
  }
  if (end.restart) {
    tessary::platform::restart_executable(args);
    return 1;
  }
  return end.code;
}
