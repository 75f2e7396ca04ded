#include "transfer_import/csv_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tessary::transfer_import {

namespace {

constexpr std::string_view kCouldNotOpen = "The frozen import file could not be opened.";
constexpr std::string_view kCouldNotReadFirst = "The frozen import file could not be read.";
constexpr std::string_view kCouldNotRead = "The import file could not be read.";
constexpr std::string_view kRecordTooLong = "A CSV/TSV record exceeds the 8 MiB record limit.";
constexpr std::string_view kStrayQuote = "A quote must start a quoted field or be escaped inside one.";
constexpr std::string_view kAfterClosingQuote = "Unexpected characters after a closing quote.";
constexpr std::string_view kUnterminated = "The file contains an unterminated quoted field.";
constexpr std::string_view kTooManyFields = "A CSV/TSV record contains more than 256 fields.";
constexpr std::string_view kNotUtf8 = "CSV/TSV input must be valid UTF-8.";

// Length of the well-formed sequence of the non-ASCII lead byte at p, or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const std::ptrdiff_t left = end - p;
  auto cont = [&](std::ptrdiff_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Nonzero when some byte of `word` is `byte`.
inline std::uint64_t holds_byte(std::uint64_t word, char byte) {
  const std::uint64_t v = word ^ (0x0101010101010101ULL * static_cast<unsigned char>(byte));
  return (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL;
}

}  // namespace

std::string format_record_error(const CsvRecordError& error) {
  return error.message + " (row " + std::to_string(error.record) + ")";
}

bool is_valid_utf8(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

CsvRecordReader::CsvRecordReader(int fd, char delimiter)
    : fd_(fd), delimiter_(delimiter), buffer_(new char[kCsvBufferBytes]) {
  for (unsigned char c : {static_cast<unsigned char>(delimiter), static_cast<unsigned char>('"'),
                          static_cast<unsigned char>('\n'), static_cast<unsigned char>('\r')}) {
    special_[c] = true;
  }
}

CsvRecordReader::CsvRecordReader(CsvRecordReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      delimiter_(o.delimiter_),
      special_(o.special_),
      buffer_(std::move(o.buffer_)),
      pos_(o.pos_),
      end_(o.end_),
      at_end_(o.at_end_),
      record_(o.record_),
      fields_(std::move(o.fields_)),
      count_(o.count_) {}

CsvRecordReader& CsvRecordReader::operator=(CsvRecordReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    delimiter_ = o.delimiter_;
    special_ = o.special_;
    buffer_ = std::move(o.buffer_);
    pos_ = o.pos_;
    end_ = o.end_;
    at_end_ = o.at_end_;
    record_ = o.record_;
    fields_ = std::move(o.fields_);
    count_ = o.count_;
  }
  return *this;
}

CsvRecordReader::~CsvRecordReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CsvRecordReader> CsvRecordReader::open(const std::filesystem::path& path, char delimiter) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::string(kCouldNotOpen));
  return adopt(fd, delimiter);
}

Result<CsvRecordReader> CsvRecordReader::adopt(int fd, char delimiter) {
  CsvRecordReader reader(fd, delimiter);
  if (reader.refill() < 0) return fail(std::string(kCouldNotReadFirst));
  // A byte-order mark is not part of the first header.
  if (reader.end_ >= 3 && std::memcmp(reader.buffer_.get(), "\xEF\xBB\xBF", 3) == 0) reader.pos_ = 3;
  return reader;
}

long CsvRecordReader::refill() {
  pos_ = 0;
  end_ = 0;
  if (at_end_) return 0;
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.get(), kCsvBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) at_end_ = true;
    end_ = static_cast<std::size_t>(n);
    return n;
  }
}

bool CsvRecordReader::finish_field() {
  if (count_ == kMaxRecordFields) return false;
  ++count_;
  if (fields_.size() <= count_) fields_.emplace_back();
  fields_[count_].clear();
  return true;
}

std::expected<bool, CsvRecordError> CsvRecordReader::next() {
  const std::uint64_t number = record_ + 1;
  auto error = [number](std::string_view message) {
    return std::unexpected(CsvRecordError{std::string(message), number});
  };
  enum class State { kUnquoted, kQuoted, kAfterQuote };
  State state = State::kUnquoted;
  count_ = 0;
  if (fields_.empty()) fields_.emplace_back();
  fields_[0].clear();
  std::uint64_t bytes = 0;  // every byte read for the record (of a CR LF pair only the CR)
  bool any = false;
  const char delimiter = delimiter_;

  // The byte after a CR: an LF belongs to the line end, anything else to the next record.
  auto take_lf = [&]() -> bool {
    if (pos_ == end_ && refill() < 0) return false;
    if (pos_ < end_ && buffer_[pos_] == '\n') ++pos_;
    return true;
  };
  auto finish_record = [&]() -> std::expected<bool, CsvRecordError> {
    if (!finish_field()) return error(kTooManyFields);
    record_ = number;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!is_valid_utf8(fields_[i])) return error(kNotUtf8);
    }
    return true;
  };

  while (true) {
    if (pos_ == end_) {
      const long got = refill();
      if (got < 0) return error(kCouldNotRead);
      if (got == 0) break;
    }
    std::string& field = fields_[count_];
    const char* p = buffer_.get() + pos_;
    const char* e = buffer_.get() + end_;
    // Runs of ordinary bytes are copied whole.
    const char* stop = p;
    if (state == State::kQuoted) {
      stop = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
      if (!stop) stop = e;
    } else if (state == State::kUnquoted) {
      // Eight bytes at a time while none of them is special, then byte by byte.
      while (e - stop >= 8) {
        std::uint64_t word;
        std::memcpy(&word, stop, 8);
        if (holds_byte(word, delimiter) | holds_byte(word, '"') | holds_byte(word, '\n') | holds_byte(word, '\r')) break;
        stop += 8;
      }
      while (stop < e && !special_[static_cast<unsigned char>(*stop)]) ++stop;
    }
    if (stop > p) {
      const auto run = static_cast<std::uint64_t>(stop - p);
      if (bytes + run > kMaxRecordBytes) return error(kRecordTooLong);
      bytes += run;
      field.append(p, stop);
      pos_ += run;
      any = true;
      if (stop == e) continue;
    }
    const char c = buffer_[pos_];
    if (++bytes > kMaxRecordBytes) return error(kRecordTooLong);
    ++pos_;
    any = true;
    switch (state) {
      case State::kQuoted:  // c is the quote
        state = State::kAfterQuote;
        break;
      case State::kAfterQuote:
        if (c == '"') {
          field.push_back('"');
          state = State::kQuoted;
        } else if (c == delimiter) {
          if (!finish_field()) return error(kTooManyFields);
          state = State::kUnquoted;
        } else if (c == '\n') {
          return finish_record();
        } else if (c == '\r') {
          if (!take_lf()) return error(kCouldNotRead);
          return finish_record();
        } else {
          return error(kAfterClosingQuote);
        }
        break;
      case State::kUnquoted:
        if (c == '"') {
          if (!field.empty()) return error(kStrayQuote);
          state = State::kQuoted;
        } else if (c == delimiter) {
          if (!finish_field()) return error(kTooManyFields);
        } else if (c == '\n') {
          return finish_record();
        } else {  // CR
          if (!take_lf()) return error(kCouldNotRead);
          return finish_record();
        }
        break;
    }
  }
  if (state == State::kQuoted) return error(kUnterminated);
  if (!any) return false;
  return finish_record();
}

}  // namespace tessary::transfer_import
