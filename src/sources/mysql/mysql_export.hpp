// The MySQL and MariaDB full export (the Exporter slot of kMysql and kMariadb): a private session
// in a read-only transaction, the query prepared as it stands and its rows read one at a time in
// the binary protocol, each written through the export writer. From the session's open until the
// final check of a completed export the session is guarded: any other ending (an error, a limit,
// a cancel, the runner's stop) kills it on the server from a side session in the background, and
// a completed export sends no kill. The transaction ends with ROLLBACK or with the session.
#pragma once

#include "sources/capabilities/exporter.hpp"

namespace tessary::engines::mysql {

class MysqlExporter final : public sources::Exporter {
 public:
  sources::ExportRules rules() const override;
  sources::ExportResult run(const sources::ExportRequest& request) const override;
};

}  // namespace tessary::engines::mysql
