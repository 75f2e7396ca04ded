/*
 * Assembles a connector from plain functions and small engine objects whose data are literals in
 * the code. The engines have no fields, and each call builds its own rows, so calls cannot affect
 * one another. Statement runs, session statements and exports each spell out the same two rows, so
 * a change to the table must be made in all of them, and in the edit context if its columns
 * change. Browsing, metadata, schema changes, import and file staging are plugged in from the
 * neighbouring memory_* helpers.
 */
#include "memory_connector/memory_connector.hpp"

#include "memory_connector/memory_file_staging.hpp"
#include "memory_connector/memory_import.hpp"
#include "memory_connector/memory_tables.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/capabilities/edit_engine.hpp"
#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/session_engine.hpp"
#include "sources/capabilities/statement_rules.hpp"
#include "sources/export_support.hpp"

namespace tessary::testing {

namespace {

// Cancellation is checked before the mode, so a cancelled write reports kCancelled, not kRefused.
// The statement text is not looked at: any read gets the same rows.
sources::RunOutcome run(const sources::StatementRun& run) {
  if (run.cancel.is_cancelled()) {
    return std::unexpected(sources::stop(sources::StopKind::kCancelled, "Query cancelled."));
  }
  if (run.mode != wire::StatementMode::kRead) {
    return std::unexpected(
        sources::stop(sources::StopKind::kRefused, "The memory connector only reads."));
  }
  wire::QueryResult result;
  std::vector<wire::Row> rows;
  if (run.describe) {
    result.columns = sources::text_columns(
        {"table_schema", "table_name", "column_name", "data_type", "is_nullable"});
    // One row per column of the table. The NO and YES must agree with the key and the nullable
    // flag that load_context gives for the same columns.
    rows = {{"main", "people", "id", "integer", "NO"}, {"main", "people", "name", "text", "YES"}};
  } else {
    result.columns = sources::text_columns({"id", "name"});
    rows = {{"1", "Ada"}, {"2", "Grace"}};
  }
  // Rows go through the shared helper so that the preview's row and byte caps apply here too.
  for (auto& row : rows) {
    sources::push_bounded_row(result, std::move(row), sources::kPreviewRowCap,
                              sources::kPreviewByteCap);
  }
  return result;
}

constexpr std::string_view kOnlyReads = "The memory connector only reads.";

// The table's rows as a session statement's result.
wire::QueryResult people() {
  wire::QueryResult result;
  result.columns = sources::text_columns({"id", "name"});
  std::vector<wire::Row> rows = {{"1", "Ada"}, {"2", "Grace"}};
  for (auto& row : rows) {
    sources::push_bounded_row(result, std::move(row), sources::kPreviewRowCap, sources::kPreviewByteCap);
  }
  return result;
}

// Text for which no command tag is found counts as not a read, so it is refused instead of being
// answered with rows.
bool is_read(std::string_view sql) {
  auto tag = sources::session_command_tag(sql);
  return tag && *tag == "SELECT";
}

// Describes the table well enough for edits to be previewed, while applying one fails whatever the
// request holds.
class MemoryEdits final : public sources::EditEngine {
 public:
  Result<sources::EditContext> load_context(const sources::EditCall&, const std::string& schema,
                                            const std::string& table) const override {
    // Both names must match exactly, but the message mentions only the table, even when the schema
    // is what differs.
    if (schema != "main" || table != "people") return fail("The memory connector has no table " + table + ".");
    sources::EditContext context;
    context.schema = schema;
    context.table = table;
    sources::EditColumn id;
    id.name = "id";
    id.data_type = "integer";
    sources::EditColumn name;
    name.name = "name";
    name.data_type = "text";
    name.nullable = true;
    context.columns = {id, name};
    // The key must name one of the columns listed above. It is id, the one not marked nullable.
    context.key_columns = {"id"};
    context.form = {sql::Dialect::Generic, sources::EditMatch::kIs, sources::EditEmptyInsert::kDefaultValues, false};
    return context;
  }
  Result<sources::EditContext> load_preview_context(const sources::EditCall& call,
                                                    const wire::TableEditRequest& request) const override {
    // Uses the same context as load_context, so a preview for an unknown table fails with the same
    // message.
    return load_context(call, request.schema, request.table);
  }
  Result<sources::EditOutcome> apply(const sources::EditCall&, const wire::TableEditApplyRequest&) const override {
    return fail(std::string(kOnlyReads));
  }
  bool column_type_supported(const sources::EditColumn&) const override { return true; }
  sources::EditCallRules call_rules() const override {
    return {"Memory edit context timed out.", "Memory edit preview timed out.", "Memory edit timed out."};
  }
};

// Holds no fields, so a session's earlier statements have no effect on later ones.
class MemorySession final : public sources::NativeSession {
 public:
  sources::SessionStatementOutcome run_statement(const sources::SessionStatementCall& call) override {
    // Starts as a success and is replaced by an error for anything but a read. The tag is set only
    // in the else branch, because `out` has no value to reach into after a refusal.
    sources::SessionStatementOutcome out = sources::SessionStatementSuccess{people(), std::nullopt};
    if (!is_read(call.statement.text)) out = std::unexpected(sources::session_error(std::string(kOnlyReads)));
    else out->command_tag = sources::session_command_tag(call.statement.text);
    return out;
  }
  // The action and the other arguments are ignored, so every step gets the same answer.
  sources::SessionStepOutcome transaction_step(sources::SessionTransactionAction, bool,
                                               runtime::SteadyTime) override {
    return {};  // nothing is ever written, so a transaction holds nothing
  }
  void discard() override {}
  Result<std::string> read_setting_for_test(std::string_view) override { return fail("no settings"); }
};

class MemorySessions final : public sources::SessionEngine {
 public:
  // The connection input is ignored, and each call hands the caller a new session to own.
  Result<std::unique_ptr<sources::NativeSession>> open(const wire::ConnectionInput&) const override {
    return std::unique_ptr<sources::NativeSession>(std::make_unique<MemorySession>());
  }
};

// Plain SQL over the generic dialect, with the general rules for everything else.
class MemoryStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::Generic; }
};

// A full export of the table: its two rows through the export writer.
class MemoryExporter final : public sources::Exporter {
 public:
  sources::ExportResult run(const sources::ExportRequest& request) const override {
    // Cancellation is read once, before the writer exists, so this outcome reports zero rows and
    // zero bytes.
    if (request.cancelled.load()) {
      return sources::ExportOutcome{sources::ExportEnd::kCancelled,
                                    std::string(sources::kExportCancelled), 0, 0};
    }
    // The byte limit is given to the writer, so exceeding it shows up as a failed write, which
    // outcome_of turns into the export's result. Only the row limit is checked here.
    sources::ExportWriter writer(request.format, request.file, request.limits.bytes);
    if (auto head = writer.write_head(
            {wire::make_column("id", 0, "bigint"), wire::make_column("name", 1, "text")});
        !head) {
      return writer.outcome_of(head.error());
    }
    for (const wire::Row& row : {wire::Row{"1", "Ada"}, wire::Row{"2", "Grace"}}) {
      // Checked before each write. With a limit of 1, Ada is written, then 1 >= 1 ends the export
      // before Grace. With a limit of 2 the loop finishes and the export completes. A limited
      // export returns without writing the tail.
      if (writer.rows_written() >= request.limits.rows) {
        return sources::ExportOutcome{sources::ExportEnd::kLimited,
                                      std::string(sources::kExportRowLimit), writer.rows_written(),
                                      writer.bytes_written()};
      }
      if (auto w = writer.write_row(row); !w) return writer.outcome_of(w.error());
      // Progress is published after the row is written, so the counts include it.
      request.publish(writer.rows_written(), writer.bytes_written());
    }
    // The tail has to succeed before the export may be reported as completed.
    if (auto tail = writer.write_tail({}); !tail) return writer.outcome_of(tail.error());
    return writer.completed();
  }
};

}  // namespace

sources::Connector memory_connector() {
  sources::Connector c;
  // Accepts every connection input, since there are no settings to check.
  c.validate = [](const wire::ConnectionInput&) -> Result<void> { return {}; };
  c.run = run;
  c.browse = memory_browse();
  c.metadata = memory_metadata();
  c.schema_change = memory_schema_change();
  // The engines are shared as const objects, which works because none of them keeps state between
  // calls.
  c.edits = std::make_shared<const MemoryEdits>();
  c.sessions = std::make_shared<const MemorySessions>();
  c.statement_rules = std::make_shared<const MemoryStatementRules>();
  c.import_target = memory_import_target();
  c.exporter = std::make_shared<const MemoryExporter>();
  c.file_staging = memory_file_staging();
  return c;
}

}  // namespace tessary::testing
