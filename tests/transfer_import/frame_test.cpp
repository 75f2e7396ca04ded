// The engine-neutral frame of transfer imports in process: requests, mappings, tokens (a fake
// clock), jobs and their status, the runner's own guard, and a whole import through the commands
// into the test engine, registered in this binary with one line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "memory_connector/memory_connector.hpp"
#include "memory_connector/memory_import.hpp"
#include "runtime/uuid.hpp"
#include "sources/connector.hpp"
#include "support/registrar_test_access.hpp"
#include "support/temp_dir.hpp"
#include "transfer_import/import_job.hpp"
#include "transfer_import/transfer_import.hpp"

using namespace tessary;
using namespace tessary::transfer_import;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;
using wire::Source;

namespace {

wire::ConnectionInput memory_input(bool read_only = false) {
  wire::ConnectionInput in;
  in.source = Source::kMysql;  // the test engine is registered under MySQL below
  in.host = "memory";
  in.port = 1;
  in.database = "people";
  in.user = "u";
  in.read_only = read_only;
  return in;
}

sources::ImportTargetDescription people(bool nullable_name = true) {
  sources::ImportTargetDescription d;
  d.schema = "main";
  d.table = "people";
  d.object_kind = "table";
  d.eligible = true;
  d.source = Source::kMysql;
  d.columns = {{"id", "integer", false, false, false, std::nullopt},
               {"name", "text", nullable_name, false, false, std::nullopt},
               {"made", "timestamp", false, false, false, "now()"},
               {"serial", "integer", false, false, true, std::nullopt},
               {"total", "integer", true, true, false, std::nullopt}};
  return d;
}

// A kind with a connector but no import target yet: the test engine without its slot.
void register_without_import_target(Source kind) {
  sources::Connector c = tt::memory_connector();
  c.import_target = nullptr;
  sources::RegistrarTestAccess::register_connector(kind, std::move(c));
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    sources::RegistrarTestAccess::register_connector(Source::kMysql, tt::memory_connector());  // the one line
    registry_ = connections::ConnectionRegistry::create(nullptr);
    connection_id_ = runtime::new_uuid_v4();
    reconnect();
    now_ = runtime::steady_now();
    // A job a test leaves running may read the clock after the fixture is gone: it shares it.
    state_ = std::make_shared<TransferImportState>([clock = clock_] { return *clock; });
    file_ = dir_ / "people.csv";
    tt::write_file(file_, "id,name\n1,Ada\n2,NULL\n");
  }
  void reconnect(bool read_only = false) {
    auto r = registry_->insert_live_connection(
        connection_id_, std::make_shared<const connections::LiveConnection>(connections::LiveConnection{memory_input(read_only)}));
    ASSERT_TRUE(r) << r.error();
  }
  Result<std::optional<wire::TransferImportPreview>> open(std::string format = "csv") {
    wire::TransferImportOpenRequest request{connection_id_, "main", "people", std::move(format)};
    return transfer_import_open(*registry_, *state_, request,
                                [this](const platform::FileDialog&) { return std::optional(file_); });
  }
  std::string open_token() {
    auto p = open();
    EXPECT_TRUE(p && *p) << (p ? "cancelled" : p.error());
    return p && *p ? (*p)->token : "";
  }
  wire::TransferImportStartRequest start_request(const std::string& token) {
    wire::TransferImportStartRequest r;
    r.token = token;
    r.mappings = {{0, "id"}, {1, "name"}};
    r.null_token = "NULL";
    r.confirmed = true;
    return r;
  }
  Result<std::string> start(const wire::TransferImportStartRequest& r) {
    return transfer_import_start(registry_, state_, r);
  }
  wire::TransferImportStatus wait_final(const std::string& job) {
    for (int i = 0; i < 2000; ++i) {
      auto s = transfer_import_status(*state_, job);
      if (!s) ADD_FAILURE() << s.error();
      if (!s || s->status != wire::TransferImportJobState::kRunning) return s ? *s : wire::TransferImportStatus{};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }
  std::shared_ptr<TransferImportJob> add_job(const std::string& id) {
    auto job = std::make_shared<TransferImportJob>();
    auto map = state_->jobs.lock();
    (**map)[id] = job;
    return job;
  }

  tt::TempDir dir_;
  std::filesystem::path file_;
  std::shared_ptr<connections::ConnectionRegistry> registry_;
  std::string connection_id_;
  std::shared_ptr<runtime::SteadyTime> clock_ = std::make_shared<runtime::SteadyTime>();
  runtime::SteadyTime& now_ = *clock_;
  std::shared_ptr<TransferImportState> state_;
};

TEST_F(Frame, AWholeImportIntoTheTestEngine) {
  auto preview = open();
  ASSERT_TRUE(preview && *preview);
  Json p = Json::parse(preview_to_json(**preview));
  EXPECT_EQ(p["token"].get<std::string>().size(), 36u);
  p.erase("token");
  EXPECT_EQ(p.dump(),
            R"({"headers":["id","name"],"sample":[["1","Ada"],["2","NULL"]],"sampleTruncated":false,"rowCount":"2",)"
            R"("columns":[{"name":"id","dataType":"integer","nullable":false,"generated":false,"identity":false},)"
            R"({"name":"name","dataType":"text","nullable":true,"generated":false,"identity":false}],"eligible":true})");
  auto job = start(start_request((*preview)->token));
  ASSERT_TRUE(job) << job.error();
  auto status = wait_final(*job);
  EXPECT_EQ(status_to_json(status), R"({"jobId":")" + *job + R"(","status":"completed","rows":"2"})");
  EXPECT_EQ(tt::memory_imported_rows(),
            (std::vector<std::vector<std::optional<std::string>>>{{"1", "Ada"}, {"2", std::nullopt}}));
  // The token is spent; cancelling a finished job changes nothing.
  EXPECT_EQ(start(start_request((*preview)->token)).error(), kPreviewExpired);
  EXPECT_TRUE(transfer_import_cancel(*state_, *job));
  EXPECT_EQ(transfer_import_status(*state_, *job)->status, wire::TransferImportJobState::kCompleted);
}

TEST_F(Frame, OpenRequestsAndTargetsWithoutAWriter) {
  struct Case {
    wire::TransferImportOpenRequest request;
    std::string error;
  };
  const Case cases[] = {
      {{connection_id_, "main", "people", "CSV"}, "Choose CSV or TSV for this import."},
      {{connection_id_, "main", "people", "txt"}, "Choose CSV or TSV for this import."},
      {{"", "main", "people", "csv"}, "Invalid connection ID."},
      {{std::string(129, 'c'), "main", "people", "csv"}, "Invalid connection ID."},
      {{runtime::new_uuid_v4(), "", "people", "csv"}, "Invalid schema identifier."},
      {{connection_id_, "main", std::string("p\0q", 3), "csv"}, "Invalid table identifier."},
  };
  bool dialog_shown = false;
  for (const auto& c : cases) {
    auto r = transfer_import_open(*registry_, *state_, c.request, [&](const platform::FileDialog&) {
      dialog_shown = true;
      return std::optional<std::filesystem::path>();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(dialog_shown);
  EXPECT_TRUE(validate_transfer_import_request({connection_id_, "main", "people", "tsv"}).value());

  // Refused kinds are described without any database access; kinds whose target has not landed
  // say so.
  auto described = [](Source kind) {
    wire::ConnectionInput in;
    in.source = kind;
    in.host = "192.0.2.1";
    in.port = 1;
    return describe_import_target(in, "s", "t");
  };
  for (auto [kind, name] : {std::pair{Source::kRedis, "Redis"}, {Source::kTrino, "Trino"}, {Source::kLibsql, "libSQL / Turso"}, {Source::kSnowflake, "Snowflake"}}) {
    auto d = described(kind);
    ASSERT_TRUE(d) << name;
    EXPECT_FALSE(d->eligible);
    EXPECT_TRUE(d->columns.empty());
    EXPECT_EQ(d->object_kind, "");
    EXPECT_EQ(d->reason, std::string(name) + " connections are not writable through native mapped import.");
  }
  register_without_import_target(Source::kSqlserver);
  EXPECT_EQ(described(Source::kSqlserver).error(), "This command is not available yet.");

  // A read-only connection: not eligible, its columns listed, no dialog, nothing registered.
  reconnect(true);
  auto read_only = open();
  ASSERT_TRUE(read_only && *read_only);
  EXPECT_EQ(preview_to_json(**read_only),
            R"({"token":"","headers":[],"sample":[],"sampleTruncated":false,"rowCount":"0","columns":[)"
            R"({"name":"id","dataType":"integer","nullable":false,"generated":false,"identity":false},)"
            R"({"name":"name","dataType":"text","nullable":true,"generated":false,"identity":false}],"eligible":false,)"
            R"("reason":"This connection is read-only. Turn off Read-only in its connection settings before making changes."})");
  EXPECT_TRUE(state_->opened.lock().value()->empty());
}

TEST_F(Frame, MappingRules) {
  const std::vector<std::string> headers = {"id", "name", "made", "extra"};
  using M = std::vector<wire::TransferImportMapping>;
  struct Case {
    M mappings;
    std::optional<std::string> null_token;
    std::string error;
  };
  const Case cases[] = {
      {{}, std::nullopt, "Map at least one source column before starting the import."},
      {{{0, "id"}, {1, "name"}, {2, "made"}, {3, "x"}, {3, "y"}}, std::nullopt,
       "The mapping width exceeds the source column width."},
      {{{0, "id"}}, "", "The NULL token must contain 1\u2013256 characters and no NUL bytes."},
      {{{0, "id"}}, std::string(257, 'n'), "The NULL token must contain 1\u2013256 characters and no NUL bytes."},
      {{{0, "id"}}, std::string("a\0", 2), "The NULL token must contain 1\u2013256 characters and no NUL bytes."},
      {{{0, "id"}}, "name", "The NULL token collides with a source header; choose another token."},
      {{{4, "id"}}, std::nullopt, "A source mapping index is outside the source column width."},
      {{{0, "id"}, {0, "name"}}, std::nullopt, "A source column cannot be mapped more than once."},
      {{{0, ""}}, std::nullopt, "Invalid target column identifier."},
      {{{0, "id"}, {1, "id"}}, std::nullopt, "A target column cannot be mapped more than once."},
      {{{0, "ID"}}, std::nullopt, "Target column \"ID\" is not present in the live table."},
      {{{0, "id"}, {1, "serial"}}, std::nullopt, "Target column \"serial\" is generated or identity; leave it unmapped."},
      {{{0, "total"}}, std::nullopt, "Target column \"total\" is generated or identity; leave it unmapped."},
      {{{0, "id"}, {1, "na\"me\t"}}, std::nullopt, "Target column \"na\\\"me\\t\" is not present in the live table."},
  };
  for (const auto& c : cases) {
    auto r = validate_import_mappings(c.mappings, headers, people(), c.null_token);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The required column: not nullable, no default, neither generated nor identity.
  auto missing = validate_import_mappings(M{{1, "name"}}, headers, people(), std::nullopt);
  EXPECT_EQ(missing.error(), "Target column \"id\" is required and has no default; map a source column.");
  auto ok = validate_import_mappings(M{{1, "name"}, {0, "id"}}, headers, people(false), "NAME");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].source_index, 1u);
  EXPECT_EQ((*ok)[0].column.name, "name");
  EXPECT_EQ((*ok)[1].column, people().columns[0]);
}

TEST_F(Frame, TokensExpireAndTheOldestIsEvicted) {
  const std::string first = open_token();
  now_ += std::chrono::seconds(1);
  std::vector<std::string> later;
  for (int i = 0; i < 8; ++i) later.push_back(open_token());  // the ninth open in all
  EXPECT_EQ(state_->opened.lock().value()->size(), 8u);
  EXPECT_EQ(start(start_request(first)).error(), kPreviewExpired);
  EXPECT_TRUE(transfer_import_discard(*state_, first));  // silently

  // Exactly 900 seconds after open still starts; a nanosecond more has expired, for good.
  now_ += std::chrono::seconds(900);
  EXPECT_TRUE(start(start_request(later[7]))) << "at 900 s";
  now_ += std::chrono::nanoseconds(1);
  EXPECT_EQ(start(start_request(later[0])).error(), kPreviewExpired);
  EXPECT_FALSE(state_->opened.lock().value()->contains(later[0]));
  EXPECT_EQ(start(start_request(later[0])).error(), kPreviewExpired);
  // 901 seconds old, the rest go with the next open.
  now_ += std::chrono::seconds(1);
  (void)open_token();
  EXPECT_EQ(state_->opened.lock().value()->size(), 1u);
}

TEST_F(Frame, StartChecksInTheirOrder) {
  const std::string token = open_token();
  auto bad = start_request(token);
  bad.token = std::string(129, 't');
  bad.confirmed = false;
  EXPECT_EQ(start(bad).error(), "Invalid transfer import token.");
  bad.token = "";
  EXPECT_EQ(start(bad).error(), "Invalid transfer import token.");
  bad.token = std::string(128, 't');
  EXPECT_EQ(start(bad).error(), "Confirm the mapped import before starting it.");
  bad.confirmed = true;
  EXPECT_EQ(start(bad).error(), kPreviewExpired);

  auto unmapped = start_request(token);
  unmapped.mappings = {{1, "name"}};
  EXPECT_EQ(start(unmapped).error(), "Target column \"id\" is required and has no default; map a source column.");
  // The failure left the token usable; a running job refuses the next start.
  auto other = add_job("other");
  EXPECT_EQ(start(start_request(token)).error(), "Another transfer import is already running.");
  other->record_outcome(sources::ImportOutcome::completed(0), now_);
  // A reconnect registers a new live object under the same identifier.
  reconnect();
  EXPECT_EQ(start(start_request(token)).error(), "The connection changed after preview; choose the file again.");
  const std::string again = open_token();
  auto job = start(start_request(again));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(wait_final(*job).status, wire::TransferImportJobState::kCompleted);
}

TEST_F(Frame, JobsStatusCancelAndDiscard) {
  EXPECT_EQ(transfer_import_status(*state_, "nope").error(), "Transfer import job not found.");
  EXPECT_EQ(transfer_import_status(*state_, "").error(), "Transfer import job not found.");
  EXPECT_EQ(transfer_import_cancel(*state_, "nope").error(), "Transfer import job not found.");
  EXPECT_EQ(transfer_import_discard(*state_, "").error(), "Invalid transfer import token.");
  EXPECT_EQ(transfer_import_discard(*state_, std::string(129, 't')).error(), "Invalid transfer import token.");
  EXPECT_TRUE(transfer_import_discard(*state_, runtime::new_uuid_v4()));

  auto job = add_job("j");
  job->publish_progress(7);
  EXPECT_EQ(status_to_json(*transfer_import_status(*state_, "j")), R"({"jobId":"j","status":"running","rows":"7"})");
  EXPECT_TRUE(transfer_import_cancel(*state_, "j"));
  EXPECT_TRUE(job->cancel_requested());
  EXPECT_EQ(transfer_import_status(*state_, "j")->status, wire::TransferImportJobState::kRunning);

  struct Case {
    sources::ImportOutcome outcome;
    std::string json;
  };
  const Case cases[] = {
      {sources::ImportOutcome::cancelled(10),
       R"({"jobId":"j","status":"cancelled","rows":"0","message":"Import cancelled after processing 10 rows; all changes were rolled back."})"},
      {sources::ImportOutcome::failed("Row 6 has 1 fields; expected 2.", 4, 6),
       R"({"jobId":"j","status":"failed","rows":"0","message":"Import failed after processing 4 rows; all changes were rolled back. Row 6 has 1 fields; expected 2.","errorRow":6})"},
      {sources::ImportOutcome::unknown("The commit outcome is unknown.", 3),
       R"({"jobId":"j","status":"unknown","rows":"3","message":"The commit outcome is unknown."})"},
      {sources::ImportOutcome::completed(1), R"({"jobId":"j","status":"completed","rows":"1"})"},
  };
  for (const auto& c : cases) {
    auto j = add_job("j");
    j->record_outcome(c.outcome, now_);
    j->publish_progress(99);  // late: nothing changes
    j->record_outcome(sources::ImportOutcome::completed(5), now_);  // set once
    EXPECT_EQ(status_to_json(*transfer_import_status(*state_, "j")), c.json);
  }

  // A poisoned status lock: unreadable and counted as running; its outcome is recorded anyway.
  auto poisoned = add_job("p");
  poisoned->poison_status_for_test();
  EXPECT_EQ(transfer_import_status(*state_, "p").error(), "Transfer import state is unavailable.");
  EXPECT_EQ(start(start_request(open_token())).error(), "Another transfer import is already running.");
  poisoned->record_outcome(sources::ImportOutcome::completed(2), now_);
  EXPECT_EQ(transfer_import_status(*state_, "p")->rows, "2");

  state_->jobs.poison();
  EXPECT_EQ(transfer_import_status(*state_, "p").error(), "Transfer import state is unavailable.");
  EXPECT_EQ(transfer_import_cancel(*state_, "p").error(), "Transfer import state is unavailable.");
  EXPECT_TRUE(transfer_import_discard(*state_, "t"));  // the other map still works
  state_->opened.poison();
  EXPECT_EQ(transfer_import_discard(*state_, "t").error(), "Transfer import state is unavailable.");
}

TEST_F(Frame, SixtyFourJobsAtMost) {
  for (int i = 0; i < 64; ++i) {
    auto j = add_job("job" + std::to_string(i));
    // job5 finished first of all.
    j->record_outcome(sources::ImportOutcome::completed(0), now_ + std::chrono::seconds(i == 5 ? 0 : 10 + i));
  }
  auto job = start(start_request(open_token()));
  ASSERT_TRUE(job) << job.error();
  wait_final(*job);
  auto map = state_->jobs.lock();
  EXPECT_EQ((*map)->size(), 64u);
  EXPECT_FALSE((*map)->contains("job5"));
  EXPECT_TRUE((*map)->contains("job0"));
}

TEST_F(Frame, TheRunnerRefusesAKindItCannotWrite) {
  wire::ConnectionInput libsql;
  libsql.source = Source::kLibsql;
  auto opened = std::make_shared<OpenedTransferImport>();
  opened->headers = {"a"};
  JobInputs in;
  in.state = state_;
  in.job = std::make_shared<TransferImportJob>();
  in.live = std::make_shared<const connections::LiveConnection>(connections::LiveConnection{libsql});
  in.opened = opened;
  in.mappings = {{0, {"a", "text", true, false, false, std::nullopt}}};
  auto job = in.job;
  run_transfer_import_job(in);
  auto fields = job->snapshot();
  ASSERT_TRUE(fields);
  wire::TransferImportStatus s{"j", fields->status, fields->rows, fields->message, fields->error_row};
  EXPECT_EQ(status_to_json(s),
            R"({"jobId":"j","status":"failed","rows":"0","message":"Import failed after processing 0 rows; all changes )"
            R"(were rolled back. This connection is not writable through native mapped import."})");

  // A kind whose import target has not landed answers the placeholder here too.
  register_without_import_target(Source::kSqlserver);
  in.live = std::make_shared<const connections::LiveConnection>(connections::LiveConnection{
      [] { wire::ConnectionInput d; d.source = Source::kSqlserver; return d; }()});
  in.job = std::make_shared<TransferImportJob>();
  in.opened = opened;
  run_transfer_import_job(in);
  EXPECT_EQ(in.job->snapshot()->message,
            "Import failed after processing 0 rows; all changes were rolled back. This command is not available yet.");
}

}  // namespace
