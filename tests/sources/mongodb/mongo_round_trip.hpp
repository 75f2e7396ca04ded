// The hard values of tests/support/round_trip_values.json as MongoDB fields: each as the Extended
// JSON a user gives for it, which of them a field holds, and whether a field pymongo read back
// (its canonical and relaxed Extended JSON) holds the value as given.
#pragma once

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "support/round_trip.hpp"

namespace tessary::testing::mongo {

// A hard value of `kind` as the Extended JSON of a document's field.
inline std::string field_json(const std::string& kind, const RoundTripValue& v) {
  if (kind == "text") return nlohmann::json(v.text).dump();
  if (kind == "integer" || kind == "real") return v.text;
  if (kind == "decimal") return R"({"$numberDecimal":")" + v.text + R"("})";
  if (kind == "date") return R"({"$date":")" + v.text + R"(T00:00:00Z"})";
  return v.text;  // json: an embedded document
}

// Whether a field holds the value: 38 digits are more than a Decimal128's 34; an integer below
// -2^63 is a double in Extended JSON (as one past 2^64 is), which is kept.
inline bool field_holds(const std::string& kind, const RoundTripValue& v) {
  return (v.fits || v.text == "-9223372036854775809") && kind != "decimal";
}

// Milliseconds since 1970 of the midnight UTC of a YYYY-MM-DD text.
inline long long day_ms(const std::string& date) {
  int y = std::stoi(date.substr(0, 4));
  const int m = std::stoi(date.substr(5, 2)), d = std::stoi(date.substr(8, 2));
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (static_cast<long long>(era) * 146097 + doe - 719468) * 86400000LL;
}

// Whether the field pymongo read (`canonical`, `relaxed`) is the value as given: texts and
// embedded documents as given, integers as 64-bit integers, doubles as the same double with its
// sign, dates as their midnight.
inline bool field_is(const nlohmann::json& canonical, const nlohmann::json& relaxed, const std::string& kind,
                     const RoundTripValue& v) {
  const bool as_double = v.text == "-9223372036854775809";
  if (kind == "text") return canonical == nlohmann::json(v.text);
  if (kind == "integer" && !as_double) {
    const nlohmann::json& n = canonical.contains("$numberLong") ? canonical["$numberLong"] : canonical.value("$numberInt", nlohmann::json());
    return n == v.text;
  }
  if (kind == "real" || as_double) {
    const std::string text = canonical.value("$numberDouble", "x");
    const double got = std::strtod(text.c_str(), nullptr), want = std::strtod(v.text.c_str(), nullptr);
    return got == want && std::signbit(got) == std::signbit(want);
  }
  if (kind == "date") {
    return canonical == nlohmann::json::parse(R"({"$date":{"$numberLong":")" + std::to_string(day_ms(v.text)) + "\"}}");
  }
  return relaxed == nlohmann::json::parse(v.text);
}

}  // namespace tessary::testing::mongo
