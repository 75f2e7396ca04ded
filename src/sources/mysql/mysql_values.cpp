// Column types and cell texts of the binary protocol.
#include <charconv>
#include <string>

#include "sources/mysql/mysql_session.hpp"
#include "sources/text_helpers.hpp"
#include "wire/utf8_text.hpp"

namespace tessary::mysql {

// Several type codes share one name, and a code not listed reads as "text", so an unknown type
// still gets a usable answer.
std::string mysql_data_type(unsigned type_code) {
  switch (type_code) {
    case 0:
    case 246: return "numeric";
    case 1:
    case 2:
    case 3:
    case 8:
    case 9: return "bigint";
    case 4:
    case 5: return "real";
    case 7:
    case 12: return "timestamp";
    case 10:
    case 14: return "date";
    case 11: return "time";
    default: return "text";
  }
}

namespace {

// `value` in exactly `width` decimal digits (the low ones), at `out`.
char* put_digits(char* out, unsigned long value, int width) {
  // Fills from the right, which gives leading zeros and drops excess high digits: at width 2, 7
  // becomes "07" and 123 becomes "23".
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

// Days are folded into the hours, as a TIME can exceed one day: 2 days and 3 hours read
// "51:00:00".
void append_mysql_time_text(std::string& out, bool negative, uint64_t days, unsigned hours, unsigned minutes,
                            unsigned seconds, unsigned long micros) {
  char buf[48];
  char* p = buf;
  if (negative) *p++ = '-';
  // The hours have no fixed width. A 64-bit number has at most 20 digits, so it fits before the
  // limit even after a sign, and the rest of the buffer holds the minutes, seconds and fraction.
  p = std::to_chars(p, buf + 24, days * 24 + hours).ptr;
  *p++ = ':';
  p = put_digits(p, minutes % 100, 2);
  *p++ = ':';
  p = put_digits(p, seconds % 100, 2);
  // The fraction appears only when it is not zero, and then with six digits: 500 microseconds read
  // ".000500".
  if (micros != 0) {
    *p++ = '.';
    p = put_digits(p, micros % 1000000, 6);
  }
  out.append(buf, p);
}

// Appends to the caller's string, so one buffer can take many cells. The longest text, with a
// fraction, has 26 characters and fits the local buffer.
void append_mysql_datetime_text(std::string& out, bool date_only, unsigned year, unsigned month, unsigned day,
                                unsigned hour, unsigned minute, unsigned second, unsigned long micros) {
  char buf[32];
  char* p = put_digits(buf, year % 10000, 4);
  *p++ = '-';
  p = put_digits(p, month % 100, 2);
  *p++ = '-';
  p = put_digits(p, day % 100, 2);
  // For a date the time arguments are ignored, whatever they hold.
  if (!date_only) {
    *p++ = ' ';
    p = put_digits(p, hour % 100, 2);
    *p++ = ':';
    p = put_digits(p, minute % 100, 2);
    *p++ = ':';
    p = put_digits(p, second % 100, 2);
    if (micros != 0) {
      *p++ = '.';
      p = put_digits(p, micros % 1000000, 6);
    }
  }
  out.append(buf, p);
}

std::string mysql_time_text(bool negative, uint64_t days, unsigned hours, unsigned minutes,
                            unsigned seconds, unsigned long micros) {
  std::string out;
  append_mysql_time_text(out, negative, days, hours, minutes, seconds, micros);
  return out;
}

std::string mysql_datetime_text(bool date_only, unsigned year, unsigned month, unsigned day,
                                unsigned hour, unsigned minute, unsigned second,
                                unsigned long micros) {
  std::string out;
  append_mysql_datetime_text(out, date_only, year, month, day, hour, minute, second, micros);
  return out;
}

// A single-precision value is shortened as a float, so 0.1f reads "0.1" and 1e15f "1000000000000000".
std::string mysql_double_text(double value, bool single_precision) {
  return single_precision ? sources::shortest_positional_text(static_cast<float>(value))
                          : sources::shortest_positional_text(value);
}

// Works on a copy, so the viewed bytes stay as they were.
std::string mysql_utf8_lossy(std::string_view bytes) { return wire::repair_utf8(std::string(bytes)); }

}  // namespace tessary::mysql
