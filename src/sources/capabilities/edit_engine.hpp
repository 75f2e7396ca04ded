// Staged table edits: the edit context of a table, the live re-check of a batch and its apply.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module (table_edits); an empty slot means the kind does not have the
// feature. The statement builder and the rules the implementations share are in
// sources/edit_support.hpp.
//
// The commands do every engine-neutral step (settings permit, request checks, lookup, read-only
// and kind refusals, the identity checks before and after the engine's work, the 15-second
// deadline unless the engine keeps its own) and hand the engine what it needs of the connection
// registry through EditCall. An engine reads and writes on connections of its own, never on a
// user's query session; every value is a bound parameter and every name quoted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/interrupt.hpp"
#include "runtime/result.hpp"
#include "runtime/settings_gate.hpp"
#include "sql/dialect.hpp"
#include "wire/connection.hpp"
#include "wire/requests.hpp"

namespace tessary::sources {

// ---- Records ------------------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxEditMetadataBytes = 1048576;
inline constexpr std::uint64_t kMaxComparisonRowBytes = 1048576;

using EditValue = std::optional<std::string>;  // a cell's text, or NULL
// A row by column name, always walked in byte-wise name order.
using EditRow = std::map<std::string, EditValue, std::less<>>;

// The storage class a declared type gives a column's values, for an engine that stores values by
// type affinity rather than by the declared type.
enum class TypeAffinity : std::uint8_t { kNone, kInteger, kReal, kText };

struct EditColumn {
  std::string name;
  std::string data_type;
  std::optional<std::string> default_expression;
  // PostgreSQL: the canonical type text parameters are cast to; absent: it cannot be bound.
  std::optional<std::string> cast_type;
  bool nullable = false;
  bool generated = false;
  bool identity = false;
  TypeAffinity affinity = TypeAffinity::kNone;  // engines that store by affinity only
  friend bool operator==(const EditColumn&, const EditColumn&) = default;
};

// How an engine compares a staged value with a column, in key conditions and full-row terms.
enum class EditMatch : std::uint8_t {
  // Text parameters cast to the column's canonical type: a key term `q = CAST($n::text AS t)`,
  // a row term `q IS NOT DISTINCT FROM CAST($n::text AS t)` (json and xml compared as text);
  // a column without a cast type cannot be written or compared.
  kTypedText,
  // `q <=> ?`; a FLOAT column compares with `CAST(? AS FLOAT)`.
  kNullSafe,
  // `q IS ?`.
  kIs,
  // A key term `q = ?`; a row term `(q = ? OR (q IS NULL AND ? IS NULL))`, which writes one
  // parameter twice and so needs numbered markers ($n, :n, @Pn).
  kEquals,
};

// The insert of a row without values.
enum class EditEmptyInsert : std::uint8_t {
  kDefaultValues,       // INSERT INTO t DEFAULT VALUES
  kEmptyLists,          // INSERT INTO t () VALUES ()
  kFirstColumnDefault,  // INSERT INTO t (first column that is not generated) VALUES (DEFAULT)
};

// The form of one engine's edit statements.
struct EditStatementForm {
  sql::Dialect dialect = sql::Dialect::Generic;  // name quoting and parameter markers
  EditMatch match = EditMatch::kEquals;
  EditEmptyInsert empty_insert = EditEmptyInsert::kDefaultValues;
  // Cell updates of a query result, whose originals hold the key and the edited cells only.
  bool partial_originals = false;
};

// Why a table cannot be edited. A cell update of a query result (partial originals) still
// reaches a partitioned table and the columns of supported types.
enum class IneligibleKind : std::uint8_t {
  kRefused,            // the connection refuses changes (read-only, a kind without editing)
  kObjectKind,         // a view, an internal object, ...
  kPartitionedTable,   // read-only for row editing as a whole
  kNoColumns,
  kNoKey,
  kUnsupportedType,    // a column of a type the engine cannot bind and compare
  kEngineRule,         // a rule of the engine's own (MySQL: only InnoDB tables)
};

struct EditContext {
  std::string schema;
  std::string table;
  std::vector<EditColumn> columns;
  std::vector<std::string> key_columns;
  std::optional<std::string> reason;  // why the table cannot be edited
  IneligibleKind reason_kind = IneligibleKind::kRefused;  // with `reason`
  EditStatementForm form;
  bool eligible() const { return !reason; }
};

struct EditChange {
  wire::TableEditKind kind = wire::TableEditKind::kInsert;
  std::optional<EditRow> original;
  EditRow values;
};

struct PreparedEdit {
  std::optional<EditRow> original;  // updates and deletes
  std::string sql;
  std::vector<EditValue> parameters;  // in placeholder order
  std::vector<EditValue> key_values;  // updates and deletes, in key order
  wire::TableEditKind kind = wire::TableEditKind::kInsert;
};

// A refusal of validate_edit_batch: with the change's position, or about the whole batch.
struct EditRefusal {
  std::optional<std::size_t> change_index;
  std::string message;
};

enum class EditStatus : std::uint8_t { kApplied, kConflict, kFailed, kUnknown };

struct EditOutcome {
  EditStatus status = EditStatus::kFailed;
  std::string affected_rows = "0";  // decimal digits
  std::optional<std::string> message;
  std::optional<std::size_t> change_index;
  friend bool operator==(const EditOutcome&, const EditOutcome&) = default;
};

struct EditIneligibility {
  IneligibleKind kind = IneligibleKind::kObjectKind;
  std::string reason;
};

// ---- The slot -----------------------------------------------------------------------------------


// One call of a staged-edit command into its engine. Copied freely: a call may outlive the
// command that gave up on it.
struct EditCall {
  // The live connection's settings (shared with the registry's entry).
  std::shared_ptr<const wire::ConnectionInput> connection;
  // Fired when the command gives up on the call (its deadline passed): whatever the call opened
  // must end, leaving an open transaction unfinished.
  std::shared_ptr<runtime::Interrupt> interrupt;
  // Whether the registry still holds the very connection the command began with; false also
  // when the registry cannot be read.
  std::function<bool()> same_connection;
  // A further shared connection-settings permit for work that may outlive the command: no
  // settings change starts until it is released. The refusal's sentence otherwise.
  std::function<Result<std::shared_ptr<runtime::SettingsGate::Permit>>()> settings_permit;
};

// How the commands bound an engine's calls.
struct EditCallRules {
  std::string_view context_timeout;  // the command's failure when the 15-second deadline passes
  std::string_view preview_timeout;
  std::string_view apply_timeout;       // the unknown outcome's sentence then
  bool own_deadline = false;            // the engine bounds its own work (no race by the command)
  bool sentence_fails_command = false;  // an apply sentence fails the command instead of an outcome
};

class EditEngine {
 public:
  virtual ~EditEngine() = default;

  // The context of schema.table for table_edit_context (ineligible ones included), or one
  // sentence.
  virtual Result<EditContext> load_context(const EditCall& call, const std::string& schema,
                                           const std::string& table) const = 0;
  // The context a preview validates against; it sees the whole request (a cell update of a query
  // result checks that the result's relation is still the table).
  virtual Result<EditContext> load_preview_context(const EditCall& call,
                                                   const wire::TableEditRequest& request) const = 0;
  // The whole apply in one transaction that reads the context again; a sentence when no
  // transaction began (or, with sentence_fails_command, for every failure that is neither a
  // conflict nor unknown).
  virtual Result<EditOutcome> apply(const EditCall& call,
                                    const wire::TableEditApplyRequest& request) const = 0;

  // The edit key types: whether the engine can bind and compare a column of this type.
  virtual bool column_type_supported(const EditColumn& column) const = 0;
  // A refusal of the table's names before anything is read (the engine's identifier limits).
  virtual Result<void> check_table_names(std::string_view /*schema*/, std::string_view /*table*/) const {
    return {};
  }
  // Turns on the edit targets of single-table query results in the engine's own read paths;
  // done once at start-up. By default results carry none.
  virtual void enable_result_edit_targets() const {}

  virtual EditCallRules call_rules() const = 0;
};

}  // namespace tessary::sources
