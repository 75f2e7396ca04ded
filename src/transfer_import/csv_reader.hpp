// The one record reader of transfer imports: CSV or TSV text in UTF-8, read record by record from
// a frozen copy of the chosen file. The preview and every engine's write read the same copy with
// it, so both see exactly the same records.
//
// Rules: the delimiter is one byte (TAB for TSV, comma for CSV); the double quote starts a quoted
// field in both, where a doubled quote stands for one; CR LF, a lone LF and a lone CR end a
// record, unless inside quotes; a leading UTF-8 byte-order mark is dropped; a last line without a
// line end is a record. Records are numbered from 1 (the header row is record 1). Bounds: 8 MiB
// read for one record, 256 fields. Nothing is trimmed or unescaped beyond the doubled quote.
// Memory: one record at a time over an 8 KiB buffer, whatever the file's size.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace tessary::transfer_import {

inline constexpr std::size_t kCsvBufferBytes = 8192;
inline constexpr std::uint64_t kMaxRecordBytes = 8388608;
inline constexpr std::size_t kMaxRecordFields = 256;

// A reader's failure and the number of the record it was reading.
struct CsvRecordError {
  std::string message;
  std::uint64_t record = 0;
};

// "<message> (row <record>)".
std::string format_record_error(const CsvRecordError& error);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

class CsvRecordReader {
 public:
  // open_frozen_import_file: positioned at the first record, a byte-order mark dropped.
  // "The frozen import file could not be opened." / "The frozen import file could not be read.".
  static Result<CsvRecordReader> open(const std::filesystem::path& path, char delimiter);
  // The same over a descriptor open for reading, which the reader then owns and closes.
  static Result<CsvRecordReader> adopt(int fd, char delimiter);

  CsvRecordReader(CsvRecordReader&& other) noexcept;
  CsvRecordReader& operator=(CsvRecordReader&& other) noexcept;
  CsvRecordReader(const CsvRecordReader&) = delete;
  CsvRecordReader& operator=(const CsvRecordReader&) = delete;
  ~CsvRecordReader();

  // read_csv_record: true with the record in fields(), false at the end of the file, or the
  // error with the record's number. After a record, record_number() is that record's number.
  std::expected<bool, CsvRecordError> next();
  std::span<const std::string> fields() const { return {fields_.data(), count_}; }
  std::uint64_t record_number() const { return record_; }

 private:
  CsvRecordReader(int fd, char delimiter);
  // Reads the next chunk into the buffer: its size, 0 at the end of the file, -1 on a failure.
  long refill();
  bool finish_field();

  int fd_ = -1;
  char delimiter_ = ',';
  std::array<bool, 256> special_{};  // the bytes that end a run of plain bytes outside quotes
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  std::uint64_t record_ = 0;
  // The fields of the current record; their strings keep their room between records.
  std::vector<std::string> fields_;
  std::size_t count_ = 0;
};

}  // namespace tessary::transfer_import
