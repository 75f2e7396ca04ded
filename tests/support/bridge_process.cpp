/*
 * Runs the bridge as a child process with pipes on its three standard streams. Callers write
 * requests to its stdin, while one thread splits its stdout into JSON lines and another gathers
 * its stderr. The stdout thread files each line as a reply under its id or as another message,
 * then wakes the callers waiting on the shared condition variable. Closing stdin asks the bridge
 * to end; the destructor joins both threads before the state they use is freed.
 */
#include "support/bridge_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/source_paths.hpp"

extern char** environ;

namespace tessary::testing {

using Json = nlohmann::ordered_json;

std::string bridge_executable() { return tessary::testing::build_dir() + "/bin/tessary-bridge"; }

struct BridgeProcess::Impl {
  pid_t pid = -1;
  int in_fd = -1;
  std::thread out_reader, err_reader;
  std::mutex mu;
  std::condition_variable cv;
  // Each line is parsed once and shared: a reply of megabytes is not copied per list.
  std::vector<std::shared_ptr<const Json>> all;
  std::deque<Json> others;
  // Keyed by the id's JSON text: the number 7 gives "7", the same as `std::to_string(7)` in
  // `reply`, while a string id would keep its quotes and not match. Entries stay, so a reply can
  // be fetched again.
  std::map<std::string, std::shared_ptr<const Json>> replies;
  std::chrono::steady_clock::time_point last_reply_arrival{};
  std::string err_text;
  bool out_closed = false;
  bool err_closed = false;
  int next_id = 1;
  // Set once waitpid has collected the child. From then on the pid may belong to another process,
  // so it must not be signalled or waited for again.
  bool reaped = false;
};

BridgeProcess::BridgeProcess(Options o) : impl_(std::make_unique<Impl>()) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2. Otherwise it would inherit the
  // write end of its own stdin and never see it close.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Dropped before the caller's variables go in, so a vault setting of the test run's own
  // environment does not reach the bridge, yet a test can set one. The caller's entries come last
  // and also win over HOME.
  env.erase("TESSARY_VAULT");
  env["HOME"] = o.home.string();
  env["XDG_DATA_HOME"] = (o.xdg_data ? *o.xdg_data : o.home / ".local" / "share").string();
  for (auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only after `env_strings` is complete, since a growing vector moves its
  // strings and would leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  std::string exe = o.executable.empty() ? bridge_executable() : o.executable.string();
  char* argv[] = {exe.data(), nullptr};
  int rc = posix_spawn(&impl_->pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end of stdout or stderr, the
  // readers would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  impl_->in_fd = in_pipe[1];
  Impl* impl = impl_.get();
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  impl_->out_reader = std::thread([impl, out_fd] {
    std::string buf;
    size_t scanned = 0;  // bytes of buf known to hold no line end
    char chunk[65536];
    ssize_t n;
    while ((n = read(out_fd, chunk, sizeof chunk)) > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several lines or part of one. After "abc" `scanned` is 3, so when "d\n"
      // arrives the search starts at 3 and finds the line end at 4 without rereading the start.
      while ((nl = buf.find('\n', scanned)) != std::string::npos) {
        const auto arrived = std::chrono::steady_clock::now();
        auto j = std::make_shared<Json>(Json::parse(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(nl),
                                                    nullptr, false));
        // Parsing runs without exceptions, so a line that is not JSON is wrapped with its raw text
        // and ends up among the other messages.
        if (j->is_discarded()) *j = Json{{"unparsed", buf.substr(0, nl)}};
        buf.erase(0, nl + 1);
        scanned = 0;
        std::lock_guard l(impl->mu);
        impl->all.push_back(j);
        if (j->is_object() && j->contains("id") && (j->contains("ok") || j->contains("err"))) {
          impl->replies[(*j)["id"].dump()] = j;
          impl->last_reply_arrival = arrived;
        } else {
          impl->others.push_back(*j);
        }
        impl->cv.notify_all();
      }
      scanned = buf.size();
    }
    close(out_fd);
    std::lock_guard l(impl->mu);
    impl->out_closed = true;
    impl->cv.notify_all();
  });
  impl_->err_reader = std::thread([impl, err_fd] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(err_fd, chunk, sizeof chunk)) > 0) {
      std::lock_guard l(impl->mu);
      impl->err_text.append(chunk, static_cast<size_t>(n));
    }
    close(err_fd);
    std::lock_guard l(impl->mu);
    impl->err_closed = true;
    impl->cv.notify_all();
  });
}

// Closing stdin comes first, to let the bridge end by itself. It gets about 10 seconds (1000 polls
// of 10 ms) before SIGKILL. The readers are joined last because they run until their pipes close.
BridgeProcess::~BridgeProcess() {
  if (impl_->in_fd >= 0) {
    close(impl_->in_fd);
    impl_->in_fd = -1;
  }
  if (!impl_->reaped && impl_->pid > 0) {
    for (int i = 0; i < 1000 && !impl_->reaped; ++i) {
      int st;
      if (waitpid(impl_->pid, &st, WNOHANG) == impl_->pid) impl_->reaped = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!impl_->reaped) {
      kill(impl_->pid, SIGKILL);
      waitpid(impl_->pid, nullptr, 0);
    }
  }
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
}

void BridgeProcess::send_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A pipe may take only part of the data, so the rest is written in further rounds.
    ssize_t n = write(impl_->in_fd, p, left);
    if (n <= 0) throw std::runtime_error("tessary-bridge stdin closed");
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int BridgeProcess::send(const std::string& cmd, const Json& args) {
  int id;
  {
    // The lock covers the id only. Held during the write, it could block for good: the bridge
    // stops reading when its stdout is full, and the reader needs this lock to drain it.
    std::lock_guard l(impl_->mu);
    id = impl_->next_id++;
  }
  send_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  return id;
}

Json BridgeProcess::reply(int id, std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  std::string key = std::to_string(id);
  // Closed output ends the wait early, since no reply can come any more. A reply that arrived
  // before the close is still found and returned; only a missing one throws, with the bridge's
  // stderr.
  bool got = impl_->cv.wait_for(
      l, timeout, [&] { return impl_->replies.count(key) > 0 || impl_->out_closed; });
  if (!got) throw std::runtime_error("no reply from tessary-bridge for id " + key);
  auto it = impl_->replies.find(key);
  if (it == impl_->replies.end()) {
    throw std::runtime_error("tessary-bridge ended without replying to id " + key +
                             "; stderr: " + impl_->err_text);
  }
  return *it->second;
}

Json BridgeProcess::call(const std::string& cmd, const Json& args,
                         std::chrono::milliseconds timeout) {
  return reply(send(cmd, args), timeout);
}

std::optional<Json> BridgeProcess::next_other(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait_for(l, timeout, [&] { return !impl_->others.empty() || impl_->out_closed; });
  // A timeout and closed output both give nullopt. Messages queued before the close are still
  // handed out first.
  if (impl_->others.empty()) return std::nullopt;
  Json j = impl_->others.front();
  impl_->others.pop_front();
  return j;
}

std::chrono::steady_clock::time_point BridgeProcess::last_reply_arrival() {
  std::lock_guard l(impl_->mu);
  return impl_->last_reply_arrival;
}

std::vector<Json> BridgeProcess::lines() {
  std::lock_guard l(impl_->mu);
  std::vector<Json> out;
  out.reserve(impl_->all.size());
  for (const auto& j : impl_->all) out.push_back(*j);
  return out;
}

int BridgeProcess::finish(std::chrono::milliseconds timeout) {
  if (impl_->in_fd >= 0) {
    close(impl_->in_fd);
    impl_->in_fd = -1;
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st;
    if (waitpid(impl_->pid, &st, WNOHANG) == impl_->pid) {
      impl_->reaped = true;
      // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
      const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      {
        // Everything the bridge wrote on its way out (a sanitizer report, say) is read before
        // the caller looks at it. A child process that inherited the pipe may keep it open: the
        // wait has a bound.
        std::unique_lock l(impl_->mu);
        impl_->cv.wait_for(l, std::chrono::seconds(10), [&] { return impl_->err_closed; });
      }
      if (status != 0) {
        std::fprintf(stderr, "tessary-bridge exited with %d; its standard error:\n%s\n", status,
                     stderr_text().c_str());
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Out of time: the child is killed and collected here, so the destructor does not wait for it
  // again.
  kill(impl_->pid, SIGKILL);
  waitpid(impl_->pid, nullptr, 0);
  impl_->reaped = true;
  return -1;
}

std::string BridgeProcess::stderr_text() {
  std::lock_guard l(impl_->mu);
  return impl_->err_text;
}

int BridgeProcess::pid() const { return impl_->pid; }

}  // namespace tessary::testing
