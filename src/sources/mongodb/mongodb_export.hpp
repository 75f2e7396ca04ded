// The MongoDB exporter slot: full exports of a find or an aggregation as Extended JSON only.
#pragma once

#include "sources/capabilities/exporter.hpp"

namespace tessary::sources::mongodb {

class MongodbExporter final : public Exporter {
 public:
  ExportRules rules() const override;
  std::vector<wire::TransferExportFormat> formats() const override { return {wire::TransferExportFormat::kJson}; }
  std::optional<std::string> check_request(std::string_view sql, wire::TransferExportFormat format) const override;
  ExportResult run(const ExportRequest& request) const override;
};

}  // namespace tessary::sources::mongodb
