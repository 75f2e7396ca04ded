// One OpenSSH client process per transport connection: argument vector, start, standard-error
// collection, failure sentences, the process registry and stopping.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include "connection_transport/connection_transport.hpp"
#include "connection_transport/text_rules.hpp"
#include "platform/process.hpp"

namespace tessary::connection_transport {

using platform::ChildProcess;
using platform::UniqueFd;

namespace {
// Cap on the error text kept per process. Once it is reached, collect_ssh_stderr goes on reading
// but discards what it reads.
constexpr size_t kStderrKeepBytes = 16384;
constexpr size_t kStderrReadBytes = 4096;
// How long ssh_tunnel_failure_message waits for the standard-error collector to finish before it
// works with whatever has been published.
constexpr int kFailureWaitMs = 250;
constexpr auto kExitPoll = std::chrono::milliseconds(10);
}  // namespace

// ---- Diagnostics ----------------------------------------------------------------------------

struct SshDiagnostics::State {
  // Guards text. Waiters on cv also hold it while they test finished.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Filled in one step when the collector ends, so it stays empty while ssh is still running.
  std::string text;
  std::atomic<bool> finished{false};
};

SshDiagnostics::SshDiagnostics() : state_(std::make_shared<State>()) {}

// The acquire load pairs with the collector's release store: a caller that sees true also sees the
// complete text.
bool SshDiagnostics::finished() const { return state_->finished.load(std::memory_order_acquire); }

// Returns at once when collection is already over; otherwise sleeps until the collector signals or
// ms runs out. The predicate is tested again under the lock, so spurious wake-ups are harmless,
// and false means the time ran out.
bool SshDiagnostics::wait_finished(int ms) const {
  if (finished()) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return finished(); });
}

std::string SshDiagnostics::text() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

// Builds diagnostics that are complete from the start, so wait_finished returns immediately. No
// lock is needed because no other thread can hold this new state yet.
SshDiagnostics SshDiagnostics::finished_with(std::string text) {
  SshDiagnostics d;
  d.state_->text = std::move(text);
  d.state_->finished.store(true);
  return d;
}

namespace {

// Drains the process's standard error so it never blocks on a full pipe; keeps the first 16 KiB.
void collect_ssh_stderr(UniqueFd fd, std::shared_ptr<SshDiagnostics::State> state) {
  std::string kept;
  kept.reserve(kStderrKeepBytes);
  char buffer[kStderrReadBytes];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data came; leaving the loop here would lose the
    // rest of the output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Never underflows, because the append below stops at the cap. With 16000 bytes kept and 4096
    // just read, room is 384 and only those 384 are added; at 16384 room is 0 and the loop merely
    // drains.
    size_t room = kStderrKeepBytes - kept.size();
    kept.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
  fd.reset();
  {
    std::lock_guard lock(state->mu);
    state->text = std::move(kept);
    // Published under the lock so a waiter that tested the flag cannot miss the wake-up.
    state->finished.store(true, std::memory_order_release);
  }
  // The lock is already released, so a woken waiter can take it without blocking on this thread.
  state->cv.notify_all();
}

}  // namespace

// Turns ssh's output into one fixed sentence, so the raw text never reaches the caller. Empty or
// blank output gives nullopt, meaning nothing to report. The tests run in order and the first
// match wins: output with both a host key failure and "Permission denied (publickey)" is reported
// as the host key failure.
std::optional<std::string> ssh_failure_message(const SshDiagnostics& diagnostics) {
  std::string raw = diagnostics.text();
  if (raw.empty()) return std::nullopt;
  std::string lower(trim_white_space(raw));
  if (lower.empty()) return std::nullopt;
  // Lowers ASCII letters only, independent of the locale; the needles below must therefore be
  // written in lower case.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  if (has("host key verification failed") || has("no matching host key") || has("offending") ||
      has("known_hosts")) {
    return "SSH host key verification failed. Check the existing known_hosts entry.";
  }
  if (has("could not resolve hostname") || has("name or service not known") ||
      has("temporary failure in name resolution")) {
    return "SSH could not resolve the host name.";
  }
  // Both words are required: a "permission denied" without "publickey" falls through to the later
  // tests.
  if (has("permission denied") && has("publickey")) {
    return "SSH public-key authentication failed. Use an SSH agent or a usable private key.";
  }
  if (has("identity file") && (has("not accessible") || has("no such file"))) {
    return "SSH private key file could not be read.";
  }
  if (has("channel open failed") || has("port forwarding failed") || has("connect failed")) {
    return "SSH port forwarding failed.";
  }
  return "OpenSSH transport failed.";
}

std::optional<std::string> ssh_tunnel_failure_message(const SshDiagnostics& diagnostics) {
  // The result is ignored on purpose of the flow: if ssh is still running after the wait, the text
  // is still empty and the answer is nullopt.
  diagnostics.wait_finished(kFailureWaitMs);
  return ssh_failure_message(diagnostics);
}

// ---- Process holders and the registry -------------------------------------------------------

struct ProcessHolder {
  std::mutex mu;
  // Empty once stop_ssh_tunnel has taken the process out; forward_cancel_over_ssh reads that as
  // "stopped".
  std::optional<ChildProcess> child;
};

namespace {

struct Registry {
  std::mutex mu;
  // Weak references, so the registry never keeps a holder alive; entries whose owners are gone are
  // swept by prune_locked.
  std::vector<std::weak_ptr<ProcessHolder>> holders;

  // The caller must hold mu.
  void prune_locked() {
    std::erase_if(holders, [](const auto& w) { return w.expired(); });
  }
};

// Never destroyed: background threads may still stop processes while the program exits.
Registry& ssh_process_registry() {
  static auto* registry = new Registry;
  return *registry;
}

void register_ssh_tunnel(const ProcessHolderPtr& holder) {
  auto& r = ssh_process_registry();
  std::lock_guard lock(r.mu);
  r.prune_locked();
  r.holders.push_back(holder);
}

void prune_registry() {
  auto& r = ssh_process_registry();
  std::lock_guard lock(r.mu);
  r.prune_locked();
}

}  // namespace

// Stops the process at most once, however many threads call this: the first caller takes the child
// out under the lock, and later ones find the holder empty.
void stop_ssh_tunnel(const ProcessHolderPtr& holder) {
  if (!holder) return;
  std::lock_guard lock(holder->mu);
  if (!holder->child) return;
  ChildProcess child = std::move(*holder->child);
  // A moved-from optional still counts as engaged, so without this reset a second call would act
  // on an empty process object.
  holder->child.reset();
  child.kill();
  platform::reap_in_background(std::move(child), 0);
}

// Gathers strong references under the registry lock, then stops the processes after releasing it,
// so a holder lock is never taken while the registry lock is held.
void stop_all_ssh_tunnels() {
  std::vector<ProcessHolderPtr> live;
  {
    auto& r = ssh_process_registry();
    std::lock_guard lock(r.mu);
    for (const auto& w : r.holders) {
      if (auto h = w.lock()) live.push_back(std::move(h));
    }
    r.prune_locked();
  }
  for (auto& h : live) {
    stop_ssh_tunnel(h);
    // Gives up this reference before the final prune; otherwise the entry could not have expired
    // yet.
    h.reset();
  }
  prune_registry();
}

// Counts holders that still have an owner, including one whose process was already stopped.
size_t live_ssh_process_count() {
  auto& r = ssh_process_registry();
  std::lock_guard lock(r.mu);
  r.prune_locked();
  size_t n = 0;
  for (const auto& w : r.holders) {
    if (auto h = w.lock()) {
      // Never take a holder lock under the registry lock: count what exists.
      ++n;
    }
  }
  return n;
}

// Polls until the process has exited. The holder lock is dropped during each 10 ms sleep, which
// lets stop_ssh_tunnel take the child meanwhile; the next pass then sees an empty holder and
// fails. The holder must not be null.
Result<void> forward_cancel_over_ssh(const ProcessHolderPtr& holder) {
  while (true) {
    {
      std::lock_guard lock(holder->mu);
      if (!holder->child) return fail("SSH cancellation forwarding was stopped.");
      auto exited = holder->child->try_wait();
      // No value from try_wait means the check itself failed; a value that tests false means the
      // process is still running, so the loop sleeps and tries again.
      if (!exited) return fail("SSH cancellation forwarding failed.");
      if (*exited) return {};
    }
    std::this_thread::sleep_for(kExitPoll);
  }
}

// ---- The command ----------------------------------------------------------------------------

std::string quote_ssh_option_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Brackets a bare IPv6 address so its colons are not confused with the port separator: ::1 and
// 5432 give [::1]:5432, while db and 5432 give db:5432. A host that already starts with a bracket
// is left as it is.
std::string ssh_forward_target(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::vector<std::string> ssh_command_arguments(const SshConfig& config,
                                               std::string_view target_host,
                                               uint16_t target_port) {
  // "-W" ties ssh's standard input and output to the target, which makes the pipes the data
  // stream. "-F none" ignores configuration files, and BatchMode forbids prompts that nobody could
  // answer.
  std::vector<std::string> args = {
      "-F", "none",
      "-T",
      "-W", ssh_forward_target(target_host, target_port),
      "-o", "BatchMode=yes",
      "-o", "StrictHostKeyChecking=yes",
      "-o", "ExitOnForwardFailure=yes",
      "-o", "PasswordAuthentication=no",
      "-o", "KbdInteractiveAuthentication=no",
      "-o", "GSSAPIAuthentication=no",
      "-o", "PreferredAuthentications=publickey",
      "-o", "ForwardAgent=no",
      "-o", "UpdateHostKeys=no",
      "-o", "ControlMaster=no",
      "-o", "ControlPath=none",
      "-o", "IdentityFile=none",
      "-p", std::to_string(config.port),
      "-l", config.user,
  };
  // With a key path, ssh offers only that key; without one, IdentitiesOnly=no lets it offer the
  // agent's keys.
  if (config.private_key_path) {
    args.insert(args.end(), {"-o", "IdentityFile=" + quote_ssh_option_value(*config.private_key_path),
                             "-o", "IdentitiesOnly=yes"});
  } else {
    args.insert(args.end(), {"-o", "IdentitiesOnly=no"});
  }
  // The given file replaces both the user's and the system-wide list; when it is absent, ssh uses
  // its default files.
  if (config.known_hosts_path) {
    args.insert(args.end(),
                {"-o", "GlobalKnownHostsFile=none", "-o",
                 "UserKnownHostsFile=" + quote_ssh_option_value(*config.known_hosts_path)});
  }
  // Everything after "--" is a destination, so a host such as "-oProxyCommand=..." stays a host.
  args.insert(args.end(), {"--", config.host});
  return args;
}

struct SshForward::Pipes {
  UniqueFd input;   // the process's standard input
  UniqueFd output;  // the process's standard output
};

// Success means only that ssh was started, not that it connected or logged in. Such failures show
// up later as an ended stream and in the diagnostics.
Result<SshForward> build_ssh_command(const SshConfig& config, const std::string& target_host,
                                     uint16_t target_port) {
  if (auto r = validate_ssh_config(config); !r) return fail(r.error());
  if (auto r = validate_ssh_host(target_host); !r) return fail(r.error());
  if (target_port == 0) return fail("Database port must be between 1 and 65535.");

  auto spawned = ChildProcess::spawn("ssh", ssh_command_arguments(config, target_host, target_port),
                                     {.pipe_stdin = true, .pipe_stdout = true, .pipe_stderr = true});
  if (!spawned) {
    return fail(spawned.error() == platform::SpawnError::kNotFound
                    ? "OpenSSH is unavailable. Install the ssh client to use SSH connections."
                    : "OpenSSH could not be started.");
  }
  ChildProcess child = std::move(*spawned);
  auto pipes = std::make_unique<SshForward::Pipes>();
  pipes->input = child.take_stdin();
  pipes->output = child.take_stdout();
  if (!pipes->input || !pipes->output) return fail("OpenSSH did not provide a forwarding stream.");
  UniqueFd err = child.take_stderr();
  if (!err) return fail("OpenSSH did not provide diagnostics.");

  SshForward forward;
  try {
    // The detached thread owns the descriptor and shares the state, so it can finish collecting
    // after the forward is gone.
    std::thread(collect_ssh_stderr, std::move(err), forward.diagnostics_.state()).detach();
  } catch (...) {
    return fail("OpenSSH could not be started.");  // the child is killed as it goes out of scope
  }
  forward.pipes_ = std::move(pipes);
  forward.holder_ = std::make_shared<ProcessHolder>();
  forward.holder_->child.emplace(std::move(child));
  // From here stop_all_ssh_tunnels can reach the process.
  register_ssh_tunnel(forward.holder_);
  forward.stop_on_drop_ = true;
  return forward;
}

// ---- The forward as a stream ----------------------------------------------------------------

SshForward::SshForward(SshForward&& o) noexcept
    : pipes_(std::move(o.pipes_)),
      holder_(std::move(o.holder_)),
      diagnostics_(o.diagnostics_),
      stop_on_drop_(std::exchange(o.stop_on_drop_, false)) {}

// The current resources move into old, whose destructor stops the previous process at the end of
// the block. Clearing the source's flag leaves exactly one object responsible for the new process.
SshForward& SshForward::operator=(SshForward&& o) noexcept {
  if (this != &o) {
    SshForward old(std::move(*this));
    pipes_ = std::move(o.pipes_);
    holder_ = std::move(o.holder_);
    diagnostics_ = o.diagnostics_;
    stop_on_drop_ = std::exchange(o.stop_on_drop_, false);
  }
  return *this;
}

SshForward::~SshForward() {
  if (stop_on_drop_ && holder_) {
    stop_ssh_tunnel(holder_);
    // Must come before the prune: the registry entry expires only when the last owner lets go.
    holder_.reset();
    prune_registry();
  }
}

// Gives -1 when there are no pipes, as after a move.
int SshForward::input_fd() const { return pipes_ ? pipes_->input.get() : -1; }
int SshForward::output_fd() const { return pipes_ ? pipes_->output.get() : -1; }

// Returns the bytes read, 0 at end of input or -1 on failure. It also blocks on a non-blocking
// descriptor, since EAGAIN leads to a poll without a time limit.
ssize_t SshForward::read(void* buffer, size_t size) {
  if (!pipes_) return -1;
  while (true) {
    ssize_t n = ::read(pipes_->output.get(), buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    pollfd p{pipes_->output.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

// Loops because a pipe may accept only part of the data: if 4096 of 10000 bytes are taken, p
// advances by 4096 and 5904 remain. After false, some bytes may already have been sent.
bool SshForward::write_all(const void* data, size_t size) {
  if (!pipes_) return false;
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(pipes_->input.get(), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      pollfd pf{pipes_->input.get(), POLLOUT, 0};
      ::poll(&pf, 1, -1);
      continue;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tessary::connection_transport
