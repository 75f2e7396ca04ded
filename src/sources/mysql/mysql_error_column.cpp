#include <string>
#include <string_view>

#include "sources/mysql/mysql_session.hpp"

namespace tessary::mysql {

std::optional<std::string> mysql_error_column(const MysqlError& error) {
  if (error.kind != MysqlError::Kind::kServer) return std::nullopt;
  const std::string_view m = error.message;
  switch (error.code) {
    case 1048: {  // ER_BAD_NULL_ERROR: Column 'c' cannot be null
      constexpr std::string_view kHead = "Column '", kTail = "' cannot be null";
      if (!m.starts_with(kHead) || !m.ends_with(kTail) || m.size() <= kHead.size() + kTail.size()) return std::nullopt;
      return std::string(m.substr(kHead.size(), m.size() - kHead.size() - kTail.size()));
    }
    case 1264:  // ER_WARN_DATA_OUT_OF_RANGE
    case 1265:  // WARN_DATA_TRUNCATED
    case 1292:  // ER_TRUNCATED_WRONG_VALUE (a date or time)
    case 1366:  // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD
    case 1406:  // ER_DATA_TOO_LONG
      break;
    default: return std::nullopt;
  }
  // "… for column <name> at row <n>": the value a message quotes comes before, so the last
  // " for column " and the last " at row " bound the name.
  constexpr std::string_view kFor = "for column ", kAt = " at row ";
  const std::size_t at = m.rfind(kAt);
  const std::size_t of = m.rfind(kFor, at);
  if (at == std::string_view::npos || of == std::string_view::npos || (of > 0 && m[of - 1] != ' ')) return std::nullopt;
  std::string_view name = m.substr(of + kFor.size(), at - of - kFor.size());
  if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') return std::string(name.substr(1, name.size() - 2));
  // `db`.`table`.`column`: the last quoted part.
  if (name.size() >= 2 && name.front() == '`' && name.back() == '`') {
    const std::size_t last = name.rfind("`.`");
    name = last == std::string_view::npos ? name.substr(1) : name.substr(last + 3);
    return std::string(name.substr(0, name.size() - 1));
  }
  return std::nullopt;
}

}  // namespace tessary::mysql
