#include "wire/schema_change.hpp"

#include <algorithm>

#include "wire/errors.hpp"
#include "wire/record.hpp"
#include "wire/tagged.hpp"

namespace tessary::wire {

namespace {

constexpr std::string_view kLiteralKinds[] = {"null", "boolean", "integer", "real", "text"};
constexpr std::string_view kOperationKinds[] = {"createTable", "addColumn", "renameColumn", "createIndex"};

constexpr FieldDesc kColumnSpecFields[] = {
    field<&SchemaColumnSpec::name>("name"),
    field<&SchemaColumnSpec::data_type>("dataType"),
    field<&SchemaColumnSpec::nullable>("nullable"),
    field<&SchemaColumnSpec::primary>("primary"),
    field<&SchemaColumnSpec::default_value>("default"),
};
constexpr RecordDesc kColumnSpec{"SchemaColumnSpec", kColumnSpecFields};

constexpr FieldDesc kCreateTableFields[] = {field<&CreateTable::columns>("columns")};
constexpr FieldDesc kAddColumnFields[] = {field<&AddColumn::column>("column")};
constexpr FieldDesc kRenameColumnFields[] = {
    field<&RenameColumn::from>("from"),
    field<&RenameColumn::to>("to"),
};
constexpr FieldDesc kCreateIndexFields[] = {
    field<&CreateIndex::name>("name"),
    field<&CreateIndex::columns>("columns"),
    field<&CreateIndex::unique>("unique", Presence::kDefaulted),
};
constexpr RecordDesc kOperationVariants[] = {
    {"SchemaChangeOperation::CreateTable", kCreateTableFields},
    {"SchemaChangeOperation::AddColumn", kAddColumnFields},
    {"SchemaChangeOperation::RenameColumn", kRenameColumnFields},
    {"SchemaChangeOperation::CreateIndex", kCreateIndexFields},
};
constexpr std::string_view kOperationLabels[] = {
    "struct variant SchemaChangeOperation::CreateTable",
    "struct variant SchemaChangeOperation::AddColumn",
    "struct variant SchemaChangeOperation::RenameColumn",
    "struct variant SchemaChangeOperation::CreateIndex",
};

constexpr FieldDesc kRequestFields[] = {
    field<&SchemaChangeRequest::connection_id>("connectionId"),
    field<&SchemaChangeRequest::source>("source"),
    field<&SchemaChangeRequest::schema>("schema"),
    field<&SchemaChangeRequest::table>("table"),
    field<&SchemaChangeRequest::operation>("operation"),
    field<&SchemaChangeRequest::confirmed>("confirmed", Presence::kDefaulted),
};
constexpr RecordDesc kRequest{"SchemaChangeRequest", kRequestFields};

constexpr FieldDesc kPreviewFields[] = {
    field<&SchemaChangePreview::sql>("sql"),
    field<&SchemaChangePreview::warning>("warning"),
};
constexpr RecordDesc kPreview{"SchemaChangePreview", kPreviewFields};

constexpr FieldDesc kOutcomeFields[] = {
    field<&SchemaChangeOutcome::status>("status"),
    field<&SchemaChangeOutcome::message>("message"),
};
constexpr RecordDesc kOutcome{"SchemaChangeOutcome", kOutcomeFields};

template <class T>
Status read_variant(const Value& v, std::size_t index, std::size_t start, SchemaChangeOperation& out) {
  T variant;
  if (auto s = read_record(kOperationVariants[index], v, &variant, "kind", start, kOperationLabels[index]); !s) {
    return s;
  }
  out = std::move(variant);
  return {};
}

// Decodes the code point starting at `i` (valid UTF-8 assumed; a stray byte counts as itself).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (c >= 0x80 && c < 0xC0) n = 1;
  if (i + n > s.size()) n = 1;
  length = n;
  if (n == 1) return c;
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t n = 0;
    if (!is_unicode_space(decode_at(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    if (!is_unicode_space(decode_at(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_simple_decimal(std::string_view text) {
  if (text.size() > 64) return false;
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return false;
  if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
  if (t.empty()) return false;
  int dots = 0, digits = 0;
  for (char c : t) {
    if (c == '.') {
      if (++dots > 1) return false;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0;
}

std::size_t count_scalars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Status Codec<SchemaLiteral>::read(const Value& v, SchemaLiteral& out) {
  std::size_t index = 0;
  const Value* content = nullptr;
  if (auto s = read_adjacent_tag(v, "kind", "value", kLiteralKinds, "adjacently tagged enum SchemaLiteral", index,
                                 content);
      !s) {
    return s;
  }
  out = SchemaLiteral{};
  out.kind = static_cast<SchemaLiteral::Kind>(index);
  if (out.kind == SchemaLiteral::Kind::kNull) {
    if (content && !content->is_null()) return fail(invalid_type(*content, "unit variant"));
    return {};
  }
  if (!content) return fail_at(v, missing_field("value"));
  switch (out.kind) {
    case SchemaLiteral::Kind::kBoolean:
      return Codec<bool>::read(*content, out.boolean);
    case SchemaLiteral::Kind::kInteger:
      return Codec<std::int64_t>::read(*content, out.integer);
    default:
      return Codec<std::string>::read(*content, out.text);
  }
}

void Codec<SchemaLiteral>::write(Writer& w, const SchemaLiteral& in) {
  w.begin_object();
  w.key("kind");
  w.string(kLiteralKinds[static_cast<std::size_t>(in.kind)]);
  switch (in.kind) {
    case SchemaLiteral::Kind::kNull:
      break;
    case SchemaLiteral::Kind::kBoolean:
      w.key("value");
      w.boolean(in.boolean);
      break;
    case SchemaLiteral::Kind::kInteger:
      w.key("value");
      w.i64(in.integer);
      break;
    default:
      w.key("value");
      w.string(in.text);
  }
  w.end_object();
}

Status Codec<SchemaChangeOperation>::read(const Value& v, SchemaChangeOperation& out) {
  std::size_t index = 0, start = 0;
  if (auto s = read_internal_tag(v, "kind", kOperationKinds, "internally tagged enum SchemaChangeOperation", index,
                                 start);
      !s) {
    return s;
  }
  switch (index) {
    case 0:
      return read_variant<CreateTable>(v, index, start, out);
    case 1:
      return read_variant<AddColumn>(v, index, start, out);
    case 2:
      return read_variant<RenameColumn>(v, index, start, out);
    default:
      return read_variant<CreateIndex>(v, index, start, out);
  }
}

void Codec<SchemaChangeOperation>::write(Writer& w, const SchemaChangeOperation& in) {
  w.begin_object();
  w.key("kind");
  w.string(kOperationKinds[in.index()]);
  std::visit([&](const auto& op) { write_record_members(kOperationVariants[in.index()], w, &op); }, in);
  w.end_object();
}

TESSARY_WIRE_DEFINE_RECORD(SchemaColumnSpec, kColumnSpec)
TESSARY_WIRE_DEFINE_RECORD(SchemaChangeRequest, kRequest)
TESSARY_WIRE_DEFINE_RECORD(SchemaChangePreview, kPreview)
TESSARY_WIRE_DEFINE_RECORD(SchemaChangeOutcome, kOutcome)

Status validate_schema_identifier(std::string_view name, std::string_view label) {
  if (name.empty() || name.size() > 63 || name.find('\0') != std::string_view::npos) {
    return fail("The " + std::string(label) + " name is empty or exceeds PostgreSQL's 63-byte identifier limit.");
  }
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = 0;
    char32_t c = decode_at(name, i, n);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return fail("The " + std::string(label) + " name contains a control character.");
    }
    i += n;
  }
  return {};
}

Status validate_add_column_spec(const SchemaColumnSpec& column, bool primary_key_allowed) {
  if (auto s = validate_schema_identifier(column.name, "column"); !s) return s;
  if (column.primary && !primary_key_allowed) {
    return fail("A new column cannot add a primary key in this guided operation.");
  }
  if (column.primary && column.nullable) return fail("Primary-key columns must be not null.");
  if (column.default_value) {
    const SchemaLiteral& d = *column.default_value;
    if (d.kind == SchemaLiteral::Kind::kReal && !is_simple_decimal(d.text)) {
      return fail("Enter a simple decimal default, such as 0, -1 or 2.5.");
    }
    if (d.kind == SchemaLiteral::Kind::kText &&
        (count_scalars(d.text) > 4096 || d.text.find('\0') != std::string::npos)) {
      return fail("Text defaults are limited to 4,096 characters and cannot contain NUL.");
    }
  }
  return {};
}

Status validate_create_table_columns(const std::vector<SchemaColumnSpec>& columns) {
  if (columns.empty() || columns.size() > 32) return fail("Choose between 1 and 32 columns.");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (auto s = validate_add_column_spec(columns[i], true); !s) return s;
    for (std::size_t j = 0; j < i; ++j) {
      if (columns[j].name == columns[i].name) return fail("Column names must be unique.");
    }
  }
  return {};
}

std::string missing_table_for_add_column_message() { return "Choose an existing table before adding a column."; }

}  // namespace tessary::wire
