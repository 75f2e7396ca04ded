// The Oracle full export (the Exporter slot): the query streamed row by row into the export file
// from a read-only transaction on a worker connection, which the runner's stop breaks.
#pragma once

#include "sources/capabilities/exporter.hpp"

namespace tessary::engines::oracle {

class OracleExporter final : public sources::Exporter {
 public:
  sources::ExportRules rules() const override;
  sources::ExportResult run(const sources::ExportRequest& request) const override;
};

}  // namespace tessary::engines::oracle
