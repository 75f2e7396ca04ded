// The body of one full export job: the temporary file, the engine step with its races, the last
// checks and the move over the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_pool.hpp"
#include "sources/connector.hpp"
#include "transfer_export/transfer_export.hpp"

namespace tessary::transfer_export {

namespace {

namespace fs = std::filesystem;
using sources::ExportEnd;
using sources::ExportOutcome;
using sources::ExportResult;

constexpr std::string_view kSelectLocal = "Select a local file destination.";
constexpr std::string_view kCannotOpen = "The destination could not be opened. Nothing was saved.";
constexpr std::string_view kCannotReplace =
    "Export could not replace the destination. The previous file was preserved.";
constexpr std::string_view kInterrupted = "Export task was interrupted.";

constexpr std::size_t kRandomLength = 6;

std::string random_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s = ".tmp";
  for (std::size_t i = 0; i < kRandomLength; ++i) s.push_back(kChars[pick(rng)]);
  return s;
}

bool is_temporary_name(const std::string& name) {
  if (name.size() != 4 + kRandomLength || !name.starts_with(".tmp")) return false;
  for (std::size_t i = 4; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Writes `text` as the whole of `record` (a file of the private records folder).
bool write_record(const fs::path& record, const std::string& text) {
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// The temporary export file: created exclusively beside the destination (a name already taken
// draws another), removed when the job ends unless it was moved over the destination. With a
// record (a file of the records folder), the path is written there before the file is created
// and the record goes once the file has gone or become the destination, so that a start after a
// kill finds what is left.
class TemporaryFile {
 public:
  static std::optional<TemporaryFile> create_in(const fs::path& folder, fs::path record) {
    for (int attempt = 0; attempt < 65536; ++attempt) {
      fs::path path = folder / random_name();
      if (!record.empty() && !write_record(record, path.string())) {
        ::unlink(record.c_str());
        return std::nullopt;
      }
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return TemporaryFile(std::move(path), fd, std::move(record));
      if (errno != EEXIST) break;
    }
    if (!record.empty()) ::unlink(record.c_str());
    return std::nullopt;
  }
  TemporaryFile(TemporaryFile&& o) noexcept
      : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), record_(std::move(o.record_)) {
    o.record_.clear();
  }
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() { remove(); }

  int fd() const { return fd_; }
  void remove() {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
    drop_record();
  }
  // Closes the file and moves it over `destination` in one rename; on failure it is removed.
  bool persist(const fs::path& destination) {
    // The export gets the mode of the file it replaces, else the usual one under the umask.
    struct stat existing {};
    mode_t mode;
    if (::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
      mode = existing.st_mode & 07777;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::fchmod(fd_, mode) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      ::unlink(path_.c_str());
      drop_record();
      return false;
    }
    fd_ = -1;
    const bool moved = ::rename(path_.c_str(), destination.c_str()) == 0;
    if (!moved) ::unlink(path_.c_str());
    drop_record();
    return moved;
  }

 private:
  TemporaryFile(fs::path path, int fd, fs::path record)
      : path_(std::move(path)), fd_(fd), record_(std::move(record)) {}
  void drop_record() {
    if (!record_.empty()) ::unlink(record_.c_str());
    record_.clear();
  }
  fs::path path_;
  int fd_ = -1;
  fs::path record_;
};

ExportJobStatus failed(std::string message) {
  return ExportJobStatus{std::move(message), 0, 0, JobState::kFailed};
}

ExportJobStatus status_of(ExportEnd end, std::optional<std::string> message, uint64_t rows,
                          uint64_t bytes) {
  JobState state = JobState::kCompleted;
  switch (end) {
    case ExportEnd::kCompleted:
      state = JobState::kCompleted;
      break;
    case ExportEnd::kCancelled:
      state = JobState::kCancelled;
      break;
    case ExportEnd::kLimited:
      state = JobState::kLimited;
      break;
    case ExportEnd::kFailed:
      state = JobState::kFailed;
      break;
  }
  return ExportJobStatus{std::move(message), rows, bytes, state};
}

ExportOutcome outcome(ExportEnd end, std::string_view message, uint64_t rows = 0,
                      uint64_t bytes = 0) {
  return ExportOutcome{end, std::string(message), rows, bytes};
}

// The exporter's thread and what it hands back.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool threw = false;
  std::optional<ExportResult> result;
  void finish(std::optional<ExportResult> r, bool by_exception) {
    std::lock_guard lock(mu);
    result = std::move(r);
    threw = by_exception;
    done = true;
    cv.notify_all();
  }
};

// The engine step: the tracked read registered under the job id, the exporter on the blocking
// pool, and the race of the job's cancellation, the read's cancellation, the runner's timer (for
// kinds that leave the time limit to the runner) and the exporter's end. A stopped exporter is
// waited for; it never outlives the step.
ExportResult engine_step(const ExportJobInputs& in,
                         std::shared_ptr<const sources::Exporter> exporter, int file) {
  auto tracked = in.registry->begin_tracked_query(in.request.connection_id, in.job_id);
  if (!tracked) return std::unexpected(std::move(tracked.error()));
  const sources::ExportRules rules = exporter->rules();
  if (tracked->connection != in.connection)
    return std::unexpected(std::string(rules.changed_at_start));
  ExportJob& job = *in.job;
  const runtime::CancelWatcher& read_cancel = tracked->watcher;
  if (job.cancelled.load() || read_cancel.is_cancelled())
    return outcome(ExportEnd::kCancelled, sources::kExportCancelled);

  sources::ExportStop stop;
  auto job_handle = in.job;
  auto registry = in.registry;
  sources::ExportRequest request{
      .connection = in.connection->input,
      .sql = in.request.sql,
      .format = in.request.format,
      .limits = in.limits,
      .file = file,
      .cancelled = job.cancelled,
      .publish = [job_handle](
                     uint64_t rows,
                     uint64_t bytes) { publish_export_progress(*job_handle, rows, bytes); },
      .check_connection =
          [registry, id = in.request.connection_id, captured = in.connection] {
            return check_export_connection(*registry, id, captured);
          },
      .stop = stop,
  };
  auto worker = std::make_shared<Worker>();
  const runtime::SteadyTime deadline =
      rules.runner_time_out ? runtime::steady_now() + in.limits.time : runtime::SteadyTime::max();
  // The exporter borrows the request, which lives on this frame: the step waits for the worker
  // on every path below before it returns.
  const bool spawned = runtime::blocking_pool().spawn(
      [worker, exporter, &request] {
        std::optional<ExportResult> r;
        bool threw = false;
        try {
          r.emplace(exporter->run(request));
        } catch (...) {
          threw = true;
        }
        worker->finish(std::move(r), threw);
      },
      [worker] { worker->finish(std::nullopt, true); });
  if (!spawned) return std::unexpected(std::string(rules.interrupted));

  auto wake = [worker] {
    std::lock_guard lock(worker->mu);
    worker->cv.notify_all();
  };
  runtime::CancelSubscription on_job = job.wake_watcher().on_change(wake);
  runtime::CancelSubscription on_read = read_cancel.on_change(wake);
  bool cancelled = false;
  bool timed_out = false;
  {
    std::unique_lock lock(worker->mu);
    while (!worker->done) {
      if (job.cancelled.load() || job.wake_watcher().is_cancelled() || read_cancel.is_cancelled()) {
        cancelled = true;
        break;
      }
      if (runtime::steady_now() >= deadline) {
        timed_out = true;
        break;
      }
      if (deadline == runtime::SteadyTime::max())
        worker->cv.wait(lock);
      else
        worker->cv.wait_until(lock, runtime::real_instant(deadline));
    }
  }
  if (cancelled) {
    job.cancelled.store(true);
    job.wake();
  }
  if (cancelled || timed_out) {
    stop.fire();
    std::unique_lock lock(worker->mu);
    worker->cv.wait(lock, [&] { return worker->done; });
  }
  on_job.reset();
  on_read.reset();

  if (worker->threw || !worker->result) return std::unexpected(std::string(rules.interrupted));
  auto status = read_export_job_status(job);
  if (!status) return std::unexpected(std::move(status.error()));
  if (job.cancelled.load())
    return outcome(ExportEnd::kCancelled, sources::kExportCancelled, status->rows, status->bytes);
  if (timed_out)
    return outcome(ExportEnd::kLimited, *rules.runner_time_out, status->rows, status->bytes);
  if (rules.check_connection_after_run) {
    if (auto changed =
            check_export_connection(*in.registry, in.request.connection_id, in.connection)) {
      return std::unexpected(std::move(*changed));
    }
  }
  return std::move(*worker->result);
}

ExportJobStatus run_job(const ExportJobInputs& in, std::optional<TemporaryFile>& temp) {
  const fs::path folder = in.destination.parent_path();
  if (folder.empty()) return failed(std::string(kSelectLocal));
  auto created =
      TemporaryFile::create_in(folder, in.records.empty() ? fs::path() : in.records / in.job_id);
  if (!created) return failed(std::string(kCannotOpen));
  temp.emplace(std::move(*created));
  const runtime::SteadyTime start = runtime::steady_now();
  const auto exporter = sources::connector_for(in.connection->input.source)->exporter;
  if (!exporter || !exporter->native()) return failed(std::string(sources::kExportsNotAvailable));

  auto step = engine_step(in, exporter, temp->fd());
  if (!step) return failed(std::move(step.error()));
  ExportOutcome& o = *step;
  if (o.end != ExportEnd::kCompleted)
    return status_of(o.end, std::move(o.message), o.rows, o.bytes);

  // The last checks of a completed export; each ending carries the export's counts.
  const ExportJob& job = *in.job;
  auto ended = [&](JobState state, std::optional<std::string> message) {
    return ExportJobStatus{std::move(message), o.rows, o.bytes, state};
  };
  auto out_of_time = [&] { return runtime::steady_now() - start >= in.limits.time; };
  auto cancelled = [&] {
    return ended(JobState::kCancelled, std::string(sources::kExportCancelled));
  };
  if (job.cancelled.load()) return cancelled();
  if (out_of_time()) return ended(JobState::kLimited, std::string(sources::kExportTimeLimit));
  if (auto changed =
          check_export_connection(*in.registry, in.request.connection_id, in.connection)) {
    return ended(JobState::kFailed, std::move(*changed));
  }
  if (job.cancelled.load()) return cancelled();
  if (::fsync(temp->fd()) != 0) {
    return ended(JobState::kFailed,
                 std::string("Export output could not be synchronized: ") + std::strerror(errno));
  }
  if (!job.cancelled.load() && !out_of_time()) {
    if (auto changed =
            check_export_connection(*in.registry, in.request.connection_id, in.connection)) {
      return ended(JobState::kFailed, std::move(*changed));
    }
    if (!temp->persist(in.destination))
      return ended(JobState::kFailed, std::string(kCannotReplace));
    return ended(JobState::kCompleted, std::nullopt);
  }
  if (job.cancelled.load()) return cancelled();
  return ended(JobState::kLimited, std::string(sources::kExportTimeLimit));
}

}  // namespace

void recover_export_temporaries(TransferExportState& state, const fs::path& records) {
  std::error_code ec;
  fs::create_directories(records, ec);
  ::chmod(records.c_str(), 0700);
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path record = it->path();
    struct stat rs {};
    if (::lstat(record.c_str(), &rs) != 0 || !S_ISREG(rs.st_mode)) continue;
    std::string text;
    {
      const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      char buf[4097];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) text.assign(buf, static_cast<std::size_t>(n));
    }
    // Only what a job of ours made: an absolute path of a temporary name, a regular file (not a
    // link) of this user.
    const fs::path left(text);
    struct stat ls {};
    if (left.is_absolute() && is_temporary_name(left.filename().string()) && ::lstat(left.c_str(), &ls) == 0 &&
        S_ISREG(ls.st_mode) && ls.st_uid == ::geteuid()) {
      ::unlink(left.c_str());
    }
    ::unlink(record.c_str());
  }
  if (auto r = state.records.lock()) **r = records;
}

void run_transfer_export(ExportJobInputs inputs) {
  std::optional<TemporaryFile> temp;
  ExportJobStatus final_status;
  try {
    final_status = run_job(inputs, temp);
  } catch (...) {
    final_status = failed(std::string(kInterrupted));
  }
  set_export_job_status(*inputs.job, std::move(final_status));
  temp.reset();  // removed unless it was moved over the destination
  release_export_permit(*inputs.job);
}

}  // namespace tessary::transfer_export
