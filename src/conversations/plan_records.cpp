#include <functional>

#include "conversations/conversations.hpp"

namespace tessary::conversations {

namespace {

using wire::Value;

Result<void> refuse(std::string_view record, std::string_view what) {
  return fail("invalid " + std::string(record) + ": " + std::string(what));
}

// One field's reader.
struct Field {
  std::string_view key;
  bool required;   // absence refused
  bool nullable;   // null accepted (as none)
  bool may_trail;  // may be left out at the end of the array form
  std::function<Result<void>(const Value&)> read;
};

// Reads an object (each key once, only the listed keys) or an array in field order.
Result<void> read_record(std::string_view name, const Value& v, std::vector<Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  auto take = [&](std::size_t i, const Value& value) -> Result<void> {
    seen[i] = true;
    if (value.is_null()) {
      if (!fields[i].nullable) return refuse(name, fields[i].key);
      return {};
    }
    return fields[i].read(value);
  };
  if (v.is_object()) {
    for (const auto& m : v.members()) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != m.key) ++i;
      if (i == fields.size() || seen[i]) return refuse(name, m.key);
      if (auto r = take(i, m.value); !r) return r;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) return refuse(name, fields[i].key);
    }
    return {};
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() > fields.size()) return refuse(name, "length");
    for (std::size_t i = items.size(); i < fields.size(); ++i) {
      if (!fields[i].may_trail) return refuse(name, "length");
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto r = take(i, items[i]); !r) return r;
    }
    return {};
  }
  return refuse(name, "type");
}

std::function<Result<void>(const Value&)> text_into(std::string& out) {
  return [&out](const Value& v) -> Result<void> {
    if (!v.is_string()) return fail("expected a string");
    out = v.as_string();
    return {};
  };
}
std::function<Result<void>(const Value&)> opt_text_into(std::optional<std::string>& out) {
  return [&out](const Value& v) -> Result<void> {
    if (!v.is_string()) return fail("expected a string");
    out = v.as_string();
    return {};
  };
}
template <class T, class Fn>
std::function<Result<void>(const Value&)> list_into(std::vector<T>& out, Fn element) {
  return [&out, element](const Value& v) -> Result<void> {
    if (!v.is_array()) return fail("expected a list");
    for (const auto& item : v.items()) {
      T t{};
      if (auto r = element(item, t); !r) return r;
      out.push_back(std::move(t));
    }
    return {};
  };
}

Result<void> read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return fail("expected a string");
  out = v.as_string();
  return {};
}

Result<void> read_currency(const Value& v, CurrencyColumn& c) {
  return read_record("CurrencyColumn", v, {{"column", true, false, false, text_into(c.column)},
                                           {"currency", true, false, false, text_into(c.currency)}});
}
Result<void> read_coverage(const Value& v, CoverageColumn& c) {
  return read_record("CoverageColumn", v,
                     {{"valueColumn", true, false, false, text_into(c.value_column)},
                      {"matchedRowsColumn", true, false, false, text_into(c.matched_rows_column)},
                      {"nonNullRowsColumn", false, true, true, opt_text_into(c.non_null_rows_column)}});
}

Result<void> read_analytics(const Value& v, Analytics& a) {
  auto period = [&a](const Value& p) -> Result<void> {
    ReportingPeriod r;
    if (auto s = read_record("ReportingPeriod", p, {{"start", true, false, false, text_into(r.start)},
                                                    {"endExclusive", true, false, false, text_into(r.end_exclusive)},
                                                    {"timeZone", false, true, true, opt_text_into(r.time_zone)}});
        !s) {
      return s;
    }
    a.reporting_period = std::move(r);
    return {};
  };
  // The lists refuse null: only absence leaves them empty.
  return read_record("Analytics", v,
                     {{"reportingPeriod", false, true, true, period},
                      {"currencies", false, false, true, list_into(a.currencies, read_currency)},
                      {"coverage", false, false, true, list_into(a.coverage, read_coverage)},
                      {"ratios", false, false, true, list_into(a.ratios, read_text)}});
}

Value opt_string(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value(); }
Value strings(const std::vector<std::string>& list) {
  auto a = Value::array();
  for (const auto& s : list) a.push_back(Value::string(s));
  return a;
}

}  // namespace

Result<std::optional<wire::ChartSpec>> read_chart_spec(const wire::Value& v) {
  if (v.is_null()) return std::optional<wire::ChartSpec>();
  auto spec = wire::read<wire::ChartSpec>(v);
  if (!spec) return fail(spec.error());
  return std::optional<wire::ChartSpec>(std::move(*spec));
}

Result<Plan> read_plan(const wire::Value& v) {
  Plan p;
  auto chart = [&p](const Value& c) -> Result<void> {
    auto spec = read_chart_spec(c);
    if (!spec) return fail(spec.error());
    p.visualization = std::move(*spec);
    return {};
  };
  auto analytics = [&p](const Value& a) -> Result<void> {
    Analytics out;
    if (auto r = read_analytics(a, out); !r) return r;
    p.analytics = std::move(out);
    return {};
  };
  // sql and clarification may be null or absent in the object form, but stand in the array.
  if (auto r = read_record("Plan", v,
                           {{"sql", false, true, false, opt_text_into(p.sql)},
                            {"explanation", true, false, false, text_into(p.explanation)},
                            {"assumptions", true, false, false, list_into(p.assumptions, read_text)},
                            {"clarification", false, true, false, opt_text_into(p.clarification)},
                            {"visualization", false, true, true, chart},
                            {"analytics", false, true, true, analytics}});
      !r) {
    return fail(r.error());
  }
  return p;
}

Value analytics_value(const Analytics& a) {
  auto v = Value::object();
  if (a.reporting_period) {
    auto p = Value::object();
    p.add("start", Value::string(a.reporting_period->start));
    p.add("endExclusive", Value::string(a.reporting_period->end_exclusive));
    p.add("timeZone", opt_string(a.reporting_period->time_zone));
    v.add("reportingPeriod", std::move(p));
  } else {
    v.add("reportingPeriod", Value());
  }
  auto currencies = Value::array();
  for (const auto& c : a.currencies) {
    auto o = Value::object();
    o.add("column", Value::string(c.column));
    o.add("currency", Value::string(c.currency));
    currencies.push_back(std::move(o));
  }
  v.add("currencies", std::move(currencies));
  auto coverage = Value::array();
  for (const auto& c : a.coverage) {
    auto o = Value::object();
    o.add("valueColumn", Value::string(c.value_column));
    o.add("matchedRowsColumn", Value::string(c.matched_rows_column));
    o.add("nonNullRowsColumn", opt_string(c.non_null_rows_column));
    coverage.push_back(std::move(o));
  }
  v.add("coverage", std::move(coverage));
  if (!a.ratios.empty()) v.add("ratios", strings(a.ratios));
  if (!a.count_columns.empty()) v.add("countColumns", strings(a.count_columns));
  if (!a.supporting_columns.empty()) v.add("supportingColumns", strings(a.supporting_columns));
  return v;
}

Value plan_value(const Plan& p) {
  auto v = Value::object();
  v.add("sql", opt_string(p.sql));
  v.add("explanation", Value::string(p.explanation));
  v.add("assumptions", strings(p.assumptions));
  v.add("clarification", opt_string(p.clarification));
  v.add("visualization", p.visualization ? wire::to_value(*p.visualization) : Value());
  if (p.analytics) v.add("analytics", analytics_value(*p.analytics));
  return v;
}

}  // namespace tessary::conversations
