// The checks of the two requests: the open request's names and format, and the start request's
// mappings and NULL token against the frozen file's headers and the fresh target description.
#include <set>

#include "transfer_import/transfer_import.hpp"
#include "wire/names.hpp"

namespace tessary::transfer_import {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the number of
// characters in well-formed text. "é" is C3 A9: C3 counts, A9 does not, so the result is 1.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string column_sentence(std::string_view name, std::string_view rest) {
  return "Target column " + wire::quoted_name(name) + std::string(rest);
}

}  // namespace

// The value in the result is the TSV flag, not a verdict: false means a valid CSV request, and a
// refused request is the error. The format is compared exactly, so "CSV" in capitals is refused.
Result<bool> validate_transfer_import_request(const wire::TransferImportOpenRequest& request) {
  if (request.connection_id.empty() || request.connection_id.size() > 128) return fail("Invalid connection ID.");
  if (auto v = wire::validate_identifier(request.schema, "schema"); !v) return fail(v.error());
  if (auto v = wire::validate_identifier(request.table, "table"); !v) return fail(v.error());
  if (request.format == "csv") return false;
  if (request.format == "tsv") return true;
  return fail("Choose CSV or TSV for this import.");
}

Result<std::vector<sources::ImportMapping>> validate_import_mappings(
    std::span<const wire::TransferImportMapping> mappings, std::span<const std::string> headers,
    const sources::ImportTargetDescription& target, const std::optional<std::string>& null_token) {
  if (mappings.empty()) return fail("Map at least one source column before starting the import.");
  // No source column may be used twice, so more mappings than headers can never be valid.
  if (mappings.size() > headers.size()) return fail("The mapping width exceeds the source column width.");
  if (null_token) {
    // The limit is in characters, so a token of 256 characters may take up to 1024 bytes.
    const std::size_t length = scalar_count(*null_token);
    if (length < 1 || length > 256 || null_token->find('\0') != std::string::npos) {
      return fail("The NULL token must contain 1\u2013256 characters and no NUL bytes.");
    }
    for (const auto& h : headers) {
      // An exact comparison: the token "NULL" does not collide with a header "null".
      if (h == *null_token) return fail("The NULL token collides with a source header; choose another token.");
    }
  }
  std::vector<sources::ImportMapping> out;
  std::set<std::uint64_t> sources_seen;
  std::set<std::string, std::less<>> targets_seen;
  for (const auto& m : mappings) {
    // FrozenRowSource::next() indexes a record's fields with this number without a check of its
    // own, and relies on this test together with its record width test. With 3 headers, 0 to 2
    // pass.
    if (m.source_index >= headers.size()) return fail("A source mapping index is outside the source column width.");
    if (!sources_seen.insert(m.source_index).second) return fail("A source column cannot be mapped more than once.");
    if (!wire::validate_identifier(m.target_column, "target column")) return fail("Invalid target column identifier.");
    if (!targets_seen.insert(m.target_column).second) return fail("A target column cannot be mapped more than once.");
    const sources::ImportTargetColumn* column = nullptr;
    for (const auto& c : target.columns) {
      if (c.name == m.target_column) {
        column = &c;
        break;
      }
    }
    if (!column) return fail(column_sentence(m.target_column, " is not present in the live table."));
    if (column->generated || column->identity) {
      return fail(column_sentence(m.target_column, " is generated or identity; leave it unmapped."));
    }
    // Mappings keep the request's order. The job takes its source indexes from this list in the
    // same order, so value i of a row belongs to mapping i.
    out.push_back({m.source_index, *column});
  }
  // The loop above sees only mapped columns, so a second pass over the table finds the ones left
  // out. A column may be missing if it is generated, identity, nullable or has a default;
  // otherwise the import is refused here, before a row is written.
  for (const auto& c : target.columns) {
    if (c.generated || c.identity || c.nullable || c.default_expression) continue;
    if (!targets_seen.contains(c.name)) {
      return fail(column_sentence(c.name, " is required and has no default; map a source column."));
    }
  }
  return out;
}

}  // namespace tessary::transfer_import
