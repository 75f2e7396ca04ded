// Presentation of a result (summary, findings citing cells, a chart, limitations) and the
// conversation result record that carries one. Every key is always written; an absent value is
// null; a floating-point value that is not finite is null. Reading skips keys a record does not
// know, except in ChartSpec, which also arrives from outside (a model's plan) and must hold
// exactly its four keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"

namespace tessary::wire {

enum class ChartKind : std::uint8_t { kTable, kKpi, kLine, kBar };
template <>
struct EnumNames<ChartKind> {
  static constexpr std::string_view kNames[] = {"table", "kpi", "line", "bar"};
};

// The name as a string, or {"<name>":null}; anything else that is not a string or an object is
// a type error expecting a variant identifier.
Result<ChartKind> read_chart_kind(const Value& v);
Value chart_kind_value(ChartKind k);

struct ChartSpec {
  ChartKind kind{};
  std::string title;
  std::optional<std::string> x;
  std::optional<std::string> y;
  friend bool operator==(const ChartSpec&, const ChartSpec&) = default;
};
TESSARY_WIRE_RECORD(ChartSpec);

struct CellReference {
  std::string query_id;
  std::string result_hash;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::string column_name;
  std::optional<std::string> value;  // null for a NULL cell
  friend bool operator==(const CellReference&, const CellReference&) = default;
};
TESSARY_WIRE_RECORD(CellReference);

struct Finding {
  std::string id;
  std::string statement;
  CellReference evidence;
  friend bool operator==(const Finding&, const Finding&) = default;
};
TESSARY_WIRE_RECORD(Finding);

struct Point {
  std::uint64_t row = 0;
  std::string label;
  std::string exact;
  double plotted = 0;                   // written as null when not finite; null reads as NaN
  std::optional<double> x_position;     // null when absent or not finite
  friend bool operator==(const Point&, const Point&) = default;
};
TESSARY_WIRE_RECORD(Point);

struct Chart {
  ChartSpec spec;
  std::optional<std::uint64_t> x_column;
  std::optional<std::uint64_t> y_column;
  std::vector<Point> points;
  std::optional<std::string> kpi_value;
  friend bool operator==(const Chart&, const Chart&) = default;
};
TESSARY_WIRE_RECORD(Chart);

struct Presentation {
  std::string query_id;
  std::string result_hash;
  std::string summary;
  std::vector<Finding> findings;
  Chart chart;
  std::vector<std::string> limitations;
  std::optional<ChartSpec> suggested;
  friend bool operator==(const Presentation&, const Presentation&) = default;
};
// Reading skips keys it does not know (stored presentations of later versions).
TESSARY_WIRE_RECORD(Presentation);

enum class PresentationField : std::uint8_t {
  kQueryId,
  kResultHash,
  kSummary,
  kFindings,
  kChart,
  kLimitations,
  kSuggested,
};
// One of the seven keys, or none for a key to skip.
std::optional<PresentationField> presentation_field(std::string_view key);

Result<std::vector<Point>> read_point_list(const Value& v);
Result<std::vector<Finding>> read_finding_list(const Value& v);

// The same objects as value trees.
Value presentation_to_value(const Presentation& p);

struct ConversationResult {
  std::string id;
  std::optional<Source> source;  // null when no known kind was recorded
  QueryResult result;
  Presentation presentation;
  friend bool operator==(const ConversationResult&, const ConversationResult&) = default;
};
TESSARY_WIRE_RECORD(ConversationResult);

void write_conversation_result(Writer& w, const ConversationResult& r);
// The reply: one JSON array ("[]" when empty); the records are released.
Result<std::string> write_conversation_results(std::vector<ConversationResult> results);

}  // namespace tessary::wire
