#include "wire/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "wire/cell_table.hpp"
#include "wire/json_scan.hpp"
#include "wire/utf8.hpp"
#include "wire/value.hpp"

namespace tessary::wire {

namespace {

// 0: unchanged; otherwise the escape letter, or 'u' for \u00xx.
constexpr char kEscape[32] = {'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
                              'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u'};
constexpr char kHex[] = "0123456789abcdef";

// The most one byte of text (or one UTF-8 sequence) becomes: \u00xx.
constexpr std::ptrdiff_t kLongestForm = 6;

// Writes the JSON text of the bytes from `p` toward `end` at `out` (without quotes), as far as
// the room before `limit` allows: plain runs as they stand, the quotation mark, the reverse
// solidus and control bytes escaped, and a byte that does not start a well-formed UTF-8
// sequence as U+FFFD (a byte that is not UTF-8 would make the text unreadable, by us and by any
// strict reader; a lossy UTF-8 decoding shows it so). Moves `p` past what it wrote: short of
// `end` only when the room ran out.
char* write_json_text(char* out, char* limit, const char*& p, const char* end) {
  while (p != end) {
    const char* stop = end - p <= limit - out ? end : p + (limit - out);
#if defined(__SSE2__)
    // Plain text checked and copied in one pass, sixty-four bytes at a time.
    while (stop - p >= 64 && !any_special_json_byte(p)) {
      std::memcpy(out, p, 64);
      out += 64;
      p += 64;
    }
#endif
    const char* run = plain_json_run_end(p, stop);
    std::memcpy(out, p, static_cast<std::size_t>(run - p));
    out += run - p;
    p = run;
    // Past a plain run that ended before `stop` stands a byte that needs a look of its own.
    if (p == end || limit - out < kLongestForm) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      if (const std::size_t n = detail::utf8_sequence_length(p, end); n != 0) {
        std::memcpy(out, p, n);
        out += n;
        p += n;
      } else {
        std::memcpy(out, "\xEF\xBF\xBD", 3);
        out += 3;
        ++p;
      }
      continue;
    }
    *out++ = '\\';
    if (c == '"' || c == '\\') {
      *out++ = static_cast<char>(c);
    } else if (kEscape[c] != 'u') {
      *out++ = kEscape[c];
    } else {
      std::memcpy(out, "u00", 3);
      out[3] = kHex[c >> 4];
      out[4] = kHex[c & 0xF];
      out += 5;
    }
    ++p;
  }
  return out;
}

// Room past a cell's text for what follows it in a row: the quotes, the comma, the row's closing
// bracket, and the sixteen bytes a block write may put down beyond the text.
constexpr std::ptrdiff_t kCellRoom = 32;

// Writes the JSON string of the cell [p, end) at `out`, where the table's text goes on to
// `text_end`; nullptr when the room before `limit` runs out.
char* write_cell(char* out, char* limit, const char* p, const char* end, const char* text_end) {
  *out++ = '"';
#if defined(__SSE2__)
  // A short cell is read and written sixteen bytes at once, even past its end while the table's
  // text goes on (the bytes beyond it are written over next), so it costs a block or two; a
  // longer one is scanned, then copied.
  while (end - p <= 64 && p != end && text_end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const std::ptrdiff_t left = end - p;
    unsigned special = special_json_bytes(block);
    if (left < 16) special &= (1u << left) - 1;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    if (special != 0) {
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(special));
      out += plain;
      p += plain;
      break;
    }
    const std::ptrdiff_t step = left < 16 ? left : 16;
    out += step;
    p += step;
  }
#else
  (void)text_end;
#endif
  if (p != end) {
    out = write_json_text(out, limit - 2, p, end);
    if (p != end) return nullptr;
  }
  *out++ = '"';
  return out;
}

// A packed table as the reply's writer reads it, and where the writing of it stands: the next row,
// its first cell and where its text starts. Held in locals while rows are written, as stores
// through the reply's char pointer could otherwise change any of them for the compiler.
struct TableWalk {
  const char* text;
  const char* text_end;
  const std::uint16_t* lengths;  // null when the table keeps ends
  const std::uint32_t* ends;
  const std::uint64_t* nulls;
  const std::uint32_t* row_sizes;  // null when every row is `width` wide
  std::size_t width;
  std::size_t rows;
  std::size_t row = 0;
  std::size_t index = 0;
  std::size_t start = 0;
  bool comma = false;

  std::size_t row_cells(std::size_t r) const { return row_sizes != nullptr ? row_sizes[r] : width; }
  std::size_t cell_end(std::size_t i, std::size_t cell_start) const {
    return lengths != nullptr ? cell_start + lengths[i] : ends[i];
  }
};

// Writes rows of the walk at `o` while they fit before `limit`; returns the end of what it wrote,
// the walk left at the first row not written.
char* write_rows(TableWalk& walk, char* o, char* const limit) {
  TableWalk w = walk;
  for (; w.row < w.rows; ++w.row) {
    const std::size_t cells = w.row_cells(w.row);
    if (limit - o < kCellRoom) break;
    char* const row_out = o;
    std::size_t index = w.index;
    std::size_t start = w.start;
    if (w.comma) *o++ = ',';
    *o++ = '[';
    for (std::size_t c = 0; c < cells && o != nullptr; ++c, ++index) {
      const std::size_t end = w.cell_end(index, start);
      if (limit - o < static_cast<std::ptrdiff_t>(end - start) + kCellRoom) {
        o = nullptr;
        break;
      }
      if (c != 0) *o++ = ',';
      if (w.nulls[index / 64] >> (index % 64) & 1) {
        std::memcpy(o, "null", 4);
        o += 4;
      } else {
        o = write_cell(o, limit - 1, w.text + start, w.text + end, w.text_end);
      }
      start = end;
    }
    if (o == nullptr) {
      o = row_out;
      break;
    }
    *o++ = ']';
    w.index = index;
    w.start = start;
    w.comma = true;
  }
  walk = w;
  return o;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Room for the text as it stands and its quotes; escapes and repairs, which are rare, ask for
  // more as they come.
  std::size_t room = s.size() + 2 + kLongestForm;
  bool opened = false;
  bool closed = false;
  while (!closed) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + room, [&](char* buf, std::size_t n) {
      char* o = buf + at;
      if (!opened) {
        *o++ = '"';
        opened = true;
      }
      o = write_json_text(o, buf + n - 1, p, end);
      if (p == end) {
        *o++ = '"';
        closed = true;
      }
      return static_cast<std::size_t>(o - buf);
    });
    room = 2 * static_cast<std::size_t>(end - p) + 2 * kLongestForm;
  }
}

void Writer::cell_rows(const CellTable& t) {
  TableWalk walk{t.text_.data(),
                 t.text_.data() + t.text_.size(),
                 t.ends_.empty() ? t.lengths_.data() : nullptr,
                 t.ends_.data(),
                 t.nulls_.data(),
                 t.ragged_ ? t.row_sizes_.data() : nullptr,
                 t.width_,
                 t.row_count_};
  if (walk.rows == 0) return;
  walk.comma = comma_;
  // The row that did not fit last time, if any.
  std::size_t retried = walk.rows;
  for (;;) {
    // Rows are written straight into the reply's spare capacity, each cell checked against the
    // room left. A row that does not fit is taken back and written again once the reply has
    // grown to hold it as it stands, or, when that was not enough, at its longest (every byte
    // escaped): a long text is not given six times its room unless it needs it.
    const std::size_t at = out_.size();
    out_.resize_and_overwrite(std::max(out_.capacity(), at + kCellRoom), [&](char* buf, std::size_t n) {
      return static_cast<std::size_t>(write_rows(walk, buf + at, buf + n) - buf);
    });
    if (walk.row == walk.rows) break;
    const std::size_t cells = walk.row_cells(walk.row);
    std::size_t row_text = 0;
    for (std::size_t i = walk.index, start = walk.start; i < walk.index + cells; ++i) {
      const std::size_t end = walk.cell_end(i, start);
      row_text += end - start;
      start = end;
    }
    const std::size_t per_byte = walk.row == retried ? kLongestForm : 1;
    retried = walk.row;
    out_.reserve(out_.size() + per_byte * row_text + kCellRoom * (cells + 1));
  }
  comma_ = walk.comma;
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  comma_ = true;
}

void Writer::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_.push_back(':');
  comma_ = false;
}

void Writer::null() {
  separate();
  out_.append("null");
  comma_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  comma_ = true;
}

void Writer::u64(std::uint64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::i64(std::int64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::f64(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  separate();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out_.append(text);
  // A whole number keeps a fraction so that it reads back as a floating-point value.
  if (text.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
  comma_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
  comma_ = true;
}

void Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  comma_ = true;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      null();
      return;
    case Type::kBool:
      boolean(v.as_bool());
      return;
    case Type::kNumber:
      raw(v.number_text());
      return;
    case Type::kString:
      string(v.as_string());
      return;
    case Type::kArray:
      begin_array();
      for (const Value& item : v.items()) value(item);
      end_array();
      return;
    case Type::kObject:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

}  // namespace tessary::wire
