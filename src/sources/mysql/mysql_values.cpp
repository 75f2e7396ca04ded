// Column types and cell texts of the binary protocol.
#include <charconv>
#include <cstdio>
#include <string>

#include "sources/mysql/mysql_session.hpp"

namespace tessary::mysql {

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

std::string mysql_time_text(bool negative, uint64_t days, unsigned hours, unsigned minutes,
                            unsigned seconds, unsigned long micros) {
  std::string out = negative ? "-" : "";
  out += std::to_string(days * 24 + hours);
  char buf[32];
  std::snprintf(buf, sizeof buf, ":%02u:%02u", minutes % 100, seconds % 100);
  out += buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lu", micros % 1000000);
    out += buf;
  }
  return out;
}

std::string mysql_datetime_text(bool date_only, unsigned year, unsigned month, unsigned day,
                                unsigned hour, unsigned minute, unsigned second,
                                unsigned long micros) {
  char buf[64];
  if (date_only) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", year % 10000, month % 100, day % 100);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", year % 10000, month % 100,
                day % 100, hour % 100, minute % 100, second % 100);
  std::string out = buf;
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, ".%06lu", micros % 1000000);
    out += buf;
  }
  return out;
}

// The shortest text that reads back as the same value, in positional notation (never an
// exponent). A single-precision value is shortened as a float, so 0.1f reads "0.1".
std::string mysql_double_text(double value, bool single_precision) {
  char buf[512];
  std::to_chars_result r;
  if (single_precision) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  }
  if (r.ec != std::errc()) return std::to_string(value);
  return std::string(buf, r.ptr);
}

std::string mysql_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is one error, replaced once.
    size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char d = at(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++k;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

}  // namespace tessary::mysql
