// The PostgreSQL full export (the Exporter slot): a fresh session of its own, a read-only
// transaction whose time-outs follow the job's time limit and whose read-only mode is proved on
// the server, the query prepared once for its column types and run through the extended
// protocol as one statement, its rows streamed one at a time into the export writer. The
// transaction always ends with a rollback or with the session; the session is never reused.
#pragma once

#include "sources/capabilities/exporter.hpp"

namespace tessary::engines::postgres {

class PostgresExporter final : public sources::Exporter {
 public:
  sources::ExportRules rules() const override;
  sources::ExportResult run(const sources::ExportRequest& request) const override;
};

}  // namespace tessary::engines::postgres
