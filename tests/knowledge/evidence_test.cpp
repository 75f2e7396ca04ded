// Saved-run records and the evidence store on a workspace of its own.
#include "fixture.hpp"
#include "support/uuid_form.hpp"
#include "wire/evidence.hpp"
#include "presentation/presentation.hpp"

using tessary::runtime::test_clock::set_wall_ms;
namespace wire = tessary::wire;

namespace {

// The result has one row with one cell, and everything but the query id and that cell is fixed.
// Tests that save more than one candidate vary the id, since a second save under the same id is
// refused with kAlreadySaved.
kn::EvidenceCandidate candidate(std::string query_id, std::string cell = "1") {
  kn::EvidenceCandidate e;
  e.query_id = std::move(query_id);
  e.connection_id = "c1";
  e.connection_label = "sales";
  e.connection.host = "db";
  e.connection.port = 5432;
  e.connection.database = "sales";
  e.connection.user = "alice";
  e.executed_at = 1000;
  e.sql = "SELECT 1";
  e.result.columns = {wire::make_column("n", 0, "int4")};
  e.result.rows = {{std::move(cell)}};
  e.result.returned_rows = 1;
  return e;
}

// A saved run's JSON object with every key of the writer, for edits.
std::string run_json(const std::string& replace_from = "", const std::string& with = "") {
  // saved_at is not set and is written as 0; the savedAt cases below search for exactly that text.
  kn::SavedRun run;
  run.id = "r1";
  run.workspace_id = "w";
  run.title = "t";
  run.policy = "p";
  run.evidence = candidate("q");
  std::string text = kn::serialize_saved_run(run).value();
  if (!replace_from.empty()) {
    // Only the first match is replaced. A pattern that is not found fails the test, because the
    // unedited record reads without error and the case would be judged on the wrong text.
    auto at = text.find(replace_from);
    EXPECT_NE(at, std::string::npos) << replace_from;
    if (at != std::string::npos) text.replace(at, replace_from.size(), with);
  }
  return text;
}

}  // namespace

TEST(EvidenceRecords, SavedRunWritesEveryKeyAndReadsStrictly) {
  // Without the optional keys: read as none, written back as null, keys in declared order.
  const std::string minimal =
      R"({"formatVersion":1,"id":"r1","workspaceId":"w","title":"t","savedAt":-5,"policy":"p",)"
      R"("note":{"any":[1,2]},"evidence":)" +
      kn::serialize_evidence_candidate(candidate("q")) + "}";
  // The text leaves out provider, model, actualUsage, presentation and askProvenance, and carries
  // a key the record does not have. Neither may stop the read, nor may a negative time.
  auto run = kn::read_saved_run(minimal);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->saved_at, -5);
  const std::string written = kn::serialize_saved_run(*run).value();
  EXPECT_TRUE(written.starts_with(
      R"({"formatVersion":1,"id":"r1","workspaceId":"w","title":"t","savedAt":-5,"policy":"p",)"
      R"("provider":null,"model":null,"actualUsage":null,"presentation":null,)"))
      << written;
  EXPECT_NE(written.find(R"("askProvenance":null,"evidence":{"queryId":"q")"), std::string::npos);
  // An unknown key at the top level is dropped on reading, so `note` cannot come back when the
  // record is written.
  EXPECT_EQ(written.find("note"), std::string::npos);
  EXPECT_EQ(written.find(' '), written.find("SELECT 1") + 6);  // the only space is inside the SQL

  // Usage is carried as received, key order kept.
  auto usage = kn::read_saved_run(run_json("\"actualUsage\":null", R"("actualUsage":{"output":2,"input":1})"));
  ASSERT_TRUE(usage) << usage.error();
  // `output` comes before `input` here, so a writer that sorted the keys would fail this search.
  EXPECT_NE(kn::serialize_saved_run(*usage)->find(R"("actualUsage":{"output":2,"input":1})"),
            std::string::npos);

  struct Case {
    const char* what;
    std::string text;
  };
  // Each entry makes one edit to a record that otherwise reads. 4294967296 is 2^32, one more than
  // 32 unsigned bits hold, and 65536 is one above the highest port. In the first entry the real
  // evidence object moves under `x`; since unknown top-level keys are accepted, the null is what
  // gets refused.
  const Case refused[] = {
      {"null evidence", run_json("\"evidence\":{", "\"evidence\":null,\"x\":{")},
      {"formatVersion 1.0", run_json("\"formatVersion\":1", "\"formatVersion\":1.0")},
      {"formatVersion -1", run_json("\"formatVersion\":1", "\"formatVersion\":-1")},
      {"formatVersion 4294967296", run_json("\"formatVersion\":1", "\"formatVersion\":4294967296")},
      {"savedAt 1.5", run_json("\"savedAt\":0", "\"savedAt\":1.5")},
      {"savedAt as text", run_json("\"savedAt\":0", "\"savedAt\":\"0\"")},
      {"title twice", run_json("\"title\":\"t\"", "\"title\":\"t\",\"title\":\"t\"")},
      {"provenance with a sixth key",
       run_json("\"askProvenance\":null", R"("askProvenance":{"attemptId":"a","extra":1})")},
      {"provenance with null assumptions",
       run_json("\"askProvenance\":null", R"("askProvenance":{"attemptId":"a","assumptions":null})")},
      {"knowledgeMode Manual", run_json("\"knowledgeMode\":\"manual\"", "\"knowledgeMode\":\"Manual\"")},
      {"port 65536", run_json("\"port\":5432", "\"port\":65536")},
      {"tls as text", run_json("\"tls\":false", "\"tls\":\"false\"")},
      {"no knowledge", run_json("\"knowledge\":[],", "")},
      {"no schemaPartial", run_json("\"schemaPartial\":false,", "")},
  };
  for (const auto& c : refused) EXPECT_FALSE(kn::read_saved_run(c.text)) << c.what << ": " << c.text;
  // The version must be a whole number that fits, but it is not held to the values 1 and 2 that
  // the saves below produce.
  EXPECT_TRUE(kn::read_saved_run(run_json("\"formatVersion\":1", "\"formatVersion\":7")));

  // The connection's source defaults to postgres; a null snapshot is none and not written.
  auto no_source = kn::read_saved_run(run_json("\"source\":\"postgres\",", ""));
  ASSERT_TRUE(no_source) << no_source.error();
  EXPECT_EQ(no_source->evidence.connection.source, wire::Source::kPostgres);
  auto null_snapshot = kn::read_saved_run(run_json("\"customCa\":false", "\"customCa\":false,\"fileSnapshot\":null"));
  ASSERT_TRUE(null_snapshot) << null_snapshot.error();
  EXPECT_EQ(kn::serialize_saved_run(*null_snapshot)->find("fileSnapshot"), std::string::npos);
}

TEST(EvidenceRecords, AskProvenanceAndCorrectionEvidence) {
  // attemptId is the one key that must be there. Missing assumptions are written back as an empty
  // list, the other missing keys as null.
  auto only_attempt = wire::read_ask_provenance(R"({"attemptId":"a1"})");
  ASSERT_TRUE(only_attempt) << only_attempt.error();
  EXPECT_EQ(wire::write_json(*only_attempt),
            R"({"attemptId":"a1","assumptions":[],"unverifiedExplanation":null,"question":null,"correction":null})");
  // The five known keys are all valid here, so `x` alone causes the refusal. At the top level of a
  // saved run the same key would be dropped.
  auto sixth = wire::read_ask_provenance(
      R"({"attemptId":"a1","assumptions":[],"unverifiedExplanation":null,"question":null,"correction":null,"x":1})");
  ASSERT_FALSE(sixth);
  EXPECT_NE(sixth.error().find("unknown field `x`"), std::string::npos) << sixth.error();
  EXPECT_FALSE(wire::read_ask_provenance(R"({"assumptions":[]})"));
  auto null_question = wire::read_ask_provenance(R"({"attemptId":"a","question":null})");
  ASSERT_TRUE(null_question);
  EXPECT_FALSE(null_question->question);

  auto object = wire::read_correction_evidence(R"({"parentRunId":"r","failedSql":"SELECT x","failureCode":"42703"})");
  ASSERT_TRUE(object) << object.error();
  // The array form has no keys, so position decides: parent run id, failed SQL, failure code. Both
  // forms must give equal records.
  auto array = wire::correction_evidence_from_array(wire::parse_json(R"(["r","SELECT x","42703"])").value());
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *object);
  for (const char* bad : {R"(["r","SELECT x"])", R"(["r","SELECT x","42703","more"])", R"(["r","SELECT x",1])",
                          R"({"parentRunId":"r","failedSql":"SELECT x"})"}) {
    auto v = wire::parse_json(bad).value();
    // The JSON type picks the reader: the three arrays go through the positional one, and the
    // object without failureCode through the keyed one.
    EXPECT_FALSE(v.is_array() ? wire::correction_evidence_from_array(v) : wire::read<wire::CorrectionEvidence>(v))
        << bad;
  }
  auto two = wire::correction_evidence_from_array(wire::parse_json(R"(["r","s"])").value());
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().find("invalid length 2"), std::string::npos) << two.error();
  EXPECT_FALSE(wire::read_correction_evidence(
      R"({"parentRunId":"r","failedSql":"s","failureCode":"c","extra":"x"})"));

  // The three numbers differ, so two swapped fields would show in the JSON.
  wire::EvidenceSummary s{"r", "t", 1, 2, 3, true, std::nullopt};
  EXPECT_EQ(wire::write_json(s),
            R"({"id":"r","title":"t","savedAt":1,"executedAt":2,"returnedRows":3,"truncated":true,"parentRunId":null})");
}

class EvidenceStore : public KnowledgeStore {
 protected:
  // Returns "" for a successful save, so one comparison covers both outcomes. The run itself is
  // discarded; tests that need its id call save_evidence_run directly.
  std::string save_error(std::string_view title, kn::EvidenceCandidate e) {
    auto r = kn::save_evidence_run(*store_, title, std::move(e));
    return r ? "" : r.error();
  }
  int64_t runs() { return scalar("SELECT count(*) FROM saved_runs"); }
  // The workspace id is part of a run's payload, so Limits needs it to predict a payload's size.
  // The guard is released on return, before the caller goes on to save.
  std::string read_workspace() {
    auto guard = store_->connection().lock();
    return kn::read_workspace_id(**guard).value();
  }
};

TEST_F(EvidenceStore, SaveListLoadDelete) {
  // saved_at is taken from this clock, which the fixture resets after the test. The steps below
  // build on each other: later ones reuse the runs and query ids saved earlier.
  set_wall_ms(5000);
  auto run = kn::save_evidence_run(*store_, "  First run \u3000", candidate("q1"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(tessary::testing::is_lower_v4_uuid(run->id)) << run->id;
  EXPECT_EQ(run->title, "First run");
  EXPECT_EQ(run->saved_at, 5000);
  EXPECT_EQ(run->format_version, 1u);
  EXPECT_EQ(run->policy, "postgres-read-v1;1000-rows;2MiB-values;10s-server-timeout;no-model");
  // The table holds one row at this point, so the query without a filter reads this run's size,
  // which must be the byte length of its written payload.
  EXPECT_EQ(scalar("SELECT bytes FROM saved_runs"),
            static_cast<int64_t>(kn::serialize_saved_run(*run)->size()));
  // exec returns SQLite's own message, so this refusal comes from the database and also meets SQL
  // that goes around the save functions.
  EXPECT_EQ(exec("UPDATE saved_runs SET bytes=0"), "Immutable run");

  // With an answering model and provenance (as the ask pipeline saves).
  kn::AnsweringModel model{"openai", "gpt", wire::parse_json(R"({"output":2,"input":1})").value()};
  auto shown = tessary::presentation::build_presentation("q2", candidate("q2").result, std::nullopt);
  ASSERT_TRUE(shown) << shown.error();
  // Only the summary changes. The refused save must store nothing, because the next call uses
  // query id q2 again and would otherwise end in kAlreadySaved.
  auto other = *shown;
  other.summary += " (edited)";
  EXPECT_EQ(kn::save_evidence_run(*store_, "Answer", candidate("q2"), model, other).error(),
            "Presentation does not match the query evidence.");
  auto answered = kn::save_evidence_run(*store_, "Answer", candidate("q2"), model, *shown,
                                        wire::AskProvenance{"a1", {"x"}, std::nullopt, "Why?", std::nullopt});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(answered->policy.ends_with("schema-only-model"));
  EXPECT_EQ(answered->format_version, 2u);
  EXPECT_EQ(answered->presentation, shown);

  auto list = kn::list_saved_runs(*store_);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The test does not move the clock between the two saves, so the later one comes first without
  // being given a later time.
  EXPECT_EQ((*list)[0].id, answered->id);  // newest first
  EXPECT_EQ((*list)[1], (wire::EvidenceSummary{run->id, "First run", 5000, 1000, 1, false, std::nullopt}));
  auto loaded = kn::load_saved_run(*store_, answered->id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *answered);

  EXPECT_EQ(save_error("Again", candidate("q1")), kn::kAlreadySaved);
  auto child = candidate("q3");
  child.parent_run_id = "gone";
  EXPECT_EQ(save_error("Child", child), kn::kParentRunDeleted);
  // The refusal did not use up q3: the same candidate is accepted once its parent id names a
  // stored run.
  child.parent_run_id = run->id;
  EXPECT_EQ(save_error("Child", child), "");

  ASSERT_TRUE(kn::delete_saved_run(*store_, run->id));
  // Deleting an id that was never stored succeeds too, so success does not prove that a row was
  // there.
  ASSERT_TRUE(kn::delete_saved_run(*store_, "never-saved"));
  EXPECT_EQ(kn::load_saved_run(*store_, run->id).error(), kn::kSavedRunNotFound);
  // Deleting the run freed its query id, so q1 can be saved again. The new run has an id of its
  // own and does not replace the deleted parent.
  EXPECT_EQ(save_error("First again", candidate("q1")), "");
  // This candidate was accepted above under the same q3. With its parent gone, the answer names
  // the parent and not the repeated query.
  EXPECT_EQ(save_error("Orphan", child), kn::kParentRunDeleted);
}

// The limit is 200 bytes of UTF-8, not 200 characters: 100 two-byte letters make 200 and pass,
// while 67 three-byte ones make 201 and fail.
TEST_F(EvidenceStore, TitleRule) {
  const std::string e_acute = "\xC3\xA9", ideograph = "\xE6\x97\xA5";
  std::string hundred_two_byte, sixty_seven_three_byte;
  for (int i = 0; i < 100; ++i) hundred_two_byte += e_acute;
  for (int i = 0; i < 67; ++i) sixty_seven_three_byte += ideograph;
  struct Case {
    std::string title;
    bool ok;
  };
  // Something must also remain after trimming; "\xE2\x80\x83" is a single em space and leaves
  // nothing. The title with a zero byte inside needs the explicit length 3, because a plain
  // literal would end at that byte.
  const Case cases[] = {
      {std::string(200, 't'), true},  {std::string(201, 't'), false},
      {" " + std::string(199, 't') + " ", false},  // 201 bytes before trimming
      {hundred_two_byte, true},       {sixty_seven_three_byte, false},
      {"", false},                    {"   ", false},
      {"\xE2\x80\x83", false},        {std::string("a\0b", 3), false},
  };
  // A fresh query id for each case keeps kAlreadySaved from hiding the verdict on the title.
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(save_error(c.title, candidate("q" + std::to_string(++n))), c.ok ? "" : kn::kEvidenceTitle)
        << c.title;
  }
}

TEST_F(EvidenceStore, Limits) {
  // The digits of the saved time count towards the payload. The probes below use the same 1000, so
  // their size matches what the save writes.
  set_wall_ms(1000);
  // One run of exactly 16 MiB: measure the payload once, then size the cell to fit.
  auto sized = [&](const std::string& query_id, int64_t want) {
    // The probe must be as long as the real run: 36 characters take the place of the UUID, and
    // workspace, title, time and policy are those of the coming save. It starts with an empty
    // cell, and each `x` then adds one byte because it needs no JSON escape.
    kn::SavedRun probe;
    probe.id = std::string(36, 'x');
    probe.workspace_id = read_workspace();
    probe.title = "big";
    probe.saved_at = 1000;
    probe.policy = std::string(kn::kPolicyPrefix) + "no-model";
    probe.evidence = candidate(query_id, "");
    const int64_t base = static_cast<int64_t>(kn::serialize_saved_run(probe)->size());
    return candidate(query_id, std::string(static_cast<size_t>(want - base), 'x'));
  };
  EXPECT_EQ(save_error("big", sized("over", kn::kMaxRunBytes + 1)), kn::kEvidenceLimit);
  EXPECT_EQ(save_error("big", sized("exact", kn::kMaxRunBytes)), "");
  // Reading a single row's size works because the run that was one byte too large left no row
  // behind.
  EXPECT_EQ(scalar("SELECT bytes FROM saved_runs"), kn::kMaxRunBytes);

  // The total: rows that claim all but the next run's size still admit it, one byte more does not.
  const int64_t next = static_cast<int64_t>(kn::serialize_saved_run([&] {
                                              kn::SavedRun r;
                                              r.id = std::string(36, 'x');
                                              r.workspace_id = read_workspace();
                                              r.title = "t";
                                              r.saved_at = 1000;
                                              r.policy = std::string(kn::kPolicyPrefix) + "no-model";
                                              r.evidence = candidate("q-total");
                                              return r;
                                            }())->size());
  // The run of kMaxRunBytes is still stored, so the filler may claim what is left after it and the
  // next run. With `claimed` the sum is exactly kMaxRunsTotalBytes, with one more it is a byte
  // over. The filler's payload is just `{}`, so the total has to come from the bytes column.
  const int64_t claimed = kn::kMaxRunsTotalBytes - kn::kMaxRunBytes - next;
  ASSERT_EQ(exec("INSERT INTO saved_runs VALUES ('filler','q-filler','{}',?1)", {std::to_string(claimed + 1)}), "");
  EXPECT_EQ(save_error("t", candidate("q-total")), kn::kEvidenceLimit);
  // The filler is deleted and inserted again because the table refuses an UPDATE of bytes.
  ASSERT_EQ(exec("DELETE FROM saved_runs WHERE id='filler'"), "");
  ASSERT_EQ(exec("INSERT INTO saved_runs VALUES ('filler','q-filler','{}',?1)", {std::to_string(claimed)}), "");
  EXPECT_EQ(save_error("t", candidate("q-total")), "");
  // An empty table leaves plenty of bytes free, so only the number of runs can stop the saves that
  // follow.
  ASSERT_EQ(exec("DELETE FROM saved_runs"), "");

  // 99 runs admit one more; 100 admit none, whatever its size.
  for (int i = 0; i < 99; ++i) {
    // ?1 fills both id and query_id from one bound value, which keeps both distinct from row to
    // row.
    ASSERT_EQ(exec("INSERT INTO saved_runs VALUES (?1,?1,'{}',1)", {"r" + std::to_string(i)}), "");
  }
  EXPECT_EQ(save_error("t", candidate("q100")), "");
  EXPECT_EQ(save_error("t", candidate("q101")), kn::kEvidenceLimit);
  EXPECT_EQ(runs(), 100);
}

TEST_F(EvidenceStore, OneCorruptPayloadFailsTheListOnly) {
  auto good = kn::save_evidence_run(*store_, "Good", candidate("q1"));
  ASSERT_TRUE(good) << good.error();
  // The payload is valid JSON but lacks the other required keys. It goes in by SQL, past the
  // writer that would have supplied them.
  ASSERT_EQ(exec("INSERT INTO saved_runs VALUES ('bad','q-bad','{\"formatVersion\":1}',18)"), "");
  auto list = kn::list_saved_runs(*store_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), kn::kStorageUnavailable);
  // The row exists, so the answer is a storage failure and not kSavedRunNotFound.
  EXPECT_EQ(kn::load_saved_run(*store_, "bad").error(), kn::kStorageUnavailable);
  auto loaded = kn::load_saved_run(*store_, good->id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *good);
  // It can still be deleted, and the list reads again.
  ASSERT_TRUE(kn::delete_saved_run(*store_, "bad"));
  EXPECT_TRUE(kn::list_saved_runs(*store_));
}
