// PostgreSQL: the edit context (three catalogue queries in a read-only transaction of a client of
// its own), the query-result table check and the apply: one write transaction that locks the
// table against schema changes, reads the context again under that lock, validates the batch,
// confirms the connection, then per change locks and compares the original row before running
// the change's statement. Every value is a text parameter cast in SQL; every name is quoted.
#include "sources/postgres/postgres_edit.hpp"

#include <charconv>
#include <mutex>

#include "runtime/interrupt.hpp"
#include "sources/edit_support.hpp"
#include "sources/postgres/postgres_browse.hpp"
#include "sources/postgres/postgres_catalog_queries.hpp"
#include "sources/postgres/postgres_refusals.hpp"
#include "sources/postgres/postgres_table_metadata.hpp"
#include "sources/postgres/transactions.hpp"
#include "wire/names.hpp"

namespace tessary::engines::postgres {

using namespace tessary::sources;
using tessary::postgres::PgResult;
using tessary::postgres::PostgresClient;
using tessary::postgres::PostgresClientPtr;

namespace pg = tessary::postgres;

namespace {

constexpr std::string_view kReadOnlyBegin =
    "BEGIN READ ONLY; SET LOCAL statement_timeout = '15s'; SET LOCAL lock_timeout = '2s'; SET LOCAL "
    "search_path = pg_catalog, public;";
constexpr std::string_view kWriteBegin =
    "BEGIN; SET LOCAL statement_timeout = '15s'; SET LOCAL lock_timeout = '2s'; SET LOCAL "
    "search_path = pg_catalog, public;";
constexpr std::string_view kResultTableSql =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c\n"
    "         JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "         WHERE c.oid = $1 AND n.nspname = $2 AND c.relname = $3\n"
    "           AND c.relpersistence <> 't' AND\n"
    "           (c.relkind = 'p' OR (c.relkind = 'r' AND NOT EXISTS\n"
    "              (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhparent = c.oid))))";

std::mutex g_hook_mu;
std::function<void(int)> g_before_commit;

void before_postgres_commit(int backend_pid) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_before_commit;
  }
  if (hook) hook(backend_pid);
}

std::string error_sentence(pg::PgError e) { return pg::postgres_error_message(std::move(e)); }

std::string interrupted_sentence() { return error_sentence(pg::PgError{std::nullopt, "", true, std::nullopt}); }

bool is_true(const PgResult& r, int row, int col) { return !r.is_null(row, col) && r.text(row, col) == "t"; }

Result<PostgresClientPtr> connect(const EditCall& call) {
  return pg::connect_postgres_client(*call.connection, call.interrupt);
}

Result<void> begin_postgres_edit_read_only(PostgresClient& client) {
  if (auto b = client.execute_batch(kReadOnlyBegin); !b) return fail(error_sentence(std::move(b.error())));
  return {};
}

// Closes the client: drops it after stopping its connection.
void close(PostgresClientPtr& client) {
  if (client) client->interrupt();
  client.reset();
}

}  // namespace

Result<EditColumn> read_postgres_edit_column(const PgResult& rows, int row) {
  EditColumn c;
  c.name = std::string(rows.text(row, 0));
  if (auto valid = validate_edit_identifier(c.name, "PostgreSQL column"); !valid) return fail(valid.error());
  c.data_type = std::string(rows.text(row, 1));
  c.nullable = is_true(rows, row, 2);
  c.default_expression = rows.cell(row, 3);
  c.generated = is_true(rows, row, 4);
  c.identity = is_true(rows, row, 5);
  c.cast_type = normalize_postgres_type_name(c.data_type);
  return c;
}

Result<EditContext> read_postgres_edit_columns(PostgresClient& client, const std::string& schema,
                                               const std::string& table) {
  const std::vector<std::optional<std::string>> params{schema, table};
  auto kind = client.query(kObjectKindSql, params);
  if (!kind) return fail(error_sentence(std::move(kind.error())));
  if (kind->rows() == 0 || kind->is_null(0, 0)) {
    return fail("The selected PostgreSQL object was not found in the live database.");
  }
  const std::string object_kind(kind->text(0, 0));
  auto attributes = client.query(kColumnsSql, params);
  if (!attributes) return fail(error_sentence(std::move(attributes.error())));
  if (attributes->rows() >= 1025) return fail("PostgreSQL column metadata exceeded its bound.");
  EditContext context;
  context.schema = schema;
  context.table = table;
  context.form = kEditForm;
  for (int i = 0; i < attributes->rows(); ++i) {
    auto column = read_postgres_edit_column(*attributes, i);
    if (!column) return fail(column.error());
    context.columns.push_back(std::move(*column));
  }
  auto constraints = client.query(kConstraintsSql, params);
  if (!constraints) return fail(error_sentence(std::move(constraints.error())));
  std::vector<std::vector<std::string>> primary, unique;
  for (int i = 0; i < constraints->rows(); ++i) {
    if (constraints->is_null(i, 1) || constraints->is_null(i, 2)) continue;
    auto names = parse_postgres_text_array(constraints->text(i, 2));
    if (!names) return fail(interrupted_sentence());
    std::vector<std::string> key;
    for (auto& n : *names) {
      if (n) key.push_back(std::move(*n));
    }
    if (key.empty()) continue;
    const std::string_view contype = constraints->text(i, 1);
    if (contype == "primary") primary.push_back(std::move(key));
    else if (contype == "unique") unique.push_back(std::move(key));
  }
  for (auto& k : unique) primary.push_back(std::move(k));
  context.key_columns = choose_authoritative_key(context.columns, primary);
  set_edit_eligibility(context, edit_eligibility(object_kind, context.columns, !context.key_columns.empty(),
                                                 [](const EditColumn& c) { return c.cast_type.has_value(); }));
  if (auto bound = check_edit_metadata_bound(context); !bound) return fail(bound.error());
  return context;
}

Result<void> check_postgres_result_table(PostgresClient& client, std::optional<std::uint32_t> relation_oid,
                                         const std::string& schema, const std::string& table) {
  if (!relation_oid) return fail("Run the query again before editing its result.");
  const std::vector<std::optional<std::string>> params{std::to_string(*relation_oid), schema, table};
  auto r = client.query_one(kResultTableSql, params);
  if (!r) return fail(error_sentence(std::move(r.error())));
  if (!is_true(*r, 0, 0)) return fail("The table changed after the query ran. Run it again before editing.");
  return {};
}

namespace {

Result<EditContext> load_context_of(const EditCall& call, const std::string& schema,
                                    const std::string& table,
                                    const std::optional<wire::TableEditRequest>& preview) {
  auto client = connect(call);
  if (!client) return fail(client.error());
  PostgresClientPtr session = std::move(*client);
  if (auto begun = begin_postgres_edit_read_only(*session); !begun) {
    close(session);
    return fail(begun.error());
  }
  if (preview && preview->partial_original) {
    if (auto checked = check_postgres_result_table(*session, preview->relation_oid, schema, table); !checked) {
      close(session);
      return fail(checked.error());
    }
  }
  auto context = read_postgres_edit_columns(*session, schema, table);
  (void)session->execute_batch("ROLLBACK");
  close(session);
  return context;
}

// The batch's values and originals as PostgreSQL would receive them: one with a NUL is refused,
// naming its column, before anything is sent; the index of its change beside the sentence.
std::optional<std::pair<std::size_t, std::string>> refuse_cut_values(const std::vector<wire::TableEditChange>& changes) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    for (const wire::RowValues* row : {&c.values, c.original ? &*c.original : nullptr}) {
      if (!row) continue;
      for (const auto& m : row->entries) {
        if (!m.value.is_string()) continue;
        if (auto ok = pg::check_postgres_text(m.value.as_string(), "Column " + wire::quoted_name(m.key)); !ok) {
          return std::pair(i, std::move(ok.error()));
        }
      }
    }
  }
  return std::nullopt;
}

// The staged original against the row read under lock.
bool original_matches(const EditContext& context, const EditRow& original, const EditRow& live, bool partial) {
  if (!partial) return rows_equal(original, live);
  for (const auto& [name, value] : original) {
    auto it = live.find(name);
    if (it == live.end()) return false;
    if (value == it->second) continue;
    if (!value || !it->second) return false;
    const EditColumn* column = nullptr;
    for (const auto& c : context.columns) {
      if (c.name == name) column = &c;
    }
    if (!column || column->cast_type != "boolean") return false;
    if (normalize_boolean_text(value) != normalize_boolean_text(it->second)) return false;
  }
  return true;
}

std::uint64_t command_count(const PgResult& r) {
  const std::string text = r.command_tuples();
  std::uint64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Locks and compares the row of one update or delete; an outcome when it must end the batch.
std::optional<EditOutcome> check_row(PostgresClient& client, const EditContext& context, const PreparedEdit& edit,
                                     std::size_t index, bool partial) {
  if (edit.key_values.size() != context.key_columns.size()) {
    return failed_outcome(std::nullopt, std::string(kKeyMismatch));
  }
  auto key = key_predicate(context);
  if (!key) return failed_outcome(std::nullopt, key.error());
  auto table = qualified_edit_table(context);
  if (!table) return failed_outcome(std::nullopt, table.error());
  std::vector<const EditColumn*> compared;
  for (const auto& c : context.columns) {
    if (!partial || edit.original->contains(c.name)) compared.push_back(&c);
  }
  std::string sizes, list;
  for (const EditColumn* c : compared) {
    auto q = quote_edit_identifier(context, c->name);
    if (!q) return failed_outcome(std::nullopt, q.error());
    sizes += (sizes.empty() ? "" : " + ") + ("COALESCE(octet_length(CAST(" + *q + " AS text))::bigint, 0)");
    list += (list.empty() ? "" : ", ") + ("CAST(" + *q + " AS text) AS " + *q);
  }
  auto too_many = [] { return failed_outcome(std::nullopt, error_sentence(pg::PgError{std::nullopt, "rows", false, std::nullopt})); };
  auto guard = client.query("SELECT (" + sizes + ") <= 1048576 FROM " + *table + " WHERE " + *key + " FOR UPDATE",
                            edit.key_values);
  if (!guard) return failed_outcome(std::nullopt, error_sentence(std::move(guard.error())));
  if (guard->rows() == 0) return conflict_outcome(index, std::string(kRowGone));
  if (guard->rows() > 1) return too_many();
  if (!is_true(*guard, 0, 0)) return failed_outcome(std::nullopt, std::string(kComparisonTooLarge));
  auto row = client.query("SELECT " + list + " FROM " + *table + " WHERE " + *key + " FOR UPDATE", edit.key_values);
  if (!row) return failed_outcome(std::nullopt, error_sentence(std::move(row.error())));
  if (row->rows() == 0) return conflict_outcome(index, std::string(kRowGone));
  if (row->rows() > 1) return too_many();
  EditRow live;
  for (std::size_t i = 0; i < compared.size(); ++i) live.insert_or_assign(compared[i]->name, row->cell(0, static_cast<int>(i)));
  if (!original_matches(context, *edit.original, live, partial)) return conflict_outcome(index, std::string(kRowChanged));
  return std::nullopt;
}

Result<EditOutcome> apply_postgres_edits(const EditCall& call, const wire::TableEditApplyRequest& request) {
  if (auto refused = refuse_cut_values(request.changes)) {
    return failed_outcome(refused->first, std::move(refused->second));
  }
  auto client = connect(call);
  if (!client) return fail(client.error());
  PostgresClientPtr session = std::move(*client);
  struct Closer {
    PostgresClientPtr& s;
    ~Closer() { close(s); }
  } closer{session};
  if (auto begun = session->execute_batch(kWriteBegin); !begun) return fail(error_sentence(std::move(begun.error())));
  auto roll_back = [&](EditOutcome outcome) {
    (void)session->execute_batch("ROLLBACK");
    return outcome;
  };
  std::vector<EditColumn> context_columns;
  // A statement the server refused, rolled back; the sentence names the column whose value the
  // server refused, found once the transaction has ended.
  auto roll_back_refused = [&](std::size_t i, const pg::PgError& error) {
    std::string sentence = error_sentence(error);
    (void)session->execute_batch("ROLLBACK");
    std::vector<RowValue> values;
    for (const auto& entry : request.changes[i].values.entries) {
      values.emplace_back(entry.key, entry.value.is_string() ? std::optional(entry.value.as_string()) : std::nullopt);
    }
    std::vector<std::string> columns;
    for (const auto& c : context_columns) columns.push_back(c.name);
    if (auto column = refusing_postgres_column(*session, error, request.schema, request.table, columns, values)) {
      sentence = "Change " + std::to_string(i) + " cannot set column " + *column + ": " + sentence;
    }
    return failed_outcome(i, std::move(sentence));
  };
  EditContext names;
  names.schema = request.schema;
  names.table = request.table;
  names.form = kEditForm;
  auto table = qualified_edit_table(names);
  if (!table) return roll_back(failed_outcome(std::nullopt, table.error()));
  // Schema changes wait for this transaction; other readers and writers of the table go on.
  if (auto locked = session->execute_batch("LOCK TABLE " + *table + " IN ROW EXCLUSIVE MODE"); !locked) {
    return roll_back(failed_outcome(std::nullopt, error_sentence(std::move(locked.error()))));
  }
  if (request.partial_original) {
    if (auto checked = check_postgres_result_table(*session, request.relation_oid, request.schema, request.table);
        !checked) {
      return roll_back(failed_outcome(std::nullopt, checked.error()));
    }
  }
  auto context = read_postgres_edit_columns(*session, request.schema, request.table);
  if (!context) return roll_back(failed_outcome(std::nullopt, context.error()));
  context_columns = context->columns;
  auto edits = validate_edit_batch(*context, edit_changes(request.changes), request.partial_original);
  if (!edits) return roll_back(failed_outcome(edits.error().change_index, edits.error().message));
  if (!call.same_connection()) return roll_back(failed_outcome(std::nullopt, std::string(kRowsLockedAfterChange)));
  std::uint64_t affected = 0;
  for (std::size_t i = 0; i < edits->size(); ++i) {
    const PreparedEdit& edit = (*edits)[i];
    const bool existing = edit.kind != wire::TableEditKind::kInsert;
    if (existing) {
      if (auto refused = check_row(*session, *context, edit, i, request.partial_original)) {
        return roll_back(std::move(*refused));
      }
    }
    auto ran = session->query(edit.sql, edit.parameters);
    if (!ran) return roll_back_refused(i, ran.error());
    const std::uint64_t count = command_count(*ran);
    if (existing && count != 1) return roll_back(conflict_outcome(i, std::string(kRowChangedAtStatement)));
    affected = affected > UINT64_MAX - count ? UINT64_MAX : affected + count;
  }
  before_postgres_commit(session->backend_pid());
  if (auto committed = session->execute_batch("COMMIT"); !committed) {
    return unknown_outcome("The PostgreSQL commit outcome is unknown (" + error_sentence(std::move(committed.error())) +
                           "). Verify the database before retrying.");
  }
  return applied_outcome(affected);
}

class PostgresEditEngine final : public EditEngine {
 public:
  Result<EditContext> load_context(const EditCall& call, const std::string& schema,
                                   const std::string& table) const override {
    return load_context_of(call, schema, table, std::nullopt);
  }
  Result<EditContext> load_preview_context(const EditCall& call,
                                           const wire::TableEditRequest& request) const override {
    if (auto refused = refuse_cut_values(request.changes)) return fail(std::move(refused->second));
    return load_context_of(call, request.schema, request.table, request);
  }
  Result<EditOutcome> apply(const EditCall& call, const wire::TableEditApplyRequest& request) const override {
    return apply_postgres_edits(call, request);
  }
  bool column_type_supported(const EditColumn& column) const override { return column.cast_type.has_value(); }
  Result<void> check_table_names(std::string_view schema, std::string_view table) const override {
    return check_postgres_identifier_lengths(schema, table);
  }
  void enable_result_edit_targets() const override {
    pg::set_edit_target_resolver([](PostgresClient& client, const PgResult& description) {
      return resolve_postgres_edit_target(client, description);
    });
  }
  EditCallRules call_rules() const override {
    return {"PostgreSQL edit context timed out.", "PostgreSQL edit preview timed out.",
            "The edit transaction timed out; the commit outcome is unknown. Verify the database before "
            "retrying.",
            /*own_deadline=*/false, /*sentence_fails_command=*/false};
  }
};

}  // namespace

std::shared_ptr<const EditEngine> edit_engine() {
  static const auto engine = std::make_shared<const PostgresEditEngine>();
  return engine;
}

Result<void> check_postgres_identifier_lengths(std::string_view schema, std::string_view table) {
  if (schema.size() > 63 || table.size() > 63) {
    return fail("PostgreSQL identifiers are limited to 63 UTF-8 bytes.");
  }
  return {};
}

namespace test_hooks {
void set_before_postgres_commit(std::function<void(int)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_before_commit = std::move(hook);
}
}  // namespace test_hooks

}  // namespace tessary::engines::postgres
