// The SQLite full export (the Exporter slot): the database file opened read-only for the export
// alone, query_only and a transaction around one prepared read, every row stepped into the
// export writer. The exporter keeps the time limit itself: a progress handler every 1,000
// virtual-machine steps stops the statement once the job is cancelled or the limit has passed.
#pragma once

#include <optional>
#include <string>

#include "sources/capabilities/exporter.hpp"
#include "sqlite/sqlite.hpp"

namespace tessary::engines::sqlite {

class SqliteExporter final : public sources::Exporter {
 public:
  sources::ExportRules rules() const override;
  sources::ExportResult run(const sources::ExportRequest& request) const override;
};

// "SQLite rejected the export query (<extended code>). Check SQL syntax, permissions or locks."
// for a failure that SQLite reported, else the access layer's sentence.
std::string sqlite_export_error_message(const tessary::sqlite::Error& error);

// The text of the value the statement is positioned on (NULL: none) and its byte length as the
// bounds measure it (a blob's stored length, not that of its hexadecimal text).
std::optional<std::string> sqlite_export_value_text(const tessary::sqlite::Statement& row, int col);
uint64_t sqlite_export_value_length(const tessary::sqlite::Statement& row, int col);

}  // namespace tessary::engines::sqlite
