// The shell of tessary-bridge: events, channel messages, opened addresses and replies are JSON
// lines on stdout; file dialogs are answered from queued {"dialogAnswer": ...} lines; the
// clipboard lives in memory.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "lib/shell.hpp"

namespace tessary::bridge {

class HeadlessShell final : public lib::Shell {
 public:
  // Writes one JSON line to stdout, whole and flushed.
  void write_line(const std::string& line);
  // {"id":<id>,"ok"|"err":<json>} written in pieces: a reply of megabytes is not copied first.
  void write_reply(std::string_view id_json, bool ok, std::string_view json);

  bool emit(std::string_view event, std::string payload_json,
            std::optional<std::string> target) override;
  bool send_channel(uint64_t channel, std::string message_json) override;
  std::optional<std::filesystem::path> file_dialog(const lib::FileDialog& dialog) override;
  bool write_clipboard(const std::string& text) override;
  bool open_url(const std::string& url) override;
  void close_window(std::string_view label) override;
  void request_exit(int code) override;
  void request_restart() override;

  void queue_dialog_answer(std::optional<std::string> path);
  std::string clipboard();

  // Set by request_exit/request_restart/close_window when the request was not held back.
  bool exit_requested() const;
  int exit_code() const;
  bool restart_requested() const;

  void set_events(lib::ShellEvents* events) { events_ = events; }

 private:
  std::mutex out_mu_;
  mutable std::mutex mu_;
  std::deque<std::optional<std::string>> dialog_answers_;
  std::string clipboard_;
  bool exit_ = false;
  bool restart_ = false;
  int code_ = 0;
  lib::ShellEvents* events_ = nullptr;
};

}  // namespace tessary::bridge
