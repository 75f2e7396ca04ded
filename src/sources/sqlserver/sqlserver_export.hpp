// The SQL Server full export (the Exporter slot of kSqlserver): a private session in a plain
// transaction, the query sent unchanged as one batch and its rows read one at a time, each
// written through the export writer. Only one data result set is exported; a second ends the
// export. The transaction is rolled back at the normal end; any other ending sends nothing more
// and drops the session (the server discards the transaction). The runner's stop shuts the
// session's socket down.
#pragma once

#include "sources/capabilities/exporter.hpp"

namespace tessary::engines::sqlserver {

class SqlserverExporter final : public sources::Exporter {
 public:
  sources::ExportRules rules() const override;
  sources::ExportResult run(const sources::ExportRequest& request) const override;
};

}  // namespace tessary::engines::sqlserver
