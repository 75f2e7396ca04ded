/*
 * Stores the events of AI runs as JSON payloads in SQLite and reads them back. append_ai_event
 * builds and measures the payload, checks the store's limits, applies the rules of the event's
 * kind and inserts the row. An approval that names a parent run takes a separate path through
 * append_correction, which writes the link and the record in one transaction. Failures come back
 * as fixed sentences, not as database errors.
 */
#include <array>

#include "ask/ask.hpp"
#include "runtime/clock.hpp"
#include "sqlite/sqlite.hpp"
#include "workspace/workspace.hpp"

namespace tessary::ask {

namespace {

constexpr std::string_view kWorkspaceUnavailable = "Workspace unavailable.";
constexpr std::string_view kRecordsUnavailable = "AI records unavailable.";
constexpr std::string_view kStorageFull = "AI record storage is full. Export and delete old attempts first.";
constexpr std::string_view kNotSaved = "AI record could not be saved.";

// The records that end a run (or its execution). They are written once a request has already
// gone out, so a full store must not turn a received answer into a lost one.
bool closes_a_run(std::string_view kind) {
  constexpr std::array<std::string_view, 6> kClosing = {"generated",       "failed",
                                                        "query_completed", "query_failed",
                                                        "query_assist_generated", "query_assist_failed"};
  for (auto k : kClosing) {
    if (k == kind) return true;
  }
  return false;
}

Result<void> insert_record(sqlite::Database& db, std::string_view run_id, const std::string& payload) {
  auto st = db.prepare("INSERT INTO ai_events(run_id,payload) VALUES (?1,?2)");
  // Only an error from step counts as failure: an insert yields no row, so its successful result
  // holds false.
  if (!st || !st->bind_all(run_id, payload) || !st->step()) return fail(std::string(kNotSaved));
  return {};
}

Result<int64_t> count_of(sqlite::Database& db, std::string_view sql, std::string_view run_id) {
  auto st = db.prepare(sql);
  if (!st || !st->bind(1, run_id)) return fail(std::string(kRecordsUnavailable));
  auto row = st->step();
  // Tests two things: that the step succeeded and that it produced a row. The SQL passed in must
  // have run_id as its first parameter and the count as its first column.
  if (!row || !*row) return fail(std::string(kRecordsUnavailable));
  return st->column_int64(0);
}

// Approves run_id as the correction of a failed parent run. The link and the record stand or fall
// together, so neither can exist without the other.
Result<void> append_correction(sqlite::Database& db, std::string_view run_id, const std::string& parent,
                               const std::string& payload) {
  // IMMEDIATE takes the write lock at the start, so another connection cannot change the counts
  // read below before the commit.
  if (!db.exec("BEGIN IMMEDIATE")) return fail(std::string(kWorkspaceUnavailable));
  // Each failure after BEGIN has to leave through here; a plain return would keep the transaction
  // open on the connection.
  auto rollback = [&](std::string sentence) -> Result<void> {
    (void)db.exec("ROLLBACK");
    return fail(std::move(sentence));
  };
  // The parent must have exactly one failed query event marked as eligible. SQLite's json_extract
  // turns JSON true into 1, hence the comparison with a number.
  auto eligible = count_of(db,
                           "SELECT count(*) FROM ai_events WHERE run_id=?1 AND json_extract(payload,'$.kind')="
                           "'query_failed' AND json_extract(payload,'$.data.correctionEligible')=1",
                           parent);
  if (!eligible) return rollback("Original failure unavailable.");
  if (*eligible != 1) return rollback("Original failed attempt was removed. No request was sent.");
  auto links = db.prepare("SELECT count(*) FROM ai_corrections");
  // The false result takes the place of a step when prepare failed, so that a missing statement is
  // never stepped; the test below reports both cases.
  auto row = links ? links->step() : sqlite::Expected<bool>(false);
  if (!links || !row || !*row) return rollback("Correction budget unavailable.");
  // Compared before inserting: with 1999 links one more is accepted, and with 2000 the approval is
  // refused.
  if (links->column_int64(0) >= 2000) return rollback("Correction history capacity reached. No request was sent.");
  auto link = db.prepare("INSERT INTO ai_corrections(parent_id,child_id) VALUES (?1,?2)");
  if (!link || !link->bind_all(parent, run_id) || !link->step()) {
    return rollback("A correction was already approved for this attempt. No request was sent.");
  }
  if (auto r = insert_record(db, run_id, payload); !r) return rollback(r.error());
  // A failed COMMIT can leave the transaction open, so it is rolled back as well.
  if (!db.exec("COMMIT")) return rollback("AI approval could not be saved.");
  return {};
}

}  // namespace

// Builds the complete record and returns its JSON, which append_ai_event stores as it is. The
// limit applies to the whole record in bytes, including run ID, time and kind, and a record of
// exactly the limit passes.
Result<std::string> check_ai_response_size(std::string_view run_id, std::string_view kind, const wire::Value& data) {
  int64_t at = runtime::wall_now_ms();
  auto record = wire::Value::object();
  record.add("runId", wire::Value::string(std::string(run_id)));
  // A clock set before 1970 gives a negative time, which is stored as 0.
  record.add("at", wire::Value::number(at < 0 ? int64_t{0} : at));
  record.add("kind", wire::Value::string(std::string(kind)));
  record.add("data", data);
  std::string text = wire::to_json(record);
  if (text.size() <= kMaxAiRecordBytes) return text;
  if (kind == "approved") {
    return fail(
        "The selected context is too large to save for this request. Mention fewer or narrower tables, or reduce "
        "selected definitions. No request was sent.");
  }
  return fail("The AI response is too large to save. Start a new request with less context.");
}

std::expected<void, AiEventError> append_ai_event(workspace::WorkspaceStore& store, std::string_view run_id,
                                                  std::string_view kind, const wire::Value& data) {
  auto payload = check_ai_response_size(run_id, kind, data);
  if (!payload) return std::unexpected(AiEventError{payload.error(), false});
  // Tells the caller whether the record was written despite the error. It becomes true only when
  // the insert succeeded and the trimming after it failed.
  bool kept = false;
  auto r = workspace::with_connection(store, kWorkspaceUnavailable, [&](sqlite::Database& db) -> Result<void> {
    // SQLite's length counts characters for text and bytes for a blob; the cast makes the sum
    // comparable with payload->size(). An empty table gives a null sum, which coalesce turns into
    // 0.
    auto totals = db.prepare("SELECT count(*),coalesce(sum(length(CAST(payload AS BLOB))),0) FROM ai_events");
    auto row = totals ? totals->step() : sqlite::Expected<bool>(false);
    if (!totals || !row || !*row) return fail(std::string(kRecordsUnavailable));
    const auto count = static_cast<uint64_t>(totals->column_int64(0));
    const auto bytes = static_cast<uint64_t>(totals->column_int64(1));
    // The record limit is tested before the insert, and the byte limit includes the new payload.
    // Records that close a run skip both, so the store can grow past its limits by them.
    if (!closes_a_run(kind) && (count >= kMaxAiRecords || bytes + payload->size() > kMaxAiPayloadBytes)) {
      return fail(std::string(kStorageFull));
    }
    if (kind == "query_started") {
      auto generated = count_of(
          db, "SELECT count(*) FROM ai_events WHERE run_id=?1 AND json_extract(payload,'$.kind')='generated'", run_id);
      if (!generated) return fail(generated.error());
      // Execution may start only while the run still has its "generated" record, which may have
      // been deleted since.
      if (*generated == 0) return fail("Generated attempt was deleted.");
    } else if (kind == "approved") {
      const wire::Value* parent = data.is_object() ? data.find("parentRunId") : nullptr;
      // Returns at once because append_correction inserts the record itself; falling through would
      // insert it twice. An approval without a text parentRunId is stored like any other event.
      if (parent && parent->is_string()) return append_correction(db, run_id, parent->as_string(), *payload);
    }
    if (auto r = insert_record(db, run_id, *payload); !r) return r;
    if (kind == "query_assist_generated" || kind == "query_assist_failed") {
      // Keeps the 50 assistance runs with the newest such events and deletes all events of the
      // older ones: with 53 runs, the three oldest go. LIMIT -1 means no limit, which SQLite needs
      // for an OFFSET on its own. It runs after the insert, so the new run counts among the 50.
      bool trimmed = static_cast<bool>(
          db.exec("DELETE FROM ai_events WHERE run_id IN (SELECT run_id FROM ai_events WHERE "
                  "json_extract(payload,'$.kind') IN ('query_assist_generated','query_assist_failed') GROUP BY "
                  "run_id ORDER BY max(seq) DESC LIMIT -1 OFFSET 50)"));
      if (!trimmed) {
        kept = true;
        return fail("Query assistance history could not be retained.");
      }
    }
    return {};
  });
  if (!r) return std::unexpected(AiEventError{r.error(), kept});
  return {};
}

// Returns at most the 2000 newest events, newest first. One payload that is not valid JSON fails
// the whole load, so the caller never gets a list with silent gaps.
Result<std::vector<wire::Value>> load_ai_events(workspace::WorkspaceStore& store) {
  return workspace::with_connection(store, kWorkspaceUnavailable, [&](sqlite::Database& db) -> Result<std::vector<wire::Value>> {
    auto st = db.prepare("SELECT payload FROM ai_events ORDER BY seq DESC LIMIT 2000");
    if (!st) return fail(std::string(kRecordsUnavailable));
    std::vector<wire::Value> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::string(kRecordsUnavailable));
      // A successful step without a row is the normal end; an error was already returned above, so
      // a broken read is not mistaken for a short list.
      if (!*row) break;
      auto value = wire::parse_json(st->column_text_view(0));
      if (!value) return fail("Invalid AI record.");
      out.push_back(std::move(*value));
    }
    return out;
  });
}

}  // namespace tessary::ask
