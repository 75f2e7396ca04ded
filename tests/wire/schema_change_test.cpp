// Schema change requests: reading the tagged operation and literals, and the checks of names and
// column specifications.
#include <gtest/gtest.h>

#include "wire/schema_change.hpp"
#include "wire_test_util.hpp"

namespace tessary::wire {
namespace {

using testing::Case;
using testing::must_read;
using testing::outcome;

// An operation can come as an object tagged by "kind" or as an array whose first element is the
// tag. Both forms give the same variant.
TEST(SchemaChangeRead, OperationsAndRequests) {
  // Some rows put "kind" after other keys, so the fields cannot be judged until the tag is known.
  // In the array form the reported length leaves out the tag: ["renameColumn","a"] has length 1 of
  // 2, and ["addColumn"] has length 0 of 1. An empty array has no tag and gets a message of its
  // own. A null "unique" is refused, although leaving it out is allowed.
  const Case ops[] = {
      {R"({"kind":"addColumn","column":{"name":"a","dataType":"text","nullable":true,"primary":false}})", "ok"},
      {R"({"column":{"name":"a","dataType":"text","nullable":true,"primary":false},"kind":"addColumn","columns":[]})",
       "unknown field `columns`, expected `column`"},
      {R"({"kind":"AddColumn"})",
       "unknown variant `AddColumn`, expected one of `createTable`, `addColumn`, `renameColumn`, `createIndex`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"from":"a","to":"b"})", "missing field `kind`"},
      {R"({"kind":"renameColumn","from":"a"})", "missing field `to`"},
      {R"({"columns":[],"kind":"createTable"})", "ok"},
      {R"(["renameColumn","a"])",
       "invalid length 1, expected struct variant SchemaChangeOperation::RenameColumn with 2 elements"},
      {R"(["addColumn"])",
       "invalid length 0, expected struct variant SchemaChangeOperation::AddColumn with 1 element"},
      {R"([])", "invalid length 0, expected internally tagged enum SchemaChangeOperation"},
      {R"("createTable")", "invalid type: string \"createTable\", expected internally tagged enum SchemaChangeOperation"},
      {R"({"kind":"createIndex","name":"i","columns":["a"],"unique":null})", "invalid type: null, expected a boolean"},
      {R"({"kind":"renameColumn","kind":"renameColumn","from":"a","to":"b"})", "duplicate field `kind`"},
  };
  for (const Case& c : ops) EXPECT_EQ(outcome<SchemaChangeOperation>(c.json), c.expected) << c.json;

  // Array elements follow the member order, so "a" is the old name and "b" the new one. Swapping
  // the members would silently reverse a rename.
  EXPECT_EQ(must_read<SchemaChangeOperation>(R"(["renameColumn","a","b"])"),
            SchemaChangeOperation(RenameColumn{"a", "b"}));
  // Without a "unique" key the index is read as not unique.
  EXPECT_EQ(must_read<SchemaChangeOperation>(R"({"kind":"createIndex","name":"i","columns":["a"]})"),
            SchemaChangeOperation(CreateIndex{"i", {"a"}, false}));

  // The table and the confirmation are left out here. The empty index column list still reads, so
  // reading alone does not show that an operation has any columns to work on.
  auto request = must_read<SchemaChangeRequest>(
      R"({"connectionId":"c","source":"sqlite","schema":"main","operation":{"kind":"createIndex","name":"i","columns":[]}})");
  // A missing confirmation must read as false, so that a request never counts as confirmed just
  // because the key was absent.
  EXPECT_FALSE(request.confirmed);
  EXPECT_EQ(request.table, std::nullopt);
  const char* op = R"({"kind":"renameColumn","from":"a","to":"b"})";
  // The array form may stop before the last element: five elements read, with the confirmation
  // left out. Four are too few because the operation itself is missing, and the message still
  // names the full count of 6.
  EXPECT_EQ(outcome<SchemaChangeRequest>(std::string(R"(["c","postgres","public","t",)") + op + "]"), "ok");
  EXPECT_EQ(outcome<SchemaChangeRequest>(R"(["c","postgres","public","t"])"),
            "invalid length 4, expected struct SchemaChangeRequest with 6 elements");
}

// A literal is an object with "kind" and "value", or an array of exactly those two. A null default
// is accepted and is not the same input as a literal of kind "null".
TEST(SchemaChangeRead, Literals) {
  // Wraps one default in an otherwise valid column, so a failure in these rows comes from the
  // default itself.
  auto column = [](const std::string& def) {
    return R"({"name":"a","dataType":"integer","nullable":true,"primary":false,"default":)" + def + "}";
  };
  // The integer rows sit on the edge of the signed 64-bit range: -9223372036854775808 is its
  // lowest value, and 9223372036854775808 is one past its highest. A real must be sent as a
  // string, so the number 1.5 is refused and "1.5" is read. Kind "null" may not carry a value,
  // while an unknown key such as "note" is skipped.
  const std::pair<std::string, std::string> cases[] = {
      {column(R"({"kind":"integer","value":-9223372036854775808})"), "ok"},
      {column(R"({"kind":"integer","value":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {column(R"({"kind":"real","value":1.5})"), "invalid type: floating point `1.5`, expected a string"},
      {column(R"({"kind":"real","value":"1.5","note":"skipped"})"), "ok"},
      {column(R"({"kind":"null"})"), "ok"},
      {column(R"({"kind":"null","value":1})"), "invalid type: integer `1`, expected unit variant"},
      {column(R"({"kind":"text"})"), "missing field `value`"},
      {column(R"({"value":"x"})"), "missing field `kind`"},
      {column(R"(["boolean",true])"), "ok"},
      {column(R"(["boolean"])"), "invalid length 1, expected adjacently tagged enum SchemaLiteral"},
      {column(R"(5)"), "invalid type: integer `5`, expected adjacently tagged enum SchemaLiteral"},
      {column("null"), "ok"},
      {R"({"name":"a","dataType":"TEXT","nullable":true,"primary":false})",
       "unknown variant `TEXT`, expected one of `text`, `integer`, `real`, `boolean`, `date`, `timestamp`, `blob`, "
       "`json`"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(outcome<SchemaColumnSpec>(json), expected) << json;
  auto spec = must_read<SchemaColumnSpec>(column(R"({"kind":"real","value":"1.5"})"));
  EXPECT_EQ(spec.default_value->kind, SchemaLiteral::Kind::kReal);
  // The decimal stays as the text that was sent and is written back the same way, with no rounding
  // through a floating point type.
  EXPECT_EQ(spec.default_value->text, "1.5");
  EXPECT_EQ(write_json(*spec.default_value), R"({"kind":"real","value":"1.5"})");
}

// An unset message or warning leaves no key here, unlike TableEditPreview, which writes its unset
// warning as null.
TEST(SchemaChangeWrite, PreviewAndOutcome) {
  EXPECT_EQ(write_json(SchemaChangeOutcome{SchemaChangeStatus::kFailed, std::nullopt}), R"({"status":"failed"})");
  EXPECT_EQ(write_json(SchemaChangeOutcome{SchemaChangeStatus::kUnknown, "m"}), R"({"status":"unknown","message":"m"})");
  EXPECT_EQ(write_json(SchemaChangePreview{"ALTER", std::nullopt}), R"({"sql":"ALTER"})");
  EXPECT_EQ(write_json(SchemaChangePreview{"ALTER", "w"}), R"({"sql":"ALTER","warning":"w"})");
}

// Turns the result into one string, "ok" or the error text, so that good and bad names can share a
// table.
std::string check_name(std::string_view name) {
  auto s = validate_schema_identifier(name, "column");
  return s ? "ok" : s.error();
}

// The limit counts bytes, not characters. The euro sign takes three bytes in UTF-8, so 21 of them
// make exactly 63 and pass, while 22 make 66 and fail.
TEST(SchemaChecks, Identifiers) {
  const std::string too_long = "The column name is empty or exceeds PostgreSQL's 63-byte identifier limit.";
  const std::string control = "The column name contains a control character.";
  std::string three_byte;
  for (int i = 0; i < 21; ++i) three_byte += "€";
  // The name with an embedded NUL needs an explicit length, or the string would end at "a". It
  // gets the length message and not the control character one, so NUL is handled apart from tab,
  // DEL and U+0085. The no-break space literal is split before "b" because a hex escape would
  // otherwise take the b as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(63, 'a'), "ok"},
      {std::string(64, 'a'), too_long},
      {three_byte, "ok"},
      {three_byte + "€", too_long},
      {"", too_long},
      {std::string("a\0b", 3), too_long},
      {"a\tb", control},
      {"a\x7f", control},
      {"a\xc2\x85", control},  // U+0085
      {"a\xc2\xa0" "b", "ok"},   // no-break space
      {" lead", "ok"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(check_name(name), expected) << name;
  // The second argument is put into the message as it stands, so the caller chooses which kind of
  // name the user is told about.
  auto s = validate_schema_identifier("", "index column");
  EXPECT_EQ(s.error(), "The index column name is empty or exceeds PostgreSQL's 63-byte identifier limit.");
}

// Builds a text column that is valid unless an argument makes it otherwise. The type is text even
// when the default is a real literal, so the checks below that accept such a column do not compare
// the two.
SchemaColumnSpec col(std::string name, bool nullable = true, bool primary = false,
                     std::optional<SchemaLiteral> def = std::nullopt) {
  return SchemaColumnSpec{std::move(name), SchemaDataType::kText, nullable, primary, std::move(def)};
}

// Sets the kind and text directly, without the JSON reader, so that malformed decimals can reach
// the validator.
SchemaLiteral real(std::string text) {
  SchemaLiteral l;
  l.kind = SchemaLiteral::Kind::kReal;
  l.text = std::move(text);
  return l;
}

SchemaLiteral text(std::string t) {
  SchemaLiteral l;
  l.kind = SchemaLiteral::Kind::kText;
  l.text = std::move(t);
  return l;
}

// A real default may have one sign, at most one point and at least one digit, which is why "5."
// and "-.5" pass but "+" and "." do not. Exponents and commas are refused. Spaces around the
// number are ignored, including non-ASCII ones, and 64 digits are accepted where 65 are not.
TEST(SchemaChecks, Defaults) {
  const std::string bad_real = "Enter a simple decimal default, such as 0, -1 or 2.5.";
  const std::pair<std::string, std::string> reals[] = {
      {" 2.5 ", "ok"},   {"-.5", "ok"},    {"5.", "ok"},      {"+7", "ok"},
      {"\xe3\x80\x80" "1\xc2\xa0", "ok"},  // ideographic and no-break spaces around
      {"2.5e3", bad_real}, {"1,5", bad_real}, {"--1", bad_real}, {"+", bad_real}, {".", bad_real},
      {"", bad_real},      {"1.2.3", bad_real}, {std::string(65, '1'), bad_real}, {std::string(64, '1'), "ok"},
  };
  for (const auto& [t, expected] : reals) {
    auto s = validate_add_column_spec(col("a", true, false, real(t)), false);
    EXPECT_EQ(s ? "ok" : s.error(), expected) << t;
  }
  const std::string bad_text = "Text defaults are limited to 4,096 characters and cannot contain NUL.";
  // Each of these characters takes two bytes, so the text is 8,192 bytes long and still passes:
  // this limit counts characters, unlike the one for names.
  std::string two_byte;
  for (int i = 0; i < 4096; ++i) two_byte += "é";
  EXPECT_TRUE(validate_add_column_spec(col("a", true, false, text(two_byte)), false));
  EXPECT_EQ(validate_add_column_spec(col("a", true, false, text(std::string(4097, 'x'))), false).error(), bad_text);
  EXPECT_EQ(validate_add_column_spec(col("a", true, false, text(std::string("a\0", 2))), false).error(), bad_text);
}

// The second argument selects the rules for creating a table. The same nullable primary column is
// refused either way but for different reasons: an added column may not be a primary key at all,
// while one in a new table must be not null.
TEST(SchemaChecks, ColumnsAndTables) {
  EXPECT_EQ(validate_add_column_spec(col("a", true, true), false).error(),
            "A new column cannot add a primary key in this guided operation.");
  EXPECT_EQ(validate_add_column_spec(col("a", true, true), true).error(), "Primary-key columns must be not null.");
  EXPECT_EQ(validate_add_column_spec(col(std::string("a\0", 2)), true).error(),
            "The column name is empty or exceeds PostgreSQL's 63-byte identifier limit.");

  EXPECT_EQ(validate_create_table_columns({}).error(), "Choose between 1 and 32 columns.");
  std::vector<SchemaColumnSpec> many;
  // Fills the list to the upper limit with c0 to c31. It is checked once at 32 columns and again
  // after c32 makes it 33, which pins both sides of the limit.
  for (int i = 0; i < 32; ++i) many.push_back(col("c" + std::to_string(i)));
  EXPECT_TRUE(validate_create_table_columns(many));
  many.push_back(col("c32"));
  EXPECT_EQ(validate_create_table_columns(many).error(), "Choose between 1 and 32 columns.");
  // Names are compared with their case, so "id" and "ID" can stand together. Both columns are also
  // primary, which shows that a key over several columns is accepted.
  EXPECT_TRUE(validate_create_table_columns({col("id", false, true), col("ID", false, true)}));
  EXPECT_EQ(validate_create_table_columns({col("id"), col("id")}).error(), "Column names must be unique.");
  // The second column is wrong twice, with a repeated name and a bad default. The default is the
  // error reported, so a column's own checks come before the duplicate name is raised.
  EXPECT_EQ(validate_create_table_columns({col("id"), col("id", true, false, real("x"))}).error(),
            "Enter a simple decimal default, such as 0, -1 or 2.5.");
  EXPECT_EQ(missing_table_for_add_column_message(), "Choose an existing table before adding a column.");
}

}  // namespace
}  // namespace tessary::wire
