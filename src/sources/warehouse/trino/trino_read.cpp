/*
 * Carries one statement from the settings to a bounded result and stops the query on the
 * coordinator when the read ends early. The runner refuses bad settings before any request, then
 * races first the submission and then the page loop against the user's cancellation and one common
 * deadline. The first page yields the cursor, which the page loop and the cancel step share: it
 * holds the query ID, the newest continuation URI and the flags for finished and stopped, to be
 * used under its mutex. Once that cursor exists, an early end goes through cancel_trino_query,
 * whose answer tells whether the end of the query is confirmed.
 */
#include <set>

#include "platform/http_client.hpp"
#include "sources/warehouse/trino/trino.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::trino {

namespace {

using sources::RunOutcome;
using sources::Stop;
using sources::StopKind;
using namespace warehouse;

constexpr std::string_view kInvalid = "Trino returned an invalid or incomplete direct-protocol response.";
// Begins with a blank because it is appended directly to another sentence.
constexpr std::string_view kAcceptance =
    " Trino submission acceptance is unknown. Execution may continue; SQL was not resubmitted. Check coordinator "
    "query history before retrying.";
constexpr std::string_view kLimitPrefix = "The Trino preview reached its retained result or page limit.";
// Counts the first page too. Pages may arrive without rows, so the row limit alone would not end
// the loop.
constexpr size_t kMaxPages = 1000;
// Fifty pauses of 200 ms alone add up to the 10 seconds of kCancelLimit, so with request times on
// top a slow cancellation normally ends by the clock, not by this count.
constexpr size_t kMaxCancelAttempts = 50;
constexpr auto kPagePause = std::chrono::milliseconds(50);
constexpr auto kCancelPause = std::chrono::milliseconds(200);
constexpr auto kCancelLimit = std::chrono::seconds(10);
// Time left to a submission already under way after the read was stopped: its answer brings the
// query ID and URI, without which nothing can be cancelled.
constexpr auto kSubmissionGrace = std::chrono::seconds(3);

// Settles who comes first when a read is stopped around its submission. The step moves from kIdle
// to kStarted before it sends, the stopping caller from kIdle to kClosed; only one of the two
// exchanges can succeed.
enum Phase : int { kIdle, kStarted, kClosed };

// Each round sends a DELETE and then reads the same URL, moving on until a page has no
// continuation. That page proves that execution ended, so success also covers a query that
// completed or failed on its own.
Result<std::string> cancel_trino_request(const TrinoConnection& connection, TrinoCursor& cursor,
                                         const std::string& id, std::string url, const runtime::CancelWatcher& abort) {
  for (size_t attempt = 0; attempt < kMaxCancelAttempts; ++attempt) {
    send_trino_delete(connection, url, &abort);
    auto page = fetch_trino_page(connection, url, &abort);
    if (!page) return fail(std::move(page.error().message));
    if (page->id != id) return fail(std::string(kInvalid));
    const wire::Value* next = page->doc.find("nextUri");
    if (!next) {
      const wire::Value* error = page->doc.find("error");
      const wire::Value* name = error ? error->find("errorName") : nullptr;
      std::string outcome = !name ? "The Trino read completed before cancellation; its results were not retained."
                            : name->as_string() == "USER_CANCELED" ? "Trino confirmed cancellation."
                                                                   : "Trino reports that the read failed and execution ended.";
      // Marks the cursor as finished, so a later cancel_trino_query on it would answer without
      // sending requests.
      if (auto accepted = accept_trino_page(*page, connection.base, cursor); !accepted) return fail(std::move(accepted.error()));
      return outcome;
    }
    // The new URI gets the same checks as in the page loop, as the next DELETE and GET carry the
    // credentials to it.
    auto checked = validate_trino_next_uri(connection.base, next->as_string(), id);
    if (!checked) return fail(std::move(checked.error()));
    // The same URI again would mean no progress, and the rounds would repeat without learning
    // anything.
    if (*checked == url) return fail(std::string(kInvalid));
    {
      std::lock_guard lock(cursor.mu);
      cursor.next_uri = *checked;
    }
    url = std::move(*checked);
    // The pause reports an abort, which ends the rounds here as an unconfirmed cancellation.
    if (!pause_unless_aborted(abort, kCancelPause)) return fail(std::string(kInvalid));
  }
  return fail(std::string(kInvalid));
}

// What a page says about one column, compared as a whole with the first listing. The flag is part
// of the comparison, so a type signature that disappears on a later page counts as a change.
struct ColumnSeen {
  std::string name, type, signature;
  bool has_signature = false;
  bool operator==(const ColumnSeen&) const = default;
};

// A shortened result is handed out only when the query is known to have ended. Otherwise the rows
// are given up for an error, so that nobody takes the read as settled while the query may still be
// running.
Result<wire::QueryResult> stop_trino_read_at_limit(BoundedQueryResult& result, const TrinoConnection& connection,
                                                   TrinoCursor& cursor) {
  result.result.truncated = true;
  auto outcome = cancel_trino_query(kLimitPrefix, connection, cursor);
  if (outcome.confirmed) return result.finish();
  return fail(outcome.sentence + " Partial results were not presented as successful. Add a smaller SQL LIMIT before retrying.");
}

// `confirmed` stays empty for refusals, failures and a cancellation before any submission; the
// other stops state whether the end of execution is known.
RunOutcome stopped(StopKind kind, std::string sentence, std::optional<bool> confirmed = std::nullopt) {
  return std::unexpected(Stop{kind, confirmed, std::move(sentence)});
}

// The cursor of a first page: created from its id and the page accepted into it.
std::pair<std::shared_ptr<TrinoCursor>, Result<void>> cursor_from(const Page& page, std::string_view base) {
  // Shared ownership keeps the cursor alive for a page loop that outlasts the wait for it. The
  // pair is returned even when the page was refused, because the query ID is still needed for the
  // cancel sentence.
  auto cursor = std::make_shared<TrinoCursor>();
  cursor->query_id = page.id;
  auto accepted = accept_trino_page(page, base, *cursor);
  return {cursor, std::move(accepted)};
}

}  // namespace

// Works in three cases: already finished, which counts as confirmed without a request; no
// continuation URI, which cannot be confirmed; and otherwise a cancel step bounded by
// kCancelLimit. The prefix opens the returned sentence in each case.
TrinoCancelOutcome cancel_trino_query(std::string_view prefix, const TrinoConnection& connection, TrinoCursor& cursor) {
  std::string id;
  std::optional<std::string> next;
  bool finished = false;
  {
    // The values are copied and the lock released before any request, since the cancel step takes
    // the same mutex and the requests may last seconds. The stopped flag tells run_trino_query
    // that a cancellation was already tried.
    std::lock_guard lock(cursor.mu);
    id = cursor.query_id;
    next = cursor.next_uri;
    finished = cursor.finished;
    cursor.stopped = true;
  }
  if (finished) {
    return {std::string(prefix) + " Trino already reported execution ended; result downloading stopped. Query ID: " + id + ".", true};
  }
  // Reached when the first page's URI was refused: the query exists, but there is no accepted
  // address to cancel it at.
  if (!next) {
    return {std::string(prefix) +
                " No trusted Trino cursor is available; termination is unconfirmed and execution may continue. Query ID: " +
                id + ".",
            false};
  }
  std::optional<Result<std::string>> outcome;
  // If no client can be built, the outcome stays empty and the unconfirmed sentence at the end is
  // returned.
  if (auto client = build_trino_client(connection.ca_bundle)) {
    // A client of its own: an abandoned page loop may still be ending its request on the read's.
    TrinoConnection own = connection;
    own.client = std::move(*client);
    // The cursor outlives the step: the caller waits for it or, past the deadline, its abort.
    TrinoCursor* shared = &cursor;
    RemoteStep<Result<std::string>> step([own, shared, id, url = *next](const runtime::CancelWatcher& abort) {
      return cancel_trino_request(own, *shared, id, url, abort);
    });
    // No cancel signal is passed: the user's cancellation is often the very reason for this step
    // and would end it at once. Only the time limit applies.
    const RaceEnd end = step.wait(nullptr, runtime::deadline_after(kCancelLimit));
    if (end == RaceEnd::kFinished) {
      outcome = step.take();
    } else {
      step.abort();
      // The step's requests end at once on the abort; wait for it so that it never touches the
      // cursor after this returns.
      (void)step.wait(nullptr, runtime::SteadyTime::max());
    }
  }
  {
    std::lock_guard lock(cursor.mu);
    cursor.stopped = true;
  }
  // Two layers are tested: the optional is empty when no client was built or time ran out, the
  // inner result holds an error when the rounds failed. Both lead to the unconfirmed answer below.
  if (outcome && *outcome) return {std::string(prefix) + " " + **outcome + " Query ID: " + id + ".", true};
  return {std::string(prefix) + " Trino did not confirm termination; execution may continue. Query ID: " + id +
              ". Check coordinator query history before retrying.",
          false};
}

// Handles one page per turn in a fixed order: cursor, update output, warnings, error, columns,
// data, continuation. Errors thus come before rows, and a page with both yields no rows. Failing
// returns do not cancel the query themselves, except at the limits; the runner does that.
Result<wire::QueryResult> read_trino_pages(Page first, const TrinoConnection& connection, TrinoCursor& cursor,
                                           bool full, runtime::SteadyTime started, const runtime::CancelWatcher& abort) {
  std::set<std::string> followed;
  std::vector<ColumnSeen> columns;
  std::optional<BoundedQueryResult> result;
  Page page = std::move(first);
  for (size_t count = 1;; ++count) {
    // The cursor moves forward before the page is judged, so a cancellation after any failure
    // below starts from the newest URI.
    if (auto accepted = accept_trino_page(page, connection.base, cursor); !accepted) return fail(std::move(accepted.error()));
    const wire::Value& doc = page.doc;
    if (doc.find("updateType") || doc.find("updateCount")) {
      return fail("Trino returned update/session output for a read; no successful result was retained.");
    }
    if (const wire::Value* w = doc.find("warnings"); w && !w->items().empty()) {
      return fail("Trino returned query warnings. This preview does not present warned results as complete; review "
                  "coordinator query history.");
    }
    if (const wire::Value* error = doc.find("error")) {
      const wire::Value* name = error->find("errorName");
      const std::string n = name ? name->as_string() : std::string();
      if (n == "PERMISSION_DENIED") return fail("Trino denied the SQL read. Check catalog, schema and table permissions.");
      if (n == "USER_CANCELED") return fail("Trino reports that the read was canceled.");
      return fail("The Trino read failed. Check SQL, object names and connector permissions.");
    }
    // Pages before the schema is known may lack columns, and later pages may repeat them. The
    // first listing opens the result; each further one must equal it.
    if (const wire::Value* list = doc.find("columns")) {
      std::vector<ColumnSeen> seen;
      for (const wire::Value& c : list->items()) {
        ColumnSeen s{c.find("name")->as_string(), c.find("type")->as_string(), {}, false};
        if (const wire::Value* sig = c.find("typeSignature")) {
          s.signature = wire::to_json(*sig);
          s.has_signature = true;
        }
        seen.push_back(std::move(s));
      }
      if (!result) {
        if (seen.empty() || seen.size() > kMaxResultColumns) return fail("Trino results require 1–512 columns.");
        std::vector<std::pair<std::string, std::string>> named;
        for (size_t i = 0; i < seen.size(); ++i) {
          if (seen[i].name.size() > 1024 || seen[i].type.empty() || seen[i].type.size() > 8192) return fail(std::string(kInvalid));
          // An unnamed third column is shown as "column_3". `columns` keeps the empty name as
          // sent, so the comparison with later pages still holds.
          named.emplace_back(seen[i].name.empty() ? "column_" + std::to_string(i + 1) : seen[i].name, seen[i].type);
        }
        auto started_result = start_result_set(std::move(named), full, started);
        if (!started_result) return fail(std::move(started_result.error()));
        result = std::move(*started_result);
        columns = std::move(seen);
      } else if (seen != columns) {
        return fail("Trino result columns changed between pages.");
      }
    }
    bool full_now = false;
    if (const wire::Value* data = doc.find("data")) {
      if (!result) return fail("Trino returned data before column metadata.");
      for (const wire::Value& row : data->items()) {
        // The loop below indexes the row by column, so a row that is too short or too long must be
        // refused first.
        if (row.items().size() != columns.size()) return fail(std::string(kInvalid));
        wire::Row cells;
        cells.reserve(columns.size());
        for (size_t i = 0; i < columns.size(); ++i) {
          const wire::Value& cell = row.items()[i];
          // The cell is cut from the body rather than taken from the parsed value, so a number
          // such as 1.10 reaches the decoder with its digits unchanged.
          const size_t at = cell.offset();
          const size_t end = wire::raw_value_end(page.body, at);
          if (end == std::string::npos || end <= at) return fail(std::string(kInvalid));
          auto decoded = decode_trino_value(std::string_view(page.body).substr(at, end - at), columns[i].type);
          if (!decoded) return fail(std::move(decoded.error()));
          cells.push_back(std::move(*decoded));
        }
        if (full_now) continue;  // validated and decoded, then dropped
        // A refused row marks the result as full, but the rest of the page is still checked: an
        // invalid cell there fails the read instead of passing as a mere truncation.
        if (!result->push(std::move(cells))) full_now = true;
      }
      if (full_now) return stop_trino_read_at_limit(*result, connection, cursor);
    }
    std::optional<std::string> next;
    {
      std::lock_guard lock(cursor.mu);
      next = cursor.next_uri;
    }
    // The query has ended. Columns without any rows make a valid empty result, whereas an end
    // without columns is an error.
    if (!next) {
      if (result) return result->finish();
      return fail("Trino read ended without a result schema; this is not an empty result set.");
    }
    // The set remembers every URI followed, so a loop over several pages is caught as well as an
    // immediate repeat.
    if (!followed.insert(*next).second) return fail("Trino repeated a stale continuation URI; the result is incomplete.");
    // This point is reached only when another page exists: a read that ends on page 1000 has
    // already returned its result above.
    if (count == kMaxPages) {
      if (!result) {
        return fail(cancel_trino_query("The Trino page limit was reached before a result schema was available.", connection, cursor)
                        .sentence);
      }
      return stop_trino_read_at_limit(*result, connection, cursor);
    }
    // A result exactly at the cap is complete if the query ended with it, which was decided above;
    // here more pages are waiting, so the read stops before fetching one.
    if (result && result->result.rows.size() >= result->row_cap) return stop_trino_read_at_limit(*result, connection, cursor);
    if (!pause_unless_aborted(abort, kPagePause)) return fail("Trino HTTPS request was interrupted. Check the coordinator, TLS trust and connectivity.");
    auto fetched = fetch_trino_page(connection, *next, &abort);
    if (!fetched) return fail(std::move(fetched.error().message));
    page = std::move(*fetched);
  }
}

// Checks settings and statement before a client is built, so a refusal sends nothing. From then
// on, each return must say truthfully whether the query may still be running.
RunOutcome run_trino_query(const sources::StatementRun& run) {
  const wire::ConnectionInput& input = run.connection;
  auto refused = [](std::string sentence) { return stopped(StopKind::kRefused, std::move(sentence)); };
  auto base = trino_endpoint_url(input);
  if (!base) return refused(std::move(base.error()));
  if (auto v = validate_trino_settings(input); !v) return refused(std::move(v.error()));
  auto target = parse_trino_target(input);
  if (!target) return refused(std::move(target.error()));
  std::string statement;
  // A describe run ignores the caller's SQL: its statement is the catalog's column listing, built
  // further down from the target.
  if (!run.describe) {
    auto normalized = normalize_trino_sql(run.sql, *target);
    if (!normalized) return refused(std::move(normalized.error()));
    statement = std::move(*normalized);
  }
  if (run.cancel.is_cancelled()) return stopped(StopKind::kCancelled, "Trino read cancelled before submission.");
  const std::string bundle = input.ca_certificate ? *input.ca_certificate : std::string();
  auto client = build_trino_client(bundle);
  if (!client) return stopped(StopKind::kFailed, std::move(client.error()));
  TrinoConnection connection{*base, *target, input.user, input.password, bundle, std::move(*client)};
  const runtime::SteadyTime started = runtime::steady_now();
  // One deadline covers submission and paging together; a slow submission leaves less time for the
  // pages. Stopping the query has limits of its own.
  const runtime::SteadyTime deadline = started + std::chrono::seconds(run.timeout_secs);
  if (run.describe) statement = quoted_catalog_columns_sql(*target);

  auto phase = std::make_shared<std::atomic<int>>(kIdle);
  RemoteStep<PageAnswer> submission([connection, statement, phase](const runtime::CancelWatcher& abort) {
    int idle = kIdle;
    // If the caller has already closed the phase, the step returns without sending, which is what
    // lets the caller report that nothing was submitted.
    if (!phase->compare_exchange_strong(idle, kStarted)) {
      return PageAnswer(std::unexpected(TrinoCallError{"Trino read stopped before submission.", false}));
    }
    return submit_trino_statement(connection, statement, &abort);
  });
  const RaceEnd submitted = submission.wait(&run.cancel, deadline);
  if (submitted != RaceEnd::kFinished) {
    const bool cancelled = submitted == RaceEnd::kCancelled;
    const StopKind kind = cancelled ? StopKind::kCancelled : StopKind::kTimedOut;
    const std::string prefix = cancelled ? "Read cancelled." : "Read timed out.";
    int idle = kIdle;
    // Winning this exchange proves that the statement was not sent and will not be, so the stop is
    // confirmed without asking the coordinator.
    if (phase->compare_exchange_strong(idle, kClosed)) return stopped(kind, prefix + " Before Trino submission.", true);
    const std::string unknown = prefix + std::string(kAcceptance);
    // The statement may be on its way. The step is not aborted yet, because its answer would bring
    // the cursor needed to cancel the query.
    if (submission.wait(nullptr, runtime::deadline_after(kSubmissionGrace)) != RaceEnd::kFinished) {
      submission.abort();
      return stopped(kind, unknown, false);
    }
    auto answer = submission.take();
    if (!answer || (!*answer && answer->error().acceptance_unknown)) return stopped(kind, unknown, false);
    // A definite refusal, such as a 4xx status or a failed TLS handshake, means that no query
    // runs, so the stop counts as confirmed.
    if (!*answer) return stopped(kind, prefix + " " + answer->error().message, true);
    // The answer came after the stop, so a query exists and is cancelled through its own cursor.
    // With a refused first page this still gives a sentence with the query ID.
    auto [cursor, accepted] = cursor_from(**answer, connection.base);
    auto outcome = cancel_trino_query(prefix, connection, *cursor);
    if (!accepted) return stopped(kind, accepted.error() + " " + outcome.sentence, outcome.confirmed);
    return stopped(kind, std::move(outcome.sentence), outcome.confirmed);
  }
  auto answer = submission.take();
  if (!answer) return stopped(StopKind::kInterrupted, "Trino task interrupted.");
  if (!*answer) {
    if (answer->error().acceptance_unknown) return stopped(StopKind::kFailed, answer->error().message + std::string(kAcceptance));
    return stopped(StopKind::kFailed, std::move(answer->error().message));
  }
  auto [cursor, accepted] = cursor_from(**answer, connection.base);
  // No URI was accepted, so the call sends no request; it supplies the unconfirmed sentence with
  // the query ID for the user to look up.
  if (!accepted) {
    auto outcome = cancel_trino_query("Read interrupted.", connection, *cursor);
    return stopped(StopKind::kFailed, accepted.error() + " " + outcome.sentence);
  }

  auto race = race_cancel_first<Result<wire::QueryResult>>(
      [connection, cursor, first = std::move(**answer), full = run.describe, started](const runtime::CancelWatcher& abort) {
        return read_trino_pages(first, connection, *cursor, full, started, abort);
      },
      run.cancel, deadline);
  if (race.end == RaceEnd::kFinished) {
    if (!race.value) return stopped(StopKind::kInterrupted, "Trino task interrupted.");
    if (*race.value) return std::move(**race.value);
    // A read that hit a limit has already tried to cancel and carries that outcome in its error.
    // The flag avoids a second round of requests and a doubled sentence.
    bool already = false;
    {
      std::lock_guard lock(cursor->mu);
      already = cursor->stopped;
    }
    if (already) return stopped(StopKind::kFailed, std::move(race.value->error()));
    auto outcome = cancel_trino_query("Read interrupted.", connection, *cursor);
    return stopped(StopKind::kFailed, race.value->error() + " " + outcome.sentence);
  }
  const bool cancelled = race.end == RaceEnd::kCancelled;
  // The page loop may have moved the cursor until the race ended, so the cancellation starts from
  // the newest accepted URI rather than from the first page's.
  auto outcome = cancel_trino_query(cancelled ? "Read cancelled." : "Read timed out.", connection, *cursor);
  return stopped(cancelled ? StopKind::kCancelled : StopKind::kTimedOut, std::move(outcome.sentence), outcome.confirmed);
}

}  // namespace tessary::engines::trino
