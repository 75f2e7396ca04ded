// SQL Server staged edits: the edit context (the table's metadata, read on a session of its own)
// and the apply: one transaction on a fresh session under an exclusive table lock, every original
// row read back and compared with the cells the user saw (the same reader renders both), every
// statement counted by the affected-row marker and required to touch exactly one row. A run the
// deadline gives up has its socket shut down, which leaves the transaction to the server to roll
// back.
#include "sources/sqlserver/sqlserver_edit.hpp"

#include <cstdlib>

#include "runtime/race.hpp"
#include "sources/deadline_edit_engine.hpp"
#include "sources/edit_support.hpp"
#include "sources/sqlserver/sqlserver_table_metadata.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::engines::sqlserver {

using namespace tessary::sources;
using namespace tessary::sqlserver;

namespace {

constexpr std::uint64_t kRowBytes = 1048576;

constexpr std::string_view kContextTimedOut = "SQL Server edit metadata timed out.";
constexpr std::string_view kApplyTimedOut = kEditApplyTimedOut;
constexpr std::string_view kConnectionChanged = "Connection changed before commit.";
constexpr std::string_view kNoAffectedCount = "SQL Server did not report an affected row count.";
constexpr std::string_view kCommitUnknown = "Commit outcome is unknown; verify the database before retrying.";
constexpr std::string_view kRollbackUnknown = "Rollback could not be confirmed; verify the database before retrying.";
constexpr std::string_view kAffectedSuffix = "\n; SELECT CAST(@@ROWCOUNT AS bigint) AS __tessary_affected_rows";

Result<EditContext> load_sqlserver_edit_context(const wire::ConnectionInput& input, const std::string& schema,
                                                const std::string& table, Abandon& abandon) {
  auto session = open_sqlserver_session(input);
  if (!session) return fail(session.error());
  if (!abandon.attach(session->remote_shutdown())) return fail(std::string(kContextTimedOut));
  auto context = read_sqlserver_edit_context(*session, schema, table);
  abandon.detach();
  return context;
}

using sources::affected_count;

// Reads the row of one update or delete back and compares it with the staged original. None when
// the statement may run; otherwise the conflict or the sentence that ends the batch.
std::optional<Result<EditOutcome>> check_row(SqlserverSession& session, const EditContext& context,
                                             const std::string& table, const PreparedEdit& edit, std::size_t index) {
  auto list = comparison_select_list(context);
  if (!list) return fail(list.error());
  auto key = key_predicate(context);
  if (!key) return fail(key.error());
  auto rows = sqlserver_query(session, "SELECT TOP (2) " + *list + " FROM " + table + " WHERE " + *key, edit.key_values,
                              2, kRowBytes);
  if (!rows) return fail(rows.error());
  if (auto conflict = compare_checked_row(context, edit, *rows, index)) return std::move(*conflict);
  return std::nullopt;
}

Result<EditOutcome> apply_sqlserver_table_edits(const EditCall& call, const wire::TableEditApplyRequest& request,
                                                Abandon& abandon) {
  const wire::ConnectionInput input = *call.connection;
  auto opened = open_sqlserver_session(input);
  if (!opened) return fail(opened.error());
  SqlserverSession session = std::move(*opened);
  if (!abandon.attach(session.remote_shutdown())) return fail(std::string(kApplyTimedOut));
  if (auto begun = sqlserver_batch(session, "BEGIN TRANSACTION"); !begun) return fail(sqlserver_error_message(begun.error()));

  auto roll_back = [&](Result<EditOutcome> result) -> Result<EditOutcome> {
    if (!sqlserver_batch(session, "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION")) {
      return unknown_outcome(std::string(kRollbackUnknown));
    }
    return result;
  };
  if (auto locked = lock_sqlserver_table(session, request.schema, request.table); !locked) {
    return roll_back(fail(locked.error()));
  }
  auto context = read_sqlserver_edit_context(session, request.schema, request.table);
  if (!context) return roll_back(fail(context.error()));
  auto table = qualified_edit_table(*context);
  if (!table) return roll_back(fail(table.error()));
  const auto changes = edit_changes(request.changes);
  auto edits = validate_edit_batch(*context, changes, false);
  if (!edits) return roll_back(fail(std::move(edits.error().message)));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (const auto& [name, value] : changes[i].values) {
      for (const auto& column : context->columns) {
        if (column.name != name || !value) continue;
        if (auto type = sqlserver_float_stored_as_zero(column.data_type, *value)) {
          return roll_back(fail("Change " + std::to_string(i) + " cannot set column " + name +
                                " to a nonzero number too small for " + *type + "; it would be stored as 0."));
        }
      }
    }
  }

  auto applied = run_edit_statements(
      *edits, {.given_up = [&] { return abandon.given_up(); },
               .same_connection = [&] { return call.same_connection(); },
               .check_row = [&](const PreparedEdit& edit, std::size_t i) { return check_row(session, *context, *table, edit, i); },
               .run = [&](const PreparedEdit& edit) -> Result<std::optional<std::string>> {
                 auto ran = sqlserver_query(session, edit.sql + std::string(kAffectedSuffix), edit.parameters, 1,
                                            kRowBytes, true);
                 if (!ran) return fail(std::move(ran.error()));
                 return std::move(ran->affected_rows);
               },
               .before_statement = {},
               .given_up_sentence = kApplyTimedOut,
               .connection_changed = kConnectionChanged,
               .no_affected_count = kNoAffectedCount});
  if (!applied) return roll_back(std::move(applied.error()));
  if (!sqlserver_batch(session, "COMMIT TRANSACTION")) return unknown_outcome(std::string(kCommitUnknown));
  abandon.detach();
  return applied_outcome(*applied);
}

}  // namespace

Result<void> lock_sqlserver_table(SqlserverSession& session, const std::string& schema, const std::string& table) {
  EditContext names;
  names.schema = schema;
  names.table = table;
  names.form = kEditForm;
  auto reference = qualified_edit_table(names);
  if (!reference) return fail(reference.error());
  auto locked = sqlserver_query(session, "SELECT TOP (1) 1 FROM " + *reference + " WITH (TABLOCKX,HOLDLOCK)", {}, 1, 1024);
  if (!locked) return fail(locked.error());
  return {};
}

Result<EditContext> read_sqlserver_edit_context(SqlserverSession& session, const std::string& schema,
                                                const std::string& table) {
  auto metadata = read_sqlserver_table_metadata(session, schema, table);
  if (!metadata) return fail(metadata.error());
  if (!metadata->columns.is_available()) return fail("Authoritative edit columns unavailable.");
  EditContext context = edit_context_with_columns(schema, table, kEditForm, *metadata);
  const std::string object_kind = metadata_object_kind(*metadata);
  context.key_columns = choose_authoritative_key(context.columns, index_key_candidates(*metadata));
  set_edit_eligibility(context, edit_eligibility(object_kind, context.columns, !context.key_columns.empty(),
                                                 [](const EditColumn& c) {
                                                   return sqlserver_key_type_supported(c.data_type);
                                                 }));
  if (auto bound = check_edit_metadata_bound(context); !bound) return fail(bound.error());
  return context;
}

std::optional<std::string> sqlserver_float_stored_as_zero(std::string_view type, std::string_view text) {
  std::string base(type.substr(0, type.find_first_of(" (")));
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  bool single = base == "real";
  if (base == "float" && type.size() > base.size() && type[base.size()] == '(') {
    // float(n) is a real up to 24 bits of mantissa.
    single = std::atoi(std::string(type.substr(base.size() + 1)).c_str()) <= 24;
  }
  if (base != "real" && base != "float") return std::nullopt;
  if (sources::float_text_fault(text, single) != sources::FloatTextFault::kUnderflow) return std::nullopt;
  return base;
}

std::shared_ptr<const EditEngine> edit_engine() {
  static const auto engine = std::make_shared<const DeadlineEditEngine>(DeadlineEditSteps{
      load_sqlserver_edit_context, apply_sqlserver_table_edits, sqlserver_key_type_supported, kContextTimedOut});
  return engine;
}

}  // namespace tessary::engines::sqlserver
