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
//   {"wallClockMs": <number> | null}                           pins the wall clock (tests)
// Out, one per line: {"id": ..., "ok": <value>} or {"id": ..., "err": <value>} in completion
// order; {"event": ..., "payload": ...}; {"channel": n, "message": ...}; {"opened": "<url>"}.
// A line may carry control keys and a command together: the control keys act first, then the
// command, then an exit. `args` reaches the command reader as its exact text.
// End of input waits for the calls in flight, runs the close path and exits 0. An exit request
// that passes ends the process at once: calls in flight are cancelled and get no reply.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_shell.hpp"
#include "lib/app.hpp"
#include "lib/app_core.hpp"
#include "runtime/clock.hpp"
#include "sources/oracle/oracle_double.hpp"
#include "wire/json_scan.hpp"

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

// One member of the line's top-level object: its key (decoded) and the exact text of its value.
struct Member {
  std::string key;
  std::string_view value;
};

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// The end of the string that starts at s[i] (a quote), or npos.
size_t string_end(std::string_view s, size_t i) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  for (++i; i < s.size(); ++i) {
    i = static_cast<size_t>(tessary::wire::plain_json_run_end(begin + i, end) - begin);
    if (i >= s.size()) break;
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The end of the value that starts at s[i]. Nested values are skipped by counting brackets, never
// by recursion, so any depth costs nothing here; their form is the command reader's to judge.
size_t value_end(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' &&
         s[i] != '\n')
    ++i;
  return i > start ? i : std::string_view::npos;
}

// Splits one JSON object's text into its top-level members, keeping each value's exact text:
// `args` reaches the command reader as it was sent (repeated keys included), and no depth of
// nesting is decoded here. nullopt when the line is not one object or repeats a top-level key.
std::optional<std::vector<Member>> split_members(std::string_view s) {
  std::vector<Member> out;
  size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') return skip_space(s, i + 1) == s.size() ? std::optional(out) : std::nullopt;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    size_t key_end = string_end(s, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    Json key = Json::parse(s.substr(i, key_end - i), nullptr, false);
    if (!key.is_string()) return std::nullopt;
    i = skip_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_space(s, i + 1);
    size_t end = value_end(s, i);
    if (end == std::string_view::npos) return std::nullopt;
    for (const auto& m : out)
      if (m.key == key.get<std::string>()) return std::nullopt;
    out.push_back({key.get<std::string>(), s.substr(i, end - i)});
    i = skip_space(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skip_space(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}' && skip_space(s, i + 1) == s.size()) return out;
    return std::nullopt;
  }
}

const Member* find_member(const std::vector<Member>& members, std::string_view key) {
  for (const auto& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

// A small value (a control key's, the id, the command name) decoded; discarded when malformed.
Json small_value(const Member* m) {
  if (!m) return Json::value_t::discarded;
  return Json::parse(m->value, nullptr, false);
}

// Reads standard input one line at a time (the line without its end). A long line grows in its
// own large blocks: the process keeps freed blocks of up to 16 MiB in its heap for the reads'
// buffers (runtime::prepare_process_memory), so the usual doubling would leave every step below
// that behind, resident; past 1 MiB the line jumps to 32 MiB and doubles from there.
class LineReader {
 public:
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (at_ < size_) {
        const char* start = chunk_ + at_;
        const char* end = static_cast<const char*>(std::memchr(start, '\n', size_ - at_));
        const size_t n = end ? static_cast<size_t>(end - start) : size_ - at_;
        append(line, start, n);
        at_ += n + (end ? 1 : 0);
        if (end) return true;
      }
      ssize_t got = ::read(0, chunk_, sizeof chunk_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return !line.empty();
      at_ = 0;
      size_ = static_cast<size_t>(got);
    }
  }

 private:
  static void append(std::string& line, const char* data, size_t n) {
    constexpr size_t kSmall = 1 << 20;
    constexpr size_t kLarge = 32 << 20;
    const size_t need = line.size() + n;
    if (need > line.capacity()) {
      size_t grown = std::max(need, line.capacity() * 2);
      if (need > kSmall) grown = std::max(grown, kLarge);
      line.reserve(grown);
    }
    line.append(data, n);
  }

  char chunk_[1 << 16];
  size_t at_ = 0;
  size_t size_ = 0;
};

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
  // The desktop window hands a reply to the page in one piece; through a pipe of the default
  // 64 KiB a 2 MiB reply would wait on its reader some thirty times. A larger pipe, where the
  // system allows one, keeps this tool's timings close to the window's.
  struct stat out{};
  if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode)) (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  // Tests that put a large input through a time limit slow the clock rather than race the limit.
  if (const char* speed = std::getenv("TESSARY_TEST_CLOCK_SPEED"); speed && *speed)
    tessary::runtime::test_clock::set_speed(std::strtod(speed, nullptr));
  // Oracle connections answer from a scripted stand-in of the access layer (this tool only).
  if (const char* script = std::getenv("TESSARY_TEST_ORACLE_DOUBLE"); script && *script) {
    if (auto installed = tessary::engines::oracle::install_scripted_oracle_double(script); !installed) {
      std::fprintf(stderr, "tessary-bridge: %s\n", installed.error().c_str());
      return 1;
    }
  }
  HeadlessShell shell;
  auto core = tessary::lib::make_app_core();
  shell.set_events(core.get());
  if (auto err = core->on_ready(shell)) {
    std::fprintf(stderr, "tessary-bridge: setup failed: %s\n", err->c_str());
    return 1;
  }
  InFlight in_flight;
  std::string line;
  LineReader input;
  while (!shell.exit_requested() && input.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto members = split_members(line);
    if (!members) {
      // Only the kind and length: a line may carry a password.
      std::fprintf(stderr, "tessary-bridge: ignored a line that is not one JSON object (%zu bytes)\n",
                   line.size());
      continue;
    }
    // Control keys first, then the command that the same line may carry, then an exit.
    bool exit_after = false;
    if (auto a = small_value(find_member(*members, "dialogAnswer")); !a.is_discarded()) {
      shell.queue_dialog_answer(a.is_string() ? std::optional(a.get<std::string>()) : std::nullopt);
    }
    if (find_member(*members, "clipboard")) {
      shell.write_line(dump(Json{{"clipboard", shell.clipboard()}}));
    }
    if (auto w = small_value(find_member(*members, "closeWindow")); w.is_string()) {
      shell.close_window(w.get<std::string>());
    }
    if (const Member* w = find_member(*members, "wallClockMs")) {
      Json ms = small_value(w);
      tessary::runtime::test_clock::set_wall_ms(ms.is_number_integer() ? std::optional<int64_t>(ms.get<int64_t>())
                                                                       : std::nullopt);
    }
    if (auto m = small_value(find_member(*members, "menu")); m.is_string()) {
      core->on_menu_event(shell, m.get<std::string>());
    }
    const Member* cmd = find_member(*members, "cmd");
    const Member* id_member = find_member(*members, "id");
    bool control = false;
    for (const char* key : {"dialogAnswer", "clipboard", "closeWindow", "menu", "exit", "wallClockMs"})
      control = control || find_member(*members, key);
    if (cmd || id_member || !control) {
      // The id is echoed as it was written when it reads as a number or a string; the command's
      // own bytes (invalid UTF-8 included) go to the dispatcher, which answers for them.
      Json id = small_value(id_member);
      std::string id_text = id.is_number() || id.is_string() ? std::string(id_member->value)
                                                             : std::string("null");
      Json cmd_value = small_value(cmd);
      std::string name = cmd_value.is_string() ? cmd_value.get<std::string>()
                         : cmd && cmd->value.size() >= 2 && cmd->value.front() == '"'
                             ? std::string(cmd->value.substr(1, cmd->value.size() - 2))
                             : std::string();
      const Member* args_member = find_member(*members, "args");
      // The line is the one copy of the arguments: cut down to them in place, not copied.
      std::string args = "{}";
      if (args_member) {
        const size_t at = static_cast<size_t>(args_member->value.data() - line.data());
        const size_t size = args_member->value.size();
        exit_after = exit_after || find_member(*members, "exit");
        members.reset();
        line.resize(at + size);
        line.erase(0, at);
        args = std::move(line);
        line = std::string();
      }
      in_flight.add();
      tessary::lib::CommandCall call;
      call.name = name;
      call.args_json = std::move(args);
      call.reply = [&shell, &in_flight, id_text](bool ok, std::string json) {
        shell.write_reply(id_text, ok, json);
        in_flight.done();
      };
      auto reply = call.reply;
      if (!core->invoke(shell, std::move(call))) {
        reply(false, tessary::lib::command_not_found_error(name));
      }
    }
    if (exit_after || (members && find_member(*members, "exit"))) shell.request_exit(0);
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
