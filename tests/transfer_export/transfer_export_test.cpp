// Full export jobs in process: the job table, the runner's endings around an exporter registered
// from the test (a scripted one, and the memory test engine), and the checks that choose a
// kind's sentence from its descriptor.
#include "transfer_export/transfer_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "memory_connector/memory_connector.hpp"
#include "platform/shell.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "sources/connector.hpp"
#include "sources/export_support.hpp"
#include "support/registrar_test_access.hpp"
#include "support/temp_dir.hpp"
#include "transfer_export/export_fixture.hpp"

using namespace tessary;
using namespace std::chrono_literals;
namespace te = tessary::transfer_export;
namespace fs = std::filesystem;
using sources::ExportEnd;
using tessary::testing::files_in;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

namespace {

// The scripted exporter is registered under this kind and the fixture's connections carry it. Both
// must use the same constant, since a job whose connection has another kind would not reach the
// test's body.
constexpr wire::Source kScripted = wire::Source::kClickhouse;

// An exporter whose body and rules a test chooses.
class ScriptedExporter final : public sources::Exporter {
 public:
  using Body = std::function<sources::ExportResult(const sources::ExportRequest&)>;
  // Takes both parts by value and moves them in, so the exporter owns its body and rules. What a
  // body captures by reference stays the test's and must live until the run has returned.
  ScriptedExporter(Body body, sources::ExportRules rules)
      : body_(std::move(body)), rules_(std::move(rules)) {}
  sources::ExportRules rules() const override { return rules_; }
  // The body may be called off the test's own thread, as in the cancel test, so counters and flags
  // shared with it are atomics or promises.
  sources::ExportResult run(const sources::ExportRequest& r) const override { return body_(r); }

 private:
  Body body_;
  sources::ExportRules rules_;
};

// Starts from the memory engine's connector and swaps in just the exporter, so the other slots
// stay filled. Registering again under the same kind puts the new body in place of the last one,
// which lets one test go through several endings.
void register_scripted(ScriptedExporter::Body body, sources::ExportRules rules = {}) {
  sources::Connector c = tessary::testing::memory_connector();
  c.exporter = std::make_shared<const ScriptedExporter>(std::move(body), std::move(rules));
  sources::RegistrarTestAccess::register_connector(kScripted, std::move(c));
}

// Writes one row of `text` and answers completed.
sources::ExportResult write_one(const sources::ExportRequest& r, const std::string& text = "v") {
  // The writer gets the request's byte limit. A failure in the head, row or tail goes through
  // outcome_of, which turns the writer's error into the result the runner expects.
  sources::ExportWriter w(r.format, r.file, r.limits.bytes);
  if (auto h = w.write_head({wire::make_column("c", 0, "text")}); !h)
    return w.outcome_of(h.error());
  if (auto row = w.write_row(std::vector<std::optional<std::string>>{text}); !row)
    return w.outcome_of(row.error());
  // Publishes after the row and before the tail, so a job that is stopped or limited still has a
  // count of 1 row to report.
  r.publish(w.rows_written(), w.bytes_written());
  if (auto t = w.write_tail({}); !t) return w.outcome_of(t.error());
  return w.completed();
}

// A dialog that answers from a queue (nothing queued: closed).
struct FakeShell : platform::Shell {
  std::mutex mu;
  std::deque<std::optional<fs::path>> answers;
  // Counts the dialogs opened, so a test can prove that a step answered without asking the user.
  int shown = 0;
  std::optional<fs::path> file_dialog(const platform::FileDialog& d) override {
    std::lock_guard l(mu);
    ++shown;
    last = d;
    // An empty queue and a queued nullopt both read as a dialog the user closed. An answer is
    // popped when used, so one queued path serves one start and the next start finds the dialog
    // closed.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  // A copy of the latest dialog request, kept so that title, suggested name and filters can be
  // checked after the start has returned.
  platform::FileDialog last;
  bool emit(std::string_view, std::string, std::optional<std::string>) override { return true; }
  bool send_channel(uint64_t, std::string) override { return true; }
  bool write_clipboard(const std::string&) override { return true; }
  bool open_url(const std::string&) override { return true; }
  void close_window(std::string_view) override {}
  void request_exit(int) override {}
  void request_restart() override {}
};

// Gives a test a registry with one live connection, a folder holding an earlier export, and run()
// to take one job to its end. The earlier file is what shows whether an ending preserved the
// destination.
class ExportRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = connections::ConnectionRegistry::create(nullptr);
    connection_ = live(kScripted);
    ASSERT_TRUE(registry_->insert_live_connection(kConnection, connection_));
    write_file(dir_ / "dest.csv", "previous export\r\n");
  }
  // Builds a new handle on every call. Two handles of one kind are therefore different connections
  // to the runner, which the replacement test depends on.
  static connections::LiveConnectionHandle live(wire::Source kind) {
    wire::ConnectionInput in;
    in.source = kind;
    return std::make_shared<const connections::LiveConnection>(
        connections::LiveConnection{std::move(in)});
  }
  // One job run to its end on this thread; its final status.
  te::ExportJobStatus run(fs::path destination, std::chrono::seconds time_limit = 300s,
                          const std::function<void(te::ExportJob&)>& before = {}) {
    // The permit moves from the semaphore into the job. Dereferencing without a check needs a free
    // permit, which holds because run() works one job at a time and checks that its permit came
    // back.
    auto job = std::make_shared<te::ExportJob>(*state_->permits.try_acquire());
    // The hook runs before the inputs are filled but after the fixture has its handle. A hook can
    // thus cancel the job early, or replace the registry's connection while connection_ still
    // names the old one.
    if (before) before(*job);
    te::ExportJobInputs in;
    in.job_id = runtime::new_uuid_v4();
    in.registry = registry_;
    in.request.connection_id = kConnection;
    in.request.sql = "SELECT 1";
    in.request.format = wire::TransferExportFormat::kCsv;
    in.limits.time = time_limit;
    in.destination = std::move(destination);
    in.connection = connection_;
    in.job = job;
    // Keeps the job alive beyond the run. The permit count checked below then shows that the
    // runner released the permit itself, not that the job's destruction did.
    jobs_.push_back(job);
    te::run_transfer_export(std::move(in));
    EXPECT_EQ(state_->permits.available(), te::kFullExportPermits);  // the permit went back
    return *te::read_export_job_status(*job);
  }
  // The destination as it was, and nothing beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(dir_ / "dest.csv"), "previous export\r\n");
    // Compares the whole listing, so a temporary file left beside the destination fails the test
    // even when the destination's bytes are intact.
    EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"dest.csv"});
  }

  static constexpr const char* kConnection = "c1";
  TempDir dir_;
  std::shared_ptr<connections::ConnectionRegistry> registry_;
  // The handle the next job starts with. It does not follow the registry, so a test that replaces
  // the connection must read it again before the next run.
  connections::LiveConnectionHandle connection_;
  std::shared_ptr<te::TransferExportState> state_ = te::new_transfer_export_state();
  std::vector<te::ExportJobHandle> jobs_;
};

// A missing message and an empty one both give "", so a test that needs no message at all checks
// the optional itself.
std::string said(const te::ExportJobStatus& s) { return s.message.value_or(""); }

TEST(ExportJobs, TheTableKeeps256AndMakesRoomFromTheOldestFinished) {
  auto state = te::new_transfer_export_state();
  std::vector<te::ExportJobHandle> jobs;
  for (int i = 0; i < 256; ++i) {
    // A default permit belongs to no semaphore, so 256 jobs can be registered here without regard
    // to the limit on exports running at once.
    auto job = std::make_shared<te::ExportJob>(runtime::SemaphorePermit());
    ASSERT_TRUE(te::register_export_job(*state, "job-" + std::to_string(i), job));
    jobs.push_back(job);
  }
  const std::string full =
      "Too many export jobs are retained; restart the export history before retrying.";
  // All 256 jobs are still running, so none can be dropped to make room and the next registration
  // is refused.
  EXPECT_EQ(te::register_export_job(*state, "one-more",
                                    std::make_shared<te::ExportJob>(runtime::SemaphorePermit()))
                .error(),
            full);
  // Job 7 finishes before job 3, yet job 3 is the first to go. Age is the order of registration
  // among finished jobs, not the order in which they finished.
  te::set_export_job_status(*jobs[7], {std::nullopt, 1, 2, te::JobState::kCompleted});
  te::set_export_job_status(*jobs[3], {"x", 0, 0, te::JobState::kFailed});
  ASSERT_TRUE(te::register_export_job(*state, "one-more",
                                      std::make_shared<te::ExportJob>(runtime::SemaphorePermit())));
  EXPECT_EQ(te::find_export_job(*state, "job-3").error(),
            "Export job was not found.");  // the oldest finished
  EXPECT_TRUE(te::find_export_job(*state, "job-7"));
  // The table is full again after "one-more", so this registration drops job 7, the one finished
  // job left.
  ASSERT_TRUE(te::register_export_job(*state, "two-more",
                                      std::make_shared<te::ExportJob>(runtime::SemaphorePermit())));
  EXPECT_EQ(te::find_export_job(*state, "job-7").error(), "Export job was not found.");

  // Progress only while running; counters past 2^53 stay exact; the permit goes back once.
  runtime::Semaphore permits(1);
  te::ExportJob job(*permits.try_acquire());
  // The row count is 2^53 + 1, the first integer a double cannot hold, and the byte count is 2^64
  // - 1, the largest uint64_t. Both must come out digit for digit, which is why the record carries
  // them as strings.
  te::publish_export_progress(job, 9007199254740993ull, 18446744073709551615ull);
  auto record = te::export_status_record("id", *te::read_export_job_status(job));
  EXPECT_EQ(
      wire::write_transfer_export_status(record).value(),
      R"({"jobId":"id","status":"running","rows":"9007199254740993","bytes":"18446744073709551615"})");
  te::set_export_job_status(
      job, {"Export cancelled; the destination was preserved.", 3, 4, te::JobState::kCancelled});
  // Progress that arrives after the final status is ignored: the record below still says 3 rows
  // and 4 bytes, not 10 and 10.
  te::publish_export_progress(job, 10, 10);
  EXPECT_EQ(
      wire::write_transfer_export_status(
          te::export_status_record("id", *te::read_export_job_status(job)))
          .value(),
      R"({"jobId":"id","status":"cancelled","rows":"3","bytes":"4","message":"Export cancelled; the destination was preserved."})");
  // A final status does not give the permit back by itself; that takes the release call. The
  // second release must do nothing, or the semaphore would count 2 permits where it was made with
  // 1.
  EXPECT_EQ(permits.available(), 0u);
  te::release_export_permit(job);
  te::release_export_permit(job);
  EXPECT_EQ(permits.available(), 1u);
}

TEST(ExportJobs, ProgressReadWhileItIsPublishedPairsRowsWithTheirBytes) {
  // The exporter stores its totals without a lock; a status read beside it never shows the rows
  // of one store with the bytes of another, nor goes back.
  te::ExportJob job{runtime::SemaphorePermit()};
  std::atomic<bool> done{false};
  std::thread exporter([&] {
    // Bytes follow from rows, so a mixed read shows at once: 10 rows go with 37 bytes and 11 with
    // 40, and 11 rows with 37 bytes match no store.
    for (uint64_t rows = 1; rows <= 200000; ++rows) te::publish_export_progress(job, rows, rows * 3 + 7);
    done = true;
  });
  uint64_t seen = 0;
  bool paired = true;
  while (!done.load()) {
    const te::ExportJobStatus s = *te::read_export_job_status(job);
    // Zero rows is the state before the first store and has zero bytes, although the formula would
    // give 7. Comparing with the last count seen catches a read that goes back to an older store.
    paired = paired && (s.rows == 0 ? s.bytes == 0 : s.bytes == s.rows * 3 + 7) && s.rows >= seen;
    seen = s.rows;
  }
  exporter.join();
  EXPECT_TRUE(paired);
  // After the join the last store must be visible in full: 200000 * 3 + 7 = 600007.
  EXPECT_EQ(te::read_export_job_status(job)->rows, 200000u);
  EXPECT_EQ(te::read_export_job_status(job)->bytes, 600007u);
}

TEST_F(ExportRunner, DestinationsThatCannotBeWritten) {
  register_scripted([](const sources::ExportRequest& r) { return write_one(r); });
  // A relative path is refused even though the exporter itself would succeed, because a
  // destination must not depend on the process's working directory.
  EXPECT_EQ(said(run("dest.csv")), "Select a local file destination.");
  EXPECT_EQ(said(run(dir_ / "missing" / "dest.csv")),
            "The destination could not be opened. Nothing was saved.");
  // A destination that is a folder is not replaced; the temporary file goes.
  fs::create_directory(dir_ / "folder.csv");
  write_file(dir_ / "folder.csv" / "inside", "x");
  auto s = run(dir_ / "folder.csv");
  EXPECT_EQ(s.state, te::JobState::kFailed);
  EXPECT_EQ(said(s), "Export could not replace the destination. The previous file was preserved.");
  // The folder has to go before the listing is compared, since expect_untouched accepts dest.csv
  // and nothing else.
  fs::remove_all(dir_ / "folder.csv");
  expect_untouched();

  s = run(dir_ / "dest.csv");
  EXPECT_EQ(s.state, te::JobState::kCompleted);
  EXPECT_FALSE(s.message);
  EXPECT_EQ(read_file(dir_ / "dest.csv"), "\xEF\xBB\xBF\"c\"\r\n\"v\"\r\n");
  EXPECT_EQ(s.rows, 1u);
  // The byte count covers the whole file: 3 for the byte order mark, 3 for the quoted "c", 2 for
  // its line end, then 3 and 2 for the row, 13 in all.
  EXPECT_EQ(s.bytes, 13u);
  EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"dest.csv"});
}

TEST_F(ExportRunner, EndingsOfTheEngineStep) {
  std::atomic<int> ran{0};
  register_scripted([&](const sources::ExportRequest& r) {
    ++ran;
    return write_one(r);
  });
  // The flag is set before the runner starts, so the job must end as cancelled without entering
  // the exporter; the counter staying at 0 proves it.
  auto s = run(dir_ / "dest.csv", 300s, [](te::ExportJob& j) { j.cancelled = true; });
  EXPECT_EQ(s.state, te::JobState::kCancelled);
  EXPECT_EQ(said(s), "Export cancelled; the destination was preserved.");
  EXPECT_EQ(s.rows + s.bytes, 0u);
  EXPECT_EQ(ran.load(), 0);
  expect_untouched();

  // A plain error after progress reports nothing written; an exception, the kind's sentence.
  sources::ExportRules rules;
  rules.interrupted = "Scripted export worker interrupted.";
  register_scripted(
      [](const sources::ExportRequest& r) -> sources::ExportResult {
        // These counts are published and then dropped: a plain error ends the job with 0 rows and
        // 0 bytes, unlike the limited and cancelled endings below, which keep the last counts.
        r.publish(5, 50);
        return std::unexpected(std::string("The engine refused."));
      },
      rules);
  s = run(dir_ / "dest.csv");
  EXPECT_EQ(s.state, te::JobState::kFailed);
  EXPECT_EQ(said(s), "The engine refused.");
  EXPECT_EQ(s.rows + s.bytes, 0u);
  register_scripted(
      [](const sources::ExportRequest&) -> sources::ExportResult { throw std::runtime_error("x"); },
      rules);
  // The exception's own text, "x", does not reach the user; the rules' sentence takes its place.
  EXPECT_EQ(said(run(dir_ / "dest.csv")), "Scripted export worker interrupted.");

  // An exporter that keeps the limit itself and finishes after it has passed.
  register_scripted([](const sources::ExportRequest& r) {
    // Moves the test clock by 1.1 s against a limit of 1 s rather than sleeping. The exporter then
    // completes normally, and the runner must still end the job as limited and leave the
    // destination alone.
    runtime::test_clock::advance(1100ms);
    return write_one(r);
  });
  s = run(dir_ / "dest.csv", 1s);
  EXPECT_EQ(s.state, te::JobState::kLimited);
  EXPECT_EQ(said(s), "Export exceeded its time limit; the destination was preserved.");
  EXPECT_EQ(s.rows, 1u);
  expect_untouched();

  // The runner's timer stops an exporter that keeps running, and waits for it to return.
  std::atomic<bool> returned{false};
  sources::ExportRules timed;
  timed.runner_time_out = "Scripted export timed out.";
  register_scripted(
      [&](const sources::ExportRequest& r) -> sources::ExportResult {
        r.publish(3, 30);
        while (!r.stop.fired()) std::this_thread::sleep_for(5ms);
        // The pause after the stop gives a runner that does not wait time to return too early, and
        // then the flag checked below would still be false.
        std::this_thread::sleep_for(200ms);
        returned = true;
        // The runner's time-out sentence wins over this error, and the published 3 rows and 30
        // bytes are kept.
        return std::unexpected(std::string("stopped"));
      },
      timed);
  s = run(dir_ / "dest.csv", 1s);
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(s.state, te::JobState::kLimited);
  EXPECT_EQ(said(s), "Scripted export timed out.");
  EXPECT_EQ(s.rows, 3u);
  EXPECT_EQ(s.bytes, 30u);
  expect_untouched();
}

// Cancelling is a request: the exporter is told to stop, but the job stays running until the
// exporter has returned. The body waits first for the stop and then for the test's release, which
// holds that interval open long enough to observe.
TEST_F(ExportRunner, ACancelStopsTheExporterAndTheJobRunsUntilItReturns) {
  std::promise<void> started;
  std::atomic<bool> release{false};
  register_scripted([&](const sources::ExportRequest& r) -> sources::ExportResult {
    r.publish(2, 20);
    // Tells the test that the body has been entered. Without it the cancel could arrive before the
    // engine step, and the job would end without running the exporter.
    started.set_value();
    while (!r.stop.fired()) std::this_thread::sleep_for(5ms);
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return write_one(r);  // whatever it answers, the job was cancelled
  });
  auto job = std::make_shared<te::ExportJob>(*state_->permits.try_acquire());
  ASSERT_TRUE(te::register_export_job(*state_, "00000000-0000-4000-8000-000000000001", job));
  te::ExportJobInputs in;
  in.job_id = "00000000-0000-4000-8000-000000000001";
  in.registry = registry_;
  in.request.connection_id = kConnection;
  in.request.sql = "SELECT 1";
  in.destination = dir_ / "dest.csv";
  in.connection = connection_;
  in.job = job;
  std::thread runner([in = std::move(in)]() mutable { te::run_transfer_export(std::move(in)); });
  started.get_future().wait();
  ASSERT_TRUE(
      te::transfer_export_cancel(*registry_, *state_, "00000000-0000-4000-8000-000000000001"));
  // A second cancel of a job that is still stopping succeeds too, so callers may repeat it.
  ASSERT_TRUE(
      te::transfer_export_cancel(*registry_, *state_, "00000000-0000-4000-8000-000000000001"));
  // Leaves time for a wrong early ending to show. The body cannot return yet, since release is
  // still false.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(te::read_export_job_status(*job)->state,
            te::JobState::kRunning);  // the worker still runs
  release = true;
  runner.join();
  auto s = *te::read_export_job_status(*job);
  EXPECT_EQ(s.state, te::JobState::kCancelled);
  EXPECT_EQ(said(s), "Export cancelled; the destination was preserved.");
  // The body published 2 rows before the cancel and write_one published 1 afterwards, so the
  // status shows that counts are still taken while a cancelled job winds down.
  EXPECT_EQ(s.rows, 1u);  // the last count the exporter published
  expect_untouched();
  // Cancelling a finished job changes nothing; an id in other letter case is not the job's.
  EXPECT_TRUE(
      te::transfer_export_cancel(*registry_, *state_, "00000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(te::read_export_job_status(*job)->state, te::JobState::kCancelled);
  EXPECT_EQ(te::transfer_export_status(*state_, "00000000-0000-4000-8000-00000000000A").error(),
            "Export job was not found.");
}

TEST_F(ExportRunner, AConnectionReplacedOrClosedUnderTheJob) {
  // Replaced between the start and the engine step: the kind's sentence, nothing written.
  sources::ExportRules rules;
  rules.changed_at_start = "Scripted: the connection changed while the export was starting.";
  register_scripted([](const sources::ExportRequest& r) { return write_one(r); }, rules);
  auto s = run(dir_ / "dest.csv", 300s, [&](te::ExportJob&) {
    // The registry now holds a new handle while connection_ is still the old one, which the job is
    // given. The kind is the same, so the refusal rests on the handle and not on the kind.
    ASSERT_TRUE(*registry_->replace_live_connection(kConnection, live(kScripted)));
  });
  EXPECT_EQ(said(s), "Scripted: the connection changed while the export was starting.");
  EXPECT_EQ(s.rows, 0u);
  // Takes the registry's current handle. Otherwise the next run would already be refused at the
  // start and never reach the replacement made inside the exporter.
  connection_ = *registry_->get_live_connection(kConnection);

  // Replaced while the exporter runs: the last checks refuse the move.
  register_scripted([&](const sources::ExportRequest& r) {
    // The export is complete before the connection is replaced, so the refusal below can come only
    // from the checks made after the exporter has returned.
    auto done = write_one(r);
    (void)registry_->replace_live_connection(kConnection, live(kScripted));
    return done;
  });
  s = run(dir_ / "dest.csv");
  EXPECT_EQ(s.state, te::JobState::kFailed);
  EXPECT_EQ(said(s),
            "The connection changed while the export was running; the destination was preserved.");
  expect_untouched();
  connection_ = *registry_->get_live_connection(kConnection);
  // nullopt means the job's handle is still the registered one. Erasing the connection gives a
  // different sentence from replacing it, so the user learns which of the two happened.
  EXPECT_EQ(te::check_export_connection(*registry_, kConnection, connection_), std::nullopt);
  ASSERT_TRUE(registry_->erase_live_connection(kConnection));
  EXPECT_EQ(te::check_export_connection(*registry_, kConnection, connection_),
            "The connection was disconnected while the export was running; the destination was "
            "preserved.");
}

// The memory test engine, registered over a kind with one line, exports through the same
// commands; a kind's own sentences come from its descriptor.
TEST_F(ExportRunner, StartThroughTheCommandsAndTheSentencesOfEachKind) {
  sources::RegistrarTestAccess::register_connector(wire::Source::kMysql, tessary::testing::memory_connector());
  ASSERT_TRUE(registry_->insert_live_connection("memory", live(wire::Source::kMysql)));
  FakeShell shell;
  wire::TransferExportRequest request{"memory", "SELECT * FROM people",
                                      wire::TransferExportFormat::kJson};
  shell.answers.push_back(dir_ / "people.json");
  // The result has two levels: an error when the start is refused, and a value that is empty when
  // the dialog was closed or else holds the job's id.
  auto started = te::transfer_export_start(shell, registry_, state_, request);
  ASSERT_TRUE(started && *started) << (started ? "closed" : started.error());
  EXPECT_EQ(shell.last.title, "Save full query export");
  EXPECT_EQ(shell.last.suggested_name, "tessary-export.json");
  ASSERT_EQ(shell.last.filters.size(), 1u);
  EXPECT_EQ(shell.last.filters[0].name, "Query export");
  EXPECT_EQ(shell.last.filters[0].extensions, std::vector<std::string>{"json"});
  // The start returns while the export may still be running, so the status is polled for at most
  // 1000 * 10 ms = 10 s before the test goes on and checks the ending.
  for (int i = 0;
       i < 1000 && te::transfer_export_status(*state_, **started)->status == te::JobState::kRunning;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto status = te::transfer_export_status(*state_, **started);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, te::JobState::kCompleted);
  EXPECT_EQ(status->rows, "2");
  const std::string doc = read_file(dir_ / "people.json");
  // The comparison stops at durationMs because its value is not fixed by the test.
  EXPECT_TRUE(doc.starts_with(
      R"({"format":"tessary-result","version":1,"result":{"columns":[{"name":"id","key":"c0","dataType":"bigint"},)"
      R"({"name":"name","key":"c1","dataType":"text"}],"rows":[["1","Ada"],["2","Grace"]],"durationMs":)"))
      << doc;
  // A closed dialog gives no job and frees the permit at once.
  auto closed = te::transfer_export_start(shell, registry_, state_, request);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  // The permit of the finished export must be back as well as the one from the closed dialog, so
  // the count is given up to 500 * 10 ms = 5 s to reach its full number.
  for (int i = 0; i < 500 && state_->permits.available() < te::kFullExportPermits; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_->permits.available(), te::kFullExportPermits);

  // A kind without a native export names itself; a kind whose export has not landed, and a kind
  // without a connector, answer their placeholders.
  sources::Connector snowflake = tessary::testing::memory_connector();
  // An exporter that stands for "no native export" differs from a null one: the first gives a
  // sentence with the kind's name, the second the general placeholder. An empty connector gives a
  // third sentence, about connections.
  snowflake.exporter = sources::without_native_export();
  sources::RegistrarTestAccess::register_connector(wire::Source::kSnowflake, std::move(snowflake));
  sources::Connector pending = tessary::testing::memory_connector();
  pending.exporter = nullptr;
  sources::RegistrarTestAccess::register_connector(wire::Source::kTrino, std::move(pending));
  sources::RegistrarTestAccess::register_connector(wire::Source::kBigquery, sources::Connector{});
  const std::vector<std::pair<wire::Source, std::string>> kinds = {
      {wire::Source::kSnowflake,
       "Full native export is not available for Snowflake. Export the retained result instead; "
       "bounded results may be "
       "incomplete."},
      {wire::Source::kTrino, "This command is not available yet."},
      {wire::Source::kBigquery, "BigQuery connections are not available yet."},
  };
  for (const auto& [kind, sentence] : kinds) {
    const std::string id = std::string(wire::source_name(kind));
    ASSERT_TRUE(registry_->insert_live_connection(id, live(kind)));
    // The text is not a query, so getting the kind's sentence shows that the missing export is
    // reported ahead of any complaint about the SQL.
    wire::TransferExportRequest r{id, "not even SQL", wire::TransferExportFormat::kCsv};
    EXPECT_EQ(te::validate_transfer_export_request(*registry_, r).error(), sentence) << id;
  }
  // The two dialogs are those of the completed start and the closed one; validating the three
  // kinds opened none.
  EXPECT_EQ(shell.shown, 2);
}

}  // namespace
