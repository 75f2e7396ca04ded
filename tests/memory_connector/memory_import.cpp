#include "memory_connector/memory_import.hpp"

#include <mutex>

namespace tessary::testing {

namespace {

std::mutex& rows_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::vector<std::optional<std::string>>>& committed_rows() {
  static std::vector<std::vector<std::optional<std::string>>> rows;
  return rows;
}

class MemoryImportTarget final : public sources::ImportTarget {
 public:
  Result<sources::ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    if (request.schema != "main" || request.table != "people") return fail("The memory connector has no such table.");
    sources::ImportTargetDescription d;
    d.schema = "main";
    d.table = "people";
    d.object_kind = "table";
    d.columns = {{"id", "integer", false, false, false, std::nullopt}, {"name", "text", true, false, false, std::nullopt}};
    sources::decide_import_eligibility(d, request.connection.read_only);
    return d;
  }

  sources::ImportOutcome write(const sources::ImportWriteRequest& request) const override {
    using sources::ImportOutcome;
    if (auto opened = request.rows.open(); !opened) {
      return ImportOutcome::failed(opened.error().message, 0, opened.error().error_row);
    }
    std::vector<std::vector<std::optional<std::string>>> pending;
    while (true) {
      if (request.cancel.is_cancelled()) return ImportOutcome::cancelled(pending.size());
      auto next = request.rows.next();
      if (!next) return ImportOutcome::failed(next.error().message, pending.size(), next.error().error_row);
      if (!*next) break;
      std::vector<std::optional<std::string>> row;
      for (const std::string* v : (*next)->values) row.push_back(v ? std::optional(*v) : std::nullopt);
      pending.push_back(std::move(row));
      request.publish(pending.size());
    }
    std::lock_guard lock(rows_mutex());
    committed_rows() = std::move(pending);
    return ImportOutcome::completed(committed_rows().size());
  }
};

}  // namespace

std::shared_ptr<const sources::ImportTarget> memory_import_target() {
  static const auto slot = std::make_shared<const MemoryImportTarget>();
  return slot;
}

std::vector<std::vector<std::optional<std::string>>> memory_imported_rows() {
  std::lock_guard lock(rows_mutex());
  return committed_rows();
}

}  // namespace tessary::testing
