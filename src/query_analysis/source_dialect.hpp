#pragma once
// The parser dialect of each connection kind.
#include <cstdint>

#include "sql/dialect.hpp"

namespace tessary::wire {
enum class Source : std::uint8_t;
}

namespace tessary::query_analysis {

// The dialect of the kind's statement rules (statement_rules.hpp); the kinds that do not speak
// SQL name the MySQL dialect.
sql::Dialect sql_dialect_for_source(wire::Source kind);

}  // namespace tessary::query_analysis
