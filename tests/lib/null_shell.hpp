// A shell without a window for tests that drive the dispatcher directly: synchronous commands
// reply before invoke returns, and every other request of the shell succeeds and does nothing.
#pragma once

#include "lib/shell.hpp"

namespace tessary::lib {

class NullShell final : public Shell {
 public:
  bool emit(std::string_view, std::string, std::optional<std::string>) override { return true; }
  bool send_channel(uint64_t, std::string) override { return true; }
  std::optional<std::filesystem::path> file_dialog(const FileDialog&) override { return {}; }
  bool write_clipboard(const std::string&) override { return true; }
  bool open_url(const std::string&) override { return true; }
  void close_window(std::string_view) override {}
  void request_exit(int) override {}
  void request_restart() override {}
};

}  // namespace tessary::lib
