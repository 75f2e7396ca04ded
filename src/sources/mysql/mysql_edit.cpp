// MySQL and MariaDB: the edit context (the table's metadata and its storage engine, read in a
// read-only transaction on a session of its own) and the apply: one transaction on a fresh
// session whose server connection a guard kills whenever the apply is given up or cannot end its
// transaction cleanly. Every row about to change is read with a locking read and compared with
// the cells the user saw, which are the browse reader's texts (the same client reads both), and
// every statement must touch exactly one row. Sessions count found rows, so an update that writes
// a row's own values still counts its row.
// Only InnoDB tables are editable: other engines cannot roll a failed batch back.
#include "sources/mysql/mysql_edit.hpp"

#include <array>
#include <functional>
#include <mutex>

#include "runtime/race.hpp"
#include "sources/deadline_edit_engine.hpp"
#include "sources/edit_support.hpp"
#include "sources/mysql/mysql_table_metadata.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::engines::mysql {

using namespace tessary::sources;
using namespace tessary::mysql;

namespace {

constexpr std::array<std::string_view, 24> kKeyTypes = {
    "int",     "set",     "real",     "char",     "text",     "date",      "time",      "year",
    "enum",    "float",   "bigint",   "double",   "tinyint",  "integer",   "decimal",   "numeric",
    "varchar", "smallint", "tinytext", "longtext", "datetime", "mediumint", "timestamp", "mediumtext"};

constexpr std::uint64_t kProbeBytes = 1024;
constexpr std::uint64_t kRowBytes = 1048576;

constexpr std::string_view kContextTimedOut = "MySQL/MariaDB edit metadata timed out.";
constexpr std::string_view kApplyTimedOut = kEditApplyTimedOut;
constexpr std::string_view kNotInnodb = "Atomic staged editing requires an ordinary InnoDB table.";
constexpr std::string_view kConnectionChanged = "Connection changed; staged edits were rolled back.";
constexpr std::string_view kNoAffectedCount = "MySQL/MariaDB did not report the affected row count.";
constexpr std::string_view kCommitUnknown = "Commit outcome is unknown; verify the database before retrying.";

std::mutex g_hook_mu;
std::function<void(std::size_t)> g_before_statement;

void before_statement(std::size_t index) {
  std::function<void(std::size_t)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_before_statement;
  }
  if (hook) hook(index);
}


bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// No row, a NULL engine (a view) and every other engine count as not InnoDB.
Result<bool> is_innodb(MysqlSession& session, const std::string& schema, const std::string& table) {
  auto r = mysql_query_rows(
      session, "SELECT ENGINE FROM information_schema.tables WHERE TABLE_SCHEMA=? AND TABLE_NAME=?",
      {schema, table}, 1, kProbeBytes);
  if (!r) return fail(r.error());
  if (r->rows.empty() || r->rows[0].empty() || !r->rows[0][0]) return false;
  return equals_ignoring_ascii_case(*r->rows[0][0], "innodb");
}

// The context of schema.table read on `session`, inside whatever transaction it has open.
Result<EditContext> read_mysql_edit_context(MysqlSession& session, const std::string& schema,
                                            const std::string& table, wire::Source source) {
  auto metadata = read_mysql_table_metadata_in_session(session, source, schema, table);
  if (!metadata) return fail(metadata.error());
  auto innodb = is_innodb(session, schema, table);
  if (!innodb) return fail(innodb.error());
  if (!metadata->columns.is_available()) return fail("Authoritative edit columns are unavailable.");

  EditContext context = edit_context_with_columns(schema, table, kEditForm, *metadata);
  const std::string object_kind = metadata_object_kind(*metadata);
  context.key_columns = choose_authoritative_key(context.columns, index_key_candidates(*metadata));
  if (*innodb) {
    set_edit_eligibility(context, edit_eligibility(object_kind, context.columns, !context.key_columns.empty(),
                                                   [](const EditColumn& c) {
                                                     return mysql_key_type_supported(c.data_type);
                                                   }));
  } else {
    set_edit_eligibility(context, EditIneligibility{IneligibleKind::kEngineRule, std::string(kNotInnodb)});
  }
  if (auto bound = check_edit_metadata_bound(context); !bound) return fail(bound.error());
  return context;
}

Result<EditContext> load_mysql_edit_context(const wire::ConnectionInput& input, const std::string& schema,
                                            const std::string& table, Abandon& abandon) {
  auto session = open_mysql_session(input);
  if (!session) return fail(session.error());
  // A read given up by the command stops at its current statement: the server ends it.
  if (!abandon.attach([input, id = session->connection_id()] { kill_mysql_in_background(input, id); })) {
    return fail(std::string(kContextTimedOut));
  }
  if (auto begun = run_mysql_statement(*session, "START TRANSACTION READ ONLY"); !begun) {
    return fail(begun.error());
  }
  auto context = read_mysql_edit_context(*session, schema, table, input.source);
  if (!context) return fail(context.error());
  if (auto ended = run_mysql_statement(*session, "ROLLBACK"); !ended) return fail(ended.error());
  return context;
}

using sources::affected_count;

// The sentence of change `index`'s statement that the server refused, naming the column whose
// value its error names.
std::string refusal(const EditContext& context, std::size_t index, MysqlFailure failure) {
  if (!failure.column) return std::move(failure.sentence);
  for (const auto& c : context.columns) {
    if (c.name == *failure.column) {
      return "Change " + std::to_string(index) + " cannot set column " + c.name + ": " + failure.sentence;
    }
  }
  return std::move(failure.sentence);
}

// Locks the row of one update or delete and compares it with the staged original. None when the
// statement may run; otherwise the conflict or the sentence that ends the batch.
std::optional<Result<EditOutcome>> check_row(MysqlSession& session, const EditContext& context,
                                             const std::string& table, const PreparedEdit& edit,
                                             std::size_t index) {
  auto list = comparison_select_list(context);
  if (!list) return fail(list.error());
  auto key = key_predicate(context);
  if (!key) return fail(key.error());
  auto rows = mysql_query_rows(
      session, "SELECT " + *list + " FROM " + table + " WHERE " + *key + " LIMIT 2 FOR UPDATE",
      edit.key_values, 2, kRowBytes);
  if (!rows) return fail(rows.error());
  if (auto conflict = compare_checked_row(context, edit, *rows, index)) return std::move(*conflict);
  return std::nullopt;
}

// The whole apply on a session of its own. A sentence or a conflict rolls the batch back; the
// guard stays armed (and kills the server connection when it is dropped) until the transaction
// is known to have ended.
Result<EditOutcome> apply_mysql_table_edits(const EditCall& call, const wire::TableEditApplyRequest& request,
                                            Abandon& abandon) {
  const wire::ConnectionInput input = *call.connection;
  auto opened = open_mysql_session(input);
  if (!opened) return fail(opened.error());
  MysqlSession session = std::move(*opened);
  MysqlCancelGuard guard(input, session.connection_id());
  if (!abandon.attach(guard.remote_fire())) {
    guard.disarm();  // nothing began: closing the idle session is enough
    return fail(std::string(kApplyTimedOut));
  }
  if (auto begun = run_mysql_statement(session, "START TRANSACTION"); !begun) return fail(begun.error());

  auto roll_back = [&](Result<EditOutcome> result) {
    if (run_mysql_statement(session, "ROLLBACK")) guard.disarm();
    return result;
  };
  auto same_connection = [&] { return call.same_connection(); };

  EditContext names;
  names.schema = request.schema;
  names.table = request.table;
  names.form = kEditForm;
  auto table = qualified_edit_table(names);
  if (!table) return roll_back(fail(table.error()));
  // Takes the table's metadata lock for the transaction: schema changes wait until it ends.
  if (auto probe = mysql_query_rows(session, "SELECT 1 FROM " + *table + " WHERE 1=0 FOR UPDATE", {}, 1,
                                           kProbeBytes);
      !probe) {
    return roll_back(fail(probe.error()));
  }
  auto context = read_mysql_edit_context(session, request.schema, request.table, input.source);
  if (!context) return roll_back(fail(context.error()));
  const auto changes = edit_changes(request.changes);
  auto edits = validate_edit_batch(*context, changes, false);
  if (!edits) return roll_back(fail(std::move(edits.error().message)));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (const auto& [name, value] : changes[i].values) {
      for (const auto& column : context->columns) {
        if (column.name == name && value && mysql_value_stored_as_zero(column.data_type, *value)) {
          return roll_back(fail("Change " + std::to_string(i) + " cannot set column " + name +
                                " to a nonzero number too small for " + column.data_type + "; it would be stored as 0."));
        }
      }
    }
  }

  auto applied = run_edit_statements(
      *edits, {.given_up = [&] { return abandon.given_up(); },
               .same_connection = same_connection,
               .check_row = [&](const PreparedEdit& edit, std::size_t i) { return check_row(session, *context, *table, edit, i); },
               .run = [&](const PreparedEdit& edit) -> Result<std::optional<std::string>> {
                 std::vector<MysqlValue> values;
                 for (const auto& p : edit.parameters) values.push_back(p ? MysqlValue::of_text(*p) : MysqlValue::null());
                 auto ran = collect_mysql_rows_typed(session, edit.sql, values, 1, kRowBytes);
                 if (!ran) return fail(refusal(*context, static_cast<std::size_t>(&edit - edits->data()), std::move(ran.error())));
                 return std::move(ran->affected_rows);
               },
               .before_statement = before_statement,
               .given_up_sentence = kApplyTimedOut,
               .connection_changed = kConnectionChanged,
               .no_affected_count = kNoAffectedCount});
  if (!applied) return roll_back(std::move(applied.error()));
  if (auto committed = run_mysql_statement(session, "COMMIT"); !committed) {
    return unknown_outcome(std::string(kCommitUnknown));
  }
  guard.disarm();
  return applied_outcome(*applied);
}

}  // namespace

namespace test_hooks {
void set_before_mysql_statement(std::function<void(std::size_t index)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_before_statement = std::move(hook);
}
}  // namespace test_hooks

std::shared_ptr<const EditEngine> edit_engine() {
  static const auto engine = std::make_shared<const DeadlineEditEngine>(DeadlineEditSteps{
      load_mysql_edit_context, apply_mysql_table_edits, mysql_key_type_supported, kContextTimedOut});
  return engine;
}

bool mysql_value_stored_as_zero(std::string_view type, std::string_view text) {
  std::string t(type.substr(0, type.find_first_of(" (")));
  for (char& ch : t) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  if (t != "float" && t != "double" && t != "real") return false;
  return sources::float_text_fault(text, t == "float") == sources::FloatTextFault::kUnderflow;
}

bool mysql_key_type_supported(std::string_view type) { return edit_type_listed(type, false, kKeyTypes); }

}  // namespace tessary::engines::mysql
