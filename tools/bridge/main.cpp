// tessary-bridge: the same start-up as the desktop application (state objects, setup hook, data
// folder, vault, workspace) without a window, driven by JSON lines.
//
// In, one per line:
//   {"id": <number|string>, "cmd": "<name>", "args": {...}}   a command call
//   {"dialogAnswer": "<absolute path>" | null}                 answer for the next file dialog
//   {"clipboard": null}                                        prints {"clipboard": "<text>"}
//   {"exit": true}                                             an exit request (close protocol)
//   {"closeWindow": "<label>"}                                 a window close request
//   {"menu": "<item id>"}                                      a menu event
// Out, one per line: {"id": ..., "ok": <value>} or {"id": ..., "err": <value>} in completion
// order; {"event": ..., "payload": ...}; {"channel": n, "message": ...}; {"opened": "<url>"}.
// End of input waits for the calls in flight, runs the close path and exits 0. An exit request
// that passes ends the process at once: calls in flight are cancelled and get no reply.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "headless_shell.hpp"
#include "lib/app.hpp"
#include "lib/app_core.hpp"

#if defined(__SANITIZE_ADDRESS__)
// OpenSSL keeps per-thread state (its error queue) for every thread that ran a TLS handshake and
// releases it when the thread ends; pool threads still running at exit make the leak checker
// report that state now and then, so OpenSSL's own allocations are left out of the check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
#endif

using Json = nlohmann::ordered_json;
using tessary::bridge::HeadlessShell;

namespace {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard l(mu);
    ++count;
  }
  void done() {
    std::lock_guard l(mu);
    if (--count == 0) cv.notify_all();
  }
  void wait_idle() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return count == 0; });
  }
};

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  HeadlessShell shell;
  auto core = tessary::lib::make_app_core();
  shell.set_events(core.get());
  if (auto err = core->on_ready(shell)) {
    std::fprintf(stderr, "tessary-bridge: setup failed: %s\n", err->c_str());
    return 1;
  }
  InFlight in_flight;
  std::string line;
  while (!shell.exit_requested() && std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      std::fprintf(stderr, "tessary-bridge: not a JSON object: %s\n", line.c_str());
      continue;
    }
    if (msg.contains("dialogAnswer")) {
      const Json& a = msg["dialogAnswer"];
      shell.queue_dialog_answer(a.is_string() ? std::optional(a.get<std::string>()) : std::nullopt);
      continue;
    }
    if (msg.contains("clipboard")) {
      shell.write_line(dump(Json{{"clipboard", shell.clipboard()}}));
      continue;
    }
    if (msg.contains("exit")) {
      shell.request_exit(0);
      continue;
    }
    if (msg.contains("closeWindow") && msg["closeWindow"].is_string()) {
      shell.close_window(msg["closeWindow"].get<std::string>());
      continue;
    }
    if (msg.contains("menu") && msg["menu"].is_string()) {
      core->on_menu_event(shell, msg["menu"].get<std::string>());
      continue;
    }
    Json id = msg.contains("id") ? msg["id"] : Json();
    std::string name = msg.contains("cmd") && msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
    std::string args = msg.contains("args") ? dump(msg["args"]) : "{}";
    std::string id_text = dump(id);
    in_flight.add();
    tessary::lib::CommandCall call;
    call.name = name;
    call.args_json = std::move(args);
    call.reply = [&shell, &in_flight, id_text](bool ok, std::string json) {
      shell.write_line(fmt::format(R"({{"id":{},"{}":{}}})", id_text, ok ? "ok" : "err", json));
      in_flight.done();
    };
    auto reply = call.reply;
    if (!core->invoke(shell, std::move(call))) {
      reply(false, tessary::lib::command_not_found_error(name));
    }
  }
  if (!shell.exit_requested()) {
    // End of input: the calls in flight answer first, then the close path runs.
    in_flight.wait_idle();
    if (!shell.exit_requested()) core->close_services();
  }
  // An exit request (a quit) waits for nothing: the final exit cancels what runs and drops the
  // replies still owed.
  core->on_final_exit(shell);
  if (core->workers_left()) tessary::lib::end_process_now(0);
  return 0;
}
