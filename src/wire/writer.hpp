// The compact JSON writer: no white space between tokens; strings escape only the quotation
// mark, the reverse solidus and bytes below 0x20 (b, t, n, f, r by letter, the rest as \u00xx),
// leaving the solidus and all non-ASCII text unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::wire {

class CellTable;
class Value;

class Writer {
 public:
  // Appends to `out`, which the caller owns.
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);  // inside an object, before each value

  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);  // shortest text that reads back the same; null when not finite
  void string(std::string_view s);
  void value(const Value& v);
  void raw(std::string_view json);  // an already written JSON value
  // Each of the table's rows as an array of its cells (strings, or null for NULL), as string()
  // and null() would write them.
  void cell_rows(const CellTable& table);

  std::string& buffer() { return out_; }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }
  std::string& out_;
  bool comma_ = false;
};

// Appends the JSON string of `s` (with quotes) to `out`.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tessary::wire
