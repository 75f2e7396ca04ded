/*
 * Maps charts, findings, presentations and conversation results to and from JSON through tables
 * that pair each key with a struct member. The record macros tie each table to its type, and the
 * generic read, write and to_value calls in the functions at the end work from them. Nested
 * records are handled by their own tables. The presentation table has a second use: its order
 * gives the PresentationField numbers.
 */
#include "wire/presentation.hpp"

#include <cmath>
#include <limits>

#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace tessary::wire {

namespace {

constexpr auto kNull = WhenAbsent::kNull;

// A drawn value: a finite number, or null for one that is not.
Status read_plotted(const Value& v, void* r) {
  // r is the whole Point, passed untyped to fit the descriptor's reader signature; only this one
  // member is set.
  double& out = static_cast<Point*>(r)->plotted;
  if (v.is_null()) {
    // NaN stands for null, and the writer turns it back into null. Since NaN differs from itself,
    // a Point read this way is not equal even to its own copy.
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  return Codec<double>::read(v, out);
}

// Built by hand because a plain double has no null state of its own: the key must be present, yet
// its value may be null. Both reader slots get read_plotted, so null is accepted through either.
FieldDesc plotted_field() {
  return FieldDesc{
      "plotted",
      Presence::kRequired,
      kNull,
      read_plotted,
      [](Writer& w, const void* r) { w.f64(static_cast<const Point*>(r)->plotted); },
      [](const void*) { return false; },
      [](const void*) { return false; },
      read_plotted,
  };
}

// Plain const where the other tables are constexpr, because plotted_field() is not a constexpr
// function.
const FieldDesc kPointFields[] = {
    field<&Point::row>("row"),
    field<&Point::label>("label"),
    field<&Point::exact>("exact"),
    plotted_field(),
    field<&Point::x_position>("xPosition", Presence::kNullable, kNull),
};
const RecordDesc kPoint{"Point", kPointFields, UnknownKeys::kSkip};

constexpr FieldDesc kChartSpecFields[] = {
    field<&ChartSpec::kind>("kind"),
    field<&ChartSpec::title>("title"),
    field<&ChartSpec::x>("x", Presence::kNullable, kNull),
    field<&ChartSpec::y>("y", Presence::kNullable, kNull),
};
// A chart specification also comes from outside (a model's plan): exactly its four keys.
constexpr RecordDesc kChartSpec{"ChartSpec", kChartSpecFields};

constexpr FieldDesc kCellReferenceFields[] = {
    field<&CellReference::query_id>("queryId"),
    field<&CellReference::result_hash>("resultHash"),
    field<&CellReference::row>("row"),
    field<&CellReference::column>("column"),
    field<&CellReference::column_name>("columnName"),
    field<&CellReference::value>("value", Presence::kNullable, kNull),
};
constexpr RecordDesc kCellReference{"CellReference", kCellReferenceFields, UnknownKeys::kSkip};

constexpr FieldDesc kFindingFields[] = {
    field<&Finding::id>("id"),
    field<&Finding::statement>("statement"),
    field<&Finding::evidence>("evidence"),
};
constexpr RecordDesc kFinding{"Finding", kFindingFields, UnknownKeys::kSkip};

constexpr FieldDesc kChartFields[] = {
    field<&Chart::spec>("spec"),
    field<&Chart::x_column>("xColumn", Presence::kNullable, kNull),
    field<&Chart::y_column>("yColumn", Presence::kNullable, kNull),
    field<&Chart::points>("points"),
    field<&Chart::kpi_value>("kpiValue", Presence::kNullable, kNull),
};
// Skipping covers this object's own keys; the "spec" inside it is still read by the strict
// ChartSpec table.
constexpr RecordDesc kChart{"Chart", kChartFields, UnknownKeys::kSkip};

// Keep this order in step with PresentationField: presentation_field casts an index of this array
// to that enum, so inserting or moving an entry in one place only would give wrong fields.
constexpr FieldDesc kPresentationFields[] = {
    field<&Presentation::query_id>("queryId"),
    field<&Presentation::result_hash>("resultHash"),
    field<&Presentation::summary>("summary"),
    field<&Presentation::findings>("findings"),
    field<&Presentation::chart>("chart"),
    field<&Presentation::limitations>("limitations"),
    field<&Presentation::suggested>("suggested", Presence::kNullable, kNull),
};
constexpr RecordDesc kPresentation{"Presentation", kPresentationFields, UnknownKeys::kSkip};

constexpr FieldDesc kConversationResultFields[] = {
    field<&ConversationResult::id>("id"),
    field<&ConversationResult::source>("source", Presence::kNullable, kNull),
    field<&ConversationResult::result>("result"),
    field<&ConversationResult::presentation>("presentation"),
};
constexpr RecordDesc kConversationResult{"ConversationResult", kConversationResultFields};

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(Point, kPoint)
TESSARY_WIRE_DEFINE_RECORD(ChartSpec, kChartSpec)
TESSARY_WIRE_DEFINE_RECORD(CellReference, kCellReference)
TESSARY_WIRE_DEFINE_RECORD(Finding, kFinding)
TESSARY_WIRE_DEFINE_RECORD(Chart, kChart)
TESSARY_WIRE_DEFINE_RECORD(Presentation, kPresentation)
TESSARY_WIRE_DEFINE_RECORD(ConversationResult, kConversationResult)

Result<ChartKind> read_chart_kind(const Value& v) {
  // Checked before the generic reader so that a number or null gets this wording of the error. A
  // string that names no kind passes here and is left to that reader.
  if (!v.is_string() && !v.is_object()) return fail(invalid_type(v, "variant identifier"));
  return read<ChartKind>(v);
}

// Gives the plain string form, "bar" for kBar, although reading takes the object form too.
Value chart_kind_value(ChartKind k) { return Value::string(std::string(enum_name(k))); }

std::optional<PresentationField> presentation_field(std::string_view key) {
  // The match is exact: "findings" is found at index 3 and gives kFindings, while "Findings" gives
  // no field.
  for (std::size_t i = 0; i < std::size(kPresentationFields); ++i) {
    if (kPresentationFields[i].name == key) return static_cast<PresentationField>(i);
  }
  return std::nullopt;
}

Result<std::vector<Point>> read_point_list(const Value& v) { return read<std::vector<Point>>(v); }
Result<std::vector<Finding>> read_finding_list(const Value& v) { return read<std::vector<Finding>>(v); }

Value presentation_to_value(const Presentation& p) { return to_value(p); }

void write_conversation_result(Writer& w, const ConversationResult& r) { write(w, r); }

Result<std::string> write_conversation_results(std::vector<ConversationResult> results) {
  // The vector is taken by value, so a caller that moves its records in has them freed once the
  // text is built.
  std::string out = write_json(results);
  return out;
}

}  // namespace tessary::wire
