// The request checks and the batch bound, the context rule through a kind's engine, the
// preview's warning and the JSON writers of the three answers.
#include <limits>

#include "table_edits/table_edits.hpp"
#include "wire/errors.hpp"
#include "wire/writer.hpp"

namespace tessary::table_edits {

namespace {

// Tests the remaining room before adding, so the sum cannot wrap. On false, `total` is left as it
// was.
bool add_checked(std::uint64_t& total, std::uint64_t more) {
  if (total > std::numeric_limits<std::uint64_t>::max() - more) return false;
  total += more;
  return true;
}

// The staged size of one row: name bytes + value bytes (0 for NULL) + 4 per entry.
bool add_row_size(std::uint64_t& total, const wire::RowValues& row) {
  // For {"id": "42", "note": null} the row adds (2 + 2 + 4) + (4 + 0 + 4) = 16. When an addition
  // fails, the earlier ones stay in `total`, so the caller must give up on the sum.
  for (const auto& entry : row.entries) {
    std::uint64_t value = entry.value.is_string() ? entry.value.as_string().size() : 0;
    if (!add_checked(total, entry.key.size()) || !add_checked(total, value) || !add_checked(total, 4)) {
      return false;
    }
  }
  return true;
}

// These words are the "status" values in the outcome's JSON, so changing one changes what the
// reader of the answer sees.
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

// Stops at the first bad cell, taking each change's new values before its original. The size count
// depends on this check: add_row_size counts a value that is not a string as 0 bytes.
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

// The ID must be 1 to 128 bytes long. The checks stop at the first failure, so a bad schema is
// reported before a bad table.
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
  // Builds a temporary context request so that all the commands share one set of rules for the ID
  // and names. The batch is measured only after these pass.
  if (auto s = validate_edit_context_request({std::string(connection_id), std::string(schema),
                                              std::string(table)});
      !s) {
    return s;
  }
  return check_edit_batch_bound(changes);
}

Result<void> check_edit_batch_bound(const std::vector<wire::TableEditChange>& changes) {
  // Tested before the size loop, which therefore never walks more than 100 changes.
  if (changes.size() > kMaxBatchChanges) {
    return fail("A staged edit batch may contain at most 100 changes.");
  }
  constexpr std::string_view kTooLarge = "The staged edit batch exceeds its 1 MiB bound.";
  std::uint64_t total = 0;
  for (const auto& change : changes) {
    // Each change costs 1 byte on top of its rows. Values {"a": "xy"} with original {"a": "x"}
    // count 1 + (1 + 2 + 4) + (1 + 1 + 4) = 14. The limit is tested after each change, and a total
    // of exactly kMaxBatchBytes passes.
    if (!add_checked(total, 1) || !add_row_size(total, change.values) ||
        (change.original && !add_row_size(total, *change.original)) || total > kMaxBatchBytes) {
      return fail(std::string(kTooLarge));
    }
  }
  return {};
}

std::optional<std::string> check_edit_eligibility(wire::Source source, std::string_view object_kind,
                                                  const std::vector<EditColumn>& columns,
                                                  bool key_chosen) {
  // Held in a local so that the engine stays alive while the lambda below uses it by reference.
  const auto engine = edit_engine(source);
  auto refusal = sources::edit_eligibility(object_kind, columns, key_chosen, [&](const EditColumn& c) {
    return !engine || engine->column_type_supported(c);
  });
  if (!refusal) return std::nullopt;
  return std::move(refusal->reason);
}

// table_edit_context returns this as a successful result, so a refusal reaches the user as an
// answer with a reason and not as a failed command.
EditContext ineligible_edit_context(std::string reason) {
  EditContext c;
  c.reason = std::move(reason);
  c.reason_kind = IneligibleKind::kRefused;
  return c;
}

// Statements keep the order of the edits. A single insert of the DEFAULT VALUES form is enough to
// switch the warning for the whole batch.
wire::TableEditPreview edit_preview_warning(const std::vector<PreparedEdit>& edits) {
  wire::TableEditPreview preview;
  bool defaults = false;
  for (const auto& e : edits) {
    preview.statements.push_back({e.sql, e.parameters});
    // The kind is tested first, so an update or delete whose SQL happens to contain this text, for
    // instance in a quoted column name, does not set the flag.
    if (e.kind == wire::TableEditKind::kInsert && e.sql.find("DEFAULT VALUES") != std::string::npos) defaults = true;
  }
  preview.warning = defaults ? "Generated, identity and omitted default columns are left to the database. "
                               "Apply revalidates the table and rolls back the entire batch on any "
                               "conflict or error."
                             : "Apply revalidates the table and rolls back the entire batch on any "
                               "conflict or error.";
  return preview;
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
    // The key is left out when there is no default, which keeps that case apart from a default
    // whose text is empty.
    if (c.default_expression) {
      w.key("defaultExpression");
      w.string(*c.default_expression);
    }
    w.end_object();
  }
  w.end_array();
  w.key("keyColumns");
  w.begin_array();
  // Written in the stored order, which matters for a key of several columns.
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
      // NULL is written as a JSON null and never skipped: a parameter belongs to its statement by
      // position, and an empty string is a different value.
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
  // The row count goes out as a JSON string, unlike changeIndex below, which is a number.
  w.string(outcome.affected_rows);
  if (outcome.message) {
    w.key("message");
    w.string(*outcome.message);
  }
  // Tests presence, not value, so index 0, the first change, is still written.
  if (outcome.change_index) {
    w.key("changeIndex");
    w.u64(*outcome.change_index);
  }
  w.end_object();
  return out;
}

}  // namespace tessary::table_edits
