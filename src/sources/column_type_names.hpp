// The `dataType` of a result column from an engine's own type name (DuckDB's Arrow names,
// Oracle's and SQL Server's type names): lower-cased, folded into the frontend's families
// ("bigint", "numeric", "double precision", "text", ...); a name of no family stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace tessary::sources {

std::string normalize_column_type_name(std::string_view type_name);

}  // namespace tessary::sources
