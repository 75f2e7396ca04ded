// The edit records: outcome constructors, the request checks and the batch bound, and the JSON
// writers of the three answers.
#include <limits>

#include "table_edits/table_edits.hpp"
#include "wire/errors.hpp"
#include "wire/writer.hpp"

namespace tessary::table_edits {

namespace {

// Counts Unicode scalar values; request texts are valid UTF-8 (the JSON reader saw to that).
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool add_checked(std::uint64_t& total, std::uint64_t more) {
  if (total > std::numeric_limits<std::uint64_t>::max() - more) return false;
  total += more;
  return true;
}

// The staged size of one row: name bytes + value bytes (0 for NULL) + 4 per entry.
bool add_row_size(std::uint64_t& total, const wire::RowValues& row) {
  for (const auto& entry : row.entries) {
    std::uint64_t value = entry.value.is_string() ? entry.value.as_string().size() : 0;
    if (!add_checked(total, entry.key.size()) || !add_checked(total, value) || !add_checked(total, 4)) {
      return false;
    }
  }
  return true;
}

EditRow to_edit_row(const wire::RowValues& row) {
  EditRow out;
  for (const auto& entry : row.entries) {
    EditValue value;
    if (entry.value.is_string()) value = entry.value.as_string();
    out.insert_or_assign(entry.key, std::move(value));
  }
  return out;
}

std::string_view status_name(EditStatus s) {
  switch (s) {
    case EditStatus::kApplied: return "applied";
    case EditStatus::kConflict: return "conflict";
    case EditStatus::kFailed: return "failed";
    case EditStatus::kUnknown: return "unknown";
  }
  return "failed";
}

}  // namespace

EditOutcome applied_outcome(std::uint64_t affected_rows) {
  return {EditStatus::kApplied, std::to_string(affected_rows), std::nullopt, std::nullopt};
}
EditOutcome conflict_outcome(std::size_t index, std::string message) {
  return {EditStatus::kConflict, "0", std::move(message), index};
}
EditOutcome failed_outcome(std::optional<std::size_t> index, std::string message) {
  return {EditStatus::kFailed, "0", std::move(message), index};
}
EditOutcome unknown_outcome(std::string message) {
  return {EditStatus::kUnknown, "0", std::move(message), std::nullopt};
}

Result<void> check_cell_values(const std::vector<wire::TableEditChange>& changes) {
  auto check = [](const wire::RowValues& row) -> Result<void> {
    for (const auto& entry : row.entries) {
      if (!entry.value.is_string() && !entry.value.is_null()) return fail(wire::invalid_type(entry.value, "a string"));
    }
    return {};
  };
  for (const auto& c : changes) {
    if (auto v = check(c.values); !v) return v;
    if (c.original) {
      if (auto o = check(*c.original); !o) return o;
    }
  }
  return {};
}

std::vector<EditChange> edit_changes(const std::vector<wire::TableEditChange>& changes) {
  std::vector<EditChange> out;
  out.reserve(changes.size());
  for (const auto& c : changes) {
    EditChange e;
    e.kind = c.kind;
    if (c.original) e.original = to_edit_row(*c.original);
    e.values = to_edit_row(c.values);
    out.push_back(std::move(e));
  }
  return out;
}

Result<void> validate_edit_identifier(std::string_view text, std::string_view label) {
  if (text.empty() || scalar_count(text) > 256 || text.find('\0') != std::string_view::npos) {
    return fail("Invalid " + std::string(label) + " identifier.");
  }
  return {};
}

Result<void> validate_edit_context_request(const wire::TableEditContextRequest& request) {
  if (request.connection_id.empty() || request.connection_id.size() > 128) {
    return fail("Invalid connection ID.");
  }
  if (auto s = validate_edit_identifier(request.schema, "schema"); !s) return s;
  return validate_edit_identifier(request.table, "table");
}

Result<void> validate_edit_request(std::string_view connection_id, std::string_view schema,
                                   std::string_view table,
                                   const std::vector<wire::TableEditChange>& changes) {
  if (auto s = validate_edit_context_request({std::string(connection_id), std::string(schema),
                                              std::string(table)});
      !s) {
    return s;
  }
  return check_edit_batch_bound(changes);
}

Result<void> check_edit_batch_bound(const std::vector<wire::TableEditChange>& changes) {
  if (changes.size() > kMaxBatchChanges) {
    return fail("A staged edit batch may contain at most 100 changes.");
  }
  constexpr std::string_view kTooLarge = "The staged edit batch exceeds its 1 MiB bound.";
  std::uint64_t total = 0;
  for (const auto& change : changes) {
    if (!add_checked(total, 1) || !add_row_size(total, change.values) ||
        (change.original && !add_row_size(total, *change.original)) || total > kMaxBatchBytes) {
      return fail(std::string(kTooLarge));
    }
  }
  return {};
}

Result<void> check_postgres_identifier_lengths(std::string_view schema, std::string_view table) {
  if (schema.size() > 63 || table.size() > 63) {
    return fail("PostgreSQL identifiers are limited to 63 UTF-8 bytes.");
  }
  return {};
}

EditContext ineligible_edit_context(std::string reason) {
  EditContext c;
  c.reason = std::move(reason);
  return c;
}

std::string edit_context_to_json(const EditContext& context) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("eligible");
  w.boolean(context.eligible());
  if (context.reason) {
    w.key("reason");
    w.string(*context.reason);
  }
  w.key("columns");
  w.begin_array();
  for (const auto& c : context.columns) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("dataType");
    w.string(c.data_type);
    w.key("nullable");
    w.boolean(c.nullable);
    w.key("generated");
    w.boolean(c.generated);
    w.key("identity");
    w.boolean(c.identity);
    if (c.default_expression) {
      w.key("defaultExpression");
      w.string(*c.default_expression);
    }
    w.end_object();
  }
  w.end_array();
  w.key("keyColumns");
  w.begin_array();
  for (const auto& k : context.key_columns) w.string(k);
  w.end_array();
  w.end_object();
  return out;
}

std::string edit_preview_to_json(const wire::TableEditPreview& preview) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("statements");
  w.begin_array();
  for (const auto& s : preview.statements) {
    w.begin_object();
    w.key("sql");
    w.string(s.sql);
    w.key("parameters");
    w.begin_array();
    for (const auto& p : s.parameters) {
      if (p) w.string(*p);
      else w.null();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  if (preview.warning) {
    w.key("warning");
    w.string(*preview.warning);
  }
  w.end_object();
  return out;
}

std::string edit_outcome_to_json(const EditOutcome& outcome) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("status");
  w.string(status_name(outcome.status));
  w.key("affectedRows");
  w.string(outcome.affected_rows);
  if (outcome.message) {
    w.key("message");
    w.string(*outcome.message);
  }
  if (outcome.change_index) {
    w.key("changeIndex");
    w.u64(*outcome.change_index);
  }
  w.end_object();
  return out;
}

}  // namespace tessary::table_edits
