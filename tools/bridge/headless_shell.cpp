/*
 * Turns shell calls into JSON lines on stdout or into in-memory state. out_mu_ keeps output lines
 * whole when several threads write, mu_ guards the dialog queue, clipboard and exit flags, and no
 * method holds both. Close, exit and restart requests first ask the events object, which holds one
 * back by returning true.
 */
#include "headless_shell.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessary::bridge {

using Json = nlohmann::ordered_json;

namespace {
// Invalid UTF-8 is replaced instead of throwing, and no indent keeps the result on one line.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

void HeadlessShell::write_line(const std::string& line) {
  std::lock_guard lock(out_mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void HeadlessShell::write_reply(std::string_view id_json, bool ok, std::string_view json) {
  std::lock_guard lock(out_mu_);
  std::fputs(R"({"id":)", stdout);
  std::fwrite(id_json.data(), 1, id_json.size(), stdout);
  std::fputs(ok ? R"(,"ok":)" : R"(,"err":)", stdout);
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputs("}\n", stdout);
  std::fflush(stdout);
}

bool HeadlessShell::emit(std::string_view event, std::string payload_json,
                         std::optional<std::string>) {
  // The payload is spliced in unparsed, so it must already be JSON without raw newlines: event
  // "saved" with payload 1 gives {"event":"saved","payload":1}.
  write_line(fmt::format(R"({{"event":{},"payload":{}}})", dump(Json(std::string(event))),
                         payload_json));
  return true;
}

bool HeadlessShell::send_channel(uint64_t channel, std::string message_json) {
  write_line(fmt::format(R"({{"channel":{},"message":{}}})", channel, message_json));
  return true;
}

std::optional<std::filesystem::path> HeadlessShell::file_dialog(const lib::FileDialog&) {
  std::lock_guard lock(mu_);
  if (dialog_answers_.empty()) return std::nullopt;  // nothing queued: the dialog is cancelled
  auto answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  // A queued null is used up like a path and cancels just this dialog.
  if (!answer) return std::nullopt;
  return std::filesystem::path(*answer);
}

bool HeadlessShell::write_clipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return true;
}

bool HeadlessShell::open_url(const std::string& url) {
  write_line(fmt::format(R"({{"opened":{}}})", dump(Json(url))));
  return true;
}

void HeadlessShell::close_window(std::string_view label) {
  if (events_ && events_->on_window_close_requested(*this, label)) return;
  // Closing any other window leaves the process running; "main" still has to pass the exit hook.
  if (label == "main") request_exit(0);
}

void HeadlessShell::request_exit(int code) {
  // Asked before mu_ is taken: the mutex is not recursive, so a hook calling back into
  // exit_requested() would otherwise deadlock.
  if (events_ && events_->on_exit_requested(*this)) return;
  std::lock_guard lock(mu_);
  exit_ = true;
  code_ = code;
}

void HeadlessShell::request_restart() {
  if (events_ && events_->on_exit_requested(*this)) return;
  std::lock_guard lock(mu_);
  exit_ = true;
  restart_ = true;
}

void HeadlessShell::queue_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(path));
}

std::string HeadlessShell::clipboard() {
  std::lock_guard lock(mu_);
  return clipboard_;
}

bool HeadlessShell::exit_requested() const {
  std::lock_guard lock(mu_);
  return exit_;
}
int HeadlessShell::exit_code() const {
  std::lock_guard lock(mu_);
  return code_;
}
bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(mu_);
  return restart_;
}

}  // namespace tessary::bridge
