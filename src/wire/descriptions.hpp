// Read-only description records: a table's structure (each part available or unavailable on
// its own), a PostgreSQL connection's activity snapshot, and its catalog objects. Inside the
// structure and activity records an absent value is written as null with its key present; in a
// catalog object entry the key is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/codec.hpp"
#include "wire/source.hpp"

namespace tessary::wire {

// One part of a table's structure: its value, or the sentence saying why it was not read.
// Written {"status":"available","value":…} or {"status":"unavailable","reason":…}.
template <class T>
struct Section {
  std::variant<T, std::string> content;  // value, or reason
  static Section available(T value) { return Section{std::variant<T, std::string>(std::in_place_index<0>, std::move(value))}; }
  static Section unavailable(std::string reason) {
    return Section{std::variant<T, std::string>(std::in_place_index<1>, std::move(reason))};
  }
  bool is_available() const { return content.index() == 0; }
  friend bool operator==(const Section&, const Section&) = default;
};

void write_section_status(Writer& w, bool available);

template <class T>
struct Codec<Section<T>> {
  // Written only: sections are never read back.
  static void write(Writer& w, const Section<T>& in) {
    w.begin_object();
    write_section_status(w, in.is_available());
    if (in.is_available()) {
      w.key("value");
      Codec<T>::write(w, std::get<0>(in.content));
    } else {
      w.key("reason");
      w.string(std::get<1>(in.content));
    }
    w.end_object();
  }
};

struct MetadataColumn {
  std::string name;
  std::string data_type;
  bool nullable = false;
  std::optional<std::string> default_expression;  // null when none
  bool generated = false;
  bool identity = false;
  std::optional<std::string> comment;  // null when none
  friend bool operator==(const MetadataColumn&, const MetadataColumn&) = default;
};
TESSARY_WIRE_RECORD(MetadataColumn);

struct MetadataIndex {
  std::string name;
  std::vector<std::optional<std::string>> columns;  // null for an expression entry
  bool unique = false;
  bool primary = false;
  std::optional<std::string> definition;
  friend bool operator==(const MetadataIndex&, const MetadataIndex&) = default;
};
TESSARY_WIRE_RECORD(MetadataIndex);

enum class ConstraintKind : std::uint8_t { kPrimary, kUnique, kCheck };
template <>
struct EnumNames<ConstraintKind> {
  static constexpr std::string_view kNames[] = {"primary", "unique", "check"};
};

struct MetadataConstraint {
  std::string name;
  ConstraintKind kind{};
  std::vector<std::string> columns;
  std::optional<std::string> definition;
  friend bool operator==(const MetadataConstraint&, const MetadataConstraint&) = default;
};
TESSARY_WIRE_RECORD(MetadataConstraint);

struct TableReference {
  std::string schema;
  std::string table;
  friend bool operator==(const TableReference&, const TableReference&) = default;
};
TESSARY_WIRE_RECORD(TableReference);

struct ColumnPair {
  std::string from;
  std::string to;
  friend bool operator==(const ColumnPair&, const ColumnPair&) = default;
};
TESSARY_WIRE_RECORD(ColumnPair);

struct MetadataRelationship {
  std::string name;
  TableReference from;
  TableReference to;
  std::vector<ColumnPair> columns;
  std::optional<std::string> on_update;
  std::optional<std::string> on_delete;
  friend bool operator==(const MetadataRelationship&, const MetadataRelationship&) = default;
};
TESSARY_WIRE_RECORD(MetadataRelationship);

struct TableMetadata {
  Source source{};
  std::string schema;
  std::string table;
  Section<std::vector<MetadataIndex>> indexes;
  Section<std::string> ddl;
  Section<std::string> object_kind;
  Section<std::vector<MetadataColumn>> columns;
  Section<std::vector<MetadataConstraint>> constraints;
  Section<std::vector<MetadataRelationship>> relationships;
  friend bool operator==(const TableMetadata&, const TableMetadata&) = default;
};
void write_table_metadata_json(Writer& w, const TableMetadata& m);

struct ConnectionIdentity {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::string server_version;
  std::string current_database;
  std::string current_user;
  friend bool operator==(const ConnectionIdentity&, const ConnectionIdentity&) = default;
};
TESSARY_WIRE_RECORD(ConnectionIdentity);

struct ActivitySession {
  std::int64_t pid = 0;
  std::optional<std::string> state;
  std::optional<std::string> application_name;
  std::optional<std::string> user_name;
  std::optional<std::string> client_address;
  std::optional<std::int32_t> client_port;
  std::optional<std::uint64_t> query_age_ms;
  std::optional<std::uint64_t> transaction_age_ms;
  std::optional<std::string> wait_event_type;
  std::optional<std::string> wait_event;
  std::vector<std::int64_t> blocking_pids;
  bool blockers_truncated = false;
  std::optional<std::string> query;
  bool query_truncated = false;
  friend bool operator==(const ActivitySession&, const ActivitySession&) = default;
};
TESSARY_WIRE_RECORD(ActivitySession);

struct ConnectionActivitySnapshot {
  ConnectionIdentity identity;
  std::vector<ActivitySession> sessions;
  std::string permissions_note;
  std::int64_t captured_at = 0;
  bool truncated = false;
  friend bool operator==(const ConnectionActivitySnapshot&, const ConnectionActivitySnapshot&) = default;
};
TESSARY_WIRE_RECORD(ConnectionActivitySnapshot);

struct CatalogObject {
  std::string schema;
  std::string name;
  std::string kind;
  std::optional<std::string> detail;      // left out when none
  std::optional<std::string> definition;  // left out when none
  friend bool operator==(const CatalogObject&, const CatalogObject&) = default;
};
TESSARY_WIRE_RECORD(CatalogObject);

struct CatalogObjects {
  std::vector<CatalogObject> objects;
  friend bool operator==(const CatalogObjects&, const CatalogObjects&) = default;
};
TESSARY_WIRE_RECORD(CatalogObjects);

// The reply of the catalog objects command; the record is released.
Result<std::string> write_catalog_objects(CatalogObjects objects);

}  // namespace tessary::wire
