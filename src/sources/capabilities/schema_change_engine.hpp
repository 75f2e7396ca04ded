// Schema changes: the DDL text of a guided change, the live check of a previewed change and its
// write path.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by schema_changes, which validates the request, looks the connection up, refuses
// read-only connections, bounds the DDL and holds a settings permit for the whole command. The
// engine writes the one DDL statement of a request and, on a session or thread of its own,
// checks the live target and runs exactly that statement once. Never: retries a statement or a
// COMMIT; reports an outcome it cannot confirm as applied.
// An empty slot means the kind has no guided schema changes (schema_changes words it).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "wire/connection.hpp"
#include "wire/schema_change.hpp"

namespace tessary::sources {

// The bound of one DDL statement.
inline constexpr std::size_t kMaxDdlBytes = 65536;

// What the feature prepared, and the steps of the connection registry an engine may need.
struct SchemaChangeWork {
  const wire::SchemaChangeRequest& request;
  // The settings of the live connection the change was prepared against.
  const wire::ConnectionInput& input;
  // The statement the preview showed, rebuilt from the request by the same function.
  const std::string& ddl;
  // Whether the registry still holds that very live connection: true, false when it was
  // replaced, or the registry's sentence when there is none.
  std::function<Result<bool>()> same_connection;
  // A connection-settings permit of the work's own, kept by a worker that may outlive the call;
  // null while the settings are changing.
  std::function<std::shared_ptr<const void>()> settings_permit;
  // Test observers: the DDL text exactly as it is sent, and the session's id before a COMMIT.
  std::function<void(std::string_view ddl)> ddl_sent;
  std::function<void(int session_id)> before_commit;
};

class SchemaChangeEngine {
 public:
  // The engine's column type of each wire::SchemaDataType, in the enum's order (text, integer,
  // real, boolean, date, timestamp, blob, json).
  using DdlTypes = std::array<std::string_view, 8>;
  // The names the window's schema change dialog shows for those types, in the same order; an
  // empty name: the dialog does not offer the type.
  using TypeLabels = std::array<std::string_view, 8>;

  virtual ~SchemaChangeEngine() = default;

  // The engine's own rule for the schema a request names, checked after the name rules and
  // before the operation's; any schema by default.
  virtual Result<void> validate_schema(std::string_view schema) const {
    (void)schema;
    return {};
  }
  // The DDL type table.
  virtual const DdlTypes& ddl_types() const = 0;
  // The dialog's names of the DDL types (connection_capabilities answers them).
  virtual const TypeLabels& type_labels() const = 0;
  // Whether the window offers its schema compare: the compare's draft adds each missing column
  // as `ALTER TABLE <table> ADD COLUMN <name> <type>;`, and is offered only where the engine
  // runs that text as written (not where a column is added as `ADD <name>` or
  // `ADD (<name> <type>)`).
  virtual bool runs_added_column_drafts() const { return false; }
  // The one DDL statement of `request`, ending with ";", without line breaks. Pure text.
  virtual Result<std::string> ddl(const wire::SchemaChangeRequest& request) const = 0;
  // The transaction note shown beside the DDL.
  virtual std::string_view warning() const = 0;
  // The read-only live check of a preview (and of an apply before its write path), with its own
  // deadlines.
  virtual Result<void> recheck(const SchemaChangeWork& work) const = 0;
  // The write path; every ending is an outcome.
  virtual wire::SchemaChangeOutcome apply(const SchemaChangeWork& work) const = 0;
};

// The dialog's type names of the engines that need no names of their own.
inline constexpr SchemaChangeEngine::TypeLabels kStandardTypeLabels = {
    "Text", "Integer", "Real number", "Boolean", "Date", "Timestamp", "Binary", "JSON"};

}  // namespace tessary::sources
