// A stand-in application core until the real one lands: it answers app_info and treats every
// other command name as unknown, and never holds back a close or an exit.
#include "lib/app_core.hpp"

namespace tessary::lib {

namespace {

class PlaceholderCore final : public ShellEvents {
 public:
  std::optional<std::string> on_ready(Shell&) override { return std::nullopt; }

  bool invoke(Shell&, CommandCall call) override {
    if (call.name != "app_info") return false;
    call.reply(true, R"({"version":"1.0.9","databaseAccess":true,"platform":"linux"})");
    return true;
  }

  bool on_exit_requested(Shell&) override { return false; }
  bool on_window_close_requested(Shell&, std::string_view) override { return false; }

  void on_menu_event(Shell& shell, std::string_view id) override {
    if (id == "tessary.close-window") shell.close_window("main");
    if (id == "tessary.close-tab") shell.emit("workspace-tab-close-requested", "null", "main");
  }

  void on_final_exit(Shell&) override {}
};

}  // namespace

std::unique_ptr<ShellEvents> make_app_core() { return std::make_unique<PlaceholderCore>(); }

}  // namespace tessary::lib
