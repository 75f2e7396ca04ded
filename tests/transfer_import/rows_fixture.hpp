// For tests that call an engine's import writer in process: the data records of a file as a
// list of fields (the header already read; nullopt is a field equal to the NULL token), and the
// write request over them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sources/capabilities/import_target.hpp"

namespace tessary::testing {

class ImportRows final : public sources::ImportRowSource {
 public:
  using Records = std::vector<std::vector<std::optional<std::string>>>;
  explicit ImportRows(Records records) : records_(std::move(records)) {}
  // The record at `index` (0 = the first data record) fails with `failure` instead.
  void fail_at(std::size_t index, sources::ImportRowFailure failure) {
    fail_index_ = index;
    failure_ = std::move(failure);
  }
  std::expected<void, sources::ImportRowFailure> open() override { return {}; }
  std::expected<std::optional<sources::ImportRow>, sources::ImportRowFailure> next() override {
    if (failure_ && next_ == fail_index_) return std::unexpected(*failure_);
    if (next_ == records_.size()) return std::optional<sources::ImportRow>();
    sources::ImportRow row;
    row.record = next_ + 2;  // the header is record 1
    for (const auto& field : records_[next_]) row.values.push_back(field ? &*field : nullptr);
    ++next_;
    return std::optional(std::move(row));
  }
  // As a frozen file says: whether any byte of it is NUL.
  bool file_holds_nul() const override {
    for (const auto& record : records_) {
      for (const auto& field : record) {
        if (field && field->find('\0') != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  Records records_;
  std::size_t fail_index_ = 0;
  std::optional<sources::ImportRowFailure> failure_;
  std::size_t next_ = 0;
};

inline sources::ImportWriteRequest import_request(const wire::ConnectionInput& connection,
                                                  const sources::ImportTargetDescription& target,
                                                  std::span<const sources::ImportMapping> mappings,
                                                  sources::ImportRowSource& rows,
                                                  const runtime::CancelWatcher& cancel) {
  return sources::ImportWriteRequest{connection, target.schema, target.table, target, mappings, rows, cancel,
                                     [] { return true; }, [](std::uint64_t) {}};
}

}  // namespace tessary::testing
