// The DuckDB full export (the Exporter slot): a lease of the database file for the export alone,
// a read-only transaction, the query prepared without parameters and streamed chunk by chunk
// into the export writer. The runner keeps the time limit: its timer, like a cancellation,
// interrupts the running statement through the stop hook that the export arms on its
// connection.
#pragma once

#include <string>

#include "sources/capabilities/exporter.hpp"

namespace tessary::engines::duckdb {

class DuckdbExporter final : public sources::Exporter {
 public:
  sources::ExportRules rules() const override;
  sources::ExportResult run(const sources::ExportRequest& request) const override;
};

// The text the export writes for a float of that width: the shortest digits that read back as
// the same number, "1.0" for a whole number, exponent form from 1e16 (1e13 for 32-bit) and below
// 1e-5 (1e-6 for 32-bit); "NaN", "inf" and "-inf".
std::string duckdb_export_float_text(double value, bool single_precision);

// The export's query text: trimmed, every trailing ";" removed, trimmed again.
std::string duckdb_export_query_text(std::string_view sql);

}  // namespace tessary::engines::duckdb
