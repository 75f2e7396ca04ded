// The job runner of a started transfer import (private to this module): the kind's writer on a
// thread of the blocking pool, a watch of the live connection every 25 ms beside it, and the
// writer's outcome recorded as the job's final status. Also the record source the writers read:
// the frozen file's data records as the values of the mapped columns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/registry.hpp"
#include "runtime/settings_gate.hpp"
#include "sources/capabilities/import_target.hpp"
#include "transfer_import/csv_reader.hpp"
#include "transfer_import/import_state.hpp"
#include "transfer_import/source_file.hpp"

namespace tessary::transfer_import {

// Everything a started job owns until it ends; the settings permit is released last.
struct JobInputs {
  runtime::SettingsGate::Permit permit;
  std::shared_ptr<TransferImportState> state;
  std::shared_ptr<TransferImportJob> job;
  connections::LiveConnectionHandle live;
  std::shared_ptr<connections::ConnectionRegistry> registry;  // absent: no connection checks
  std::string connection_id;
  std::shared_ptr<OpenedTransferImport> opened;
  sources::ImportTargetDescription target;
  std::vector<sources::ImportMapping> mappings;
  std::optional<std::string> null_token;
};

// Starts run_transfer_import_job as a detached task; nobody waits for it.
void start_transfer_import_job(JobInputs inputs);

// The job itself, on the calling thread (tests call it directly).
void run_transfer_import_job(JobInputs& inputs);

// build_import_row_values over the frozen file: the header is read first and not imported; each
// further record must have the header's width.
class FrozenRowSource final : public sources::ImportRowSource {
 public:
  FrozenRowSource(FrozenFileHandle file, bool tsv, std::size_t header_count,
                  std::vector<std::uint64_t> source_indexes, std::optional<std::string> null_token);
  std::expected<void, sources::ImportRowFailure> open() override;
  std::expected<std::optional<sources::ImportRow>, sources::ImportRowFailure> next() override;
  bool file_holds_nul() const override;

 private:
  FrozenFileHandle file_;
  bool tsv_;
  std::size_t header_count_;
  std::vector<std::uint64_t> indexes_;
  std::optional<std::string> null_token_;
  std::optional<CsvRecordReader> reader_;
  sources::ImportRow row_;
};

}  // namespace tessary::transfer_import
