#include <string>

#include "presentation/presentation.hpp"
#include "runtime/digest.hpp"

namespace tessary::presentation {

namespace {

// The hash text's own escapes: only quotation mark, backslash and the controls are escaped;
// the solidus, U+007F and every non-ASCII character stay their own bytes, so the text (and the
// hash) does not depend on any JSON writer's choices.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string result_hash(const std::vector<wire::Column>& columns,
                        const std::vector<wire::Row>& rows, bool truncated) {
  std::string text = "[[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += "{\"name\":";
    append_string(text, columns[i].name);
    text += ",\"key\":";
    append_string(text, columns[i].key);
    text += ",\"dataType\":";
    append_string(text, columns[i].data_type);
    text.push_back('}');
  }
  text += "],[";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) text.push_back(',');
    text.push_back('[');
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c > 0) text.push_back(',');
      if (rows[r][c]) append_string(text, *rows[r][c]);
      else text += "null";
    }
    text.push_back(']');
  }
  text += truncated ? "],true]" : "],false]";
  return runtime::sha256_hex(text);
}

}  // namespace tessary::presentation
