// Guided schema changes: the request with its one operation, column specifications and default
// literals; the preview and outcome replies; and the checks of names and column specifications
// that run before any statement is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/codec.hpp"
#include "wire/source.hpp"

namespace tessary::wire {

enum class SchemaDataType : std::uint8_t { kText, kInteger, kReal, kBoolean, kDate, kTimestamp, kBlob, kJson };
template <>
struct EnumNames<SchemaDataType> {
  static constexpr std::string_view kNames[] = {"text", "integer", "real", "boolean",
                                                "date", "timestamp", "blob", "json"};
};

enum class SchemaChangeStatus : std::uint8_t { kApplied, kFailed, kUnknown };
template <>
struct EnumNames<SchemaChangeStatus> {
  static constexpr std::string_view kNames[] = {"applied", "failed", "unknown"};
};

// A column default: {"kind":"integer","value":5}; "real" carries its decimal text.
struct SchemaLiteral {
  enum class Kind : std::uint8_t { kNull, kBoolean, kInteger, kReal, kText } kind = Kind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text;  // "real" and "text"
  friend bool operator==(const SchemaLiteral&, const SchemaLiteral&) = default;
};
TESSARY_WIRE_RECORD(SchemaLiteral);

struct SchemaColumnSpec {
  std::string name;
  SchemaDataType data_type{};
  bool nullable = false;
  bool primary = false;
  std::optional<SchemaLiteral> default_value;  // `default`
  friend bool operator==(const SchemaColumnSpec&, const SchemaColumnSpec&) = default;
};
TESSARY_WIRE_RECORD(SchemaColumnSpec);

struct CreateTable {
  std::vector<SchemaColumnSpec> columns;
  friend bool operator==(const CreateTable&, const CreateTable&) = default;
};
struct AddColumn {
  SchemaColumnSpec column;
  friend bool operator==(const AddColumn&, const AddColumn&) = default;
};
struct RenameColumn {
  std::string from;
  std::string to;
  friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
};
struct CreateIndex {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
};

// Internally tagged by `kind`: "createTable", "addColumn", "renameColumn", "createIndex" (the
// variant order).
using SchemaChangeOperation = std::variant<CreateTable, AddColumn, RenameColumn, CreateIndex>;
TESSARY_WIRE_RECORD(SchemaChangeOperation);

struct SchemaChangeRequest {
  std::string connection_id;
  Source source{};
  std::string schema;
  std::optional<std::string> table;
  SchemaChangeOperation operation;
  bool confirmed = false;
  friend bool operator==(const SchemaChangeRequest&, const SchemaChangeRequest&) = default;
};
TESSARY_WIRE_RECORD(SchemaChangeRequest);

struct SchemaChangePreview {
  std::string sql;
  std::optional<std::string> warning;  // left out when none
  friend bool operator==(const SchemaChangePreview&, const SchemaChangePreview&) = default;
};
TESSARY_WIRE_RECORD(SchemaChangePreview);

struct SchemaChangeOutcome {
  SchemaChangeStatus status{};
  std::optional<std::string> message;  // left out when none
  friend bool operator==(const SchemaChangeOutcome&, const SchemaChangeOutcome&) = default;
};
TESSARY_WIRE_RECORD(SchemaChangeOutcome);

// Checks of what a request names; each returns the first failing rule's sentence.
Status validate_schema_identifier(std::string_view name, std::string_view label);
Status validate_add_column_spec(const SchemaColumnSpec& column, bool primary_key_allowed);
Status validate_create_table_columns(const std::vector<SchemaColumnSpec>& columns);
std::string missing_table_for_add_column_message();

}  // namespace tessary::wire
