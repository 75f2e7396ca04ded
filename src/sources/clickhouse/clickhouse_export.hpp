// The ClickHouse full export (the Exporter slot of kClickhouse): the read-checked query posted
// once with readonly=1 and the server's own row, byte and time limits, answered in
// JSONCompactEachRowWithNamesAndTypes and split into lines as the body arrives: the names, the
// types, then one row per line, each written through the export writer as soon as it is whole.
// Only the current line (at most 16 MiB) is held. From the moment the request is prepared until
// the body has been read to its end, the query is guarded: every ending but completion (an
// error, a limit, a cancel, the runner's stop) has the server kill it by its query id in the
// background; a completed export sends no kill.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/capabilities/exporter.hpp"

namespace tessary::engines::clickhouse {

class ClickhouseExporter final : public sources::Exporter {
 public:
  sources::ExportRules rules() const override;
  sources::ExportResult run(const sources::ExportRequest& request) const override;
};

// One element of a row line, as its raw JSON text: null is NULL, a string its decoded text,
// anything else (numbers, booleans, arrays, objects) the text unchanged.
Result<std::optional<std::string>> decode_clickhouse_export_value(std::string_view raw);

// The raw texts of the elements of one JSON array text (white space around each trimmed), or
// nothing when the text is not a JSON array.
std::optional<std::vector<std::string_view>> clickhouse_export_elements(std::string_view line);

}  // namespace tessary::engines::clickhouse
