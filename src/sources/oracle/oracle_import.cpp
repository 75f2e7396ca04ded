/*
 * Describes a table as an import target and writes a file's records into it in one transaction.
 * The writer runs in a connection frame under a watcher, whose stop fires a guard that breaks the
 * running call. It locks the table, describes it again, compares that with the target in the
 * request and then inserts record by record. How it ended is kept in one small struct, from which
 * the reported outcome is chosen afterwards.
 */
#include "sources/oracle/oracle_import.hpp"

#include "sources/edit_support.hpp"
#include "sources/import_support.hpp"
#include "sources/oracle/oracle_edit.hpp"
#include "sources/oracle/oracle_table_metadata.hpp"
#include "sources/oracle/oracle_worker.hpp"

namespace tessary::engines::oracle {

namespace {

using sources::ImportOutcome;
using sources::ImportTargetDescription;

constexpr std::string_view kNotTable = "Atomic mapped import requires an ordinary Oracle table.";
constexpr std::string_view kCommitUnknown =
    "Oracle commit outcome is unknown; verify the database before retrying. Tessary did not retry the import.";
constexpr std::string_view kRollbackUnknown =
    "Oracle rollback could not be confirmed; verify the database before retrying.";

// Runs for the plain description and again inside the writer under the lock. The writer compares
// its result with the requested target for equality, so a change here affects both sides.
Result<ImportTargetDescription> describe_oracle_import_target(OracleConnection& c, const wire::ConnectionInput& input,
                                                              const std::string& owner, const std::string& table,
                                                              const std::atomic<bool>& cancelled) {
  auto metadata = read_oracle_table_metadata(c, owner, table, cancelled, false);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (!metadata->columns.is_available()) return fail(std::string(sources::kImportColumnsUnavailable));
  return sources::describe_import_target(input.source, owner, table, *metadata, input.read_only, true, kNotTable,
                                         [](const std::string& t) { return oracle_key_type_supported(t); });
}

// At most one of the three flags is set; none set means a refusal whose rollback succeeded. The
// row count covers inserts that ran, even when they were rolled back afterwards.
struct WriterEnd {
  bool committed = false;
  bool commit_failed = false;
  bool rollback_failed = false;
  std::string message;
  std::optional<std::uint64_t> error_row;
  std::uint64_t rows = 0;
};

// The writer on its connection; every path ends in one commit or one rollback.
WriterEnd import_into_oracle(OracleConnection& c, const sources::ImportWriteRequest& request,
                             const std::atomic<bool>& guard_flag) {
  WriterEnd end;
  // Ends the transaction for each refusal. The row count stays as it was, so the outcome can tell
  // how far the import got, and a failed rollback is recorded here and later outranks the message.
  auto refuse = [&](std::string message, std::optional<std::uint64_t> row = std::nullopt) {
    end.message = std::move(message);
    end.error_row = row;
    end.rollback_failed = !c.rollback();
    return end;
  };
  const std::string owner(request.schema);
  const std::string table(request.table);
  if (guard_flag.load()) return refuse(std::string(kCancelledBeforeCommit));
  if (request.cancel.is_cancelled()) return refuse("Import cancelled.");
  if (request.connection.read_only) return refuse(std::string(sources::kImportImmutable));
  auto insert = sources::build_insert_statement(sql::Dialect::Oracle, owner, table, request.mappings);
  if (!insert) return refuse(insert.error());
  auto owner_q = sql::quote_identifier(sql::Dialect::Oracle, owner);
  auto table_q = sql::quote_identifier(sql::Dialect::Oracle, table);
  if (!owner_q || !table_q) return refuse(owner_q ? table_q.error() : owner_q.error());
  // Taken before the table is described again: a table altered since the target was described is
  // caught by the comparison below, and it cannot be altered again while the lock is held.
  if (auto locked = execute_oracle_statement(c, "LOCK TABLE " + *owner_q + "." + *table_q + " IN EXCLUSIVE MODE WAIT 2");
      !locked) {
    return refuse(locked.error());
  }
  auto fresh = describe_oracle_import_target(c, request.connection, owner, table, guard_flag);
  if (!fresh) return refuse(fresh.error());
  if (!fresh->eligible || !sources::import_targets_equal(*fresh, request.target)) {
    return refuse(std::string(sources::kImportTargetChanged));
  }
  if (auto opened = request.rows.open(); !opened) return refuse(std::move(opened.error().message), opened.error().error_row);
  // Gives back a finished refusal, rollback included, when the import has to end. The connection
  // check is optional: without one, the connection counts as unchanged.
  auto stopped = [&](std::optional<std::uint64_t> row) -> std::optional<WriterEnd> {
    if (guard_flag.load()) return refuse(std::string(kCancelledBeforeCommit), row);
    if (request.cancel.is_cancelled() || (request.same_connection && !request.same_connection())) {
      return refuse(std::string(sources::kImportCancelledOrChanged), row);
    }
    return std::nullopt;
  };
  OracleBinds binds;
  std::uint64_t last_record = 0;
  while (true) {
    auto next = request.rows.next();
    if (!next) {
      auto row = next.error().error_row;
      // A read error without a row number is pinned on the last record read: after record 3 went
      // in, it reports 3. Before the first insert it stays without a row.
      if (!row && end.rows > 0) row = last_record;
      return refuse(std::move(next.error().message), row);
    }
    if (!*next) break;
    const auto& record = **next;
    last_record = record.record;
    if (auto s = stopped(record.record)) return *s;
    binds.clear();
    // A null pointer becomes SQL NULL. The values must come in the order of the mappings the
    // INSERT was built from, and the list is emptied for each record so that the positions start
    // at 1 again.
    for (const std::string* v : record.values) binds.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
    auto ran = oracle_query_rows(c, *insert, binds, 1, 1024, guard_flag);
    if (!ran) return refuse(std::move(ran.error()), record.record);
    if (ran->affected_rows != std::optional<std::string>("1")) {
      return refuse(std::string(sources::kImportNotOneRow), record.record);
    }
    ++end.rows;
    request.publish(end.rows);
  }
  // Catches a stop that came during the last insert, which would otherwise be committed. A file
  // with no records also gets here, without a row number, and commits an empty transaction.
  if (auto s = stopped(end.rows > 0 ? std::optional(last_record) : std::nullopt)) return *s;
  // A failed commit is not rolled back, because the server may already have carried it out.
  if (!c.commit()) {
    end.commit_failed = true;
    return end;
  }
  end.committed = true;
  return end;
}

class OracleImportTarget final : public sources::ImportTarget {
 public:
  Result<ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    auto out = run_on_oracle_worker<ImportTargetDescription>(
        request.connection,
        [input = request.connection, owner = std::string(request.schema), table = std::string(request.table)](
            OracleConnection& c, const std::atomic<bool>& cancelled) {
          return describe_oracle_import_target(c, input, owner, table, cancelled);
        });
    return std::move(out.value);
  }

  ImportOutcome write(const sources::ImportWriteRequest& request) const override {
    OracleCancelGuard guard;
    auto state = guard.state();
    std::optional<WriterEnd> end;
    std::string opened;
    const auto winner = sources::watch_import_writer(
        request.cancel,
        [&] {
          auto frame = run_in_oracle_frame(request.connection, state,
                                           [&](OracleConnection& c, const std::atomic<bool>& flag) -> Result<void> {
                                             end = import_into_oracle(c, request, flag);
                                             return {};
                                           });
          // The frame's error is kept only when the writer left no result; otherwise that result
          // says more.
          if (!frame && !end) opened = frame.error();
        },
        [&guard] { guard.fire(); });
    guard.disarm();
    if (!end) {
      if (winner == sources::ImportWinner::kCancel) return ImportOutcome::cancelled(0);
      return ImportOutcome::failed(winner == sources::ImportWinner::kTimer
                                       ? sources::import_timed_out(request.connection.source)
                                       : opened);
    }
    // What happened in the database outranks why the import stopped: a cancel arriving after the
    // commit still reports completed, and an unconfirmed rollback reports unknown even when the
    // user cancelled.
    if (end->committed) return ImportOutcome::completed(end->rows);
    if (end->commit_failed) return ImportOutcome::unknown(std::string(kCommitUnknown), end->rows);
    if (end->rollback_failed) return ImportOutcome::unknown(std::string(kRollbackUnknown), end->rows);
    if (request.cancel.is_cancelled()) return ImportOutcome::cancelled(end->rows);
    // The guard's flag alone does not tell a cancel from a time-out; the user's cancel was ruled
    // out just above, so here it means a time-out.
    if (state->cancelled.load()) {
      return ImportOutcome::failed(sources::import_timed_out(request.connection.source), end->rows, end->error_row);
    }
    return ImportOutcome::failed(std::move(end->message), end->rows, end->error_row);
  }
};

}  // namespace

std::shared_ptr<const sources::ImportTarget> import_target() {
  static const auto target = std::make_shared<const OracleImportTarget>();
  return target;
}

}  // namespace tessary::engines::oracle
